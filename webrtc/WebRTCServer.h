/*
 * Passes each call on to the one gateway it owns. Without a gateway, commands do nothing,
 * Available() is false and the stats are all defaults, so callers need no check of their own. The
 * two factories make the gateway for the constructor, one around a given bridge and the other
 * around a bridge built from the settings. SetMediaBinder belongs before the first offer, because
 * an offer keeps the binder it finds.
 */
#pragma once
// The WebRTC gateway front of the hub: one gateway behind an abstract interface. Browsers send
// "webrtc_offer" and "webrtc_ice_candidate"; answers, the server's candidates and notices come
// back later, asynchronously, as messages written to the session.
#include <cstdint>
#include <memory>
#include <string_view>

#include "webrtc/gateway/IWebRTCGateway.h"

class IWSSession;
namespace Proto::WEBRTC_OFFER {
class Command;
}
namespace Proto::WEBRTC_ICE_CANDIDATE {
class Command;
}

namespace Common {
struct ServerConfig;
}
namespace RTC {
class ILibDataChannelBridge;
}

namespace Processor {

std::unique_ptr<IWebRTCGateway> CreateLibDataChannelGateway(const Common::ServerConfig& config);
std::unique_ptr<IWebRTCGateway> CreateLibDataChannelGateway(std::unique_ptr<RTC::ILibDataChannelBridge> bridge);

class WebRTCServer {
public:
    explicit WebRTCServer(std::unique_ptr<IWebRTCGateway> gateway);
    ~WebRTCServer();

    // Having a gateway is not enough: it must report itself available too.
    bool Available() const { return gateway_ && gateway_->Available(); }
    WebRTCGatewayStats GetStats() const { return gateway_ ? gateway_->GetStats() : WebRTCGatewayStats{}; }
    void HandleOffer(std::shared_ptr<IWSSession> session, const Proto::WEBRTC_OFFER::Command& offer,
                     std::string_view secure_key, std::int64_t user)
    {
        if (gateway_)
            gateway_->HandleOffer(std::move(session), offer, secure_key, user);
    }
    void HandleIceCandidate(std::shared_ptr<IWSSession> session, const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate)
    {
        if (gateway_)
            gateway_->HandleIceCandidate(std::move(session), candidate);
    }
    // Has to come before EndSession for the old session. The other way round, EndSession has
    // already ended the peers and nothing is left to hand over.
    void ReplaceSession(std::shared_ptr<IWSSession> before, std::shared_ptr<IWSSession> now)
    {
        if (gateway_)
            gateway_->ReplaceSession(std::move(before), std::move(now));
    }
    void EndSession(std::shared_ptr<IWSSession> session)
    {
        if (gateway_)
            gateway_->EndSession(std::move(session));
    }
    // Ends only the session's peers that receive this device; the session and its other peers go
    // on.
    void EndReceiving(std::shared_ptr<IWSSession> session, std::uint32_t device_id)
    {
        if (gateway_)
            gateway_->EndReceiving(std::move(session), device_id);
    }
    void SetMediaBinder(IWebRTCGateway::MediaBinder binder)
    {
        if (gateway_)
            gateway_->SetMediaBinder(std::move(binder));
    }

private:
    std::unique_ptr<IWebRTCGateway> gateway_;
};

}  // namespace Processor
