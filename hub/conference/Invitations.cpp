// Temporary conferences, invitations into a conference and the invitee's opt-out.
#include <ctime>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/TextLimits.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/context/HubContext.h"
#include "hub/conference/AttendanceRecords.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/conference/ConferenceMembership.h"
#include "hub/conference/Invitations.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/stores/ConferenceStore.h"
#include "state/UserList.h"
#include "notify/PushNotificationSender.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdInvitations.h"

namespace Processor {

namespace {

// The rights an invited user gets: an ordinary member.
constexpr std::uint32_t kInvitedMemberFlags = 0x2000;

}  // namespace

// Lets a user found a conference held in memory, lets a leader bring a person into the conference
// he is connected to, and lets that person turn further invitations off. Each command first
// resolves the session to a client id and goes no further on 0. Memberships and opt-outs of a
// stored conference go to the database, while a temporary one is changed only in the shared
// conference container, so inviting branches on that before it sends anything. The parts passed in
// are held by reference and have to outlive this object.
Invitations::Invitations(HubContext& ctx, MediaAnnouncements& media, AttendanceRecords& attendance,
                         ConferenceMembership& membership, ConferenceLists& lists, PushNotificationSender& push)
    : ctx_(ctx), media_(media), attendance_(attendance), membership_(membership), lists_(lists), push_(push)
{
}

// The checks come before any change, so a refused request leaves whatever is filed under the tag
// as it was. A refusal for the tag or the limit is only logged; the requester hears of success
// alone, by the tag sent back.
void Invitations::CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd)
{
    const std::int64_t id = ctx_.clients.GetId(session);
    if (id == 0)
        return ctx_.Unauthorized("CreateTempConference");
    const std::string& tag = cmd.tag;
    if (tag.empty()) {
        ctx_.error_log->warn("CreateConference error, client {0:d} sent no tag", id);
        return;
    }
    // The tag goes to everyone invited.
    if (tag.size() > Common::TextLimits::kName) {
        ctx_.error_log->warn("CreateConference error, client {0:d} sent a tag of {1:d} bytes", id, tag.size());
        return;
    }
    // The limit per user is tested only when the tag is free: making one's own conference anew
    // removes the old one first, so the founder's total does not grow.
    if (ctx_.conferences.GetConferenceId(tag) != -1) {
        // Only the requester's own temporary conference may be made anew; anything else filed
        // under the tag stays as it is.
        if (!ctx_.conferences.GetConferenceTemp(tag) || ctx_.conferences.GetConferenceFounder(tag) != id) {
            ctx_.error_log->warn("CreateConference error, client {0:d} trying to replace existing conference {1}", id,
                             tag);
            return;
        }
        ctx_.error_log->trace("CreateConference warning, client {0:d} trying to create duplicate conference {1}, recreating",
                          id, tag);
        // The old conference's participants are out: their statistics close and their media
        // stops as after a shutdown.
        const std::string bye = Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize();
        for (const auto& p : ctx_.conferences.GetClients(tag)) {
            // The requester's own session is not told to leave, as it gets the new conference's
            // tag at the end. Its statistics and media are closed like everyone else's.
            if (p.session != session)
                ctx_.WriteOrKeep(p.session, bye);
            attendance_.FinishCallStats(p.session);
            media_.DetachConferenceMedia(p.session);
        }
        // Comes after the loop, which needs the participants filed under the old conference, and
        // before the tag is filed again below.
        ctx_.conferences.DeleteConference(tag);
    } else if (const std::size_t held = ctx_.conferences.CountTemporaryFoundedBy(id);
               held >= static_cast<std::size_t>(ctx_.config.conference.max_per_user)) {
        // Kept in memory until the last participant leaves, and one that nobody joins never
        // leaves: a user holds as many as he may found.
        ctx_.error_log->warn("CreateConference error, client {0:d} holds as many temp conferences as he may "
                             "(held: {1}, limit: {2:d})",
                             id, held, ctx_.config.conference.max_per_user);
        return;
    }
    // The band's next id that no live conference holds (a stored one from an older database may).
    std::int64_t conference_id = 0;
    // The add is itself the test for a free id, so there is no separate lookup whose answer could
    // go stale before the insertion. A refused id is dropped and another drawn.
    do
        conference_id = ctx_.ids.NextTemporaryConferenceId();
    while (!ctx_.conferences.TryAddConference(tag, conference_id, "", "", Proto::ConferenceType{1}, id, 0, true));
    ctx_.system_log->info("CreateConference client {0:d} created temp conference tag: {1}", id, tag);
    // Founding does not enter the requester into the conference: he joins with a command of its
    // own, like anybody else.
    session->write(Proto::CREATE_TEMP_CONFERENCE::Command(tag).Serialize());
}

// Membership is granted before the invitation is written, so a recipient who answers at once is
// already a member. The message goes to one connection if the command names one, otherwise to all
// command sessions of the target.
void Invitations::SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd)
{
    const std::int64_t requester = ctx_.clients.GetId(session);
    if (requester == 0)
        return ctx_.Unauthorized("SendConnectToConference");
    const std::string& tag = cmd.tag;
    const std::int64_t target = cmd.connecter_id;
    // Looked up once, so that the id, founder, name and temporary mark used below come from the
    // same answer.
    const ConferenceContainer::Summary conference = ctx_.conferences.GetSummary(tag);
    const std::int64_t conference_id = conference.id;
    const std::string connected = ctx_.conferences.GetConnectedClientConferenceTag(session);
    // Who may invite is read from the membership as it is stored now, not from the inviter's entry.
    if (conference_id < 1 || target < 1 || connected != tag || ctx_.users.GetClient(target).id == -1 ||
        !membership_.IsLeaderNow(requester, tag, conference_id, conference.founder_id, conference.temp)) {
        // One refusal stands for several causes: no such conference, an unknown target, an inviter
        // connected elsewhere or one who is no leader. The inviter's actual conference is logged
        // so that a mismatch with the requested tag can be seen.
        ctx_.error_log->warn(
            "SendConnectToConference rejected (requester_id: {0:d}, target_id: {1:d}, conference: {2}, "
            "connected_conference: {3})",
            requester, target, tag, connected);
        return;
    }

    if (conference.temp) {
        // The invitee goes to the end: with 4 members filed he gets order 5.
        const auto order = static_cast<std::uint32_t>(ctx_.conferences.GetMembers(tag).size() + 1);
        ctx_.conferences.AddMember(tag, target, kInvitedMemberFlags, order, true);
        ctx_.system_log->info("Temporary conference invite granted (requester_id: {0:d}, target_id: {1:d}, conference: {2})",
                          requester, target, tag);
    } else {
        ConferenceStore store(ctx_.db.main);
        // Read ahead of the write, so it is the answer that stood before this invitation.
        const bool opted_out = store.HasOptedOut(conference_id, target);
        // Both are filled in by the store; the order is used only when `added` comes back true.
        std::int64_t order = 0;
        bool added = false;
        Stores::WriteError error;
        // A failed write ends the invitation before memory or a client learns of it, so the
        // container does not gain a member that the database lacks.
        if (!store.AddInvitedMember(conference_id, target, kInvitedMemberFlags, order, added, error)) {
            ctx_.error_log->error(
                "SendConnectToConference :: membership not saved (requester_id: {0:d}, target_id: {1:d}, "
                "conference: {2})",
                requester, target, tag);
            return;
        }
        // When the store reports nothing added, memory and lists stay as they are, yet the
        // invitation below still goes out. A member can thus be called in again.
        if (added) {
            // An entry that memory may still hold for the target goes first, so the stored order
            // and the invited rights take its place.
            ctx_.conferences.DeleteMember(conference_id, target);
            ctx_.conferences.AddMember(conference_id, target, kInvitedMemberFlags, static_cast<std::uint32_t>(order),
                                       false);
            lists_.SendListsToAll();
        }
        // The opt-out holds back the message and the push, not the membership: by now that is
        // stored and the lists have gone out.
        if (opted_out) {
            ctx_.system_log->info(
                "Conference invitation suppressed after recipient opt-out (requester_id: {0:d}, target_id: {1:d}, "
                "conference: {2})",
                requester, target, tag);
            return;
        }
    }

    // The text carries the tag and the request's flags but neither the inviter's id nor the
    // target's, so one string serves all recipient sessions.
    const std::string invitation =
        Proto::SEND_CONNECT_TO_CONFERENCE::Command(tag, -1, Proto::SEND_CONNECT_TO_CONFERENCE::ALL_SESSIONS, cmd.flags)
            .Serialize();
    if (cmd.connecter_connection_id == Proto::SEND_CONNECT_TO_CONFERENCE::ALL_SESSIONS) {
        const auto sessions = ctx_.clients.GetCommandSessions(target);
        // Push stands in only when all sessions were asked for and the target has none. A named
        // connection that is not found gets no push.
        if (sessions.empty() && push_.HasSubscriptions(ctx_.db.main, target)) {
            const std::string& name = conference.name;
            push_.SendToClientAsync(
                ctx_.db.main, target, "Приглашение в конференцию",
                name.empty() ? std::string("Вас приглашают в конференцию") : "Вас приглашают в «" + name + "»",
                "/conferences/" + tag, "conference",
                nlohmann::json{{"conference_tag", tag}, {"conference_name", name}, {"invite_kind", "participant_add"}});
            ctx_.system_log->info("Conference invitation push queued (requester_id: {0:d}, target_id: {1:d}, conference: {2})",
                              requester, target, tag);
        }
        for (auto& s : sessions)
            s->write(std::string(invitation));
    } else if (auto s = ctx_.clients.GetSession(target, static_cast<std::int32_t>(cmd.connecter_connection_id))) {
        s->write(std::string(invitation));
    }
    // Records an invitation that was handled, not one that arrived: the line is also reached when
    // no session was found.
    ctx_.system_log->info("SendConnectToConference user {0:d} to conference {1}", target, tag);
}

// Stores the lasting refusal that SendConnectToConference asks about before it sends an
// invitation. The membership itself is not touched here, and the outcome is only logged, not
// answered.
void Invitations::DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd)
{
    const std::int64_t id = ctx_.clients.GetId(session);
    const std::string& tag = cmd.tag;
    if (id == 0 || tag.empty()) {
        ctx_.error_log->warn("DeclineConferenceInvite rejected from unauthorized or malformed request");
        return;
    }
    const ConferenceContainer::Summary conference = ctx_.conferences.GetSummary(tag);
    // A temporary conference has no rows: nothing is written under its id.
    if (conference.id > 0 && !conference.temp && ctx_.conferences.IsConferenceMember(tag, id)) {
        Stores::WriteError error;
        const bool written =
            ConferenceStore(ctx_.db.main).OptOut(conference.id, id, static_cast<std::int64_t>(std::time(nullptr)), error);
        if (written)
            ctx_.system_log->info("Conference invitations disabled by recipient (client_id: {0:d}, conference: {1})", id,
                              tag);
        else
            ctx_.error_log->error("DeclineConferenceInvite :: opt-out not saved (client_id: {0:d}, conference: {1})", id,
                              tag);
        // Covers the saved and the failed write alike, so the rejection below is logged only for
        // an unknown or temporary conference or for someone who is no member.
        return;
    }
    ctx_.error_log->warn("DeclineConferenceInvite rejected (client_id: {0:d}, conference: {1})", id, tag);
}

}  // namespace Processor
