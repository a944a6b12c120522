#pragma once
// Binary messages of client sessions: media frames to the media-over-WebSocket relay, blob frames
// to whoever the hub names; and what the relay asks of the hub (which SSRCs a channel may send).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>
#include <string_view>

#include "seam/IProcessor.h"
#include "state/Client.h"

namespace Processor {

class HubContext;
class WSMServer;

class WSMediaRelay {
public:
    using Session = IProcessor::Session;
    using BlobFrames = std::function<void(Session, std::string_view)>;

    WSMediaRelay(HubContext& ctx, BlobFrames blob_frames);
    ~WSMediaRelay();
    WSMediaRelay(const WSMediaRelay&) = delete;
    WSMediaRelay& operator=(const WSMediaRelay&) = delete;

    // One binary message: its first byte says whether it is media or a blob.
    void Binary(Session session, std::string_view frame);
    // Opens the relay socket of a media channel that logs on as the user (WSMServer::Open: it may
    // make another address's channel give way); false when it finds no place, and the logon is
    // then refused.
    bool OpenChannel(const Session& session, std::int64_t user);
    // Closes the session's relay socket.
    void EndSession(const Session& session);
    std::size_t SocketCount() const;

    // Whether the session may relay media with the SSRC: it must be a logged-on media channel and
    // the SSRC one the server gave its control session and registered at a translator (an author
    // SSRC of one of its devices or a receiver SSRC it holds). Asked by the relay once per new SSRC.
    bool Admit(const Session& session, std::uint32_t ssrc);
    // Hands such an SSRC, at its translators, to the session's relay socket for it (127.0.0.1 and
    // `port`): only what that socket sends counts for the SSRC from then on, not what another
    // socket of the relay, or anything else on the relay's host, sends. Asked once the socket is
    // open; false when the SSRC is no longer the session's. When the channel ends, the SSRCs its
    // sockets had go back to their session (over UDP, from where it proved to be).
    bool Bind(const Session& session, std::uint32_t ssrc, std::uint16_t port);

private:
    void ReleaseBindings(const Session& session);

    // The control session of a logged-on media channel; the default record (id -1) for anything
    // else.
    Client ControlOf(const Session& channel) const;

    HubContext& ctx_;
    BlobFrames blob_frames_;
    // The SSRCs each channel's sockets were handed, with their sockets' ports.
    std::mutex bound_mutex_;
    std::unordered_map<const IWSSession*, std::vector<std::pair<std::uint32_t, std::uint16_t>>> bound_;
    // Last: its sockets ask the members above.
    std::unique_ptr<WSMServer> server_;
};

}  // namespace Processor
