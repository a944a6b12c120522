#pragma once
// Media routing: where a client sends its media (the relay's ports and the media-over-WebSocket
// address) and the WebRTC signalling between browser clients and the gateway.
#include <memory>
#include <string>
#include <vector>

#include "media/transport/MediaSource.h"
#include "seam/IProcessor.h"

namespace Processor {

class HubContext;
class MediaLedger;
class CanManager;
class WebRTCServer;

class MediaRouting {
public:
    using Session = IProcessor::Session;

    // `webrtc` may be absent (no gateway in this process).
    MediaRouting(HubContext& ctx, MediaLedger& ledger, CanManager& can, WebRTCServer* webrtc);

    void RequestMediaAddresses(const Session& session);
    void WebRTCOffer(const Session& session, const Proto::WEBRTC_OFFER::Command& cmd);
    void WebRTCIceCandidate(const Session& session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd);
    void WebRTCRoutes(const Session& session);
    // A node joined: every media-over-WebSocket client in a conference learns the new routes.
    void NodeRegistered(const std::string& node_id, const std::string& role,
                        const std::vector<std::string>& capabilities);

    // The secret an offer's media is keyed with: the device owner's for a subscription, the
    // session's own otherwise. False when the device has no owner any more.
    bool ResolveWebRTCSecureKey(const Session& session, const Proto::WEBRTC_OFFER::Command& offer,
                                std::string& key) const;
    // "webrtc_routes" with the gateway nodes in random order.
    std::string BuildWebRTCRoutesMessage() const;
    // The gateway's hand-off of an admitted offer's SSRC to the socket or node that carries it:
    // taken only for an SSRC of the session's own.
    void BindMedia(const Session& session, std::uint32_t ssrc, const Transport::MediaSource& source);

private:
    HubContext& ctx_;
    MediaLedger& ledger_;
    CanManager& can_;
    WebRTCServer* webrtc_;
};

}  // namespace Processor
