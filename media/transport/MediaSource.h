#pragma once
// Where an SSRC's media may come from, as whoever carries it hands it to the translators: the one
// record the relay admits datagrams by.
//
// A socket of the server's own (a WebSocket relay socket, a WebRTC media binding) or of a worker
// node takes the SSRC whole: only datagrams from exactly that address and port count. Beside it,
// and alone for a client that sends over UDP, the session's part: the hosts its session proved
// (the one it logged on from, and one of the other family a channel of its own logged on from)
// and its proof. The SSRC's first datagram from one of the session's hosts binds it to that address
// and port at once (media sent there reaches only the host that logged on), and so does a
// reachability test carrying a fresh proof from there. An address on another host gets nothing
// before it showed it can receive there: a reachability test carrying a fresh proof makes it a
// candidate, which the relay sends a challenge (Consent) and binds the SSRC to once the answer,
// made under the session's secret, comes back from there. A binding a proof made moves only on a
// fresh proof (or a registration of the SSRC sent again over the control session); one made
// without follows the SSRC's latest datagram from its session's hosts: always for a receiver, and
// for an author while no other user's session is logged on from that host. A report of its port
// unreachable only makes the relay ask again at once an address that a challenge bound. A worker
// node's host is the server's own and answers no challenge.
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
    // Whether the Consent::kSize bytes at `answer` answer the challenge `cookie` (Consent::kSize
    // bytes) for the SSRC: the first bytes of HMAC-SHA256 under the secret of the SSRC (4 bytes,
    // big-endian) followed by the cookie. Any thread; allocates nothing.
    bool Answers(uint32_t ssrc, const uint8_t* cookie, const uint8_t* answer) const;

private:
    // Whether the number is unused and now used (with the mutex held).
    bool Use(uint32_t number);

    const Common::HmacSha256Key key_;
    std::mutex mutex_;
    uint32_t highest_ = 0;  // the highest number used; 0: none
    uint64_t used_ = 0;     // bit i: highest_ - i was used
};

// The challenge that asks an address whether it wants media (an RTCP APP packet of 20 bytes: the
// header, the SSRC asked about, name kName, then kSize random bytes, the cookie), and its answer
// from there: the same header, SSRC and name, then Answers' kSize bytes (without a secret to make
// them, the cookie itself).
struct Consent {
    static constexpr uint32_t kName = 6;
    static constexpr size_t kSize = 8;
    static constexpr size_t kPacketSize = 12 + kSize;
    // Writes the challenge (or answer) of the SSRC carrying `data` (kSize bytes) to `out`
    // (kPacketSize bytes).
    static void Write(uint8_t* out, uint32_t ssrc, const uint8_t* data) noexcept;
};

struct MediaSource {
    // A socket that alone carries the SSRC (host and port); no host: none.
    IPAddress socket_host;
    uint16_t socket_port = 0;
    // The session's hosts (unset: none).
    IPAddress host;
    IPAddress other_host;
    // What a reachability test must carry to move the SSRC to its source, and what makes the
    // answers to the relay's challenges; none: no test moves it, and an answer is the cookie.
    std::shared_ptr<MediaProof> proof;
    // The hosts are the server's own (a worker node's): the first datagram from one of them binds
    // the SSRC, and the relay sends there without asking.
    bool server_host = false;
    // The user the session is of: whether another user's session is logged on from the same host
    // decides whether an author's SSRC follows a new port there.
    int64_t user = 0;

    bool HasSocket() const noexcept { return socket_host.IsSet(); }
    bool IsSocket(const Address& from) const noexcept
    {
        return socket_host.Matches(from) && from.getPort() == socket_port;
    }
    // A datagram from there may bind the SSRC (when no socket has it).
    bool IsSessionHost(const Address& from) const noexcept { return host.Matches(from) || other_host.Matches(from); }
    // Where the SSRC is bound gets media only once it answered a challenge.
    bool NeedsConsent() const noexcept { return !HasSocket() && !server_host; }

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
    // A worker node's host, which relays the media of the peers it serves.
    static MediaSource Node(const IPAddress& host) noexcept
    {
        MediaSource source = Session(host);
        source.server_host = true;
        return source;
    }
};

}  // namespace Transport
