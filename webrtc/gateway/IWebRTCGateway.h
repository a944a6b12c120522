#pragma once
// The WebRTC gateway as the hub's facade holds it: the in-process gateway, or the external one
// that hands peers to RTC worker nodes. No operation reports an error to its caller; answers and
// candidates reach the browser later as messages written to its session, from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "media/transport/MediaSource.h"

class IWSSession;
namespace Proto::WEBRTC_OFFER {
class Command;
}
namespace Proto::WEBRTC_ICE_CANDIDATE {
class Command;
}

namespace Processor {

struct WebRTCGatewayStats {
    std::uint32_t peers = 0;
    std::uint32_t publishers = 0;
    std::uint32_t subscribers = 0;
    std::uint32_t audio_peers = 0;
    std::uint32_t video_peers = 0;
    std::uint32_t conferences = 0;
};

class IWebRTCGateway {
public:
    using Session = std::shared_ptr<IWSSession>;
    // Hands an SSRC that an admitted offer names the source its media now comes from: the peer's
    // media binding (a socket of this process), or the worker node that serves the peer. The hub
    // hands it on only when the SSRC is the session's own. Called on the thread handling the offer
    // or the node's answer.
    using MediaBinder =
        std::function<void(const Session& session, std::uint32_t ssrc, const Transport::MediaSource& source)>;

    virtual ~IWebRTCGateway() = default;
    virtual bool Available() const = 0;
    virtual WebRTCGatewayStats GetStats() const = 0;
    // `user`: the account the session logged on as; the peers of one user are bounded over all his
    // sessions.
    virtual void HandleOffer(Session session, const Proto::WEBRTC_OFFER::Command& offer,
                             std::string_view secure_key, std::int64_t user) = 0;
    virtual void HandleIceCandidate(Session session, const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate) = 0;
    virtual void ReplaceSession(Session old_session, Session new_session) = 0;
    virtual void EndSession(Session session) = 0;
    // Ends the session's peers that receive the device: it was withdrawn, or went out of the
    // session's sight.
    virtual void EndReceiving(Session session, std::uint32_t device_id)
    {
        (void)session;
        (void)device_id;
    }
    // Set once, before the first offer.
    virtual void SetMediaBinder(MediaBinder binder) { (void)binder; }
};

}  // namespace Processor
