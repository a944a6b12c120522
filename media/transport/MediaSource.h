#pragma once
// Where an SSRC's media may come from, as whoever carries it hands it to the translators: the one
// record the relay admits datagrams by.
//
// A socket of the server's own (a WebSocket relay socket, a WebRTC media binding) or of a worker
// node takes the SSRC whole: only datagrams from exactly that address and port count. Beside it,
// and alone for a client that sends over UDP, the session's part: the hosts its session proved
// (the one it logged on from, and one of the other family a channel of its own logged on from)
// and its proof. The first datagram from one of those hosts binds the SSRC to its address and
// port, and it stays there, silent or not, until its session says otherwise: a reachability test
// carrying a fresh proof moves it there at once, and a registration of the SSRC sent again over
// the control session lets the next datagram from the session's hosts bind it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "foundation/Hmac.h"
#include "media/transport/Address.h"

namespace Transport {

// What proves a session's SSRCs: a secret only that session was given (in its own
// connect_response, never to another party). A reachability test (RTCP APP name 5) proves an SSRC
// with its 8 data bytes: a number (3 bytes, big-endian) the session has not proved with before,
// then the first 5 bytes of HMAC-SHA256 under the secret (its text) of the SSRC (4 bytes,
// big-endian) followed by those 3 bytes of the number. Each number counts once in the session,
// for whichever SSRC: a test captured on the wire and sent again, from anywhere, proves nothing.
// Numbers may arrive out of order by up to kWindow (datagrams overtake one another).
class MediaProof {
public:
    static constexpr uint32_t kWindow = 64;
    static constexpr size_t kDataSize = 8;
    static constexpr size_t kNumberSize = 3;
    static constexpr size_t kMacSize = kDataSize - kNumberSize;

    explicit MediaProof(std::string_view secret);
    MediaProof(const MediaProof&) = delete;
    MediaProof& operator=(const MediaProof&) = delete;

    // Whether the kDataSize bytes at `data` prove the SSRC; their number is used up when they do.
    // Any thread; allocates nothing.
    bool Take(uint32_t ssrc, const uint8_t* data);

private:
    // Whether the number is unused and now used (with the mutex held).
    bool Use(uint32_t number);

    const Common::HmacSha256Key key_;
    std::mutex mutex_;
    uint32_t highest_ = 0;  // the highest number used; 0: none
    uint64_t used_ = 0;     // bit i: highest_ - i was used
};

struct MediaSource {
    // A socket that alone carries the SSRC (host and port); no host: none.
    IPAddress socket_host;
    uint16_t socket_port = 0;
    // The session's hosts (unset: none).
    IPAddress host;
    IPAddress other_host;
    // What a reachability test must carry to move the SSRC to its source at once; none: no test
    // moves it.
    std::shared_ptr<MediaProof> proof;

    bool HasSocket() const noexcept { return socket_host.IsSet(); }
    bool IsSocket(const Address& from) const noexcept
    {
        return socket_host.Matches(from) && from.getPort() == socket_port;
    }
    // A datagram from there may bind the SSRC (when no socket has it).
    bool IsSessionHost(const Address& from) const noexcept { return host.Matches(from) || other_host.Matches(from); }

    static MediaSource Socket(const Address& socket) noexcept
    {
        MediaSource source;
        source.socket_host = IPAddress::Of(socket);
        source.socket_port = socket.getPort();
        return source;
    }
    static MediaSource Session(const IPAddress& host, const IPAddress& other_host = {},
                               std::shared_ptr<MediaProof> proof = {}) noexcept
    {
        MediaSource source;
        source.host = host;
        source.other_host = other_host;
        source.proof = std::move(proof);
        return source;
    }
    // A session's numeric host alone (no proof).
    static MediaSource Session(std::string_view host) noexcept { return Session(IPAddress::Parse(host)); }
};

}  // namespace Transport
