// A conference's members and schedule rows as the administration changes them.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "hub/context/HubContext.h"
#include "hub/conference/AdminText.h"
#include "hub/conference/ConferenceAdmin.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/conference/ConferenceJoin.h"
#include "hub/conference/ConferenceMembership.h"
#include "hub/conference/ConferenceRules.h"
#include "hub/conference/MemberNotices.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/stores/ConferenceAdminStore.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdMemberAction.h"
#include "protocol/Member.h"

namespace Processor {

namespace {

using AdminText::ReadId;
namespace F = ParticipantFlags;

// "swap(A,B)": any prefix, "(", the first id, ",", the second id and one closing character.
bool ReadSwap(std::string_view action, std::int64_t& first, std::int64_t& second)
{
    // "swap(12,34)" splits into "swap" and "12,34)", and the second part into "12" and "34)";
    // dropping the last character leaves 12 and 34. Anything that does not split into exactly two
    // parts at either step is refused.
    const auto around = AdminText::Split(action, '(');
    if (around.size() != 2)
        return false;
    const auto ids = AdminText::Split(around[1], ',');
    if (ids.size() != 2)
        return false;
    std::string_view closing = ids[1];
    // remove_suffix on an empty view is undefined, so an empty second id goes to ReadId as it is.
    if (!closing.empty())
        closing.remove_suffix(1);
    first = ReadId(ids[0]);
    second = ReadId(closing);
    // Zero stands for no id here, so a swap with either id zero is refused before the store is
    // asked.
    return first != 0 && second != 0;
}

// The role bit a "switch_..." action flips, and how the registry is told.
struct RoleSwitch {
    // Compared whole with the requested action, not as a prefix.
    std::string_view action;
    std::uint32_t bit;
    // Called with the conference id, the client id and the bit's new state; that state comes from
    // the stored grants, so it is set and not flipped a second time.
    void (ConferenceContainer::*set)(std::int64_t, std::int64_t, bool);
};
constexpr RoleSwitch kRoleSwitches[] = {
    {"switch_presenter", F::presenter, &ConferenceContainer::SetClientPresenter},
    {"switch_moderator", F::moderator, &ConferenceContainer::SetClientModerator},
    {"switch_readonly", F::read_only, &ConferenceContainer::SetClientReadOnly},
};

// The message says nothing changed, so a caller must come here before it touches the registry or
// sends a list for the failed write.
void LogFailure(const HubContext& ctx, std::string_view operation, std::int64_t conference_id,
                const Stores::WriteError& error)
{
    ctx.error_log->error("{0} :: {1} failed, nothing changed (conference_id: {2}, error: {3})", operation, error.step,
                         conference_id, error.message);
}

}  // namespace

// Replaces the whole member list in a fixed order: main.db, the registry, everyone's lists, then
// the sessions already in the conference. False means it was refused or the write failed, and then
// neither the registry nor any session has been touched.
bool ConferenceAdmin::SetConferenceMembers(std::int64_t conference_id, const std::vector<Proto::Member>& members)
{
    if (RefusedUnlessStored("SetConferenceMembers", conference_id))
        return false;
    // The order of this list matters: a member's index becomes his order in the registry below, so
    // the third one given gets order 2.
    std::vector<MemberGrant> list;
    list.reserve(members.size());
    for (const auto& m : members)
        list.push_back({m.id, m.grants});
    Stores::WriteError error;
    if (!ConferenceAdminStore(ctx_.db.main).ReplaceMembers(conference_id, list, error)) {
        LogFailure(ctx_, "SetConferenceMembers", conference_id, error);
        return false;
    }
    // Read from the registry, so it has to come before DeleteAllMembers. Taken afterwards it would
    // no longer show who was listed, and FollowStoredMembers would find nobody to take out of the
    // conference.
    const std::vector<MemberGrant> before = ListedMembers(conference_id);
    ctx_.conferences.DeleteAllMembers(conference_id);
    for (std::size_t order = 0; order < list.size(); ++order)
        ctx_.conferences.AddMember(conference_id, list[order].client_id, list[order].grants,
                                   static_cast<std::uint32_t>(order), false);
    // The lists are built from main.db, which already holds the new members at this point.
    lists_.SendListsToAll();
    FollowStoredMembers(conference_id, before, list);
    return true;
}

// Each action writes to main.db first and changes the registry only if that succeeded. "err" is
// returned for a refused conference or a malformed swap; a failed write shows in the error log
// alone.
std::string ConferenceAdmin::EditConfMembers(std::string_view conference_text, std::string_view client_text,
                                             std::string_view action)
{
    const std::int64_t conference_id = ReadId(conference_text);
    const std::int64_t client_id = ReadId(client_text);
    const ConferenceAdminStore store(ctx_.db.main);
    Stores::WriteError error;
    // Stays true for an action that writes nothing, such as "kick", so that it passes the checks
    // below like a successful write.
    bool stored = true;
    bool disconnected = false;
    // Both put the member out of the running conference, but only "delete" takes him off the
    // stored list. A kick writes nothing to main.db, so it skips the check for a stored
    // conference.
    const bool leaves = action == "delete" || action == "kick";
    if (action != "kick" && RefusedUnlessStored("EditConfMembers", conference_id))
        return "err";

    if (action == "add") {
        // The append comes first because the member's grants and order are asked of membership_
        // only once he has been added.
        stored = store.AppendMember(conference_id, client_id, error);
        if (stored)
            ctx_.conferences.AddMember(conference_id, client_id,
                                       membership_.GetUsersConferenceGrants(client_id, conference_id),
                                       membership_.GetUsersConferenceOrder(client_id, conference_id), false);
    } else if (action.find("swap") != std::string_view::npos) {
        std::int64_t first = 0, second = 0;
        if (!ReadSwap(action, first, second))
            return "err";
        stored = store.SwapRanks(conference_id, first, second, error);
    } else if (leaves) {
        // The tag names the running conference for DisconnectMember; when it is empty nobody is
        // disconnected, and the lists are sent from here instead.
        const std::string tag = ctx_.conferences.GetConferenceTag(conference_id);
        if (action == "delete") {
            // The row must be gone before the member is disconnected: the leave refreshes the
            // lists from main.db, and no further refresh follows it, so a row deleted later would
            // still show him as a member.
            stored = store.DeleteMember(conference_id, client_id, error);
            if (stored)
                ctx_.conferences.DeleteMember(conference_id, client_id);
        }
        if (stored)
            disconnected = DisconnectMember(client_id, tag);
    } else {
        for (const RoleSwitch& role : kRoleSwitches) {
            if (action != role.action)
                continue;
            // The store flips the bit and hands back the resulting grants, and the registry is set
            // from those. If they come back with the read_only bit, SetClientReadOnly gets true;
            // without it, false. No value means the write failed.
            const auto grants = store.FlipMemberBit(conference_id, client_id, role.bit, error);
            stored = grants.has_value();
            if (stored)
                (ctx_.conferences.*role.set)(conference_id, client_id, (*grants & role.bit) != 0);
        }
    }
    if (!stored) {
        LogFailure(ctx_, "EditConfMembers", conference_id, error);
        return "ok";
    }
    // A member who left has had every list refreshed by the leave already.
    if (!disconnected)
        lists_.SendListsToAll();
    // A member who was put out has no entry left to announce.
    if (leaves)
        return "ok";

    const std::string tag = ctx_.conferences.GetConferenceTag(conference_id);
    if (!tag.empty())
        AnnounceMemberSessions(client_id, tag);
    return "ok";
}

// Writes schedule rows to main.db alone and sends no lists; a list shows the change when it is
// next built.
std::string ConferenceAdmin::EditScheduleConf(std::string_view conference_text, std::string_view schedule_id,
                                              std::string_view time, const std::string_view (&week_days)[7],
                                              std::string_view time_limit, std::string_view action)
{
    const std::int64_t conference_id = ReadId(conference_text);
    if (RefusedUnlessStored("EditScheduleConf", conference_id))
        return "err";
    const ConferenceAdminStore store(ctx_.db.main);
    Stores::WriteError error;
    bool stored = true;
    if (action == "add") {
        // The fields are filled by position: start time, week days, time limit. The days start at
        // 0 and are added bit by bit, so non-empty texts at indexes 0 and 2 give 1 | 4 = 5.
        ConferenceScheduleRow row{AdminText::ReadTimeOfDay(time), 0, AdminText::ReadTimeOfDay(time_limit)};
        for (unsigned day = 0; day < 7; ++day)
            if (!week_days[day].empty())
                row.weak_days |= 1u << day;
        stored = store.AddSchedule(conference_id, row, error);
    } else if (action == "delete") {
        stored = store.DeleteSchedule(conference_id, ReadId(schedule_id), error);
    }
    if (!stored)
        LogFailure(ctx_, "EditScheduleConf", conference_id, error);
    return "ok";
}

// Hands the full set of rows to the store in one call. False covers both a refused conference and
// a failed write; only the write failure is logged here.
bool ConferenceAdmin::ReplaceSchedule(std::int64_t conference_id, const std::vector<ScheduleEntry>& entries)
{
    if (RefusedUnlessStored("ReplaceSchedule", conference_id))
        return false;
    std::vector<ConferenceScheduleRow> rows;
    rows.reserve(entries.size());
    // Filled by position, so the entry's duration lands in the row's time limit.
    for (const ScheduleEntry& e : entries)
        rows.push_back({e.time, e.week_days, e.duration});
    Stores::WriteError error;
    if (ConferenceAdminStore(ctx_.db.main).ReplaceSchedule(conference_id, rows, error))
        return true;
    LogFailure(ctx_, "ReplaceSchedule", conference_id, error);
    return false;
}

// A client may be in the conference with several sessions. They are gathered into a separate
// vector, so a caller can make them leave while walking it without disturbing what it iterates
// over.
std::vector<ConferenceAdmin::Session> ConferenceAdmin::MemberSessionsIn(std::int64_t client_id,
                                                                        std::string_view tag) const
{
    std::vector<Session> sessions;
    for (auto& participant : ctx_.conferences.GetClients(tag))
        if (participant.client_id == client_id)
            sessions.push_back(std::move(participant.session));
    return sessions;
}

// Tells whether at least one session was made to leave. EditConfMembers relies on this to know if
// the leave has refreshed the lists; with false it must send them itself.
bool ConferenceAdmin::DisconnectMember(std::int64_t client_id, std::string_view tag)
{
    if (tag.empty())
        return false;
    bool any = false;
    const std::string notice = Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize();
    // A session in its grace leaves as a live one does, and is told on its return.
    for (const auto& session : MemberSessionsIn(client_id, tag)) {
        ctx_.WriteOrKeep(session, notice);
        join_.DisconnectFromConference(session, tag);
        any = true;
    }
    return any;
}

// Announces each of the client's sessions in the conference, and asks a read-only one to switch
// off the devices it still has there. Grants must be set in the registry before this call, since
// the read_only bit is read from there.
void ConferenceAdmin::AnnounceMemberSessions(std::int64_t client_id, std::string_view tag)
{
    for (const auto& session : MemberSessionsIn(client_id, tag)) {
        members_.AnnounceMemberState(session, tag);
        if ((ctx_.conferences.GetMemberValues(tag, session) & F::read_only) == 0)
            continue;
        using Action = Proto::MEMBER_ACTION::Action;
        // Only sends the request to the session; it does not itself change the device state kept
        // in the registry.
        const auto switch_off = [&](Action device) {
            Proto::MEMBER_ACTION::Command note(device, Proto::MEMBER_ACTION::Result::None, -1, "");
            ctx_.WriteOrKeep(session, note.Serialize());
        };
        if (ctx_.conferences.IsClientHasCamera(tag, session))
            switch_off(Action::TurnOffCamera);
        if (ctx_.conferences.IsClientHasMicrophone(tag, session))
            switch_off(Action::TurnOffMicrophone);
        if (ctx_.conferences.IsClientHasDemonstration(tag, session))
            switch_off(Action::TurnOffDemonstration);
    }
}

// False means the session has been taken out of its conference and told so. True covers the rest:
// it was in no conference, its rights still hold, or they have been brought up to date.
bool ConferenceAdmin::ReadmitRestored(const Session& session, const Client& user)
{
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    if (tag.empty())
        return true;
    // Admitted as a join would admit him now; his rights read where they are kept.
    const ConferenceContainer::Summary conference = ctx_.conferences.GetSummary(tag);
    // The founder, and a user whose type admits him to any conference, need no membership; for
    // others it is checked again now.
    const bool founder = user.id == conference.founder_id;
    if (!founder && user.member_type != Proto::MemberType::AnyConference &&
        !membership_.CheckConnectToConferenceAllowed(user.id, tag)) {
        ctx_.system_log->warn("ConferenceAdmin::ReadmitRestored :: Restored session no longer admitted, it leaves the "
                              "conference (client_id: {0:d}, conference: {1})",
                              user.id, tag);
        join_.DisconnectFromConference(session, tag);
        ctx_.WriteOrKeep(session, Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command(
                                      Proto::CONNECT_TO_CONFERENCE_RESPONSE::Result::NotAllowed)
                                      .Serialize());
        return false;
    }
    // A temporary conference keeps its rights in the registry alone, where every change reaches
    // the sessions in their grace too: nothing stored to read again.
    if (conference.temp)
        return true;
    // The floor a speaker holds is his entry's own, not a right: it stays.
    constexpr std::uint32_t kRights = F::grant_mask & ~F::speaker;
    // Computed by the same rules as the flags of an entry, so that being restored gives neither
    // more nor less than the stored rights allow.
    const std::uint32_t flags =
        ConferenceRules::EntryFlags(membership_.CurrentRights(user.id, tag, conference.id, false), founder,
                                    conference.type == Proto::ConferenceType::Symmetric, user.grants);
    // Both sides are masked, so a difference in the speaker bit alone, or in bits outside
    // grant_mask, changes and announces nothing.
    if ((ctx_.conferences.GetClientGrants(tag, session) & kRights) != (flags & kRights)) {
        ctx_.system_log->warn("ConferenceAdmin::ReadmitRestored :: Restored session takes its stored rights "
                              "(client_id: {0:d}, conference: {1}, grants: {2})",
                              user.id, tag, flags);
        // Grants are set by client and not by session, which is why all his sessions in the
        // conference are announced next, not just the restored one.
        ctx_.conferences.SetClientGrants(conference.id, user.id, flags);
        AnnounceMemberSessions(user.id, tag);
    }
    return true;
}

// Members as the registry holds them, empty when the conference has no tag there. Transient ones
// are skipped: they belong to no stored list, and FollowStoredMembers would otherwise take them
// for removed members and disconnect them.
std::vector<MemberGrant> ConferenceAdmin::ListedMembers(std::int64_t conference_id) const
{
    std::vector<MemberGrant> out;
    const std::string tag = ctx_.conferences.GetConferenceTag(conference_id);
    if (tag.empty())
        return out;
    for (const auto& m : ctx_.conferences.GetMembers(tag))
        if (!m.transient)
            out.push_back({m.client_id, m.flags});
    return out;
}

// Brings the running conference in line with the new list. With members 5, 6 and 7 before, and 5,
// 6 with other grants, and 8 after: 7 loses his grants and is disconnected, 6 and 8 have theirs
// set, 5 keeps his, and 5, 6 and 8 are announced.
void ConferenceAdmin::FollowStoredMembers(std::int64_t conference_id, const std::vector<MemberGrant>& before,
                                          const std::vector<MemberGrant>& list)
{
    const std::string tag = ctx_.conferences.GetConferenceTag(conference_id);
    if (tag.empty())
        return;
    const std::int64_t founder = ctx_.conferences.GetConferenceFounder(conference_id);
    const auto listed = [&](std::int64_t client_id) {
        return std::any_of(list.begin(), list.end(), [&](const MemberGrant& m) { return m.client_id == client_id; });
    };
    // Those taken off the list go, as a member the administration deletes does, with no rights
    // left: the leave of a removed moderator is no leader's leave.
    for (const MemberGrant& m : before) {
        // The founder stays in his conference even when the new list leaves him out.
        if (m.client_id == founder || listed(m.client_id))
            continue;
        ctx_.conferences.SetClientGrants(conference_id, m.client_id, 0);
        DisconnectMember(m.client_id, tag);
    }
    // A member whose grants changed takes them on his live entries; the founder presents and
    // speaks in his conference whatever his row says, as when he joined.
    for (const MemberGrant& m : list) {
        const auto was = std::find_if(before.begin(), before.end(),
                                      [&](const MemberGrant& b) { return b.client_id == m.client_id; });
        // Someone not listed before counts as changed: he may already be present without having
        // been a member, and then needs his new grants.
        if (was != before.end() && was->grants == m.grants)
            continue;
        ctx_.conferences.SetClientGrants(conference_id, m.client_id,
                                         m.client_id == founder ? m.grants | F::presenter | F::speaker : m.grants);
    }
    // Runs after all grants are set, and for unchanged members too. One with no session in the
    // conference costs only the lookup.
    for (const MemberGrant& m : list)
        AnnounceMemberSessions(m.client_id, tag);
}

}  // namespace Processor
