#pragma once
// The external WebRTC gateway: each browser offer goes to an RTC worker node (role
// "rtc-translator", capability "rtc") as an "rtc.endpoint.start" job; the node's answer and
// candidates come back as job events and reach the browser. A node that fails, refuses or does
// not answer within [CAN] RtcOfferTimeoutMs is stopped and the next node is tried; when none is
// left the browser gets an empty answer and falls back to media over WebSocket. Offers no node can
// take, and everything of peers that are not on a node, go to the fallback (the in-process gateway).
#include <memory>

#include "webrtc/gateway/IWebRTCGateway.h"

namespace Common {
struct ServerConfig;
}

namespace Processor {

class CanManager;

// Starts the deadline thread and installs the manager's node-closed handler (replacing any).
// The manager must outlive the gateway; the fallback may be empty. Takes the offer timeout and
// the translator address (the public one) from the settings.
std::unique_ptr<IWebRTCGateway> CreateCanRtcGateway(CanManager& manager, std::unique_ptr<IWebRTCGateway> fallback,
                                                    const Common::ServerConfig& config);

}  // namespace Processor
