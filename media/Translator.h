#pragma once
// The media relay: one UDP port on which authors send RTP, copied byte for byte to every receiver
// registered for them; receivers' RTCP APP feedback goes back to the author, and the reachability
// test (APP name 5) is echoed to known peers. Of a receiver's RTCP only its own feedback on the
// author it receives goes on (APP, NACK, PLI and FIR parts it sent; every other part of a compound
// datagram is cut out), and keyframe requests reach an author at most once per interval, whichever
// of its receivers asks. The hub decides who receives whom (through the translator pool); an SSRC's
// datagrams count only from where its source (MediaSource.h) says: the socket that carries it, or
// the address and port it was bound to, silent or not, until its session registers it again.
//
// An SSRC's first datagram from its session's hosts binds it there at once, as does a reachability
// test carrying a fresh proof from there: media sent there reaches only the host that logged on.
// An address on another host gets nothing before it showed it can receive there: a reachability
// test carrying a fresh proof makes it a candidate, which the translator sends a challenge
// (Transport::Consent: never larger than the datagram that asked for it, at most once per
// kChallengeResendMs for one SSRC and address) and binds the SSRC to once the answer comes back
// from there. Only such a binding is asked again every kConsentRefreshMs (again within the cycle
// while unanswered); one that answered nothing for kConsentLapseMs gets nothing more. A binding
// a proof made moves only on a fresh proof; one made without follows the SSRC's latest datagram
// from its session's hosts: a receiver's always, an author's while no other user's session is
// logged on from that host (HostSessions). A report that a bound address's port is unreachable (an
// ICMP error, which anyone can forge) is a hint, never a proof: for an SSRC bound by an answered
// challenge it makes the translator ask that address again at once, and only that challenge left
// unanswered for kReportAnswerMs unbinds it; every other binding (the server's own sockets, a
// worker node's, one made on its session's own host without a challenge) and the server's own
// loopback address are left alone. The reachability test is echoed to a learned address,
// or to any port of a host a session is logged on from, per address at most echo_burst at once and
// echo_per_second after. The server's own sockets and a worker node's host are not asked.
// Challenges of candidates leave from the receive thread; the bound addresses are asked again, and
// lapse, on a thread of the translator's own.
#include "media/transport/Address.h"
#include "media/transport/HostSessions.h"
#include "media/transport/KeyframeLimit.h"
#include "media/transport/LocalDelivery.h"
#include "media/transport/MediaSource.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace spdlog {
class logger;
}

namespace Transport {
class RTPSocket;
}

namespace Translator {

class Translator;

// The RTP half: called on the receive thread for every datagram classed as RTP.
class RTPReceiver {
public:
    explicit RTPReceiver(Translator* translator) : translator_(translator) {}
    void Forward(const uint8_t* data, uint16_t len, const Transport::Address& from);

private:
    Translator* translator_;
};

// The RTCP half: called on the receive thread for every datagram classed as RTCP.
class RTCPReceiver {
public:
    explicit RTCPReceiver(Translator* translator) : translator_(translator) {}
    void Forward(const uint8_t* data, uint16_t len, const Transport::Address& from);

private:
    Translator* translator_;
};

class Translator {
public:
    struct StatsSnapshot {
        uint16_t port = 0;
        uint32_t translations = 0;
        uint32_t receivers = 0;  // registered, whether their address is known or not
        uint64_t packets_in = 0;
        uint64_t bytes_in = 0;
        uint64_t packets_out = 0;  // copies sent or handed over
        uint64_t bytes_out = 0;
        // Copies a receiver of this process (one that takes them in memory) had no room for.
        uint64_t packets_dropped = 0;
    };

    // How often a bound address is asked again, after how long without an answer it gets nothing
    // more, how often a candidate may be asked, and how long a candidate waits for its answer.
    static constexpr int64_t kConsentRefreshMs = 5000;
    static constexpr int64_t kConsentLapseMs = 30000;
    static constexpr int64_t kChallengeResendMs = 250;
    // How soon an unanswered refresh is asked again (at most; a fifth of the refresh period when
    // that is shorter).
    static constexpr int64_t kRefreshRetryMs = 1000;
    // Reachability echoes per address: at most this many at once, refilled at kEchoPerSecond.
    static constexpr uint32_t kEchoBurst = 30;
    static constexpr double kEchoPerSecond = 10;
    static constexpr int64_t kCandidateMs = 5000;
    // How long the challenge a report of its port unreachable made the translator send waits for
    // the bound address's answer (asked again every kChallengeResendMs meanwhile).
    static constexpr int64_t kReportAnswerMs = 1500;

    Translator();
    ~Translator();
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    // Before Start: send each batch of received datagrams' copies with one sendmmsg (default) or
    // with one sendto per copy.
    void SetBatchSend(bool enabled);
    // Before Start: copies for receivers in this process that take them in memory (a WebRTC
    // media binding) are handed over instead of sent (default); off, every copy is sent. A copy
    // such a receiver has no room for is dropped (counted, logged once per run of them in that
    // receiver's queue, one per I/O thread): sent through the socket it would overtake those
    // still queued.
    void SetLocalDelivery(bool enabled);
    // Before Start: under steady traffic, the receive thread's batching window (microseconds, at
    // most 1000): the longest a datagram waits to leave with others (default 500; 0: never waits).
    void SetCoalescing(unsigned window_us);
    // Reachability echoes per address: a bucket of `burst` answers refilled at `per_second`
    // (default kEchoPerSecond and kEchoBurst).
    void SetEchoLimit(double per_second, uint32_t burst);
    // Before Start: the hosts clients are logged on from (none: a test is echoed only to learned
    // addresses, and an author's SSRC bound on its host stays on its port).
    void SetHosts(std::shared_ptr<const Transport::HostSessions> hosts);
    // The shortest time between two keyframe requests (APP name 1, PLI, FIR) that go on to one
    // author, whichever of its receivers asks (default Transport::kKeyframeRequestIntervalMs).
    void SetKeyframeInterval(int64_t milliseconds);
    // Before Start: called (without the translator's lock) once an author SSRC is bound where it was
    // bound nowhere (on the receive thread), or a socket of the server's own takes it (SetSource's
    // caller): from then on its media reaches its receivers from there alone.
    void SetOnAuthorBound(std::function<void(uint32_t author)> on_bound);
    // Before Start: the consent timings (defaults kConsentRefreshMs and kConsentLapseMs).
    void SetConsentTimings(int64_t refresh_ms, int64_t lapse_ms);

    // Opens the port (dual stack with ipv6; 0 for an ephemeral port, which GetPort then reports).
    // A port that fails to open is logged by the socket; the translator still counts as started
    // and receives nothing.
    void Start(uint16_t port, bool ipv6);
    // Closes the port, joins the receive thread and forgets every author and receiver.
    void Stop();

    // Registers an author SSRC whose datagrams count only from `source`. Adding a present author
    // changes nothing.
    void AddTranslation(uint32_t author, const Transport::MediaSource& source);
    // Removes the author with all its receivers.
    void DeleteTranslation(uint32_t author);
    // Registers a receiver SSRC, whose datagrams count only from `source`, for an author; a
    // receiver that belonged to another author moves (and must send again before it gets media).
    // Does nothing for an unknown author or a receiver the author has already.
    void AddReceiver(uint32_t author, uint32_t receiver, const Transport::MediaSource& source);
    void DeleteReceiver(uint32_t author, uint32_t receiver);
    // Hands a registered SSRC (an author, or a receiver of whichever author it serves) the source of
    // its media: the session's part is replaced; a socket, when `source` names one, takes the SSRC,
    // else the socket that has it keeps it. An address it was bound to that no longer counts is
    // forgotten. False when the SSRC is not registered.
    bool SetSource(uint32_t ssrc, const Transport::MediaSource& source);
    // The socket (host and port) that carried the SSRC is gone: the SSRC goes back to its
    // session's part. False when that socket did not have it.
    bool ReleaseSocket(uint32_t ssrc, const Transport::Address& socket);
    // The SSRC's session registered it again: the address and port it is bound to count no more,
    // and the next datagram from its session's hosts binds it (a socket that carries it keeps
    // it; one a proof bound binds only once it answered a challenge). False when the SSRC is not
    // registered.
    bool Unbind(uint32_t ssrc);
    // Whether the SSRC is registered and bound (to an address, or to the socket that carries it).
    bool IsBound(uint32_t ssrc) const;
    // Whether the SSRC is registered, as an author or a receiver.
    bool IsRegistered(uint32_t ssrc) const;
    // The source of a registered SSRC.
    std::optional<Transport::MediaSource> SourceOf(uint32_t ssrc) const;

    uint16_t GetPort() const noexcept { return port_.load(std::memory_order_relaxed); }
    StatsSnapshot GetStatsSnapshot() const;

    // The SSRCs whose learned address is `at` that a datagram this translator sent there was
    // meant for (an author's RTP: its receivers there; RTCP: the receiver whose test was echoed,
    // or the author its feedback went to), at most `capacity` of them into `out`; their number.
    size_t TargetsAt(const uint8_t* data, size_t size, const Transport::Address& at, uint32_t* out,
                     size_t capacity) const;
    // Changes whenever any translator of the process learns, forgets or moves an address: an
    // answer of TargetsAt holds while this stays the same.
    static uint64_t Wiring() noexcept { return wiring_.load(std::memory_order_acquire); }

private:
    friend class RTPReceiver;
    friend class RTCPReceiver;

    // A receiver's address, and the receiver in this process that takes its copies in memory.
    struct Target {
        Transport::Address address;
        std::shared_ptr<Transport::LocalReceiver> local;
    };
    using Snapshot = std::shared_ptr<const std::vector<Target>>;

    static constexpr int64_t kNeverMs = INT64_MIN / 2;

    // Where an SSRC's datagrams count from: its source, and the address it is bound to, which is
    // also where its copies (a receiver) or feedback (an author) go; and what the translator asked
    // where, for the sources that must consent.
    struct Owner {
        Transport::MediaSource source;
        Transport::Address bound;  // unset until its first admitted datagram, or its consent
        bool by_proof = false;     // bound after a reachability test carrying the proof
        bool asks_first = false;  // a proof's binding its session registered again: the next address answers a challenge first
        bool by_challenge = false;  // bound by an answered challenge: consent refresh, lapse and unreachable reports apply to it
        bool refusal_logged = false;
        // The open challenge: where it went (a candidate, or the bound address asked again;
        // unset: none), its cookie, when it last went there and since when that address waits.
        Transport::Address asked;
        uint8_t cookie[Transport::Consent::kSize] = {};
        int64_t asked_ms = kNeverMs;
        int64_t candidate_ms = kNeverMs;
        bool asked_by_proof = false;  // the candidate came with a proof
        int64_t answered_ms = kNeverMs;  // the bound address's last answer
        // When a report of the bound port unreachable made the translator ask it again (kNeverMs:
        // none waits for its answer).
        int64_t reported_ms = kNeverMs;
    };

    struct Receiver {
        Transport::Address address;  // where its copies go: its owner's bound address
        Owner owner;
    };

    struct Translation {
        Transport::Address author;  // where feedback goes: its owner's bound address
        Owner owner;
        int64_t keyframe_ms = kNeverMs;  // when the last keyframe request went on to it (steady clock)
        std::unordered_map<uint32_t, Receiver> receivers;
        // The known receiver addresses, rebuilt whenever they change; a published vector is never
        // modified, so the receive thread sends from it without the lock.
        Snapshot snapshot;
    };

    // An address learned for some SSRC; the only addresses the reachability test is echoed to.
    struct Peer {
        uint32_t refs = 0;
        double tokens = 0;
        int64_t refilled_ns = 0;
    };

    struct Outbox;

    void ForwardRTP(const uint8_t* data, uint16_t len, const Transport::Address& from);
    void ForwardRTCP(const uint8_t* data, uint16_t len, const Transport::Address& from);
    // With the mutex held: the parts of a receiver's compound datagram that are its own feedback
    // on `author` (whose translation counts its keyframe requests), copied to `out` (room for len
    // bytes); their length, 0 for none. `whole` tells that every part was kept (`out` then holds
    // nothing: the datagram goes as it came).
    size_t KeepFeedback(const uint8_t* data, uint16_t len, uint32_t sender, uint32_t author,
                        Translation& translation, uint8_t* out, bool& whole);
    void FlushOutbox();
    using Taken = Transport::LocalReceiver::Taken;
    // Receive thread: one copy to a receiver of this process; a copy it has no room for is counted.
    Taken HandOver(Transport::LocalReceiver& receiver, const uint8_t* data, uint16_t len);

    // With the mutex held.
    void RebuildReceiverSnapshot(Translation& translation);
    void Learn(Transport::Address& slot, const Transport::Address& from);
    // Whether the SSRC is an author bound somewhere: an address, or a socket of the server's own that
    // carries it.
    bool AuthorBound(uint32_t ssrc) const;
    // Binds the owner (and its slot, where its copies or feedback go) to `from`.
    void Bind(Owner& owner, Transport::Address& slot, const Transport::Address& from);
    // RTP from `from`, which the SSRC (a receiver's when `receiver`) is not bound to: whether it
    // binds it now (its socket; a port of a worker node's host while none is bound; a port of its
    // client session's hosts while none is bound, or, where no proof bound it, a receiver's always
    // and an author's while no other user is logged on from there). The first refusal per owner is
    // logged.
    bool Rebinds(Owner& owner, uint32_t ssrc, const Transport::Address& from, uint16_t len, bool receiver);
    // Whether a datagram from `from` counts for `ssrc` (RTCP): only from its bound address, or its
    // socket.
    bool Admits(Owner& owner, uint32_t ssrc, const Transport::Address& from);
    void LogRefusal(Owner& owner, uint32_t ssrc, const Transport::Address& from);
    // Gives an owner its new source; true when the address it was bound to must go.
    static bool Reown(Owner& owner, const Transport::MediaSource& source);
    // A reachability test naming `ssrc` with its data bytes (MediaProof::kDataSize at `proof`):
    // makes `from` its candidate when they prove it.
    void Prove(uint32_t ssrc, const uint8_t* proof, const Transport::Address& from, uint16_t len, int64_t now_ms);
    // A datagram of `len` bytes carrying a proof from `from`, on another host than its session's:
    // makes it the owner's candidate and queues the challenge when one is due. With the mutex
    // held, on the receive thread.
    void Ask(Owner& owner, uint32_t ssrc, const Transport::Address& from, uint16_t len, int64_t now_ms);
    // With the mutex held: whether a challenge of the SSRC may go to `to` now (one per SSRC and
    // address every kChallengeResendMs, whichever candidate came between); marks it sent.
    bool ChallengeDue(uint32_t ssrc, const Transport::Address& to, int64_t now_ms);
    // With the mutex held: whether a reachability echo may go to `to` now; takes it from its bucket.
    bool EchoDue(const Transport::Address& to, int64_t now_ns);
    // An answer to a challenge of `ssrc` (Consent::kSize bytes at `answer`) from `from`.
    void Answer(uint32_t ssrc, const uint8_t* answer, const Transport::Address& from, int64_t now_ms);
    // The bound address is given up: nothing goes there any more.
    void Unbound(Owner& owner, Transport::Address& slot);
    // The system reports `to` unreachable, quoting `quoted_len` bytes of the datagram that went
    // there (receive thread): the SSRCs bound there by an answered challenge that the quoted
    // datagram was meant for (all of them when it quotes too little to tell) are asked again.
    void Unreachable(const Transport::Address& to, const uint8_t* quoted, size_t quoted_len);
    // With the mutex held, on the receive thread: asks the owner's bound address again after a
    // report of its port unreachable (true), unless it was asked moments ago or a challenge of
    // another address waits for its answer.
    bool AskAfterReport(Owner& owner, uint32_t ssrc, int64_t now_ms);
    // The consent thread: asks the bound addresses again and lets those that stopped answering go.
    void ConsentLoop();
    // With the mutex held: one owner's turn; true when its slot was given up (a receiver's snapshot
    // must be rebuilt).
    bool CheckConsent(Owner& owner, Transport::Address& slot, uint32_t ssrc, int64_t now_ms);
    // With the mutex held: a fresh cookie for a challenge of the SSRC.
    void NewCookie(uint32_t ssrc, uint8_t* out);
    // Under the mutex, the owner of a registered SSRC (an author's or a receiver's), with the slot
    // it is bound in and its translation; false when not registered.
    struct Found {
        Translation* translation = nullptr;
        Owner* owner = nullptr;
        Transport::Address* slot = nullptr;
        bool receiver = false;
    };
    Found Find(uint32_t ssrc);
    void Forget(Transport::Address& slot);

    std::atomic<bool> running_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<uint64_t> packets_in_{0};
    std::atomic<uint64_t> bytes_in_{0};
    std::atomic<uint64_t> packets_out_{0};
    std::atomic<uint64_t> bytes_out_{0};
    std::atomic<uint64_t> packets_dropped_{0};
    bool batch_send_ = true;
    bool local_delivery_ = true;

    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, Translation> translations_;
    std::unordered_map<uint32_t, uint32_t> receiver_index_;  // receiver SSRC -> author SSRC
    std::unordered_map<Transport::Address, Peer, Transport::AddressHash> peers_;
    double echo_per_second_ = kEchoPerSecond;
    uint32_t echo_burst_ = kEchoBurst;
    std::shared_ptr<const Transport::HostSessions> hosts_;
    std::function<void(uint32_t)> on_author_bound_;
    // Echo buckets of addresses that are no peer, and the last challenge per SSRC and address:
    // fixed tables indexed by a keyed hash (no allocation per datagram; two keys that share a slot
    // share its pace, which only slows them).
    static constexpr size_t kPaceSlots = 4096;
    struct EchoSlot {
        double tokens = -1;  // below 0: unused (full)
        int64_t refilled_ns = 0;
    };
    std::unique_ptr<EchoSlot[]> echo_slots_;
    std::unique_ptr<int64_t[]> challenge_slots_;
    uint64_t pace_seed_ = 0;
    int64_t keyframe_interval_ms_ = Transport::kKeyframeRequestIntervalMs;
    int64_t consent_refresh_ms_ = kConsentRefreshMs;
    int64_t consent_lapse_ms_ = kConsentLapseMs;
    // Owners whose challenge after a report of their port unreachable waits for its answer: the
    // consent thread then turns every kChallengeResendMs.
    size_t reports_open_ = 0;
    // Makes the cookies (under a key drawn at random as the translator is made).
    std::unique_ptr<Common::HmacSha256Key> cookie_key_;
    uint64_t cookies_ = 0;

    // The consent thread, and the challenges it sends in one turn (its own; those due beyond them
    // go in another turn right after).
    struct Challenge {
        Transport::Address to;
        uint8_t bytes[Transport::Consent::kPacketSize];
    };
    static constexpr size_t kChallengesPerTurn = 256;
    std::thread consent_thread_;
    std::mutex consent_mutex_;
    std::condition_variable consent_wake_;
    bool consent_stop_ = false;
    std::unique_ptr<Challenge[]> consent_out_;
    size_t consent_count_ = 0;

    static std::atomic<uint64_t> wiring_;

    std::unique_ptr<Outbox> outbox_;  // receive thread only
    std::unique_ptr<RTPReceiver> rtp_;
    std::unique_ptr<RTCPReceiver> rtcp_;
    std::unique_ptr<Transport::RTPSocket> socket_;
    std::shared_ptr<spdlog::logger> system_log_;
    std::shared_ptr<spdlog::logger> error_log_;
};

}  // namespace Translator
