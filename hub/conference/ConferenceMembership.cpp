/*
 * Answers who belongs to a conference and with what rights, from two sources: main.db, through a
 * ConferenceStore built for each call, and the live registry in ctx_.conferences. The overloads by
 * tag turn the tag into an id first and then ask the store. CurrentRights asks the database first
 * and turns to the registry only for temporary conferences or when no row exists, and IsLeaderNow
 * builds on it.
 */
#include "hub/conference/ConferenceMembership.h"

#include <algorithm>

#include "hub/conference/ConferenceRules.h"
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
    // The overload by id calls MemberOrder instead, so compare the two store queries before
    // replacing one overload with the other.
    return store.MemberOrderOrUserOrder(store.IdByTag(tag), client_id);
}

std::uint32_t ConferenceMembership::CurrentRights(std::int64_t client_id, std::string_view tag,
                                                  std::int64_t conference_id, bool temp) const
{
    if (!temp) {
        std::uint32_t grants = 0;
        switch (ConferenceStore(ctx_.db.main).FindMemberGrants(conference_id, client_id, grants)) {
        case Stores::Lookup::found:
            return grants & ParticipantFlags::grant_mask;
        // A failed read ends with no rights instead of falling through to the registry, so a
        // database error cannot bring back rights from memory.
        case Stores::Lookup::failed:
            return 0;
        case Stores::Lookup::none:
            break;
        }
    }
    // A stored conference's member entry without a row is one whose row was removed just now.
    const auto member = ctx_.conferences.GetMember(tag, client_id);
    // For a temporary conference any registry entry counts; for a stored one only a transient
    // entry does.
    if (!member || (!temp && !member->transient))
        return 0;
    return member->flags & ParticipantFlags::grant_mask;
}

bool ConferenceMembership::IsLeaderNow(std::int64_t client_id, std::string_view tag, std::int64_t conference_id,
                                       std::int64_t founder_id, bool temp) const
{
    // The founder is settled without a lookup, so he stays leader even when CurrentRights gives 0
    // after a failed read.
    return client_id == founder_id ||
           ConferenceRules::IsLeader(client_id, founder_id, CurrentRights(client_id, tag, conference_id, temp));
}

}  // namespace Processor
