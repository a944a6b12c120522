#pragma once
// Media over WebSocket: clients that cannot reach the translators over UDP wrap each RTP or RTCP
// packet in a binary WebSocket message. The relay sends it from a loopback UDP socket of its own,
// one per SSRC, to the translator port named in the frame, and wraps whatever the translator sends
// back to that socket into a frame for the session. To a translator such a client is an ordinary
// UDP peer at 127.0.0.1, and each SSRC it relays is taken from its own socket alone.
//
// Client to server (big-endian): kind 1, one unread byte, SSRC (4), translator port (2), packet
// type (2, unread), payload (0..2048 bytes): one RTP packet whose SSRC, or one RTCP packet whose
// sender's SSRC, is the frame's SSRC (anything else is dropped). Server to client: 0x01 0x00,
// SSRC (4), the translator's port (2), the payload's packet type (2), the datagram.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

class IWSSession;

namespace Transport {
class UDPSocket;
}

namespace Processor {

class WSMServerImpl;

// One relay socket, filed under its session and SSRC: the session that created it (and receives
// its datagrams) and the socket.
struct Socket {
    std::shared_ptr<IWSSession> session;
    std::shared_ptr<Transport::UDPSocket> socket;
};

class WSMServer {
public:
    // Whether a port is one of the translators' (checked per frame and per datagram, so it must
    // be cheap and lock-free).
    using PortCheck = std::function<bool(uint16_t port)>;
    // Whether a session may relay media with an SSRC (a logged-on media channel sending for an
    // SSRC its client holds at a translator); asked once per new SSRC, before a socket is opened
    // for it, under the relay's lock: it must not call back into the relay.
    using Admission = std::function<bool(const std::shared_ptr<IWSSession>& session, uint32_t ssrc)>;
    // Once the admitted SSRC's socket is open: hands the SSRC, at the translators, to that socket
    // (127.0.0.1 and `port`), the one source its packets then count from. False when the SSRC is
    // no longer the session's to relay; the socket is then closed. Under the relay's lock too.
    using Binding = std::function<bool(const std::shared_ptr<IWSSession>& session, uint32_t ssrc, uint16_t port)>;

    // At most this many SSRCs (each a socket with its own receive thread) per session.
    static constexpr size_t kMaxSocketsPerSession = 1024;
    static constexpr size_t kHeaderSize = 10;
    static constexpr size_t kMaxPayload = 2048;

    WSMServer(PortCheck is_translator_port, Admission admit, Binding bind);
    ~WSMServer();
    WSMServer(const WSMServer&) = delete;
    WSMServer& operator=(const WSMServer&) = delete;

    // Relays one client frame (kind byte included) from the session's own socket for the frame's
    // SSRC, opened on first use. Frames that are too short or too long, that name a port outside
    // the translators, whose payload carries another SSRC than the frame's, or that the session
    // may not send with this SSRC are dropped.
    void Send(const std::shared_ptr<IWSSession>& session, std::string_view frame);
    // Removes and stops every socket of the session; called when the session ends.
    void EndSession(const std::shared_ptr<IWSSession>& session);

    // At most this many sockets per session from now on (default kMaxSocketsPerSession).
    void SetSocketLimit(size_t limit);
    size_t GetSocketCount() const;

private:
    std::unique_ptr<WSMServerImpl> impl_;
};

}  // namespace Processor
