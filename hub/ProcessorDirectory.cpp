// Directory, contact, group, conference-administration and chat operations of the hub.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

namespace Processor {

bool Processor::GetAllowRegisterOnClient() const
{
    return ctx_.settings.allow_register_on_client;
}

void Processor::DeliveryMessages(Session /*session*/, const Proto::DELIVERY_MESSAGES::Command& /*cmd*/)
{
    NotImplemented("DeliveryMessages");
}

void Processor::LoadMessages(Session /*session*/, const Proto::LOAD_MESSAGES::Command& /*cmd*/)
{
    NotImplemented("LoadMessages");
}

void Processor::LoadBlobs(Session /*session*/, const Proto::LOAD_BLOBS::Command& /*cmd*/)
{
    NotImplemented("LoadBlobs");
}

void Processor::PushSubscriptionUpdate(Session /*session*/, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& /*cmd*/)
{
    NotImplemented("PushSubscriptionUpdate");
}

}  // namespace Processor
