// A client's own conference updates: a founder creates, changes and deletes his conferences
// (with their members and schedule), and a user joins a conference's members by its tag (unless
// the conference denies it, or he is a limited user who does not see its founder) or leaves them.
#include <algorithm>

#include <spdlog/spdlog.h>

#include "hub/conference/ConferenceRules.h"
#include "hub/context/HubContext.h"
#include "hub/conference/ConferenceAdmin.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/conference/MemberNotices.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "state/UserList.h"
#include "hub/stores/ConferenceAdminStore.h"
#include "hub/stores/ConferenceStore.h"
#include "protocol/CmdConferenceList.h"

namespace Processor {

namespace {

using Action = Proto::CONFERENCE_UPDATE_REQUEST::Action;
using Result = Proto::CONFERENCE_UPDATE_RESPONSE::Result;

// The stored account right to create conferences.
constexpr std::uint32_t kMayCreateConferences = 0x1;
// The grants of a user who made himself a member.
constexpr std::uint32_t kSelfAddedMemberGrants = 0x2000;

// The default id -1 goes out with refusals and failures, and also with the Done of a join or a
// leave. Create, edit and delete pass the conference's id with Done.
void Answer(const ConferenceAdmin::Session& session, Result result, std::int64_t id = -1)
{
    session->write(Proto::CONFERENCE_UPDATE_RESPONSE::Command(id, result).Serialize());
}

// The live command sessions of the users, each session once.
std::vector<SessionPtr> SessionsOf(const ClientContainer& clients, const std::vector<std::int64_t>& users)
{
    // A user id repeated in the input, or a session met twice, yields one entry. The linear search
    // keeps the sessions in the order they were first found.
    std::vector<SessionPtr> out;
    for (std::int64_t user : users)
        for (auto& session : clients.GetCommandSessions(user))
            if (std::find(out.begin(), out.end(), session) == out.end())
                out.push_back(std::move(session));
    return out;
}

void SendToSessions(const std::vector<SessionPtr>& sessions, const std::string& text)
{
    // Each write is handed its own copy, so one serialized text serves all the sessions.
    for (const auto& session : sessions)
        session->write(std::string(text));
}

}  // namespace

// Runs for create, edit and delete before anything is written; join and leave do not pass through
// it. The first check that fails logs its reason and ends the request, and nothing is changed
// here.
bool ConferenceAdmin::CheckConferenceUpdateRights(std::int64_t user_id,
                                                  const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd) const
{
    if ((ctx_.users.GetClient(user_id).grants & kMayCreateConferences) == 0) {
        ctx_.error_log->error("Processor::UpdateConference :: User does not grants to update conferences [SECURITY ALERT!]");
        return false;
    }
    const Proto::Conference& c = cmd.conference;
    if (c.founder_id != user_id) {
        ctx_.error_log->error("Processor::UpdateConference :: cmd.conference.founder_id({0}) != userId({1}) [SECURITY ALERT!]",
                              c.founder_id, user_id);
        return false;
    }
    // The founder named in the request is only the client's claim, so the registry's founder for
    // that id is compared as well. A result of -1 passes, as there is no registered founder to
    // contradict the claim.
    const std::int64_t stored_founder = ctx_.conferences.GetConferenceFounder(c.id);
    if (stored_founder != -1 && stored_founder != user_id) {
        ctx_.error_log->error(
            "Processor::UpdateConference :: Trying modify not owned conference conference.founder_id({0}) != "
            "userId({1}) [SECURITY ALERT!]",
            stored_founder, user_id);
        return false;
    }
    // One unknown member refuses the whole request, so a list is never stored in part. An id of -1
    // in the returned client marks a user that ctx_.users does not know.
    for (const auto& member : c.members)
        if (ctx_.users.GetClient(member.id).id == -1) {
            ctx_.error_log->error(
                "Processor::UpdateConference :: Trying add not exists conference.member({0}) [SECURITY ALERT!]",
                member.id);
            return false;
        }
    return true;
}

// Finds the session's user, hands join and leave to their own methods, and checks rights for the
// other three actions. Delete finishes here. Create and edit first go through Save, which yields
// the conference's id, and then through WriteConferenceDetails, which stores members and schedule
// under that id and sends the answer.
void ConferenceAdmin::UpdateConference(Session session, const Proto::CONFERENCE_UPDATE_REQUEST::Command& cmd)
{
    // The user comes from the session, not from the request, and the ownership checks rest on
    // that. 0 means the session has no logged-on user; no update response is written to it.
    const std::int64_t user_id = ctx_.clients.GetId(session);
    if (user_id == 0) {
        ctx_.Unauthorized("UpdateConference");
        return;
    }
    const Proto::Conference& c = cmd.conference;
    switch (cmd.action) {
    case Action::Join:
        return JoinByTag(session, user_id, c);
    case Action::Leave:
        return Leave(session, user_id, c.id);
    case Action::Create:
    case Action::Edit:
    case Action::Delete:
        break;
    // An action outside the five known ones is answered before any rights check or write.
    default:
        return Answer(session, Result::Failed);
    }
    if (!CheckConferenceUpdateRights(user_id, cmd))
        return Answer(session, Result::Refused);
    if (cmd.action == Action::Delete) {
        // The conference is gone: nothing of the request is written for it.
        if (!DeleteConf(std::to_string(c.id)))
            return Answer(session, Result::Failed);
        return Answer(session, Result::Done, c.id);
    }
    std::int64_t id = 0;
    std::string error;
    if (cmd.action == Action::Create) {
        // This early test spares a Save for a tag already registered. Save can still report
        // tag_taken itself, and both ways give the client the same TagInUse.
        if (ctx_.conferences.GetConferenceId(c.tag) != -1)
            return Answer(session, Result::TagInUse);
        // A user founds a bounded number of conferences: every other user's list carries them.
        Refusal refusal = Refusal::none;
        id = Save(0, c.name, c.tag, c.descr, user_id, static_cast<int>(c.type), static_cast<int>(c.grants), c.avatar,
                  error, nullptr, nullptr, &refusal, true);
        // The refusal is read before the id, because the check on id further down would turn both
        // of these cases into a plain Failed.
        if (refusal == Refusal::over_bound)
            return Answer(session, Result::Refused);
        if (refusal == Refusal::tag_taken)
            return Answer(session, Result::TagInUse);
    } else {
        // An edit passes no refusal pointer, so when Save yields no valid id the client gets
        // Failed whatever the reason was.
        id = Save(c.id, c.name, c.tag, c.descr, c.founder_id, static_cast<int>(c.type), static_cast<int>(c.grants),
                  c.avatar, error);
    }
    if (id < 1)
        return Answer(session, Result::Failed);
    WriteConferenceDetails(session, id, c);
}

// Writes the rows first, then replaces the registry's members, then answers and notifies; a failed
// write therefore leaves the registry's member list untouched. The conference is taken by value
// because its id and members are rewritten here before it is sent out.
void ConferenceAdmin::WriteConferenceDetails(const Session& session, std::int64_t id, Proto::Conference conference)
{
    ctx_.system_log->info(
        "Conference schedule update (id: {0:d}, tag: {1}, clear: {2}, schedule_time: {3:d}, week_days: {4:d}, "
        "duration: {5:d})",
        id, conference.tag, conference.schedule_clear ? 1 : 0, conference.schedule_time, conference.schedule_week_days,
        conference.schedule_duration);
    ConferenceAdminStore::Details details;
    details.avatar = conference.avatar;
    // The clear flag wins over a time sent in the same request: details.schedule then stays unset.
    if (!conference.schedule_clear && conference.schedule_time != 0)
        details.schedule = ConferenceScheduleRow{static_cast<std::int64_t>(conference.schedule_time),
                                       conference.schedule_week_days,
                                       static_cast<std::int64_t>(conference.schedule_duration)};
    for (const auto& m : conference.members)
        details.members.push_back({m.id, m.grants});
    Stores::WriteError error;
    if (!ConferenceAdminStore(ctx_.db.main).WriteDetails(id, details, error)) {
        ctx_.error_log->error(
            "UpdateConference :: {0} failed, members and schedule not stored (conference_id: {1}, error: {2})",
            error.step, id, error.message);
        // UpdateConference has already saved the conference itself, so the lists are refreshed
        // even though its members and schedule were not stored.
        Answer(session, Result::Failed);
        lists_.RefreshConferenceLists();
        return;
    }
    conference.id = id;
    // The requested members are already copied into details.members. The list is rebuilt below
    // with names from ctx_.users, so the notice does not repeat names sent by the client.
    conference.members.clear();
    // Must be read before DeleteAllMembers, so that FollowStoredMembers receives the old list
    // beside the new one.
    const std::vector<MemberGrant> before = ListedMembers(id);
    ctx_.conferences.DeleteAllMembers(id);
    std::vector<std::int64_t> member_ids;
    // A member's position in the request becomes his order: the first gets 0, the second 1, the
    // third 2. Reordering details.members before this loop would change what the registry holds.
    for (std::size_t order = 0; order < details.members.size(); ++order) {
        const MemberGrant& m = details.members[order];
        ctx_.conferences.AddMember(id, m.client_id, m.grants, static_cast<std::uint32_t>(order), false);
        Proto::Member listed(m.client_id, ctx_.users.GetName(m.client_id));
        listed.grants = m.grants;
        conference.members.push_back(std::move(listed));
        member_ids.push_back(m.client_id);
    }
    Answer(session, Result::Done, id);
    // Only users on the new list get this notice. Someone just dropped from it is not in
    // member_ids and depends on the two calls below.
    SendToSessions(SessionsOf(ctx_.clients, member_ids),
                   Proto::CONFERENCES_LIST::Command(std::vector<Proto::Conference>{conference}).Serialize());
    lists_.RefreshConferenceLists();
    // Comes last, when the rows and the registry already hold the new members.
    FollowStoredMembers(id, before, details.members);
}

// Takes nothing but the tag from the request; name, founder, type and grants come from the
// registry, description and avatar from main.db. The membership is written to the database, then
// to the registry, and the joiner is answered before the members are sent the conference.
void ConferenceAdmin::JoinByTag(const Session& session, std::int64_t user_id, const Proto::Conference& request)
{
    const ConferenceContainer::Summary summary = ctx_.conferences.GetSummary(request.tag);
    // Only a stored conference keeps members: a temporary one has no rows.
    if (summary.id == -1 || summary.temp)
        return Answer(session, Result::Failed);
    // The sight hook is optional: when it is not set, the default values of Sight go into
    // MayJoinByTag.
    Sight sight;
    if (directory_.sight)
        sight = directory_.sight(ctx_.clients.GetClient(session).groups, summary.founder_id);
    if (!ConferenceRules::MayJoinByTag(summary.grants, sight.limited, sight.sees)) {
        ctx_.error_log->warn("UpdateConference :: joining the members refused (client_id: {0}, conference_id: {1}, "
                             "limited: {2})",
                             user_id, summary.id, sight.limited ? "Y" : "N");
        return Answer(session, Result::Refused);
    }
    std::int64_t order = 0;
    bool added = false;
    Stores::WriteError error;
    if (!ConferenceStore(ctx_.db.main)
             .AddInvitedMember(summary.id, user_id, kSelfAddedMemberGrants, order, added, error)) {
        ctx_.error_log->error("UpdateConference :: {0} failed, membership not stored (conference_id: {1}, error: {2})",
                              error.step, summary.id, error.message);
        return Answer(session, Result::Failed);
    }
    // added tells a new row from an existing one, so a repeated join changes no registry entry and
    // sends no notice.
    if (!added)
        return;  // a member already
    // The registry changes only after the row is stored and takes the order the store gave out, so
    // both hold the same order and a failed write leaves the registry as it was.
    ctx_.conferences.AddMember(summary.id, user_id, kSelfAddedMemberGrants, static_cast<std::uint32_t>(order), false);
    Answer(session, Result::Done);

    // The members are shown the conference as it is stored, with its members present now.
    Proto::Conference c(summary.id);
    c.tag = request.tag;
    c.name = summary.name;
    c.founder_id = summary.founder_id;
    c.type = summary.type;
    c.grants = summary.grants;
    // Without a loaded row the notice still goes out, with description and avatar left at their
    // defaults.
    if (const auto row = ConferenceAdminStore(ctx_.db.main).Load(summary.id)) {
        c.descr = row->descr;
        c.avatar = row->avatar;
    }
    c.founder = ctx_.clients.GetName(summary.founder_id);
    // Read after AddMember, so that the new member can be among those counted and notified.
    const auto members = ctx_.conferences.GetMembers(request.tag);
    c.participants_count = static_cast<std::uint32_t>(members.size());
    std::vector<std::int64_t> member_ids;
    // The count covers every entry, while c.members takes only those with a session whose state
    // can be built: of five entries with two sessions, the count is 5 and at most two are listed.
    // An entry without a session still goes into member_ids, since its user may be online without
    // being in the conference.
    for (const auto& m : members) {
        member_ids.push_back(m.client_id);
        if (!m.session)
            continue;
        Proto::Member state = members_.OwnMemberState(m.session, request.tag, m.flags, m.order);
        // An id of -1 means the session is no longer logged on, so it is left out of the list.
        if (state.id != -1)
            c.members.push_back(std::move(state));
    }
    SendToSessions(SessionsOf(ctx_.clients, member_ids),
                   Proto::CONFERENCES_LIST::Command(std::vector<Proto::Conference>{c}).Serialize());
}

// Removes the row first and the registry entry second, so a failed database write leaves the user
// a member in both. The lists go out before the Done answer, the reverse of the order in
// JoinByTag.
void ConferenceAdmin::Leave(const Session& session, std::int64_t user_id, std::int64_t conference_id)
{
    if (RefusedUnlessStored("UpdateConference", conference_id))
        return Answer(session, Result::Failed);
    // The request names the conference by id, but GetMembers below looks it up by tag.
    const std::string tag = ctx_.conferences.GetConferenceTag(conference_id);
    Stores::WriteError error;
    if (!ConferenceAdminStore(ctx_.db.main).DeleteMember(conference_id, user_id, error)) {
        ctx_.error_log->error("UpdateConference :: {0} failed, membership not removed (conference_id: {1}, error: {2})",
                              error.step, conference_id, error.message);
        return Answer(session, Result::Failed);
    }
    ctx_.conferences.DeleteMember(conference_id, user_id);
    std::vector<std::int64_t> users;
    for (const auto& m : ctx_.conferences.GetMembers(tag))
        users.push_back(m.client_id);
    // The leaver was just taken out of the registry's members, so he is added by hand; otherwise
    // his own sessions would not get the updated list. Should he appear twice, SessionsOf still
    // returns each session once.
    users.push_back(user_id);
    lists_.SendLists(SessionsOf(ctx_.clients, users));
    Answer(session, Result::Done);
}

}  // namespace Processor
