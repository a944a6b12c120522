/*
 * Takes ownership of the gateway and destroys it with the server.
 */
#include "webrtc/WebRTCServer.h"

namespace Processor {

WebRTCServer::WebRTCServer(std::unique_ptr<IWebRTCGateway> gateway) : gateway_(std::move(gateway)) {}
WebRTCServer::~WebRTCServer() = default;

}  // namespace Processor
