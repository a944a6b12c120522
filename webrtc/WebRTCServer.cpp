#include "webrtc/WebRTCServer.h"

#include "nodes/rtc/CanRtcGateway.h"

#include "foundation/Config.h"
#include "foundation/Log.h"

#include <spdlog/spdlog.h>

namespace Processor {

std::unique_ptr<IWebRTCGateway> CreateWebRTCGateway(CanManager* can)
{
    auto gateway = CreateLibDataChannelGateway();
    const int external =
        Common::GetEnvConfigInt("ZV_WEBRTC_EXTERNAL_RTC_ENABLED", "WebRTC", "ExternalRtcEnabled", 0);
    // Peers go to RTC worker nodes; the in-process gateway serves an offer no node takes.
    if (can && external != 0)
        return CreateCanRtcGateway(*can, std::move(gateway));
    return gateway;
}

WebRTCServer::WebRTCServer(CanManager* can) : gateway_(CreateWebRTCGateway(can)) {}
WebRTCServer::WebRTCServer(std::unique_ptr<IWebRTCGateway> gateway) : gateway_(std::move(gateway)) {}
WebRTCServer::~WebRTCServer() = default;

}  // namespace Processor
