#include "webrtc/WebRTCServer.h"

#include "foundation/Config.h"
#include "foundation/Log.h"

#include <spdlog/spdlog.h>

namespace Processor {

std::unique_ptr<IWebRTCGateway> CreateWebRTCGateway(CanManager* can)
{
    auto gateway = CreateLibDataChannelGateway();
    const int external =
        Common::GetEnvConfigInt("ZV_WEBRTC_EXTERNAL_RTC_ENABLED", "WebRTC", "ExternalRtcEnabled", 0);
    if (can && external != 0)
        // Worker nodes cannot take peers yet: the in-process gateway serves every offer.
        Common::SystemLog()->warn("WebRTC external RTC nodes are not available; peers stay in process");
    return gateway;
}

WebRTCServer::WebRTCServer(CanManager* can) : gateway_(CreateWebRTCGateway(can)) {}
WebRTCServer::WebRTCServer(std::unique_ptr<IWebRTCGateway> gateway) : gateway_(std::move(gateway)) {}
WebRTCServer::~WebRTCServer() = default;

}  // namespace Processor
