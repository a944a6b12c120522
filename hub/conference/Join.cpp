// Joining and leaving conferences.
#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/conference/ConferenceRules.h"
#include "hub/conference/ConferenceWindows.h"
#include "hub/context/HubContext.h"
#include "hub/context/NoticeKeys.h"
#include "hub/conference/AttendanceRecords.h"
#include "hub/conference/ConferenceJoin.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/conference/ConferenceMembership.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/conference/MemberNotices.h"
#include "hub/stores/ConferenceStore.h"
#include "integration/IntegrationManager.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdInvitations.h"
#include "protocol/CmdMemberAction.h"

namespace Processor {

namespace F = ParticipantFlags;
namespace Rules = ConferenceRules;
using JoinResult = Proto::CONNECT_TO_CONFERENCE_RESPONSE::Result;

namespace {

// Brings a session into a conference and takes it out again. A join is first settled in a plan
// holding rights, devices and time window; the session then leaves its other conferences, and is
// entered and introduced while the handover pass and the conference's wiring are held.
// Invitations, statistics and lists follow once both are released. A leave works under the same
// two holds and may shut the conference down for those who remain. Both paths look the session up
// again after taking the holds, because a reconnecting client may have taken it over while they
// waited.
std::int64_t Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Serves the refusals, which carry a result alone. The success answer is built in IntroduceJoiner,
// with the conference's data and window.
void Reply(const ConferenceJoin::Session& session, JoinResult result)
{
    session->write(Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command(result).Serialize());
}

// Order 3 with flags 0x2000 gives 0x300002000. The order is widened first, because shifting a
// 32-bit value by 32 is undefined.
std::uint64_t EntryValues(const ConferenceContainer::Client& e)
{
    return (std::uint64_t{e.order} << 32) | e.flags;
}

}  // namespace

ConferenceJoin::ConferenceJoin(HubContext& ctx, MediaAnnouncements& media, AttendanceRecords& attendance,
                               ConferenceMembership& membership, ConferenceLists& lists,
                               Integration::IntegrationManager& integration)
    : ctx_(ctx), media_(media), attendance_(attendance), membership_(membership), lists_(lists), integration_(integration)
{
}

// Closes the statistics and stops the media, but neither removes the session's conference entry
// nor tells the other participants.
void ConferenceJoin::ReleaseParticipant(const Session& session)
{
    attendance_.FinishCallStats(session);
    media_.DetachConferenceMedia(session);
}

// --- Joining ---

// What a join has settled before the session enters the conference.
struct ConferenceJoin::JoinPlan {
    std::string tag;
    // As found at admission. The conference may go away after that, which EnterConference notices.
    ConferenceContainer::Summary conference;
    Integration::ConferenceAccess access;
    bool is_founder = false;
    // A temporary conference has no rows of its own: nothing is read or written under its id.
    bool stored = false;
    std::uint32_t flags = 0;  // the participant flags it joins with
    // Stays 0 for a temporary conference. What the others are shown is the order in the joiner's
    // entry, when that is found.
    std::uint32_t order = 0;
    Rules::Devices devices;
    // One clock reading for the whole join, so the window check and the attendance row go by the
    // same moment.
    std::int64_t now = 0;
    // The second value is the end, with 0 for no limit. A temporary conference keeps {0, 0}.
    TimeWindow window{0, 0};
};

// Nothing the session already has is given up until the join is admitted, so a refused one leaves
// it in the conference it was in.
void ConferenceJoin::ConnectToConference(Session session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("ConnectToConference");
    JoinPlan plan;
    if (!AdmitToConference(session, me, cmd, plan))
        return;
    // Has to stay ahead of the block below: each leave takes the pass and a wiring itself, and
    // would ask for the pass again while this join held it.
    LeaveOtherConferences(session, me.id, plan.tag);
    std::unordered_set<std::int64_t> present;
    {
        // The pass is taken before the wiring, as in DisconnectFromConference. With opposite
        // orders a join and a leave could each hold what the other waits for.
        const auto pass = ctx_.handover.Pass();
        const auto wiring = ctx_.wiring.Hold(plan.tag);
        // A session taken over by a reconnecting client, or whose removal began, since the command
        // came is no longer the user's: it enters no conference.
        const Client now = ctx_.clients.GetClient(session);
        if (now.id == -1 || now.removing) {
            ctx_.system_log->warn("ConnectToConference :: Session taken over or removed meanwhile, join dropped "
                                  "(client_id: {0:d}, conference: {1})",
                                  me.id, plan.tag);
            return;
        }
        // A second join of the same conference starts the session's reception afresh: every device
        // is announced again, and the streams of the first join end instead of arriving twice.
        const auto joined = ctx_.conferences.GetConnectedClientConferenceTags(session);
        if (std::find(joined.begin(), joined.end(), plan.tag) != joined.end())
            media_.DropReceptions(session);
        if (!EnterConference(session, me, plan))
            return;
        // A partner room's role rights and layout hold before the joiner is shown the conference.
        integration_.ConferenceConnected(plan.access, plan.conference.id, me.id, plan.flags);
        // The ids of everyone in the room at this moment, the joiner included. They outlive the
        // block so that the invitations can be sent with the holds released.
        present = IntroduceJoiner(session, me, plan);
    }
    if (cmd.connect_members)
        InviteAbsentMembers(plan, present);
    RecordEntry(session, me.id, plan);
    // After the attendance row: a partner room's recording starts only for a conference whose
    // statistics session is open.
    if (plan.access.partner)
        integration_.EnsureRecording(plan.tag, plan.access.external_id, me.id);
    lists_.SendListsToAll();
    ctx_.system_log->info("Client {0:d} connected to the conference: {1}", me.id, plan.tag);
}

// Fills the plan and answers a refusal itself, so the caller only has to return on false. No
// conference entry changes here, though an expired time limit may be cleared on the way.
bool ConferenceJoin::AdmitToConference(const Session& session, const Client& me,
                                  const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd, JoinPlan& plan)
{
    plan.tag = cmd.tag;
    plan.conference = ctx_.conferences.GetSummary(plan.tag);
    if (plan.conference.id == -1) {
        ctx_.error_log->info("ConnectToConference error, client {0:d} tries to connect to not existing conference {1}",
                             me.id, plan.tag);
        Reply(session, JoinResult::NotFound);
        return false;
    }
    plan.is_founder = me.id == plan.conference.founder_id;
    plan.access = integration_.ResolveConference(plan.tag, cmd.join_token);
    // A partner room admits by role. Without a resolved role the user falls back on the ordinary
    // checks below.
    const bool partner_admitted = plan.access.partner && !plan.access.role.empty();
    // Any one of four grounds is enough: the member type, being the founder, a partner role or the
    // membership check. The last is asked only when the others fail.
    if (me.member_type != Proto::MemberType::AnyConference && !plan.is_founder && !partner_admitted &&
        !membership_.CheckConnectToConferenceAllowed(me.id, plan.tag)) {
        ctx_.error_log->info("Client {0:d} not allowed connecting to conference {1}", me.id, plan.tag);
        Reply(session, JoinResult::NotAllowed);
        return false;
    }

    plan.stored = !plan.conference.temp;
    // The rights build up in steps: stored grants, or 0 for a temporary conference, then the
    // partner role, then the entry rules with founder, conference type and the user's own grants.
    // The window check and the device rules use the result and so must come after.
    std::uint32_t g = plan.stored ? membership_.GetUsersConferenceGrants(me.id, plan.conference.id) : 0;
    plan.order = plan.stored ? membership_.GetUsersConferenceOrder(me.id, plan.conference.id) : 0;
    g = integration_.ApplyRoleGrants(plan.access, g);
    plan.flags = Rules::EntryFlags(g, plan.is_founder, plan.conference.type == Proto::ConferenceType::Symmetric,
                                   me.grants);

    plan.now = Now();
    if (plan.stored && !ResolveJoinWindow(session, me, plan.flags, plan))
        return false;

    // The client only claims its devices. What the entry rules return, not the claim, is filed by
    // EnterConference.
    plan.devices = Rules::AllowedAtEntry(plan.flags, plan.conference.grants,
                                         {cmd.has_camera, cmd.has_microphone, cmd.has_demonstration});
    return true;
}

// True lets the join go on. An expired limit stops an ordinary member, while a founder, presenter
// or moderator clears it by coming in. `grants` are the flags worked out for this entry, not the
// user's general ones.
bool ConferenceJoin::ResolveJoinWindow(const Session& session, const Client& me, std::uint32_t grants, JoinPlan& plan)
{
    ConferenceStore store(ctx_.db.main);
    plan.window = ActiveWindow(store, plan.conference.id, plan.now);
    // The end itself already counts as expired: with an end of 1000, 999 < 1000 holds at time
    // 1000, but 999 < 999 does not at time 999. A negative end becomes a huge unsigned number and
    // so does not expire.
    const bool expired = plan.window.second != 0 &&
                         static_cast<std::uint64_t>(plan.window.second) - 1 < static_cast<std::uint64_t>(plan.now);
    if (!expired)
        return true;
    if (!plan.is_founder && !(grants & (F::presenter | F::moderator))) {
        ctx_.system_log->info(
            "ConnectToConference denied by expired conference time limit (client_id: {0:d}, conference: {1})", me.id,
            plan.tag);
        Reply(session, JoinResult::Expired);
        return false;
    }
    // Replaces the expired window in the plan, so the success answer carries the one that holds
    // after the clearing.
    plan.window = ClearRuntimeLimit(store, plan.conference.id, plan.now);
    ctx_.system_log->info("Expired conference runtime time limit cleared by moderator entry (client_id: {}, "
                          "conference: {}, restored_ends_at: {})",
                          me.id, plan.tag, plan.window.second);
    return true;
}

// Each other conference gets a full leave: its participants are told, and it may shut down if a
// manager goes. The tag being joined is skipped, as ConnectToConference handles a second join
// itself.
void ConferenceJoin::LeaveOtherConferences(const Session& session, std::int64_t client_id, const std::string& tag)
{
    for (const auto& other : ctx_.conferences.GetConnectedClientConferenceTags(session)) {
        if (other == tag)
            continue;
        ctx_.system_log->warn(
            "ConnectToConference :: Disconnecting stale conference membership before switching conference (client_id: "
            "{0}, from: {1}, to: {2})",
            client_id, other, tag);
        DisconnectFromConference(session, other);
    }
}

// The add decides whether the conference still exists, not the earlier lookup. On false the client
// has its answer and nobody has been told of a joiner.
bool ConferenceJoin::EnterConference(const Session& session, const Client& me, JoinPlan& plan)
{
    if (!ctx_.conferences.TryAddClient(plan.tag, me.id, session, plan.flags, plan.order, plan.devices.camera,
                                       plan.devices.microphone, plan.devices.demonstration)) {
        // The conference went away since it was looked up.
        ctx_.error_log->info("ConnectToConference error, client {0:d} tries to connect to not existing conference {1}",
                             me.id, plan.tag);
        Reply(session, JoinResult::NotFound);
        return false;
    }
    return true;
}

// Needs the session to be entered already, so that the copied room holds the joiner's own entry.
// The joiner gets the member list, the success answer and a layout if one is set, in that order;
// then the others learn of him and he learns of their devices.
std::unordered_set<std::int64_t> ConferenceJoin::IntroduceJoiner(const Session& session, const Client& me,
                                                            const JoinPlan& plan)
{
    const std::string& tag = plan.tag;
    // Who is there, copied once: the conference's entries, and what each participant shows.
    const ConferenceContainer::Room room = ctx_.conferences.GetRoom(tag);
    const auto& participants = room.participants;
    // Filled in the order of the participants, so shown[i] belongs to participants[i] in both
    // loops below. The raw pointers come from entries that `room` keeps until the method ends.
    std::vector<const IWSSession*> sessions;
    sessions.reserve(participants.size());
    for (const auto& e : participants)
        sessions.push_back(e.session.get());
    const std::vector<ClientContainer::Shown> shown = ctx_.clients.GetShown(sessions);
    const ConferenceContainer::Client* mine = room.Find(session);

    // Who is there, as the joiner sees them.
    std::vector<Proto::Member> members;
    members.reserve(participants.size());
    // Starting values for the case that the joiner's own record is not among those shown;
    // otherwise the loop puts the entry's values in their place.
    std::uint32_t my_order = plan.order;
    ClientContainer::Shown my_record{me.id, me.member_type, me.login, me.name, me.secure_key, me.max_input_bitrate, {}};
    for (std::size_t i = 0; i < participants.size(); ++i) {
        const auto& e = participants[i];
        // An id of -1 means there is no client to show. The participant is left out of the list,
        // but still counts as present further down.
        if (shown[i].id == -1)
            continue;
        members.push_back(ShownEntry(shown[i], EntryValues(e), SeenBy(room, &e, mine)));
        // Compared by session, not by client id, since one user may be in the room with several
        // sessions.
        if (e.session == session) {
            my_record = shown[i];
            my_order = e.order;
        }
    }
    session->write(Proto::CHANGE_MEMBER_STATE::Command(members).Serialize());
    session->write(Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command(
                       JoinResult::Success, plan.conference.id, plan.conference.grants, plan.conference.founder_id,
                       tag, ctx_.conferences.GetConferenceName(plan.conference.id), plan.conference.temp,
                       static_cast<std::uint64_t>(plan.window.first), static_cast<std::uint64_t>(plan.window.second))
                       .Serialize());
    // A layout of 0 is taken as none set, and no message is sent for it.
    if (const std::uint32_t layout = ctx_.conferences.GetConferenceLayout(tag); layout != 0) {
        Proto::MEMBER_ACTION::Command note(Proto::MEMBER_ACTION::Action::SetLayout, Proto::MEMBER_ACTION::Result::None,
                                           -1, "");
        note.grants = layout;
        session->write(note.Serialize());
    }

    // The joiner to everybody else, and everybody's devices to the joiner.
    MemberStateNotice my_entry(my_record, room, mine, (std::uint64_t{my_order} << 32) | plan.flags, true);
    std::unordered_set<std::int64_t> present;
    for (std::size_t i = 0; i < participants.size(); ++i) {
        const auto& e = participants[i];
        present.insert(e.client_id);
        // The test by client id keeps the user's other sessions from being told of his own
        // arrival. The device test below goes by session, so devices of those other sessions are
        // still announced to this one.
        if (e.client_id != me.id)
            my_entry.WriteTo(e);
        if (e.session != session && shown[i].id != -1 && !shown[i].devices.empty())
            media_.AnnounceDevicesOf(shown[i], room, &e, mine, session, MediaAnnouncements::ReceiverClaim::Once);
    }
    return present;
}

// Works from the ids collected during the introduction, so a member who entered just after that
// may still be invited. One without a command session is passed over, with no push in its place.
void ConferenceJoin::InviteAbsentMembers(const JoinPlan& plan, const std::unordered_set<std::int64_t>& present)
{
    const std::string name = ctx_.conferences.GetConferenceName(plan.conference.id);
    const std::string invitation = Proto::SCHEDULE_CONNECT::Command(plan.tag, name, 0).Serialize();
    for (const auto& m : ctx_.conferences.GetMembers(plan.tag)) {
        if (present.count(m.client_id))
            continue;
        for (auto& s : ctx_.clients.GetCommandSessions(m.client_id))
            s->write(std::string(invitation));
    }
}

void ConferenceJoin::RecordEntry(const Session& session, std::int64_t client_id, const JoinPlan& plan)
{
    attendance_.StartCallStats(session, plan.tag, plan.conference.id, client_id, plan.now);
    // A leave that came meanwhile found nothing to close: what was opened for it closes now.
    const auto joined = ctx_.conferences.GetConnectedClientConferenceTags(session);
    // The look has to come after the row is opened. Made before, it could find the session still
    // joined, and a leave just after it would find no row to close and let the new one stay open.
    if (std::find(joined.begin(), joined.end(), plan.tag) == joined.end())
        attendance_.FinishCallStats(session);
}

// --- Leaving ---

void ConferenceJoin::DisconnectFromConference(Session session)
{
    if (ctx_.clients.GetId(session) == 0)
        return ctx_.Unauthorized("DisconnectFromConference");
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    // A leave may arrive after a shutdown or a switch of conference has already removed the
    // session. That is no error, so it is logged and dropped.
    if (tag.empty()) {
        ctx_.system_log->info("Processor::DisconnectFromConference :: Ignore late disconnect, session not in conference");
        return;
    }
    DisconnectFromConference(std::move(session), tag);
}

// Removes the session, decides from those who remain whether the conference goes on, and tells
// them. All of this happens under the pass and the wiring, so a join of the same tag cannot enter
// halfway through.
void ConferenceJoin::DisconnectFromConference(Session session, std::string_view tag_view)
{
    const std::int64_t id = ctx_.clients.GetId(session);
    if (id == 0)
        return ctx_.Unauthorized("DisconnectFromConference");
    if (tag_view.empty()) {
        ctx_.system_log->info("Processor::DisconnectFromConference :: Ignore late disconnect, session not in conference");
        return;
    }
    const std::string tag(tag_view);

    // Not const, unlike in the join, because both are released by hand before the method ends.
    auto pass = ctx_.handover.Pass();
    auto wiring = ctx_.wiring.Hold(tag);
    // A session taken over by a reconnecting client since the command came is no longer the
    // user's: its leave would tell the others that the restored session left.
    if (ctx_.clients.GetId(session) == 0)
        return ctx_.Unauthorized("DisconnectFromConference");
    // Read before DeleteClient, as the leaver's rights are kept with the entry that it removes.
    // Founder and temporary mark are likewise taken while the conference is untouched.
    const std::uint32_t w = ctx_.conferences.GetClientGrants(tag, session);
    const std::int64_t founder = ctx_.conferences.GetConferenceFounder(tag);
    const bool temp = ctx_.conferences.GetConferenceTemp(tag);
    ctx_.conferences.DeleteClient(tag, session);
    media_.DetachConferenceMedia(session);

    // Copied after the removal, so the leaver's session is not in it. The same copy serves to the
    // end, even once a shutdown has emptied the conference.
    const auto remaining = ctx_.conferences.GetClients(tag);
    // `left` means still there, not gone: true when a session of the founder or of a presenter
    // remains.
    const bool leader_left = std::any_of(remaining.begin(), remaining.end(), [&](const auto& e) {
        return e.client_id == founder || (e.flags & F::presenter);
    });
    const bool moderator_left =
        std::any_of(remaining.begin(), remaining.end(), [](const auto& e) { return (e.flags & F::moderator) != 0; });
    // The founder counts as a manager even without the presenter or moderator flag. For example,
    // one with flags 0 who leaves still makes this true.
    const bool manager = (w & (F::presenter | F::moderator)) || id == founder;
    const auto outcome = Rules::DecideLeave(manager, leader_left, moderator_left, temp, remaining.size());
    if (outcome.retained_by_moderator)
        ctx_.system_log->info(
            "Processor::DisconnectFromConference :: Conference {0} retained after manager {1:d} left because a "
            "moderator is still connected",
            tag, id);

    // The newest state of the member replaces one still waiting to go out to a participant.
    const auto gone = std::make_shared<const std::string>(
        Proto::CHANGE_MEMBER_STATE::Command(Proto::Member(id, Proto::MemberState::Online)).Serialize());
    const std::string bye = Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize();
    for (const auto& e : remaining) {
        // Sent whether or not the conference goes on; in a shutdown the order to leave follows it.
        e.session->write_notice(NoticeKeys::MemberState(id), gone, NoticeKeys::kMemberStateTiming);
        if (outcome.shutdown && e.session != session)
            e.session->write(std::string(bye));
    }
    if (!remaining.empty()) {
        // The devices are filed under the session, not the conference, so they can be listed
        // although the entry is gone. Each remaining participant gets one notice per device.
        for (const auto& [device_id, device] : ctx_.clients.GetDevices(session)) {
            const std::string notice =
                Proto::DEVICE_DISCONNECT::Command(device.type, static_cast<std::uint32_t>(device_id), id).Serialize();
            for (const auto& e : remaining)
                media_.WriteOrKeep(e.session, static_cast<std::uint32_t>(device_id), notice);
        }
    }
    if (outcome.shutdown) {
        for (const auto& e : remaining)
            media_.DetachConferenceMedia(e.session);
        const auto disconnected = ctx_.conferences.DeleteClients(tag);
        ctx_.system_log->info(
            "Processor::DisconnectFromConference :: Conference {0} shutdown after client {1:d} left, disconnected "
            "clients: {2:d}",
            tag, id, disconnected.size());
    }
    // Released in the reverse of the order in which they were taken.
    wiring.unlock();
    pass.unlock();
    // The statistics rows are stored, and the lists sent, with nobody's take-over waiting.
    if (outcome.shutdown)
        for (const auto& e : remaining)
            attendance_.FinishCallStats(e.session);
    // A join that has entered but not yet opened its row gives this call nothing to close.
    // RecordEntry then sees that the session is gone and closes the row itself.
    attendance_.FinishCallStats(session);
    lists_.SendListsToAll();
    ctx_.system_log->info("Client {0:d} disconnected from conference {1}", id, tag);
}

}  // namespace Processor
