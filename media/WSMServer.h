#pragma once
// Media over WebSocket: clients that cannot reach the translators over UDP wrap each RTP or RTCP
// packet in a binary WebSocket message. The relay sends it from the media channel's one loopback
// UDP socket to the translator port named in the frame, and wraps whatever the translators send
// back to that socket into a frame for the session. To a translator the channel is an ordinary UDP
// peer at 127.0.0.1 and its socket's port, and every SSRC the channel relays is taken from that
// socket alone. The sockets are read by the transport's shared I/O threads (rtc::IoThread), never
// a thread of their own.
//
// A channel's socket is opened as the channel logs on (Open), and its place among the relay's
// sockets is shared out by the rule of Common::ShareLedger: a channel that finds none is refused
// there, never left open to relay nothing.
//
// Client to server (big-endian): kind 1, one unread byte, SSRC (4), translator port (2), packet
// type (2, unread), payload (0..2048 bytes): one RTP packet whose SSRC, or one RTCP packet whose
// sender's SSRC, is the frame's SSRC (anything else is dropped). Server to client: 0x01 0x00,
// the channel's SSRC the datagram was sent to (4), the translator's port (2), the payload's packet
// type (2), the datagram.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

class IWSSession;

namespace Processor {

class TranslatorPool;
class WSMServerImpl;

class WSMServer {
public:
    // Whether a port is one of the translators' (checked per frame and per datagram, so it must
    // be cheap and lock-free).
    using PortCheck = std::function<bool(uint16_t port)>;
    // Whether a session may relay media with an SSRC (a logged-on media channel sending for an
    // SSRC its client holds at a translator); asked once per new SSRC, before a socket is opened
    // for it, under the relay's lock: it must not call back into the relay.
    using Admission = std::function<bool(const std::shared_ptr<IWSSession>& session, uint32_t ssrc)>;
    // Once the admitted SSRC's channel socket is open: hands the SSRC, at the translators, to that
    // socket (127.0.0.1 and `port`), the one source its packets then count from. False when the
    // SSRC is no longer the session's to relay. Under the relay's lock too.
    using Binding = std::function<bool(const std::shared_ptr<IWSSession>& session, uint32_t ssrc, uint16_t port)>;
    // A channel's socket is about to close (its session ended, or it gave way to another's): what
    // its SSRCs were handed goes back. Outside the relay's lock, before the socket closes, so that
    // no socket opened later on its port is taken for it.
    using Released = std::function<void(const std::shared_ptr<IWSSession>& session)>;

    // At most this many SSRCs per session.
    static constexpr size_t kMaxSsrcsPerSession = 1024;
    // The relay's sockets (one per media channel).
    static constexpr size_t kMaxSockets = 4096;
    static constexpr size_t kHeaderSize = 10;
    static constexpr size_t kMaxPayload = 2048;

    // `translators` (may be null) tells which of a channel's SSRCs a translator's datagram was sent
    // to; without it, a datagram goes under the SSRC it names when the channel relays that one,
    // else under the channel's only SSRC.
    WSMServer(PortCheck is_translator_port, Admission admit, Binding bind, const TranslatorPool* translators = nullptr,
              Released released = {});
    ~WSMServer();
    WSMServer(const WSMServer&) = delete;
    WSMServer& operator=(const WSMServer&) = delete;

    // What a media channel's logon found.
    struct Opening {
        bool open = false;
        // Not open: the part its address or account holds already ("address", "account"),
        // "nothing" when no channel that would give way may, or "socket" when no socket could be
        // opened.
        const char* refused_by = "";
        std::uint64_t part = 0;  // the part it was measured against
    };
    // Opens the session's socket as its media channel logs on (`account`: its user; the address is
    // the session's). While the relay has free sockets it takes one, however many its address holds;
    // once they are all taken, a channel below its part makes the newest channel of the address,
    // and there of the account, holding the most give way (that channel's session is closed), and
    // one at its part is refused. A session that holds a socket keeps it.
    Opening Open(const std::shared_ptr<IWSSession>& session, std::string_view account);
    // Relays one client frame (kind byte included) from the session's socket. Frames of a session
    // without one, that are too short or too long, that name a port outside the translators, whose
    // payload carries another SSRC than the frame's, or that the session may not send with this
    // SSRC are dropped.
    void Send(const std::shared_ptr<IWSSession>& session, std::string_view frame);
    // Removes and stops the session's socket; called when the session ends.
    void EndSession(const std::shared_ptr<IWSSession>& session);

    // At most `limit` SSRCs per session from now on (default kMaxSsrcsPerSession).
    void SetSsrcLimit(size_t limit);
    // The sockets all channels share (default kMaxSockets; 0 for no bound).
    void SetSocketLimit(size_t total);
    size_t GetSocketCount() const;
    size_t GetSsrcCount() const;

private:
    std::unique_ptr<WSMServerImpl> impl_;
};

}  // namespace Processor
