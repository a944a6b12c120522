#pragma once
// One-to-one calls: the hub finds the callee, rings its command sessions (or pushes to it when it
// has none) and brings the answer back to the calling session. The calls ringing are its own.
#include "seam/IProcessor.h"
#include "hub/conference/PendingCalls.h"

namespace Processor {

class HubContext;
class PushNotificationSender;

class Calls {
public:
    using Session = IProcessor::Session;

    Calls(HubContext& ctx, PushNotificationSender& push);

    void CallRequest(Session session, const Proto::CALL_REQUEST::Command& cmd);
    void CallResponse(Session session, const Proto::CALL_RESPONSE::Command& cmd);

private:
    HubContext& ctx_;
    PushNotificationSender& push_;
    PendingCalls pending_calls_;
};

}  // namespace Processor
