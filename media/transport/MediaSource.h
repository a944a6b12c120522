#pragma once
// Where an SSRC's media may come from, as whoever carries it hands it to the translators: the one
// record the relay admits datagrams by.
//
// A socket of the server's own (a WebSocket relay socket, a WebRTC media binding) or of a worker
// node takes the SSRC whole: only datagrams from exactly that address and port count. Beside it,
// and alone for a client that sends over UDP, the session's part: the hosts its session proved
// (the one it logged on from, and one of the other family a channel of its own logged on from)
// and the proof it was given. The first datagram from one of those hosts binds the SSRC to its
// address and port; it moves to another port of them only once the bound one fell silent, and to
// anywhere on a reachability test carrying the proof.
#include <cstdint>
#include <string_view>

#include "media/transport/Address.h"

namespace Transport {

struct MediaSource {
    // A socket that alone carries the SSRC (host and port); no host: none.
    IPAddress socket_host;
    uint16_t socket_port = 0;
    // The session's hosts (unset: none).
    IPAddress host;
    IPAddress other_host;
    // What a reachability test (RTCP APP name 5) names the SSRC with in its 8 bytes of data to move
    // the SSRC to its source at once; 0: no proof moves it.
    uint64_t proof = 0;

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
    static MediaSource Session(const IPAddress& host, const IPAddress& other_host = {}, uint64_t proof = 0) noexcept
    {
        MediaSource source;
        source.host = host;
        source.other_host = other_host;
        source.proof = proof;
        return source;
    }
    // A session's numeric host alone (no proof).
    static MediaSource Session(std::string_view host) noexcept { return Session(IPAddress::Parse(host)); }
};

}  // namespace Transport
