#pragma once
// The WebRTC gateway front of the hub. Minimal form until the gateway is built: no gateway is
// configured, so every operation does nothing.
#include <memory>
#include <string_view>

class IWSSession;
namespace Proto::WEBRTC_OFFER {
class Command;
}
namespace Proto::WEBRTC_ICE_CANDIDATE {
class Command;
}

namespace Processor {

class CanManager;

class WebRTCServer {
public:
    explicit WebRTCServer(CanManager* can) : can_(can) {}

    void ReplaceSession(std::shared_ptr<IWSSession>, std::shared_ptr<IWSSession>) {}
    void EndSession(std::shared_ptr<IWSSession>) {}
    void HandleOffer(std::shared_ptr<IWSSession>, const Proto::WEBRTC_OFFER::Command&, std::string_view) {}
    void HandleIceCandidate(std::shared_ptr<IWSSession>, const Proto::WEBRTC_ICE_CANDIDATE::Command&) {}
    bool IsAvailable() const { return false; }

private:
    [[maybe_unused]] CanManager* can_;
};

}  // namespace Processor
