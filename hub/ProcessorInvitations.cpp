// Temporary conferences, invitations into a conference and the invitee's opt-out.
#include <ctime>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "hub/seam/IWSSession.h"
#include "foundation/Db.h"
#include "hub/state/ClientContainer.h"
#include "hub/state/ConferenceContainer.h"
#include "hub/Processor.h"
#include "hub/state/UserList.h"
#include "notify/PushNotificationSender.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdInvitations.h"

namespace Processor {

namespace F = ParticipantFlags;

namespace {

// The rights an invited user gets: an ordinary member.
constexpr std::uint32_t kInvitedMemberFlags = 0x2000;

}  // namespace

// Files a temporary conference under the tag the client chose, with the requester as founder, and
// answers with the same tag. A tag already in use is accepted only when it names the requester's
// own temporary conference, which is then closed and replaced.
void Processor::CreateTempConference(Session session, const Proto::CREATE_TEMP_CONFERENCE::Command& cmd)
{
    const std::int64_t id = clients_->GetId(session);
    if (id == 0)
        return Unauthorized("CreateTempConference");
    const std::uint32_t conference_id = GetFreeConferenceId();
    const std::string& tag = cmd.tag;
    if (tag.empty()) {
        error_log_->warn("CreateConference error, client {0:d} sent no tag", id);
        return;
    }
    // -1 means that nothing is filed under the tag, so the replacement steps are skipped.
    if (conferences_->GetConferenceId(tag) != -1) {
        // Only the requester's own temporary conference may be made anew; anything else filed
        // under the tag stays as it is.
        if (!conferences_->GetConferenceTemp(tag) || conferences_->GetConferenceFounder(tag) != id) {
            error_log_->warn("CreateConference error, client {0:d} trying to replace existing conference {1}", id,
                             tag);
            return;
        }
        error_log_->trace("CreateConference warning, client {0:d} trying to create duplicate conference {1}, recreating",
                          id, tag);
        // The old conference's participants are out: their statistics close and their media
        // stops as after a shutdown.
        const std::string bye = Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize();
        // Participants are looked up by tag, so this has to run before DeleteConference. The
        // requester's own session gets no disconnect message, because it is about to receive the
        // new conference, but its statistics and media are closed like the others'.
        for (const auto& p : conferences_->GetClients(tag)) {
            if (p.session != session)
                p.session->write(std::string(bye));
            FinishCallStats(p.session);
            DetachConferenceMedia(p.session);
        }
        conferences_->DeleteConference(tag);
    }
    conferences_->AddConference(tag, conference_id, "", "", Proto::ConferenceType{1}, id, 0, true);
    system_log_->info("CreateConference client {0:d} created temp conference tag: {1}", id, tag);
    // Sent last, so the conference already exists when the client acts on the reply.
    session->write(Proto::CREATE_TEMP_CONFERENCE::Command(tag).Serialize());
}

// Adds the target to the conference and then delivers an invitation. Temporary conferences get the
// member in memory only; stored ones get a database row first, then the memory entry and a list
// refresh. An earlier opt-out holds back the invitation but not the membership.
void Processor::SendConnectToConference(Session session, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& cmd)
{
    const std::int64_t requester = clients_->GetId(session);
    if (requester == 0)
        return Unauthorized("SendConnectToConference");
    const std::string& tag = cmd.tag;
    const std::int64_t target = cmd.connecter_id;
    const std::int64_t conference_id = conferences_->GetConferenceId(tag);
    const std::string connected = conferences_->GetConnectedClientConferenceTag(session);
    const auto flags = static_cast<std::uint32_t>(conferences_->GetMemberValues(tag, session));
    const std::int64_t founder = conferences_->GetConferenceFounder(tag);
    // The requester must be connected to this very conference, and that holds for the founder too.
    // Beyond that, being founder or having either the presenter or the moderator bit is enough. An
    // id below 1 covers the -1 of an unknown tag, and a client id of -1 means the target is not a
    // known user.
    if (conference_id < 1 || target < 1 || connected != tag ||
        (requester != founder && !(flags & (F::presenter | F::moderator))) || users_->GetClient(target).id == -1) {
        error_log_->warn(
            "SendConnectToConference rejected (requester_id: {0:d}, target_id: {1:d}, conference: {2}, "
            "connected_conference: {3})",
            requester, target, tag, connected);
        return;
    }

    if (conferences_->GetConferenceTemp(tag)) {
        // The newcomer goes to the end: with three members present the order is 4.
        const auto order = static_cast<std::uint32_t>(conferences_->GetMembers(tag).size() + 1);
        conferences_->AddMember(tag, target, kInvitedMemberFlags, order, true);
        system_log_->info("Temporary conference invite granted (requester_id: {0:d}, target_id: {1:d}, conference: {2})",
                          requester, target, tag);
    } else {
        bool opted_out = false;
        bool added = false;
        {
            // The inner block ends the transaction and the connection before the lists are
            // refreshed and any invitation is sent.
            db::connection con(db::dbms::sqlite, main_db_path_);
            {
                db::query q(con);
                q.prepare("select 1 from conference_invite_opt_outs where conference_id = ? and client_id = ?");
                q.set(0, static_cast<long long>(conference_id));
                q.set(1, static_cast<long long>(target));
                // A row means that DeclineConferenceInvite recorded an opt-out. It is only
                // remembered here and acted on after the membership step.
                opted_out = q.step();
            }
            // Checked and inserted in one transaction, so two invitations at once add one row.
            db::transaction tr(con);
            tr.start();
            bool member = false;
            {
                db::query q(con);
                q.prepare("select 1 from conference_clients where conference_id = ? and client_id = ?");
                q.set(0, static_cast<long long>(conference_id));
                q.set(1, static_cast<long long>(target));
                member = q.step();
            }
            // For someone who is already a member nothing is written or refreshed, yet the
            // invitation below still goes out.
            if (!member) {
                std::int64_t rank = 1;
                {
                    db::query q(con);
                    q.prepare("select max(rank) from conference_clients where conference_id = ?");
                    q.set(0, static_cast<long long>(conference_id));
                    // Continues after the highest rank, so 7 gives 8. The aggregate returns one
                    // row even for a conference without members, its value then being null.
                    if (q.step())
                        rank = q.get_int64(0) + 1;
                }
                db::query insert(con);
                insert.prepare("insert into conference_clients (conference_id, client_id, rank, grants) values (?, ?, ?, ?)");
                insert.set(0, static_cast<long long>(conference_id));
                insert.set(1, static_cast<long long>(target));
                insert.set(2, static_cast<long long>(rank));
                insert.set(3, static_cast<long long>(kInvitedMemberFlags));
                insert.step();
                // An insert yields no row, so success shows as a "done" result and not in what
                // step() returns.
                const bool inserted = insert.last_result() == db::result::done;
                insert.close();
                // Memory follows only a successful commit, so the hub does not show a member the
                // database lacks. If the insert failed, no commit is attempted.
                if (inserted && tr.commit() == db::result::ok) {
                    added = true;
                    // Any entry already held in memory for this user is removed first, so the new
                    // one carries the rank just stored.
                    conferences_->DeleteMember(conference_id, target);
                    conferences_->AddMember(conference_id, target, kInvitedMemberFlags, static_cast<std::uint32_t>(rank),
                                            false);
                } else {
                    error_log_->error(
                        "SendConnectToConference :: membership not saved (requester_id: {0:d}, target_id: {1:d}, "
                        "conference: {2})",
                        requester, target, tag);
                    // Leaves the whole method, so no invitation goes out for a membership that
                    // could not be saved.
                    return;
                }
            }
        }
        if (added)
            RefreshConferenceLists();
        if (opted_out) {
            system_log_->info(
                "Conference invitation suppressed after recipient opt-out (requester_id: {0:d}, target_id: {1:d}, "
                "conference: {2})",
                requester, target, tag);
            return;
        }
    }

    // Built once for every receiving session. The tag and flags come from the request, while the
    // target's id and the requested connection id are not passed on.
    const std::string invitation =
        Proto::SEND_CONNECT_TO_CONFERENCE::Command(tag, -1, Proto::SEND_CONNECT_TO_CONFERENCE::ALL_SESSIONS, cmd.flags)
            .Serialize();
    if (cmd.connecter_connection_id == Proto::SEND_CONNECT_TO_CONFERENCE::ALL_SESSIONS) {
        const auto sessions = clients_->GetCommandSessions(target);
        // Push is the fallback for a target with no command session, and only when the request
        // addressed all sessions; a request for one particular session never turns into a push.
        if (sessions.empty() && push_->HasSubscriptions(main_db_path_, target)) {
            const std::string name = conferences_->GetConferenceName(conference_id);
            // An unnamed conference gets a general wording instead of empty quotation marks. The
            // path is built from the tag, so "demo" leads to "/conferences/demo".
            push_->SendToClientAsync(
                main_db_path_, target, "Приглашение в конференцию",
                name.empty() ? std::string("Вас приглашают в конференцию") : "Вас приглашают в «" + name + "»",
                "/conferences/" + tag, "conference",
                nlohmann::json{{"conference_tag", tag}, {"conference_name", name}, {"invite_kind", "participant_add"}});
            system_log_->info("Conference invitation push queued (requester_id: {0:d}, target_id: {1:d}, conference: {2})",
                              requester, target, tag);
        }
        for (auto& s : sessions)
            s->write(std::string(invitation));
    } else if (auto s = clients_->GetSession(target, static_cast<std::int32_t>(cmd.connecter_connection_id))) {
        s->write(std::string(invitation));
    }
    // Also logged when no session or subscription was found, so this entry is no proof of
    // delivery.
    system_log_->info("SendConnectToConference user {0:d} to conference {1}", target, tag);
}

// Records that the sender wants no more invitations into a stored conference of which they are a
// member. Only the tag of the command is used. The membership itself stays, and
// SendConnectToConference reads the record before it invites.
void Processor::DeclineConferenceInvite(Session session, const Proto::SCHEDULE_CONNECT::Command& cmd)
{
    const std::int64_t id = clients_->GetId(session);
    const std::string& tag = cmd.tag;
    if (id == 0 || tag.empty()) {
        error_log_->warn("DeclineConferenceInvite rejected from unauthorized or malformed request");
        return;
    }
    const std::int64_t conference_id = conferences_->GetConferenceId(tag);
    // A temporary conference has no row of its own: an opt-out under its id would silence a
    // stored conference that happens to have the same id.
    if (conference_id > 0 && !conferences_->GetConferenceTemp(tag) && conferences_->IsConferenceMember(tag, id)) {
        db::connection con(db::dbms::sqlite, main_db_path_);
        db::transaction tr(con);
        tr.start();
        db::query q(con);
        // One row is kept per conference and user; declining again only renews its time and is not
        // an error.
        q.prepare(
            "insert into conference_invite_opt_outs (conference_id, client_id, created_at) values (?, ?, ?) on "
            "conflict(conference_id, client_id) do update set created_at = excluded.created_at");
        q.set(0, static_cast<long long>(conference_id));
        q.set(1, static_cast<long long>(id));
        q.set(2, static_cast<long long>(std::time(nullptr)));
        q.step();
        // The result is taken before close(), and both the statement and the commit must succeed
        // before the opt-out is reported as saved.
        const bool written = q.last_result() == db::result::done;
        q.close();
        if (written && tr.commit() == db::result::ok)
            system_log_->info("Conference invitations disabled by recipient (client_id: {0:d}, conference: {1})", id,
                              tag);
        else
            error_log_->error("DeclineConferenceInvite :: opt-out not saved (client_id: {0:d}, conference: {1})", id,
                              tag);
        return;
    }
    // Reached for an unknown tag, a temporary conference or a sender who is not a member; nothing
    // has been written in these cases.
    error_log_->warn("DeclineConferenceInvite rejected (client_id: {0:d}, conference: {1})", id, tag);
}

}  // namespace Processor
