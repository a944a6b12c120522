#include "hub/conference/ConferenceMembership.h"

#include <algorithm>

#include "hub/context/HubContext.h"
#include "hub/stores/ConferenceStore.h"
#include "state/ConferenceContainer.h"

namespace Processor {

ConferenceMembership::ConferenceMembership(HubContext& ctx) : ctx_(ctx) {}

bool ConferenceMembership::CheckConnectToConferenceAllowed(std::int64_t client_id, std::string_view tag) const
{
    const auto members = ctx_.conferences.GetMembers(tag);
    return members.empty() || std::any_of(members.begin(), members.end(),
                                          [&](const auto& m) { return m.client_id == client_id; });
}

std::uint32_t ConferenceMembership::GetUsersConferenceGrants(std::int64_t client_id, std::int64_t conference_id) const
{
    return ConferenceStore(ctx_.db.main).MemberGrants(conference_id, client_id);
}

std::uint32_t ConferenceMembership::GetUsersConferenceOrder(std::int64_t client_id, std::int64_t conference_id) const
{
    return ConferenceStore(ctx_.db.main).MemberOrder(conference_id, client_id);
}

std::uint32_t ConferenceMembership::GetUsersConferenceGrants(std::int64_t client_id, std::string_view tag) const
{
    ConferenceStore store(ctx_.db.main);
    return store.MemberGrants(store.IdByTag(tag), client_id);
}

std::uint32_t ConferenceMembership::GetUsersConferenceOrder(std::int64_t client_id, std::string_view tag) const
{
    ConferenceStore store(ctx_.db.main);
    return store.MemberOrderOrUserOrder(store.IdByTag(tag), client_id);
}

}  // namespace Processor
