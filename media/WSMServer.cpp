#include "media/WSMServer.h"

#include "foundation/AddressKey.h"
#include "foundation/Log.h"
#include "foundation/Shares.h"
#include "media/Translator.h"
#include "media/TranslatorPool.h"
#include "seam/IWSSession.h"
#include "media/transport/Address.h"
#include "media/transport/Packet.h"
#include "media/transport/RTCPPacket.h"
#include "media/transport/UDPSocket.h"
#include "webrtc/rtc/IoThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Processor {

namespace {

using SessionPtr = std::shared_ptr<IWSSession>;

uintptr_t Identity(const IWSSession* session)
{
    return reinterpret_cast<uintptr_t>(session);
}

// 127.0.0.1 at port, built without a name lookup.
Transport::Address Loopback(uint16_t port) noexcept
{
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Transport::Address(&storage);
}

bool IsLoopback(const Transport::Address& from) noexcept
{
    return from.GetType() == Transport::Address::IPv4 && from.V4().sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// Whether the payload is an RTP packet of `ssrc` or an RTCP packet its sender `ssrc` sent: the SSRC
// a translator takes it for (classed as the translators class it) is the one the frame was
// admitted for.
bool CarriesSsrc(const uint8_t* payload, size_t len, uint32_t ssrc) noexcept
{
    switch (Transport::GetPacketType(payload, static_cast<uint32_t>(len))) {
    case Transport::kRTP: return len >= 12 && Transport::ReadBE32(payload + 8) == ssrc;
    case Transport::kRTCP: return len >= 8 && Transport::ReadBE32(payload + 4) == ssrc;
    default: return false;
    }
}

// The SSRC a datagram names: an RTP packet's, an RTCP packet's sender; 0 for neither.
uint32_t NamedSsrc(const uint8_t* data, size_t size) noexcept
{
    switch (Transport::GetPacketType(data, static_cast<uint32_t>(size))) {
    case Transport::kRTP: return size >= 12 ? Transport::ReadBE32(data + 8) : 0;
    case Transport::kRTCP: return size >= 8 ? Transport::ReadBE32(data + 4) : 0;
    default: return 0;
    }
}

// One media channel's socket and the SSRCs it relays.
struct Channel {
    SessionPtr session;
    std::string address;  // the key its address's share counts by
    std::string account;
    uint64_t opened = 0;  // the order channels were opened in
    std::shared_ptr<Transport::UDPSocket> socket;
    std::shared_ptr<rtc::SocketReader> reader;
    uint16_t port = 0;
    std::unordered_set<uint32_t> ssrcs;  // the relay's lock
    bool warned = false;                 // the relay's lock: its SSRC bound was logged

    // Which of its SSRCs a translator's datagram went to, as the translators last said (on the
    // I/O thread only): by translator port, packet kind and the SSRC the datagram names.
    struct Targets {
        uint64_t wiring = 0;
        size_t next = 0;  // several receivers of one author here get its copies in turn
        std::vector<uint32_t> ssrcs;
    };
    static constexpr size_t kCachedTargets = 1024;
    std::unordered_map<uint64_t, Targets> targets;
};

}  // namespace

class WSMServerImpl {
public:
    WSMServerImpl(WSMServer::PortCheck is_translator_port, WSMServer::Admission admit, WSMServer::Binding bind,
                  const TranslatorPool* translators, WSMServer::Released released)
        : system_log_(Common::SystemLog()),
          error_log_(Common::ErrorLog()),
          is_translator_port_(std::move(is_translator_port)),
          admit_(std::move(admit)),
          bind_(std::move(bind)),
          released_(std::move(released)),
          translators_(translators)
    {
    }

    ~WSMServerImpl()
    {
        // The I/O threads use this object: every reader is stopped before anything goes, and the
        // channels (with their sessions) are released outside the lock.
        std::unordered_map<const IWSSession*, std::shared_ptr<Channel>> channels;
        {
            std::unique_lock lock(mutex_);
            channels.swap(channels_);
        }
        for (auto& [key, channel] : channels)
            Close(*channel);
    }

    WSMServer::Opening Open(const SessionPtr& session, std::string_view account);
    void Send(const SessionPtr& session, std::string_view frame);
    void EndSession(const SessionPtr& session);
    void SetSsrcLimit(size_t limit)
    {
        std::unique_lock lock(mutex_);
        ssrc_limit_ = limit;
    }
    void SetSocketLimit(size_t total)
    {
        std::unique_lock lock(mutex_);
        sockets_.SetCapacity(total);
    }
    size_t GetSocketCount() const
    {
        std::shared_lock lock(mutex_);
        return channels_.size();
    }
    size_t GetSsrcCount() const
    {
        std::shared_lock lock(mutex_);
        size_t n = 0;
        for (const auto& [key, channel] : channels_)
            n += channel->ssrcs.size();
        return n;
    }

private:
    // With the exclusive lock held: the newest channel of the holder, taken out of the relay.
    std::shared_ptr<Channel> TakeNewest(const std::string& address, const std::string& account);
    // Outside the lock: the channel's SSRCs go back, its socket closes, and (`close`: it made room for
    // another's) its session, told to try again later.
    void Release(Channel& channel, bool close);
    // With the exclusive lock held: whether the SSRC may go through the channel from now on.
    bool AddSsrc(const SessionPtr& session, Channel& channel, uint32_t ssrc);
    // Stops the channel's reader (no receive call after it) and closes its socket; outside the lock.
    static void Close(Channel& channel)
    {
        if (channel.reader)
            channel.reader->stop();
        else if (channel.socket)
            channel.socket->Stop();
    }
    // On the channel's I/O thread.
    void SendToWS(Channel& channel, const uint8_t* data, size_t size, const Transport::Address& from);
    // The channel's SSRC the datagram was sent to (into out); 0 when none is known.
    size_t TargetsOf(Channel& channel, const uint8_t* data, size_t size, uint16_t from_port, uint32_t* out);

    void LogRefusal(const char* why, const SessionPtr& session, uint32_t ssrc, uint16_t port) const
    {
        if (system_log_->should_log(spdlog::level::debug))
            system_log_->debug("WSMServer::Send :: refused frame, {0} (ssrc: {1}, port: {2}, client_socket: {3}:{4})",
                               why, ssrc, port, session->client_ip(), session->client_port());
    }

    mutable std::shared_mutex mutex_;
    std::unordered_map<const IWSSession*, std::shared_ptr<Channel>> channels_;
    // Who holds the sockets, and how they give way.
    // Of holders holding alike, the newest gives way.
    Common::ShareLedger sockets_{WSMServer::kMaxSockets, Common::ShareLedger::Order::address_first,
                                Common::ShareLedger::Ties::newest_first};
    uint64_t opened_ = 0;
    size_t ssrc_limit_ = WSMServer::kMaxSsrcsPerSession;
    std::shared_ptr<spdlog::logger> system_log_;
    std::shared_ptr<spdlog::logger> error_log_;
    WSMServer::PortCheck is_translator_port_;
    WSMServer::Admission admit_;
    WSMServer::Binding bind_;
    WSMServer::Released released_;
    const TranslatorPool* translators_;
};

WSMServer::Opening WSMServerImpl::Open(const SessionPtr& session, std::string_view account)
{
    const std::string address = Common::LimitKey(session->client_ip());
    WSMServer::Opening result;
    {
        std::shared_lock lock(mutex_);
        if (channels_.count(session.get())) {
            result.open = true;
            return result;
        }
    }
    // The socket first: one that cannot be opened makes nobody give way.
    auto channel = std::make_shared<Channel>();
    channel->session = session;
    channel->address = address;
    channel->account = std::string(account);
    channel->socket = std::make_shared<Transport::UDPSocket>();
    Transport::UDPSocket::Binding binding;
    binding.loopback = true;
    std::string error;
    if (!channel->socket->Open(binding, &error)) {
        error_log_->error("WSMServer :: can't open socket for session {0}, error: {1}", Identity(session.get()), error);
        result.refused_by = "socket";
        return result;
    }
    channel->port = channel->socket->GetBindedPort();
    // Each channel that gave way, with what its holder held then.
    std::vector<std::pair<std::shared_ptr<Channel>, uint64_t>> gave_way;
    uint64_t held = 0, capacity = 0;
    {
        std::unique_lock lock(mutex_);
        capacity = sockets_.capacity();
        result.open = channels_.count(session.get()) != 0;  // opened meanwhile by another logon of the session
        if (!result.open) {
            const auto d = sockets_.Settle(address, account, 1, [&](const Common::ShareLedger::Decision& g) {
                std::shared_ptr<Channel> newest = TakeNewest(g.address, g.account);
                if (!newest)
                    return false;
                gave_way.emplace_back(std::move(newest), g.most_held);
                return true;
            });
            if (d.verdict == Common::ShareLedger::Verdict::Refuse) {
                result.refused_by = d.refused_by;
                result.part = d.part;
                held = d.held;
            }
        }
        if (!result.open && result.refused_by[0] == '\0') {
            channel->opened = ++opened_;
            Channel* raw = channel.get();
            channel->reader = rtc::SocketReader::Start(
                rtc::IoThread::Pick(), channel->socket,
                [this, raw](uint8_t* data, size_t size, const Transport::Address& from) { SendToWS(*raw, data, size, from); });
            sockets_.Add(address, account);
            channels_.emplace(session.get(), channel);
            result.open = true;
            system_log_->trace("WSMServer :: Created new socket[{}] for session: {}", channel->port,
                               Identity(session.get()));
            channel.reset();
        }
    }
    if (channel)  // not taken: refused, or the session had one already
        channel->socket->Stop();
    for (const auto& [yielded, yielded_held] : gave_way) {
        error_log_->warn("WSMServer :: media channel closed to make room for another's: the relay's {0} sockets are "
                         "all taken and its holder holds the most (client: {1}, account: {2}, held: {3}; the "
                         "newcomer's address: {4}, account: {5})",
                         capacity, yielded->address, yielded->account, yielded_held, address, account);
        Release(*yielded, true);
    }
    if (!result.open && std::string_view(result.refused_by) != "socket")
        error_log_->warn("WSMServer :: media channel refused, its {0} holds its part of the relay's sockets (client: "
                         "{1}, account: {2}, its part: {3}, it holds: {4}, sockets: {5})",
                         result.refused_by, address, account, result.part, held, capacity);
    return result;
}

std::shared_ptr<Channel> WSMServerImpl::TakeNewest(const std::string& address, const std::string& account)
{
    auto newest = channels_.end();
    for (auto it = channels_.begin(); it != channels_.end(); ++it)
        if (it->second->address == address && it->second->account == account &&
            (newest == channels_.end() || it->second->opened > newest->second->opened))
            newest = it;
    if (newest == channels_.end())
        return nullptr;
    std::shared_ptr<Channel> channel = std::move(newest->second);
    channels_.erase(newest);
    sockets_.Remove(channel->address, channel->account);
    return channel;
}

void WSMServerImpl::Release(Channel& channel, bool close)
{
    // The SSRCs it relayed leave with it: another channel of the account that relays one of them
    // hands it to its own socket again with its next frame (else the translators would wait for
    // the ended socket, or for the session's hosts, and drop that channel's frames for good).
    {
        std::unique_lock lock(mutex_);
        for (auto& [key, other] : channels_)
            if (other.get() != &channel && other->account == channel.account)
                for (const uint32_t ssrc : channel.ssrcs)
                    other->ssrcs.erase(ssrc);
    }
    if (released_)
        released_(channel.session);
    Close(channel);
    if (close)
        channel.session->close_to_make_room();
}

void WSMServerImpl::Send(const SessionPtr& session, std::string_view frame)
{
    if (frame.size() < WSMServer::kHeaderSize)
        return;
    if (frame.size() > WSMServer::kHeaderSize + WSMServer::kMaxPayload) {
        error_log_->warn("WSMServer::Send, too big media payload: {}", frame.size());
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
    const uint32_t ssrc = Transport::ReadBE32(bytes + 2);
    const uint16_t port = Transport::ReadBE16(bytes + 6);
    // The relay reaches the translators and nothing else on this host.
    if (!is_translator_port_(port))
        return LogRefusal("not a translator port", session, ssrc, port);
    const uint8_t* payload = bytes + WSMServer::kHeaderSize;
    const size_t size = frame.size() - WSMServer::kHeaderSize;
    // What the session may send through its socket is the frame's SSRC's; the packet must not
    // pass for another SSRC's at the translator.
    if (!CarriesSsrc(payload, size, ssrc))
        return LogRefusal("the payload is no packet of the frame's ssrc", session, ssrc, port);

    std::shared_ptr<Transport::UDPSocket> socket;
    {
        std::shared_lock lock(mutex_);
        auto it = channels_.find(session.get());
        // Only a channel that logged on holds a socket (not one that gave way to another's, whose
        // session is closing).
        if (it == channels_.end())
            return LogRefusal("no relay socket", session, ssrc, port);
        if (it->second->ssrcs.count(ssrc))
            socket = it->second->socket;
    }
    if (!socket) {
        std::unique_lock lock(mutex_);
        auto it = channels_.find(session.get());
        if (it == channels_.end())
            return LogRefusal("no relay socket", session, ssrc, port);
        if (!it->second->ssrcs.count(ssrc)) {
            if (!admit_(session, ssrc))
                return LogRefusal("not admitted", session, ssrc, 0);
            if (!AddSsrc(session, *it->second, ssrc))
                return;
        }
        socket = it->second->socket;
    }
    if (!socket->Runned())
        return;
    socket->Send(payload, static_cast<uint16_t>(size), Loopback(port));
}

bool WSMServerImpl::AddSsrc(const SessionPtr& session, Channel& channel, uint32_t ssrc)
{
    if (channel.ssrcs.count(ssrc))
        return true;
    if (channel.ssrcs.size() >= ssrc_limit_) {
        if (!channel.warned)  // once per session, not per frame
            error_log_->warn("WSMServer :: too many ssrcs for session {0} (ssrc: {1}, limit: {2})",
                             Identity(session.get()), ssrc, ssrc_limit_);
        channel.warned = true;
        return false;
    }
    // The translators take the SSRC's packets from this socket alone from now on.
    if (!bind_(session, ssrc, channel.port)) {
        LogRefusal("not bound", session, ssrc, 0);
        return false;
    }
    channel.ssrcs.insert(ssrc);
    system_log_->trace("WSMServer :: Relays ssrc: {} on socket[{}], session: {}", ssrc, channel.port,
                       Identity(session.get()));
    return true;
}

size_t WSMServerImpl::TargetsOf(Channel& channel, const uint8_t* data, size_t size, uint16_t from_port, uint32_t* out)
{
    const uint32_t named = NamedSsrc(data, size);
    // What the translator sent: an author's RTP, a receiver's feedback, or a reachability test.
    uint64_t kind = 0;
    if (Transport::GetPacketType(data, static_cast<uint32_t>(size)) == Transport::kRTCP)
        kind = size >= 12 && Transport::ReadBE32(data + 8) == Transport::RTCPPacket::kUdpTest ? 2 : 1;
    if (translators_ && named != 0) {
        const uint64_t key = (uint64_t(from_port) << 34) | (uint64_t(named) << 2) | kind;
        const uint64_t wiring = Translator::Translator::Wiring();
        auto it = channel.targets.find(key);
        if (it == channel.targets.end() || it->second.wiring != wiring) {
            if (it == channel.targets.end()) {
                if (channel.targets.size() >= Channel::kCachedTargets)
                    channel.targets.clear();
                it = channel.targets.emplace(key, Channel::Targets{}).first;
            }
            // Asked again only when the translators' wiring changed since.
            Channel::Targets& t = it->second;
            t.wiring = wiring;
            t.next = 0;
            thread_local std::vector<uint32_t> found(WSMServer::kMaxSsrcsPerSession);
            const size_t n = translators_->RelayTargets(from_port, data, size, channel.port, found.data(), found.size());
            t.ssrcs.assign(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n));
        }
        Channel::Targets& t = it->second;
        if (!t.ssrcs.empty()) {
            out[0] = t.ssrcs[t.next];
            t.next = (t.next + 1) % t.ssrcs.size();
            return 1;
        }
    }
    // No translator said: the SSRC the datagram names when it is the channel's, else the
    // channel's only one.
    std::shared_lock lock(mutex_);
    if (named != 0 && channel.ssrcs.count(named)) {
        out[0] = named;
        return 1;
    }
    if (channel.ssrcs.size() == 1) {
        out[0] = *channel.ssrcs.begin();
        return 1;
    }
    return 0;
}

void WSMServerImpl::SendToWS(Channel& channel, const uint8_t* data, size_t size, const Transport::Address& from)
{
    // Only the translators' replies are relayed; the socket listens on loopback, but any local
    // process could still write to it.
    if (!IsLoopback(from) || !is_translator_port_(from.getPort()))
        return;
    if (size > WSMServer::kMaxPayload) {
        error_log_->critical("WSMServer::SendToWS, too big input: {}, address: {}, dest port: {}", size,
                             from.toString(), channel.port);
        return;
    }
    uint32_t ssrc = 0;
    if (TargetsOf(channel, data, size, from.getPort(), &ssrc) == 0) {
        error_log_->error("WSMServer :: can't find session for ssrc: {0:d}", NamedSsrc(data, size));
        return;
    }
    // The frame is the one allocation of the datagram; the session's queue takes it over.
    std::string frame(WSMServer::kHeaderSize + size, '\0');
    auto* out = reinterpret_cast<uint8_t*>(frame.data());
    out[0] = 0x01;
    out[1] = 0x00;
    Transport::WriteBE32(out + 2, ssrc);
    Transport::WriteBE16(out + 6, from.getPort());
    Transport::WriteBE16(out + 8, static_cast<uint16_t>(Transport::GetPacketType(data, static_cast<uint32_t>(size))));
    if (size != 0)
        std::memcpy(out + WSMServer::kHeaderSize, data, size);
    channel.session->write(std::move(frame));
}

void WSMServerImpl::EndSession(const SessionPtr& session)
{
    std::shared_ptr<Channel> channel;
    {
        std::unique_lock lock(mutex_);
        auto it = channels_.find(session.get());
        if (it != channels_.end()) {
            channel = std::move(it->second);
            channels_.erase(it);
            sockets_.Remove(channel->address, channel->account);
            for (uint32_t ssrc : channel->ssrcs)
                system_log_->trace("WSMServer[{}] :: EndSession :: (ssrc: {})", Identity(session.get()), ssrc);
        }
    }
    // Stopping waits for the channel's I/O thread, which may be waiting for the lock: outside it.
    if (channel)
        Release(*channel, false);
    system_log_->debug("WSMServer[{0}] :: ended session", Identity(session.get()));
}

WSMServer::WSMServer(PortCheck is_translator_port, Admission admit, Binding bind, const TranslatorPool* translators,
                     Released released)
    : impl_(std::make_unique<WSMServerImpl>(std::move(is_translator_port), std::move(admit), std::move(bind),
                                            translators, std::move(released)))
{
}

WSMServer::Opening WSMServer::Open(const std::shared_ptr<IWSSession>& session, std::string_view account)
{
    return impl_->Open(session, account);
}

WSMServer::~WSMServer() = default;

void WSMServer::Send(const std::shared_ptr<IWSSession>& session, std::string_view frame)
{
    impl_->Send(session, frame);
}

void WSMServer::EndSession(const std::shared_ptr<IWSSession>& session)
{
    impl_->EndSession(session);
}

void WSMServer::SetSsrcLimit(size_t limit)
{
    impl_->SetSsrcLimit(limit);
}

void WSMServer::SetSocketLimit(size_t total)
{
    impl_->SetSocketLimit(total);
}

size_t WSMServer::GetSocketCount() const
{
    return impl_->GetSocketCount();
}

size_t WSMServer::GetSsrcCount() const
{
    return impl_->GetSsrcCount();
}

}  // namespace Processor
