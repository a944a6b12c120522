// The hub's operations that belong to an area: each is a one-line forward to the area that owns it.
#include "hub/Processor.h"

#include "hub/routing/MediaRouting.h"

namespace Processor {

// --- media routing ---

void Processor::RequestMediaAddresses(Session session) { routing_->RequestMediaAddresses(session); }
void Processor::WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) { routing_->WebRTCOffer(session, cmd); }
void Processor::WebRTCIceCandidate(Session session, const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) { routing_->WebRTCIceCandidate(session, cmd); }
void Processor::WebRTCRoutes(Session session) { routing_->WebRTCRoutes(session); }

}  // namespace Processor
