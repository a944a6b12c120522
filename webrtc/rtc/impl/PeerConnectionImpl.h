#pragma once
// The working part of a peer connection: its socket, ICE-lite agent, DTLS transport, SRTP session
// and the packet paths between them and the tracks. Once its answer is made it is served by one
// I/O thread of the pool, which alone runs its receive path, timers, sends and callbacks.
#include "media/transport/Address.h"
#include "media/transport/UDPSocket.h"
#include "webrtc/rtc/Candidate.h"
#include "webrtc/rtc/Configuration.h"
#include "webrtc/rtc/Description.h"
#include "webrtc/rtc/DtlsTransport.h"
#include "webrtc/rtc/IceLite.h"
#include "webrtc/rtc/IoThread.h"
#include "webrtc/rtc/PeerConnection.h"
#include "webrtc/rtc/SrtpSession.h"
#include "webrtc/rtc/Track.h"
#include "webrtc/rtc/impl/Callback.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rtc::impl {

class PeerConnectionImpl final : public IoSource, public std::enable_shared_from_this<PeerConnectionImpl> {
public:
    using Clock = std::chrono::steady_clock;
    using State = PeerConnection::State;
    using IceState = PeerConnection::IceState;
    using GatheringState = PeerConnection::GatheringState;

    static constexpr size_t kMaxDatagram = 65536;
    static constexpr size_t kMaxSsrcs = 16;

    explicit PeerConnectionImpl(Configuration config);
    ~PeerConnectionImpl();

    std::shared_ptr<Track> addTrack(Description::Media description);
    void setRemoteDescription(Description description);
    void setLocalDescription();
    void addRemoteCandidate(const Candidate& candidate);
    void close();
    void shutdown();

    State state() const { return state_.load(); }
    IceState iceState() const { return iceState_.load(); }
    GatheringState gatheringState() const { return gatheringState_.load(); }
    IoThread& ioThread() const { return io_; }
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;

    SyncCallback<Description> localDescriptionCallback;
    SyncCallback<Candidate> localCandidateCallback;
    SyncCallback<State> stateCallback;
    SyncCallback<IceState> iceStateCallback;
    SyncCallback<GatheringState> gatheringStateCallback;
    SyncCallback<std::shared_ptr<Track>> trackCallback;

    // The send path of a track: through its handlers when `chain`, then SRTP and the socket. From
    // another thread than the connection's the packet is copied and handed to it.
    bool sendFromTrack(Track& track, const std::byte* data, size_t size, bool chain);
    // The memory of the send path (Track::sendState), on the connection's thread.
    void sendState(MemorySpans& out) const;

    // The I/O thread's calls.
    void readable(IoThread& io) override;
    Clock::time_point timers(IoThread& io, Clock::time_point now) override;

    // The receive path of one datagram (the connection's thread).
    void handleDatagram(std::byte* data, size_t size, const Transport::Address& from, const Transport::Address& local,
                        Clock::time_point now);

    // Test and benchmark seams (see impl/Testing.h).
    Description makeAnswerForTesting();
    void connectForTesting(SrtpSession::Profile profile, const std::byte* keyingMaterial, size_t size,
                           const Transport::Address& remote);
    void setSinkForTesting(std::function<void(const std::byte*, size_t)> sink);

private:
    Description createAnswer(std::vector<std::shared_ptr<Track>>& announced);
    void post(std::function<void()> task);
    void finalize(bool notify);
    Clock::time_point nextDeadline(Clock::time_point now) const;
    bool sendNow(Track& track, const std::byte* data, size_t size, bool chain);
    void handleTimers(Clock::time_point now);
    void handleStun(const std::byte* data, size_t size, const Transport::Address& from, const Transport::Address& local,
                    Clock::time_point now);
    void handleDtls(const std::byte* data, size_t size, const Transport::Address& from);
    void handleSrtp(std::byte* data, size_t size);
    void startSrtp();
    void openTracks();
    void fail(const std::string& reason, bool ice);
    void changeState(State s);
    void changeIceState(IceState s);
    void changeGatheringState(GatheringState s);
    bool sendDatagram(const std::byte* data, size_t size, const Transport::Address& to, const Transport::Address* from);
    Track* trackForRtp(uint32_t ssrc, uint8_t payloadType);

    const Configuration config_;
    mutable std::mutex apiMutex_;  // descriptions, tracks before the answer, thread start
    std::optional<Description> remote_;
    std::optional<Description> local_;
    std::vector<std::shared_ptr<Track>> tracks_;       // every track, in addTrack order
    std::vector<std::shared_ptr<Track>> negotiated_;   // answered tracks; fixed once answered
    std::shared_ptr<const DtlsCertificate> certificate_;
    std::string localUfrag_;
    std::string localPwd_;

    std::atomic<State> state_{State::New};
    std::atomic<IceState> iceState_{IceState::New};
    std::atomic<GatheringState> gatheringState_{GatheringState::New};

    IoThread& io_;
    std::atomic<bool> running_{false};  // attached to io_ (set under apiMutex_)
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> closeRequested_{false};
    std::atomic<bool> sendReady_{false};  // SRTP and a destination: sends from other threads are queued
    std::once_flag finalizeOnce_;
    bool finalized_ = false;  // the connection's thread: posted tasks no longer run

    // The connection's thread (the caller's before it runs).
    std::unique_ptr<Transport::UDPSocket> socket_;
    bool anyAddress_ = false;
    IceLite ice_;
    std::unique_ptr<DtlsTransport> dtls_;
    Transport::Address dtlsPeer_;
    Clock::time_point started_{};
    std::optional<Clock::time_point> firstCheck_;
    Clock::time_point nextTick_{};
    bool disconnected_ = false;
    struct SsrcRoute {
        uint32_t ssrc = 0;
        Track* track = nullptr;  // null: dropped (retransmission streams, unknown sources)
    };
    SsrcRoute routes_[kMaxSsrcs];
    size_t routeCount_ = 0;

    // Send state, on the connection's thread: from srtp_ to sink_, named as one span of memory by
    // sendState (keep them together, in this order).
    std::unique_ptr<SrtpSession> srtp_;
    Transport::Address destination_;
    Transport::Address destinationLocal_;
    std::unique_ptr<std::byte[]> sendBuffer_;  // for a datagram the thread's send batch cannot take
    std::function<void(const std::byte*, size_t)> sink_;
};

}  // namespace rtc::impl
