#include "media/Translator.h"

#include "foundation/Digest.h"
#include "foundation/Log.h"
#include "media/transport/LocalDelivery.h"
#include "media/transport/Packet.h"
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "media/transport/RTPSocket.h"
#include "media/transport/UDPSocket.h"

#include <sys/socket.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string_view>
#include <utility>

namespace Translator {

namespace {

// Datagrams taken per receive call: enough to amortise the system calls under load, small enough
// that a batch is forwarded within microseconds.
constexpr unsigned kReceiveBatch = 32;

// Many streams of a few hundred datagrams per second each would wake the receive thread for
// nearly every datagram; taking them once per this window under steady traffic lets them leave in
// batches, none waiting longer than the window.
constexpr unsigned kCoalesceMicroseconds = 500;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A reachability test with its 8 bytes of data: the length word says at least 4 words follow.
constexpr uint16_t kProvingTestLength = 12 + Transport::MediaProof::kDataSize;

}  // namespace

// Copies waiting to be sent at the end of the receive batch, built in place: no allocation and no
// lock per datagram. The payloads stay in the socket's receive buffers until the batch ends.
struct Translator::Outbox {
    static constexpr unsigned kCapacity = 512;

    mmsghdr messages[kCapacity];
    iovec vectors[kCapacity];
    Transport::Address targets[kCapacity];  // destinations that are not in a snapshot
    uint8_t challenges[kCapacity][Transport::Consent::kPacketSize];  // challenges of candidates
    Snapshot kept[kCapacity];               // snapshots whose addresses queued messages point to
    Transport::LocalReceiver* delivered[kCapacity];  // handed copies in memory (kept alive by `kept`)
    unsigned count = 0;
    unsigned kept_count = 0;
    unsigned delivered_count = 0;
    uint64_t packets_in = 0;
    uint64_t bytes_in = 0;
    uint64_t packets_out = 0;
    uint64_t bytes_out = 0;
    uint64_t dropped = 0;  // copies a receiver of this process had no room for
    // The feedback cut out of receivers' compound datagrams, waiting to leave with the batch.
    static constexpr size_t kScratch = 1 << 17;
    std::unique_ptr<uint8_t[]> scratch{new uint8_t[kScratch]};
    size_t scratch_used = 0;
    // The queues (of receivers in this process: one per I/O thread) whose last copy offered had
    // no room: each run of drops is logged once, as it starts, and ends with the next copy its
    // queue takes.
    static constexpr unsigned kDropRuns = 64;
    const void* dropping[kDropRuns];
    unsigned dropping_count = 0;

    Outbox()
    {
        std::memset(messages, 0, sizeof messages);
        for (unsigned i = 0; i < kCapacity; ++i) {
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // Whether `more` messages may not be queued.
    bool Full(unsigned more = 1) const { return count + more > kCapacity || delivered_count == kCapacity; }
    // Room for `len` more bytes of cut-out feedback, or null (flush first).
    uint8_t* ScratchFor(size_t len) { return kScratch - scratch_used >= len ? scratch.get() + scratch_used : nullptr; }

    // `to` must stay alive until the flush.
    void Add(const uint8_t* data, uint16_t len, const Transport::Address& to)
    {
        vectors[count].iov_base = const_cast<uint8_t*>(data);
        vectors[count].iov_len = len;
        messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.SockAddr());
        messages[count].msg_hdr.msg_namelen = to.SockAddrLen();
        ++count;
    }

    void AddCopy(const uint8_t* data, uint16_t len, const Transport::Address& to)
    {
        targets[count] = to;
        Add(data, len, targets[count]);
    }

    void AddChallenge(const Transport::Address& to, uint32_t ssrc, const uint8_t* cookie)
    {
        uint8_t* packet = challenges[count];
        Transport::Consent::Write(packet, ssrc, cookie);
        AddCopy(packet, Transport::Consent::kPacketSize, to);
    }

    // A copy for `queue` was dropped: true when that starts a run of drops (the drops of queues
    // beyond kDropRuns dropping at once are counted, not logged).
    bool StartsDropRun(const void* queue)
    {
        for (unsigned i = 0; i < dropping_count; ++i)
            if (dropping[i] == queue)
                return false;
        if (dropping_count == kDropRuns)
            return false;
        dropping[dropping_count++] = queue;
        return true;
    }

    // `queue` took a copy: its run of drops, if any, has ended.
    void EndDropRun(const void* queue)
    {
        for (unsigned i = 0; i < dropping_count; ++i)
            if (dropping[i] == queue) {
                dropping[i] = dropping[--dropping_count];
                return;
            }
    }
};

std::atomic<uint64_t> Translator::wiring_{0};

namespace {

bool SameEndpoint(const Transport::Address& a, const Transport::Address& b)
{
    return a.IsSet() && a.getPort() == b.getPort() && Transport::IPAddress::Of(a) == Transport::IPAddress::Of(b);
}

std::string_view OctetView(const uint8_t* data, size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// An answer to a challenge: an APP packet whose length word says its data bytes follow.
constexpr uint16_t kAnswerLength = Transport::Consent::kPacketSize;

// 127.0.0.1 or ::1 (an IPv4 one also in its mapped form): where the server's own sockets that talk
// to the translators are.
bool IsServerLoopback(const Transport::Address& a)
{
    static const Transport::IPAddress v4 = Transport::IPAddress::Parse("127.0.0.1");
    static const Transport::IPAddress v6 = Transport::IPAddress::Parse("::1");
    const Transport::IPAddress host = Transport::IPAddress::Of(a);
    return host == v4 || host == v6;
}

// The SSRCs at one address a report may name.
constexpr size_t kReportTargets = 64;

}  // namespace

void RTPReceiver::Forward(const uint8_t* data, uint16_t len, const Transport::Address& from)
{
    translator_->ForwardRTP(data, len, from);
}

void RTCPReceiver::Forward(const uint8_t* data, uint16_t len, const Transport::Address& from)
{
    translator_->ForwardRTCP(data, len, from);
}

Translator::Translator()
    : outbox_(std::make_unique<Outbox>()),
      rtp_(std::make_unique<RTPReceiver>(this)),
      rtcp_(std::make_unique<RTCPReceiver>(this)),
      socket_(std::make_unique<Transport::RTPSocket>()),
      system_log_(Common::SystemLog()),
      error_log_(Common::ErrorLog())
{
    socket_->SetRawReceiver(
        [this](const uint8_t* data, uint16_t len, const Transport::Address& from) { rtp_->Forward(data, len, from); },
        [this](const uint8_t* data, uint16_t len, const Transport::Address& from) { rtcp_->Forward(data, len, from); });
    socket_->SetBatching(kReceiveBatch, [this] { FlushOutbox(); });
    socket_->SetCoalescing(kCoalesceMicroseconds);
    socket_->Socket().SetUnreachable([this](const Transport::Address& to, const uint8_t* quoted, size_t quoted_len) {
        Unreachable(to, quoted, quoted_len);
    });
    uint8_t key[Common::HmacSha256Key::kSize];
    std::random_device random;
    for (size_t i = 0; i < sizeof key; i += sizeof(unsigned))
        *reinterpret_cast<unsigned*>(key + i) = random();
    cookie_key_ = std::make_unique<Common::HmacSha256Key>(key, sizeof key);
    consent_out_ = std::make_unique<Challenge[]>(kChallengesPerTurn);
    echo_slots_ = std::make_unique<EchoSlot[]>(kPaceSlots);
    challenge_slots_ = std::make_unique<int64_t[]>(kPaceSlots);
    for (size_t i = 0; i < kPaceSlots; ++i)
        challenge_slots_[i] = kNeverMs;
    pace_seed_ = (uint64_t(random()) << 32) | random();
}

Translator::~Translator()
{
    Stop();
}

void Translator::SetBatchSend(bool enabled)
{
    batch_send_ = enabled;
}

void Translator::SetLocalDelivery(bool enabled)
{
    local_delivery_ = enabled;
}

void Translator::SetCoalescing(unsigned window_us)
{
    socket_->SetCoalescing(window_us);
}

void Translator::SetEchoLimit(double per_second, uint32_t burst)
{
    std::lock_guard lock(mutex_);
    echo_per_second_ = per_second < 0 ? 0 : per_second;
    echo_burst_ = burst;
    for (auto& [address, peer] : peers_)
        peer.tokens = std::min<double>(peer.tokens, burst);
    for (size_t i = 0; i < kPaceSlots; ++i)
        echo_slots_[i].tokens = std::min<double>(echo_slots_[i].tokens, burst);
}

void Translator::SetHosts(std::shared_ptr<const Transport::HostSessions> hosts)
{
    std::lock_guard lock(mutex_);
    hosts_ = std::move(hosts);
}

void Translator::SetOnAuthorBound(std::function<void(uint32_t author)> on_bound)
{
    on_author_bound_ = std::move(on_bound);
}

void Translator::SetKeyframeInterval(int64_t milliseconds)
{
    std::lock_guard lock(mutex_);
    keyframe_interval_ms_ = milliseconds;
}

void Translator::SetConsentTimings(int64_t refresh_ms, int64_t lapse_ms)
{
    std::lock_guard lock(mutex_);
    consent_refresh_ms_ = refresh_ms;
    consent_lapse_ms_ = lapse_ms;
}

void Translator::Start(uint16_t port, bool ipv6)
{
    if (running_.exchange(true))
        return;
    port_.store(port);
    packets_in_.store(0);
    bytes_in_.store(0);
    packets_out_.store(0);
    bytes_out_.store(0);
    packets_dropped_.store(0);
    socket_->Start(ipv6 ? Transport::Address::IPv6 : Transport::Address::IPv4, port);
    if (port == 0 && socket_->Runned())
        port_.store(socket_->GetBindedPort());  // asked for an ephemeral port: report the real one
    {
        std::lock_guard lock(consent_mutex_);
        consent_stop_ = false;
    }
    consent_thread_ = std::thread([this] { ConsentLoop(); });
    system_log_->info("Translator[{0}] started (batch_send: {1})", port, batch_send_ ? "Y" : "N");
}

void Translator::Stop()
{
    const uint16_t port = port_.load();
    if (consent_thread_.joinable()) {
        {
            std::lock_guard lock(consent_mutex_);
            consent_stop_ = true;
        }
        consent_wake_.notify_all();
        consent_thread_.join();
    }
    socket_->Stop();  // joins the receive thread: nothing is forwarded after this
    port_.store(0);
    {
        std::lock_guard lock(mutex_);
        translations_.clear();
        receiver_index_.clear();
        peers_.clear();
    }
    for (auto& snapshot : outbox_->kept)
        snapshot.reset();
    outbox_->count = outbox_->kept_count = outbox_->delivered_count = outbox_->dropping_count = 0;
    outbox_->scratch_used = 0;
    if (running_.exchange(false))
        system_log_->info("Translator[{0}] ended", port);
}

void Translator::AddTranslation(uint32_t author, const Transport::MediaSource& source)
{
    std::lock_guard lock(mutex_);
    if (translations_.count(author))
        return;
    Translation& translation = translations_[author];
    translation.owner.source = source;
    translation.snapshot = std::make_shared<const std::vector<Target>>();
    system_log_->trace("Translator[{0}] added translation (author_ssrc: {1})", port_.load(), author);
}

void Translator::DeleteTranslation(uint32_t author)
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(author);
    if (it == translations_.end())
        return;
    for (auto& [ssrc, receiver] : it->second.receivers) {
        auto index = receiver_index_.find(ssrc);
        if (index != receiver_index_.end() && index->second == author)
            receiver_index_.erase(index);
        Forget(receiver.address);
    }
    Forget(it->second.author);
    translations_.erase(it);
    system_log_->trace("Translator[{0}] deleted translation (author_ssrc: {1})", port_.load(), author);
}

void Translator::AddReceiver(uint32_t author, uint32_t receiver, const Transport::MediaSource& source)
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(author);
    if (it == translations_.end())
        return;
    auto index = receiver_index_.find(receiver);
    if (index != receiver_index_.end() && index->second != author) {
        auto other = translations_.find(index->second);
        if (other != translations_.end()) {
            auto moved = other->second.receivers.find(receiver);
            if (moved != other->second.receivers.end()) {
                Forget(moved->second.address);
                other->second.receivers.erase(moved);
                RebuildReceiverSnapshot(other->second);
            }
        }
    }
    receiver_index_[receiver] = author;
    auto [entry, inserted] = it->second.receivers.try_emplace(receiver);
    if (!inserted)
        return;
    entry->second.owner.source = source;
    // Its address is learned from its first datagram: the snapshot, which lists known addresses
    // only, stays as it is until then (announcing a device to hundreds of receivers rebuilds it
    // once per receiver that sends, not once per receiver registered).
    system_log_->trace("Translator[{0}] added receiver to translation (author_ssrc: {1}, receiver_ssrc: {2})",
                       port_.load(), author, receiver);
}

void Translator::DeleteReceiver(uint32_t author, uint32_t receiver)
{
    std::lock_guard lock(mutex_);
    auto it = translations_.find(author);
    if (it == translations_.end())
        return;
    auto entry = it->second.receivers.find(receiver);
    if (entry == it->second.receivers.end())
        return;
    Forget(entry->second.address);
    it->second.receivers.erase(entry);
    auto index = receiver_index_.find(receiver);
    if (index != receiver_index_.end() && index->second == author)
        receiver_index_.erase(index);
    RebuildReceiverSnapshot(it->second);
    system_log_->trace("Translator[{0}] deleted receiver from translation (author_ssrc: {1}, receiver_ssrc: {2})",
                       port_.load(), author, receiver);
}

Translator::Found Translator::Find(uint32_t ssrc)
{
    Found found;
    if (auto it = translations_.find(ssrc); it != translations_.end()) {
        found.translation = &it->second;
        found.owner = &it->second.owner;
        found.slot = &it->second.author;
        return found;
    }
    auto index = receiver_index_.find(ssrc);
    if (index == receiver_index_.end())
        return found;
    auto author = translations_.find(index->second);
    if (author == translations_.end())
        return found;
    auto receiver = author->second.receivers.find(ssrc);
    if (receiver == author->second.receivers.end())
        return found;
    found.translation = &author->second;
    found.owner = &receiver->second.owner;
    found.slot = &receiver->second.address;
    found.receiver = true;
    return found;
}

bool Translator::SetSource(uint32_t ssrc, const Transport::MediaSource& source)
{
    bool first_bound;
    {
        std::lock_guard lock(mutex_);
        const Found found = Find(ssrc);
        if (!found.owner)
            return false;
        const bool was_bound = AuthorBound(ssrc);
        if (Reown(*found.owner, source)) {
            Forget(*found.slot);
            if (found.receiver)
                RebuildReceiverSnapshot(*found.translation);
        }
        // A socket of the server's own that takes an author SSRC holds it from now on: nobody else
        // can send with it.
        first_bound = !was_bound && AuthorBound(ssrc);
    }
    if (first_bound && on_author_bound_)
        on_author_bound_(ssrc);
    return true;
}

bool Translator::ReleaseSocket(uint32_t ssrc, const Transport::Address& socket)
{
    std::lock_guard lock(mutex_);
    const Found found = Find(ssrc);
    if (!found.owner || !found.owner->source.HasSocket() || !found.owner->source.IsSocket(socket))
        return false;
    Transport::MediaSource session = found.owner->source;
    session.socket_host = {};
    session.socket_port = 0;
    found.owner->source = session;
    found.owner->asked = {};
    Unbound(*found.owner, *found.slot);
    if (found.receiver)
        RebuildReceiverSnapshot(*found.translation);
    return true;
}

bool Translator::Unbind(uint32_t ssrc)
{
    std::lock_guard lock(mutex_);
    const Found found = Find(ssrc);
    if (!found.owner)
        return false;
    Owner& owner = *found.owner;
    // Whatever was asked, and whoever else sent it, counts no more: the next candidate (a proof
    // first of all) decides.
    owner.asked = {};
    if (owner.source.HasSocket() || !owner.bound.IsSet())
        return true;
    // A proof's binding stays a client's that proves: its next address answers a challenge first.
    const bool proven = owner.by_proof;
    Unbound(owner, *found.slot);
    owner.asks_first = proven;
    if (found.receiver)
        RebuildReceiverSnapshot(*found.translation);
    return true;
}

bool Translator::IsBound(uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    const Found found = const_cast<Translator*>(this)->Find(ssrc);
    return found.owner && (found.owner->bound.IsSet() || found.owner->source.HasSocket());
}

bool Translator::IsRegistered(uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    return translations_.count(ssrc) != 0 || receiver_index_.count(ssrc) != 0;
}

std::optional<Transport::MediaSource> Translator::SourceOf(uint32_t ssrc) const
{
    std::lock_guard lock(mutex_);
    const Found found = const_cast<Translator*>(this)->Find(ssrc);
    if (!found.owner)
        return std::nullopt;
    return found.owner->source;
}

Translator::StatsSnapshot Translator::GetStatsSnapshot() const
{
    StatsSnapshot stats;
    stats.port = port_.load(std::memory_order_relaxed);
    stats.packets_in = packets_in_.load(std::memory_order_relaxed);
    stats.bytes_in = bytes_in_.load(std::memory_order_relaxed);
    stats.packets_out = packets_out_.load(std::memory_order_relaxed);
    stats.bytes_out = bytes_out_.load(std::memory_order_relaxed);
    stats.packets_dropped = packets_dropped_.load(std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    stats.translations = static_cast<uint32_t>(translations_.size());
    for (const auto& [author, translation] : translations_)
        stats.receivers += static_cast<uint32_t>(translation.receivers.size());
    return stats;
}

void Translator::RebuildReceiverSnapshot(Translation& translation)
{
    wiring_.fetch_add(1, std::memory_order_acq_rel);
    auto targets = std::make_shared<std::vector<Target>>();
    targets->reserve(translation.receivers.size());
    // What a receiver bound to 127.0.0.1 sees as the source of our datagrams.
    const Transport::Address self = Transport::Address::Parse("127.0.0.1", port_.load(std::memory_order_relaxed));
    for (const auto& [ssrc, receiver] : translation.receivers)
        if (receiver.address.IsSet())
            targets->push_back(
                {receiver.address, local_delivery_ ? Transport::LocalDelivery::Find(receiver.address, self) : nullptr});
    translation.snapshot = std::move(targets);
}

void Translator::Learn(Transport::Address& slot, const Transport::Address& from)
{
    wiring_.fetch_add(1, std::memory_order_acq_rel);
    Forget(slot);
    slot = from;
    auto [it, inserted] = peers_.try_emplace(from);
    if (inserted) {
        it->second.tokens = echo_burst_;
        it->second.refilled_ns = NowNs();
    }
    ++it->second.refs;
}

bool Translator::AuthorBound(uint32_t ssrc) const
{
    auto it = translations_.find(ssrc);
    return it != translations_.end() && (it->second.owner.bound.IsSet() || it->second.owner.source.HasSocket());
}

void Translator::Bind(Owner& owner, Transport::Address& slot, const Transport::Address& from)
{
    Learn(slot, from);
    owner.bound = from;
    owner.by_proof = false;
    owner.asks_first = false;
    owner.by_challenge = false;
    owner.reported_ms = kNeverMs;
    owner.refusal_logged = false;
}

bool Translator::Reown(Owner& owner, const Transport::MediaSource& source)
{
    Transport::MediaSource next = source;
    if (!next.HasSocket()) {
        // A socket keeps the SSRC until it is released.
        next.socket_host = owner.source.socket_host;
        next.socket_port = owner.source.socket_port;
    }
    const bool socket_changed =
        !(next.socket_host == owner.source.socket_host) || next.socket_port != owner.source.socket_port;
    const bool same_proof = next.proof == owner.source.proof;
    owner.source = next;
    owner.refusal_logged = false;
    if (!same_proof || socket_changed) {
        // Asked under what no longer holds: a candidate's answer would be made under another secret.
        owner.asked = {};
    }
    if (!owner.bound.IsSet())
        return false;
    bool stays;
    if (next.HasSocket())
        stays = !socket_changed && next.IsSocket(owner.bound);
    else
        stays = !socket_changed && (next.IsSessionHost(owner.bound) || (owner.by_proof && same_proof));
    if (stays)
        return false;
    owner.bound = {};
    owner.by_proof = false;
    owner.by_challenge = false;
    owner.answered_ms = kNeverMs;
    owner.asked = {};
    return true;
}

bool Translator::Rebinds(Owner& owner, uint32_t ssrc, const Transport::Address& from, uint16_t len, bool receiver)
{
    if (owner.source.HasSocket()) {
        if (owner.source.IsSocket(from))
            return true;
    } else if (owner.source.IsSessionHost(from)) {
        // First used from here, or registered again by its session: media sent here reaches only
        // the host that logged on.
        if (!owner.bound.IsSet()) {
            if (!owner.asks_first || !owner.source.NeedsConsent())
                return true;
            Ask(owner, ssrc, from, len, NowNs() / 1000000);
            return false;
        }
        // A new NAT mapping of its own host. A proof's binding moves only on a fresh proof. A
        // receiver's SSRC is told to its receiver alone: whoever diverts its copies gets media he
        // may receive anyway. An author's follows while nobody else is logged on from that host;
        // where somebody is (an office), another port there may be a neighbour's, and the session
        // registers the device again or proves.
        if (!owner.by_proof && !owner.source.server_host &&
            (receiver ||
             (hosts_ && !hosts_->Of(Transport::IPAddress::Of(from), owner.source.user).others)))
            return true;
    }
    LogRefusal(owner, ssrc, from);
    return false;
}

bool Translator::Admits(Owner& owner, uint32_t ssrc, const Transport::Address& from)
{
    if (owner.bound.IsSet() ? owner.bound == from : owner.source.IsSocket(from))
        return true;
    LogRefusal(owner, ssrc, from);
    return false;
}

void Translator::LogRefusal(Owner& owner, uint32_t ssrc, const Transport::Address& from)
{
    if (owner.refusal_logged)
        return;
    owner.refusal_logged = true;
    std::string where;
    if (owner.source.HasSocket())
        where = owner.source.socket_host.toString() + ":" + std::to_string(owner.source.socket_port);
    else if (owner.bound.IsSet())
        where = owner.bound.toString();
    else
        where = owner.source.host.toString();
    system_log_->warn("Translator[{0}] drops media of ssrc {1} from {2}: its session is at {3}", port_.load(), ssrc,
                      from.toString(), where);
}

void Translator::Prove(uint32_t ssrc, const uint8_t* proof, const Transport::Address& from, uint16_t len,
                       int64_t now_ms)
{
    const Found found = Find(ssrc);
    if (!found.owner)
        return;
    Owner& owner = *found.owner;
    if (owner.source.HasSocket() || !owner.source.proof || !owner.source.proof->Take(ssrc, proof))
        return;
    if (owner.bound == from) {
        owner.by_proof = true;
        return;
    }
    if (owner.source.IsSessionHost(from)) {
        // The host that logged on: bound at once.
        Bind(owner, *found.slot, from);
        owner.by_proof = true;
        owner.asked = {};
        if (found.receiver)
            RebuildReceiverSnapshot(*found.translation);
        return;
    }
    // The proof says the session wants it there; the answer will say the address does.
    Ask(owner, ssrc, from, len, now_ms);
}

void Translator::Ask(Owner& owner, uint32_t ssrc, const Transport::Address& from, uint16_t len, int64_t now_ms)
{
    const bool candidate_open =
        owner.asked.IsSet() && owner.asked != owner.bound && now_ms - owner.candidate_ms < kCandidateMs;
    if (!candidate_open || owner.asked != from) {
        owner.asked = from;
        NewCookie(ssrc, owner.cookie);
        owner.candidate_ms = now_ms;
    }
    owner.asked_by_proof = true;
    // Never larger than what asked for it, and at a bounded rate per address, whichever candidates
    // came between: the challenge reflects nothing.
    if (len < Transport::Consent::kPacketSize || !ChallengeDue(ssrc, from, now_ms))
        return;
    owner.asked_ms = now_ms;
    outbox_->AddChallenge(from, ssrc, owner.cookie);
}

namespace {

size_t PaceSlot(uint64_t seed, const Transport::Address& to, uint64_t ssrc, size_t slots)
{
    uint64_t h = (to.Hash() ^ seed) * 0x9E3779B97F4A7C15ull;
    h ^= (ssrc + seed) * 0xC2B2AE3D27D4EB4Full;
    h ^= h >> 29;
    return static_cast<size_t>(h % slots);
}

}  // namespace

bool Translator::ChallengeDue(uint32_t ssrc, const Transport::Address& to, int64_t now_ms)
{
    int64_t& last = challenge_slots_[PaceSlot(pace_seed_, to, ssrc, kPaceSlots)];
    if (now_ms - last < kChallengeResendMs)
        return false;
    last = now_ms;
    return true;
}

bool Translator::EchoDue(const Transport::Address& to, int64_t now_ns)
{
    double* tokens;
    int64_t* refilled;
    if (auto peer = peers_.find(to); peer != peers_.end()) {
        tokens = &peer->second.tokens;
        refilled = &peer->second.refilled_ns;
    } else {
        // Any port of a host a session is logged on from: a client tests before it sends media.
        if (!hosts_ || !hosts_->Of(Transport::IPAddress::Of(to), 0).live)
            return false;
        EchoSlot& slot = echo_slots_[PaceSlot(pace_seed_, to, 0, kPaceSlots)];
        if (slot.tokens < 0) {
            slot.tokens = echo_burst_;
            slot.refilled_ns = now_ns;
        }
        tokens = &slot.tokens;
        refilled = &slot.refilled_ns;
    }
    *tokens = std::min<double>(echo_burst_, *tokens + double(now_ns - *refilled) * 1e-9 * echo_per_second_);
    *refilled = now_ns;
    if (*tokens < 1)
        return false;
    *tokens -= 1;
    return true;
}

void Translator::Answer(uint32_t ssrc, const uint8_t* answer, const Transport::Address& from, int64_t now_ms)
{
    const Found found = Find(ssrc);
    if (!found.owner)
        return;
    Owner& owner = *found.owner;
    if (!owner.source.NeedsConsent() || owner.asked != from)
        return;
    const bool answers = owner.source.proof
                             ? owner.source.proof->Answers(ssrc, owner.cookie, answer)
                             : Common::SecretsEqual(OctetView(owner.cookie, sizeof owner.cookie),
                                                    OctetView(answer, Transport::Consent::kSize));
    if (!answers)
        return;
    if (owner.bound != from) {
        const bool by_proof = owner.asked_by_proof;
        Bind(owner, *found.slot, from);
        owner.by_proof = by_proof;
        if (found.receiver)
            RebuildReceiverSnapshot(*found.translation);
    }
    owner.by_challenge = true;
    owner.answered_ms = now_ms;
    owner.reported_ms = kNeverMs;  // the challenge a report of its port unreachable asked for
    owner.asked = {};
}

void Translator::Unbound(Owner& owner, Transport::Address& slot)
{
    if (owner.asked.IsSet() && owner.asked == owner.bound)
        owner.asked = {};
    owner.bound = {};
    owner.by_proof = false;
    owner.by_challenge = false;
    owner.reported_ms = kNeverMs;
    owner.refusal_logged = false;
    owner.answered_ms = kNeverMs;
    Forget(slot);
}

void Translator::NewCookie(uint32_t ssrc, uint8_t* out)
{
    uint8_t name[12];
    Transport::WriteBE64(name, ++cookies_);
    Transport::WriteBE32(name + 8, ssrc);
    unsigned char mac[Common::HmacSha256Key::kSize];
    cookie_key_->sign(name, sizeof name, nullptr, 0, mac);
    std::memcpy(out, mac, Transport::Consent::kSize);
}

void Translator::Unreachable(const Transport::Address& to, const uint8_t* quoted, size_t quoted_len)
{
    // The server's own sockets sit on its loopback address: a report about one is never acted on.
    if (IsServerLoopback(to))
        return;
    // What the report quotes, when it quotes enough to tell: the datagram must be one this
    // translator sent there, and only the SSRCs it was meant for are asked again.
    const bool told = quoted_len >= 12;
    uint32_t meant[kReportTargets];
    size_t meant_count = 0;
    if (told) {
        if (Transport::GetPacketType(quoted, static_cast<uint32_t>(quoted_len)) == Transport::kRTCP &&
            Transport::ReadBE32(quoted + 8) == Transport::Consent::kName)
            meant[meant_count++] = Transport::ReadBE32(quoted + 4);  // a challenge of that SSRC
        else
            meant_count = TargetsAt(quoted, quoted_len, to, meant, kReportTargets);
        if (meant_count == 0)
            return;
    }
    const auto is_meant = [&](uint32_t ssrc) {
        return !told || std::find(meant, meant + meant_count, ssrc) != meant + meant_count;
    };
    const int64_t now_ms = NowNs() / 1000000;
    if (outbox_->Full(kReportTargets))
        FlushOutbox();
    size_t asked = 0;
    {
        std::lock_guard lock(mutex_);
        if (peers_.find(to) == peers_.end())
            return;  // nothing goes there (any more)
        const auto ask = [&](Owner& owner, uint32_t ssrc) {
            // Only where an answered challenge bound it: a socket of the server's, a worker node's
            // port and a binding made without a challenge are left as they are (a failed send is
            // the socket's to log).
            if (owner.by_challenge && SameEndpoint(owner.bound, to) && is_meant(ssrc) && asked < kReportTargets &&
                AskAfterReport(owner, ssrc, now_ms))
                ++asked;
        };
        for (auto& [author, translation] : translations_) {
            ask(translation.owner, author);
            for (auto& [ssrc, receiver] : translation.receivers)
                ask(receiver.owner, ssrc);
        }
    }
    FlushOutbox();
    if (asked && system_log_->should_log(spdlog::level::debug))
        system_log_->debug("Translator[{0}] asks {1} again: its port is reported unreachable ({2} ssrcs)",
                           port_.load(), to.toString(), asked);
}

bool Translator::AskAfterReport(Owner& owner, uint32_t ssrc, int64_t now_ms)
{
    if (owner.reported_ms != kNeverMs || now_ms - owner.asked_ms < kChallengeResendMs)
        return false;  // asked moments ago: its answer (or the lack of one) tells
    if (owner.asked.IsSet() && owner.asked != owner.bound && now_ms - owner.candidate_ms < kCandidateMs)
        return false;  // a candidate's answer is awaited under the cookie
    // A fresh cookie: only an answer made after the report counts.
    owner.asked = owner.bound;
    NewCookie(ssrc, owner.cookie);
    owner.candidate_ms = now_ms;
    owner.asked_by_proof = owner.by_proof;
    owner.asked_ms = now_ms;
    owner.reported_ms = now_ms;
    ++reports_open_;
    outbox_->AddChallenge(owner.bound, ssrc, owner.cookie);
    return true;
}

void Translator::ConsentLoop()
{
    std::unique_lock wait(consent_mutex_);
    bool more = false;  // the last turn had more challenges due than it sends at once
    while (!consent_stop_) {
        int64_t tick_ms;
        {
            std::lock_guard lock(mutex_);
            tick_ms = std::clamp<int64_t>(consent_refresh_ms_ / 5, 20, 1000);
            if (reports_open_)
                tick_ms = std::min(tick_ms, kChallengeResendMs);
        }
        if (!more)
            consent_wake_.wait_for(wait, std::chrono::milliseconds(tick_ms));
        if (consent_stop_)
            break;
        wait.unlock();
        consent_count_ = 0;
        {
            std::lock_guard lock(mutex_);
            const int64_t now_ms = NowNs() / 1000000;
            reports_open_ = 0;
            for (auto& [author, translation] : translations_) {
                CheckConsent(translation.owner, translation.author, author, now_ms);
                bool rebuild = false;
                for (auto& [ssrc, receiver] : translation.receivers)
                    rebuild = CheckConsent(receiver.owner, receiver.address, ssrc, now_ms) || rebuild;
                if (rebuild)
                    RebuildReceiverSnapshot(translation);
            }
        }
        for (size_t i = 0; i < consent_count_; ++i)
            socket_->Socket().Send(consent_out_[i].bytes, sizeof consent_out_[i].bytes, consent_out_[i].to);
        // Those still due go at once in another turn (the ones just asked are not due again).
        more = consent_count_ == kChallengesPerTurn;
        wait.lock();
    }
}

bool Translator::CheckConsent(Owner& owner, Transport::Address& slot, uint32_t ssrc, int64_t now_ms)
{
    if (!owner.source.NeedsConsent())
        return false;
    if (owner.asked.IsSet() && owner.asked != owner.bound && now_ms - owner.candidate_ms >= kCandidateMs)
        owner.asked = {};  // a candidate that never answered
    // Only what a challenge's answer bound is asked again: its session's own host is where TCP
    // proved it is.
    if (!owner.bound.IsSet() || !owner.by_challenge)
        return false;
    if (owner.reported_ms != kNeverMs) {
        // Its port was reported unreachable and it was asked again: it answers, or gets nothing more.
        if (now_ms - owner.reported_ms >= kReportAnswerMs) {
            system_log_->info("Translator[{0}] stops sending to {1} (ssrc: {2}): its port is unreachable and it "
                              "answered no challenge since it was reported",
                              port_.load(), owner.bound.toString(), ssrc);
            Unbound(owner, slot);
            return true;
        }
        ++reports_open_;
        if (owner.asked == owner.bound && now_ms - owner.asked_ms >= kChallengeResendMs &&
            consent_count_ < kChallengesPerTurn) {
            // The challenge or its answer may have been lost: the same challenge goes again.
            owner.asked_ms = now_ms;
            Challenge& challenge = consent_out_[consent_count_++];
            challenge.to = owner.bound;
            Transport::Consent::Write(challenge.bytes, ssrc, owner.cookie);
        }
        return false;
    }
    if (now_ms - owner.answered_ms >= consent_lapse_ms_) {
        system_log_->info("Translator[{0}] stops sending to {1} (ssrc: {2}): it answered no challenge for {3} ms",
                          port_.load(), owner.bound.toString(), ssrc, now_ms - owner.answered_ms);
        Unbound(owner, slot);
        return true;
    }
    if (now_ms - owner.answered_ms < consent_refresh_ms_ || consent_count_ == kChallengesPerTurn)
        return false;
    if (owner.asked != owner.bound) {
        if (owner.asked.IsSet())
            return false;  // a candidate's answer is awaited
        if (now_ms - owner.asked_ms < consent_refresh_ms_)
            return false;
        owner.asked = owner.bound;
        NewCookie(ssrc, owner.cookie);
        owner.candidate_ms = now_ms;
        owner.asked_by_proof = owner.by_proof;
    } else if (now_ms - owner.asked_ms < std::min(kRefreshRetryMs, consent_refresh_ms_ / 5)) {
        return false;  // asked again within the cycle while unanswered (a datagram may be lost)
    }
    owner.asked_ms = now_ms;
    Challenge& challenge = consent_out_[consent_count_++];
    challenge.to = owner.bound;
    Transport::Consent::Write(challenge.bytes, ssrc, owner.cookie);
    return false;
}

void Translator::Forget(Transport::Address& slot)
{
    if (!slot.IsSet())
        return;
    wiring_.fetch_add(1, std::memory_order_acq_rel);
    auto it = peers_.find(slot);
    if (it != peers_.end() && --it->second.refs == 0)
        peers_.erase(it);
    slot = Transport::Address();
}

size_t Translator::TargetsAt(const uint8_t* data, size_t size, const Transport::Address& at, uint32_t* out,
                             size_t capacity) const
{
    size_t n = 0;
    const auto put = [&](uint32_t ssrc) {
        if (n < capacity)
            out[n++] = ssrc;
    };
    const auto type = Transport::GetPacketType(data, static_cast<uint32_t>(size));
    if (type == Transport::kRTP && size >= 12) {
        std::lock_guard lock(mutex_);
        auto it = translations_.find(Transport::ReadBE32(data + 8));
        if (it != translations_.end())
            for (const auto& [ssrc, receiver] : it->second.receivers)
                if (SameEndpoint(receiver.address, at))
                    put(ssrc);
    } else if (type == Transport::kRTCP && size >= 8) {
        const uint32_t sender = Transport::ReadBE32(data + 4);
        // The reachability test comes back to its sender; anything else is a receiver's feedback,
        // sent to its author.
        const bool test = size >= 12 && Transport::ReadBE32(data + 8) == Transport::RTCPPacket::kUdpTest;
        std::lock_guard lock(mutex_);
        if (auto author = translations_.find(sender); author != translations_.end()) {
            if (test && SameEndpoint(author->second.author, at))
                put(sender);
        } else if (auto index = receiver_index_.find(sender); index != receiver_index_.end()) {
            auto author = translations_.find(index->second);
            if (author != translations_.end()) {
                auto receiver = author->second.receivers.find(sender);
                if (test) {
                    if (receiver != author->second.receivers.end() && SameEndpoint(receiver->second.address, at))
                        put(sender);
                } else if (SameEndpoint(author->second.author, at)) {
                    put(author->first);
                }
            }
        }
    }
    return n;
}

void Translator::ForwardRTP(const uint8_t* data, uint16_t len, const Transport::Address& from)
{
    if (!Transport::CheckRTPDatagram(data, len))
        return;
    const uint32_t ssrc = Transport::ReadBE32(data + 8);
    if (outbox_->Full())
        FlushOutbox();  // room for a challenge
    Snapshot snapshot;
    bool first_bound = false;
    {
        std::lock_guard lock(mutex_);
        auto it = translations_.find(ssrc);
        if (it != translations_.end()) {
            Translation& translation = it->second;
            if (translation.author != from) {
                // Someone else using the author's SSRC neither moves it nor reaches its receivers.
                if (!Rebinds(translation.owner, ssrc, from, len, false))
                    return;
                first_bound = !AuthorBound(ssrc);
                Bind(translation.owner, translation.author, from);
            }
            snapshot = translation.snapshot;
        } else {
            // A receiver makes itself known, or follows its new NAT mapping, by sending RTP with
            // its receiver SSRC; nothing is forwarded.
            auto index = receiver_index_.find(ssrc);
            if (index == receiver_index_.end())
                return;
            auto author = translations_.find(index->second);
            if (author == translations_.end())
                return;
            auto receiver = author->second.receivers.find(ssrc);
            if (receiver == author->second.receivers.end())
                return;
            Owner& owner = receiver->second.owner;
            if (receiver->second.address == from)
                return;
            if (!Rebinds(owner, ssrc, from, len, true))
                return;
            Bind(owner, receiver->second.address, from);
            RebuildReceiverSnapshot(author->second);
            return;
        }
    }

    if (first_bound && on_author_bound_)
        on_author_bound_(ssrc);
    Outbox& out = *outbox_;
    ++out.packets_in;
    out.bytes_in += len;
    if (!snapshot || snapshot->empty())
        return;
    // A copy counts as sent once it is queued or handed over (a dropped one never does), before
    // it can leave: whoever sees it also sees it counted.
    if (!batch_send_) {
        for (const auto& to : *snapshot) {
            const Taken taken = to.local ? HandOver(*to.local, data, len) : Taken::Refused;
            if (taken == Taken::Full)
                continue;
            ++out.packets_out;
            out.bytes_out += len;
            if (taken == Taken::Yes)
                to.local->Flush();
            else
                socket_->SendRaw(data, len, &to.address);
        }
        return;
    }
    for (const auto& to : *snapshot) {
        if (out.Full())
            FlushOutbox();
        const Taken taken = to.local ? HandOver(*to.local, data, len) : Taken::Refused;
        if (taken == Taken::Full)
            continue;
        ++out.packets_out;
        out.bytes_out += len;
        if (taken == Taken::Yes)
            out.delivered[out.delivered_count++] = to.local.get();
        else
            out.Add(data, len, to.address);
    }
    if (out.kept_count == Outbox::kCapacity)
        FlushOutbox();
    out.kept[out.kept_count++] = std::move(snapshot);
}

Translator::Taken Translator::HandOver(Transport::LocalReceiver& receiver, const uint8_t* data, uint16_t len)
{
    Outbox& out = *outbox_;
    const Taken taken = receiver.Deliver(data, len);
    if (taken == Taken::Full) {
        // Dropped, not sent around the receiver's queue: it would arrive before the copies queued.
        ++out.dropped;
        // Once per run of them in that queue: the receivers of other threads, which take their
        // copies meanwhile, neither end it nor start another.
        if (out.StartsDropRun(receiver.Queue()))
            error_log_->warn("Translator[{0}] drops copies: a receiver of this process has no room for them "
                             "(author_ssrc: {1})",
                             port_.load(), Transport::ReadBE32(data + 8));
    } else if (taken == Taken::Yes && out.dropping_count) {
        out.EndDropRun(receiver.Queue());
    }
    return taken;
}

void Translator::ForwardRTCP(const uint8_t* data, uint16_t len, const Transport::Address& from)
{
    if (!Transport::CheckRTCPApp(data, len))
        return;
    // Room for what this datagram may queue: a challenge and an echo, or its feedback.
    if (outbox_->Full(2) || !outbox_->ScratchFor(len))
        FlushOutbox();
    Transport::Address to;
    const uint32_t name = Transport::ReadBE32(data + 8);
    if (name == Transport::Consent::kName) {
        // An answer to a challenge; never anybody's feedback.
        if (len >= kAnswerLength && Transport::ReadBE16(data + 2) >= (kAnswerLength - 4) / 4) {
            const int64_t now_ms = NowNs() / 1000000;
            const uint32_t ssrc = Transport::ReadBE32(data + 4);
            bool first_bound;
            {
                std::lock_guard lock(mutex_);
                const bool was_bound = AuthorBound(ssrc);
                Answer(ssrc, data + 12, from, now_ms);
                first_bound = !was_bound && AuthorBound(ssrc);
            }
            if (first_bound && on_author_bound_)
                on_author_bound_(ssrc);
        }
        return;
    }
    if (name == Transport::RTCPPacket::kUdpTest) {
        if (system_log_->should_log(spdlog::level::trace))
            system_log_->trace("Translator[{0}] received UDP test (sender_address: {1})", port_.load(),
                               from.toString());
        // Echo only to an address learned for one of our SSRCs or on a host a session is logged on
        // from, and only so often: the port must not answer (or be used to flood) strangers.
        const int64_t now = NowNs();
        const uint32_t ssrc = Transport::ReadBE32(data + 4);
        bool first_bound = false;
        {
            std::lock_guard lock(mutex_);
            // One carrying an SSRC's proof in its data binds it here (its session's host) or makes
            // this address the SSRC's candidate first.
            if (len >= kProvingTestLength && Transport::ReadBE16(data + 2) >= (kProvingTestLength - 4) / 4) {
                const bool was_bound = AuthorBound(ssrc);
                Prove(ssrc, data + 12, from, len, now / 1000000);
                first_bound = !was_bound && AuthorBound(ssrc);
            }
            if (EchoDue(from, now))
                to = from;
        }
        if (first_bound && on_author_bound_)
            on_author_bound_(ssrc);
        if (!to.IsSet())
            return;
    } else {
        // A receiver's own feedback goes to its author's latest address.
        const uint32_t sender = Transport::ReadBE32(data + 4);
        uint8_t* kept = outbox_->ScratchFor(len);
        size_t kept_len = 0;
        bool whole = false;
        {
            std::lock_guard lock(mutex_);
            auto index = receiver_index_.find(sender);
            if (index == receiver_index_.end())
                return;
            auto author = translations_.find(index->second);
            if (author == translations_.end() || !author->second.author.IsSet())
                return;
            auto receiver = author->second.receivers.find(sender);
            if (receiver == author->second.receivers.end() || !Admits(receiver->second.owner, sender, from))
                return;
            kept_len = KeepFeedback(data, len, sender, author->first, author->second, kept, whole);
            if (kept_len == 0)
                return;
            to = author->second.author;
        }
        if (!whole) {
            data = kept;
            len = static_cast<uint16_t>(kept_len);
            outbox_->scratch_used += kept_len;
        }
    }
    if (!batch_send_) {
        socket_->SendRaw(data, len, &to);
        outbox_->scratch_used = 0;
        return;
    }
    outbox_->AddCopy(data, len, to);
}

size_t Translator::KeepFeedback(const uint8_t* data, uint16_t len, uint32_t sender, uint32_t author,
                                Translation& translation, uint8_t* out, bool& whole)
{
    namespace RTCP = Transport::RTCP;
    // Decided once per datagram, at its first keyframe request: the others of it go or stay with it.
    // The author is asked at most once per interval, by all its receivers together: one keyframe
    // serves them all.
    enum { Undecided, Goes, Stays } keyframe = Undecided;
    const auto keyframe_goes = [&] {
        if (keyframe == Undecided)
            keyframe = Transport::ClaimKeyframeRequest(translation.keyframe_ms, NowNs() / 1000000,
                                                       keyframe_interval_ms_)
                           ? Goes
                           : Stays;
        return keyframe == Goes;
    };
    Transport::RTCPReader reader(data, len);
    Transport::RTCPBlock block;
    size_t kept = 0;
    size_t seen = 0;
    bool dropped = false;
    bool last_app_kept = false;
    while (reader.Next(block)) {
        seen += block.size;
        bool keep = false;
        if (block.SenderSSRC() == sender && block.size >= 12) {
            const uint32_t media = Transport::FeedbackMediaSSRC(block);
            switch (block.type) {
            case RTCP::kApp:
                // Its feedback on the stream it receives; a reachability test or an answer to the
                // translator's challenge is no feedback.
                keep = media != Transport::RTCPPacket::kUdpTest && media != Transport::Consent::kName &&
                       (media != Transport::RTCPPacket::kKeyFrameRequest || keyframe_goes());
                break;
            case RTCP::kTransportFeedback:
                keep = media == author;
                break;
            case RTCP::kPayloadFeedback:
                if (block.count == 1)  // PLI
                    keep = media == author && keyframe_goes();
                else if (block.count == 4)  // FIR: the stream it asks is named in its entry
                    keep = (media == author || (media == 0 && block.size >= 20 &&
                                                Transport::ReadBE32(block.data + 12) == author)) &&
                           keyframe_goes();
                else
                    keep = media == author;
                break;
            default:
                break;
            }
        }
        if (!keep) {
            dropped = true;
            last_app_kept = false;
            continue;
        }
        std::memcpy(out + kept, block.data, block.size);
        kept += block.size;
        last_app_kept = block.type == RTCP::kApp;
    }
    // Bytes after the last packet its length word declares that do not start another packet (no
    // RTCP packet type in their second byte) are the rest of that packet's application data (a
    // receiver's APP that counts its data short): they go with it when it goes. A packet cut short
    // goes nowhere.
    const bool rest_is_data = seen < len && (len - seen < 4 || data[seen + 1] < 192 || data[seen + 1] > 223);
    if (last_app_kept && rest_is_data) {
        std::memcpy(out + kept, data + seen, len - seen);
        kept += len - seen;
        seen = len;
    }
    whole = !dropped && seen == len;
    return kept;
}

void Translator::FlushOutbox()
{
    Outbox& out = *outbox_;
    // Counted before the copies leave, so whoever sees a copy also sees it counted.
    if (out.packets_in) {
        packets_in_.fetch_add(out.packets_in, std::memory_order_relaxed);
        bytes_in_.fetch_add(out.bytes_in, std::memory_order_relaxed);
        out.packets_in = out.bytes_in = 0;
    }
    if (out.packets_out) {
        packets_out_.fetch_add(out.packets_out, std::memory_order_relaxed);
        bytes_out_.fetch_add(out.bytes_out, std::memory_order_relaxed);
        out.packets_out = out.bytes_out = 0;
    }
    if (out.dropped) {
        packets_dropped_.fetch_add(out.dropped, std::memory_order_relaxed);
        out.dropped = 0;
    }
    for (unsigned i = 0; i < out.delivered_count; ++i)
        out.delivered[i]->Flush();
    out.delivered_count = 0;
    if (out.count) {
        socket_->Socket().SendMany(out.messages, out.count);
        out.count = 0;
    }
    out.scratch_used = 0;
    for (unsigned i = 0; i < out.kept_count; ++i)
        out.kept[i].reset();
    out.kept_count = 0;
}

}  // namespace Translator
