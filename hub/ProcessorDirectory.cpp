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

std::int64_t Processor::SaveConference(std::int64_t /*id*/, std::string_view /*name*/, std::string_view /*tag*/,
                                       std::string_view /*descr*/, std::int64_t /*founder_id*/, int /*type*/,
                                       int /*grants*/, std::string_view /*avatar*/, std::string& error)
{
    NotImplemented("SaveConference");
    error = "Not implemented";
    return 0;
}

void Processor::DeleteConf(std::string_view /*id*/)
{
    NotImplemented("DeleteConf");
}

void Processor::ShutdownConf(std::string_view /*id*/)
{
    NotImplemented("ShutdownConf");
}

void Processor::RefreshConferenceLists()
{
    NotImplemented("RefreshConferenceLists");
}

std::string Processor::EditConfMembers(std::string_view /*conference_id*/, std::string_view /*members*/,
                                       std::string_view /*action*/)
{
    NotImplemented("EditConfMembers");
    return {};
}

void Processor::SetConferenceMembers(std::int64_t /*conference_id*/, const std::vector<Proto::Member>& /*members*/)
{
    NotImplemented("SetConferenceMembers");
}

std::string Processor::EditScheduleConf(std::string_view /*ignored*/, std::string_view /*conference_id*/,
                                        std::string_view /*schedule_id*/, std::string_view /*time*/,
                                        std::string_view /*monday*/, std::string_view /*tuesday*/,
                                        std::string_view /*wednesday*/, std::string_view /*thursday*/,
                                        std::string_view /*friday*/, std::string_view /*saturday*/,
                                        std::string_view /*sunday*/, std::string_view /*time_limit*/,
                                        std::string_view /*action*/)
{
    NotImplemented("EditScheduleConf");
    return {};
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

void Processor::ConferencesList(Session /*session*/)
{
    NotImplemented("ConferencesList");
}

void Processor::UpdateContacts(Session /*session*/, const Proto::CONTACTS_UPDATE::Command& /*cmd*/)
{
    NotImplemented("UpdateContacts");
}

void Processor::UpdateGroup(Session /*session*/, const Proto::GROUP_UPDATE_REQUEST::Command& /*cmd*/)
{
    NotImplemented("UpdateGroup");
}

void Processor::UpdateConference(Session /*session*/, const Proto::CONFERENCE_UPDATE_REQUEST::Command& /*cmd*/)
{
    NotImplemented("UpdateConference");
}

void Processor::GetAPIGroups(std::int64_t /*parent_id*/, int /*depth*/, std::vector<Proto::Group>& /*out*/) const
{
    NotImplemented("GetAPIGroups");
}

}  // namespace Processor
