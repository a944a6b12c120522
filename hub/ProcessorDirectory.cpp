// Directory, contact, group, conference-administration and chat operations of the hub.
// Operations whose subsystem is not built yet refuse with a logged "not implemented".
#include "hub/Processor.h"

#include <spdlog/spdlog.h>

namespace Processor {

void Processor::RefreshContactLists()
{
    NotImplemented("RefreshContactLists");
}

void Processor::LoadUsersList(std::string_view /*text*/)
{
    NotImplemented("LoadUsersList");
}

void Processor::ChangeUserSetting(std::string_view /*key*/, std::string_view /*value*/)
{
    NotImplemented("ChangeUserSetting");
}

bool Processor::GetAllowRegisterOnClient() const
{
    return ctx_.settings.allow_register_on_client;
}

void Processor::GroupList(Session /*session*/)
{
    NotImplemented("GroupList");
}

void Processor::SearchContact(Session /*session*/, const Proto::SEARCH_CONTACT::Command& /*cmd*/)
{
    NotImplemented("SearchContact");
}

void Processor::UpdateContacts(Session /*session*/, const Proto::CONTACTS_UPDATE::Command& /*cmd*/)
{
    NotImplemented("UpdateContacts");
}

void Processor::UpdateGroup(Session /*session*/, const Proto::GROUP_UPDATE_REQUEST::Command& /*cmd*/)
{
    NotImplemented("UpdateGroup");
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

void Processor::GetAPIGroups(std::int64_t /*parent_id*/, int /*depth*/, std::vector<Proto::Group>& /*out*/) const
{
    NotImplemented("GetAPIGroups");
}

}  // namespace Processor
