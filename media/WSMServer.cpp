#include "media/WSMServer.h"

#include "foundation/Log.h"
#include "seam/IWSSession.h"
#include "media/transport/Address.h"
#include "media/transport/Packet.h"
#include "media/transport/UDPSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <spdlog/spdlog.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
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

// A relay socket is filed under its session and SSRC: a session only ever uses its own sockets,
// and another session with the same SSRC (the same client's new media channel, say) gets its own.
struct Key {
    const IWSSession* session = nullptr;
    uint32_t ssrc = 0;
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    size_t operator()(const Key& k) const noexcept
    {
        return std::hash<const void*>{}(k.session) ^ (size_t(k.ssrc) * 0x9E3779B97F4A7C15ull);
    }
};

}  // namespace

class WSMServerImpl {
public:
    WSMServerImpl(WSMServer::PortCheck is_translator_port, WSMServer::Admission admit, WSMServer::Binding bind)
        : system_log_(Common::SystemLog()),
          error_log_(Common::ErrorLog()),
          is_translator_port_(std::move(is_translator_port)),
          admit_(std::move(admit)),
          bind_(std::move(bind))
    {
    }

    ~WSMServerImpl()
    {
        // The receive threads use this object: they are joined before anything goes, and the
        // entries (with their sessions) are released outside the lock.
        std::unordered_map<Key, Socket, KeyHash> sockets;
        {
            std::shared_lock lock(mutex_);
            sockets = sockets_;
        }
        for (auto& [key, entry] : sockets)
            entry.socket->Stop();
        std::unique_lock lock(mutex_);
        sockets_.clear();
        ports_.clear();
        counts_.clear();
    }

    void Send(const SessionPtr& session, std::string_view frame);
    void EndSession(const SessionPtr& session);
    void SetSocketLimit(size_t limit)
    {
        std::unique_lock lock(mutex_);
        socket_limit_ = limit;
    }
    size_t GetSocketCount() const
    {
        std::shared_lock lock(mutex_);
        return sockets_.size();
    }

private:
    // With the lock held (shared or exclusive).
    Socket find_socket(const SessionPtr& session, uint32_t ssrc) const
    {
        auto it = sockets_.find(Key{session.get(), ssrc});
        return it == sockets_.end() ? Socket{} : it->second;
    }
    // With the exclusive lock held. An empty entry when the session may not open one; a socket
    // opened and then refused is left in `discard`, to be stopped once the lock is released.
    Socket create_socket(const SessionPtr& session, uint32_t ssrc, std::shared_ptr<Transport::UDPSocket>& discard);
    void SendToWS(const uint8_t* data, uint16_t size, const Transport::Address& from, uint16_t port);

    void LogRefusal(const char* why, const SessionPtr& session, uint32_t ssrc, uint16_t port) const
    {
        if (system_log_->should_log(spdlog::level::debug))
            system_log_->debug("WSMServer::Send :: refused frame, {0} (ssrc: {1}, port: {2}, client_socket: {3}:{4})",
                               why, ssrc, port, session->client_ip(), session->client_port());
    }

    mutable std::shared_mutex mutex_;
    std::unordered_map<Key, Socket, KeyHash> sockets_;
    std::unordered_map<uint16_t, Key> ports_;  // a socket's bound port -> its entry
    struct Count {
        size_t sockets = 0;
        bool warned = false;
    };
    std::unordered_map<const IWSSession*, Count> counts_;  // per session
    size_t socket_limit_ = WSMServer::kMaxSocketsPerSession;
    std::shared_ptr<spdlog::logger> system_log_;
    std::shared_ptr<spdlog::logger> error_log_;
    WSMServer::PortCheck is_translator_port_;
    WSMServer::Admission admit_;
    WSMServer::Binding bind_;
};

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
    // The socket, and what the session may send through it, are the frame's SSRC's; the packet
    // must not pass for another SSRC's at the translator.
    if (!CarriesSsrc(payload, size, ssrc))
        return LogRefusal("the payload is no packet of the frame's ssrc", session, ssrc, port);

    Socket entry;
    {
        std::shared_lock lock(mutex_);
        entry = find_socket(session, ssrc);
    }
    if (!entry.session) {
        std::shared_ptr<Transport::UDPSocket> discard;
        {
            std::unique_lock lock(mutex_);
            entry = create_socket(session, ssrc, discard);
        }
        if (discard)
            discard->Stop();  // joins its receive thread, which may be waiting for the lock
        if (!entry.session)
            return;
    }
    if (!entry.socket->Runned())
        return;
    entry.socket->Send(payload, static_cast<uint16_t>(size), Loopback(port));
}

Socket WSMServerImpl::create_socket(const SessionPtr& session, uint32_t ssrc,
                                    std::shared_ptr<Transport::UDPSocket>& discard)
{
    // Another frame may have created it between the two locks.
    if (Socket existing = find_socket(session, ssrc); existing.session)
        return existing;

    auto count = counts_.find(session.get());
    if (count != counts_.end() && count->second.sockets >= socket_limit_) {
        if (!count->second.warned)  // once per session, not per frame
            error_log_->warn("WSMServer :: too many sockets for session {0} (ssrc: {1}, limit: {2})",
                             Identity(session.get()), ssrc, socket_limit_);
        count->second.warned = true;
        return {};
    }

    // Asked under the lock, so a session that EndSession has already passed cannot slip an entry
    // in behind it: the hub removes the session's record before it ends the session here.
    if (!admit_(session, ssrc)) {
        LogRefusal("not admitted", session, ssrc, 0);
        return {};
    }
    auto socket = std::make_shared<Transport::UDPSocket>(
        [this](const uint8_t* data, uint16_t size, const Transport::Address& from, uint16_t port) {
            SendToWS(data, size, from, port);
        });
    try {
        socket->Start(Transport::Address::IPv4, 0, true);
    } catch (const std::exception& e) {
        // No receive thread to be had: leave nothing behind, a later frame tries again.
        socket->Stop();
        error_log_->error("WSMServer :: can't start socket for ssrc: {0}, error: {1}", ssrc, e.what());
        return {};
    }
    const uint16_t bound = socket->Runned() ? socket->GetBindedPort() : 0;
    // The translators take the SSRC's packets from this socket alone from now on.
    if (bound != 0 && !bind_(session, ssrc, bound)) {
        LogRefusal("not bound", session, ssrc, 0);
        discard = std::move(socket);
        return {};
    }
    // A socket that failed to open stays registered (port 0) and drops the SSRC's frames until
    // the session ends, instead of being retried for every frame.
    Socket entry{session, socket};
    const Key key{session.get(), ssrc};
    sockets_.emplace(key, entry);
    if (bound != 0)
        ports_[bound] = key;
    ++counts_[session.get()].sockets;
    system_log_->trace("WSMServer :: Created new socket[{}] for ssrc: {}, session: {}", bound, ssrc,
                       Identity(session.get()));
    return entry;
}

void WSMServerImpl::SendToWS(const uint8_t* data, uint16_t size, const Transport::Address& from, uint16_t port)
{
    // Only the translators' replies are relayed; the socket listens on loopback, but any local
    // process could still write to it.
    if (!IsLoopback(from) || !is_translator_port_(from.getPort()))
        return;
    if (size > WSMServer::kMaxPayload) {
        error_log_->critical("WSMServer::SendToWS, too big input: {}, address: {}, dest port: {}", size,
                             from.toString(), port);
        return;
    }
    uint32_t ssrc = 0;
    SessionPtr session;
    {
        std::shared_lock lock(mutex_);
        if (auto key = ports_.find(port); key != ports_.end()) {
            ssrc = key->second.ssrc;
            if (auto it = sockets_.find(key->second); it != sockets_.end())
                session = it->second.session;
        }
    }
    if (!session) {
        error_log_->error("WSMServer :: can't find session for ssrc: {0:d}", ssrc);
        return;
    }
    // The frame is the one allocation of the datagram; the session's queue takes it over.
    std::string frame(WSMServer::kHeaderSize + size, '\0');
    auto* out = reinterpret_cast<uint8_t*>(frame.data());
    out[0] = 0x01;
    out[1] = 0x00;
    Transport::WriteBE32(out + 2, ssrc);
    Transport::WriteBE16(out + 6, from.getPort());
    Transport::WriteBE16(out + 8, static_cast<uint16_t>(Transport::GetPacketType(data, size)));
    if (size != 0)
        std::memcpy(out + WSMServer::kHeaderSize, data, size);
    session->write(std::move(frame));
}

void WSMServerImpl::EndSession(const SessionPtr& session)
{
    // The sockets are stopped before their entries go, so a datagram still arriving on one is not
    // taken for a stray; stopping joins the receive thread, which may be waiting for the lock, so
    // it happens outside it.
    std::vector<std::shared_ptr<Transport::UDPSocket>> stopped;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [key, entry] : sockets_)
            if (key.session == session.get())
                stopped.push_back(entry.socket);
    }
    for (auto& socket : stopped)
        socket->Stop();
    stopped.clear();
    {
        std::unique_lock lock(mutex_);
        for (auto it = sockets_.begin(); it != sockets_.end();) {
            if (it->first.session != session.get()) {
                ++it;
                continue;
            }
            system_log_->trace("WSMServer[{}] :: EndSession :: (ssrc: {})", Identity(session.get()),
                               it->first.ssrc);
            // A stopped socket still reports the port it had.
            if (auto port = ports_.find(it->second.socket->GetBindedPort());
                port != ports_.end() && port->second == it->first)
                ports_.erase(port);
            stopped.push_back(std::move(it->second.socket));
            it = sockets_.erase(it);
        }
        counts_.erase(session.get());
    }
    // Anything opened in between is stopped here too, again outside the lock.
    for (auto& socket : stopped)
        socket->Stop();
    system_log_->debug("WSMServer[{0}] :: ended session", Identity(session.get()));
}

WSMServer::WSMServer(PortCheck is_translator_port, Admission admit, Binding bind)
    : impl_(std::make_unique<WSMServerImpl>(std::move(is_translator_port), std::move(admit), std::move(bind)))
{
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

void WSMServer::SetSocketLimit(size_t limit)
{
    impl_->SetSocketLimit(limit);
}

size_t WSMServer::GetSocketCount() const
{
    return impl_->GetSocketCount();
}

}  // namespace Processor
