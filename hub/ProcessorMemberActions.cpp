// Member actions: moderation by a conference's leaders, a participant's own state, and messages
// participants pass to one another.
#include <algorithm>
#include <ctime>

#include <spdlog/spdlog.h>

#include "hub/seam/IWSSession.h"
#include "foundation/Db.h"
#include "hub/state/ClientContainer.h"
#include "hub/state/ConferenceContainer.h"
#include "hub/ConferenceRules.h"
#include "hub/ConferenceWindows.h"
#include "hub/Processor.h"
#include "media/TranslatorPool.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdMemberAction.h"

namespace Processor {

namespace F = ParticipantFlags;
namespace A = ConferenceRules::MemberActions;
using Participants = std::vector<ConferenceContainer::Client>;

namespace {

std::string Refusal()
{
    return Proto::MEMBER_ACTION::Command(Proto::MEMBER_ACTION::Result::Refused).Serialize();
}

// `grants` is the message's general number: depending on the action it carries a layout, a gain in
// percent or an end time, and 0 where there is nothing to pass.
std::string Note(std::int32_t action, std::int32_t result, const Client& actor, std::uint32_t grants)
{
    Proto::MEMBER_ACTION::Command note(static_cast<Proto::MEMBER_ACTION::Action>(action),
                                       static_cast<Proto::MEMBER_ACTION::Result>(result), actor.id, actor.name);
    note.grants = grants;
    return note.Serialize();
}

// Suits only messages that read the same for everybody; a member entry restricted to its viewer
// needs AnnounceMember.
void WriteAll(const Participants& participants, const std::string& text)
{
    for (const auto& p : participants)
        p.session->write(std::string(text));
}

// Compares sessions and not client ids, because a client may have further sessions outside the
// conference.
bool InList(const Participants& participants, const SessionPtr& session)
{
    return std::any_of(participants.begin(), participants.end(), [&](const auto& p) { return p.session == session; });
}

}  // namespace

// Runs through its gates in a fixed order: a known session, a conference, the leader's right where
// the action needs it, then relayed answers, and only then the action itself. The conference is
// always the sender's own, so a request can't name another one.
void Processor::MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1) {
        ctx_.error_log->error("Processor::MemberAction session not connected");
        return;
    }
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    if (tag.empty()) {
        ctx_.error_log->error("Processor::MemberAction session not connected to conference");
        return;
    }
    const std::uint32_t my_flags = ctx_.conferences.GetClientGrants(tag, session);
    const std::int64_t founder = ctx_.conferences.GetConferenceFounder(tag);
    const bool leader = ConferenceRules::IsLeader(me.id, founder, my_flags);
    const auto action = static_cast<std::int32_t>(cmd.action);
    const auto result = static_cast<std::int32_t>(cmd.result);
    // Stands before anything is relayed or changed, so the cases below don't repeat the test.
    if (ConferenceRules::ActionNeedsLeader(action) && !leader) {
        session->write(Refusal());
        ctx_.error_log->error("Processor::MemberAction client {0} not allowed to manage conference {1}", me.name, tag);
        return;
    }
    // The state before the action. Cases that alter order or grants read the participants again
    // into `fresh`, since this copy would announce the old values.
    const Participants participants = ctx_.conferences.GetClients(tag);
    auto refuse = [&] { session->write(Refusal()); };

    // The target sessions of a passed-on action: the targets' command sessions in this conference.
    auto target_sessions = [&](const Participants& in) {
        // Sessions of a target that are not in this conference are left out, and a target without
        // any is skipped silently.
        std::vector<SessionPtr> out;
        for (std::int64_t target : cmd.id)
            for (auto& s : ctx_.clients.GetCommandSessions(target))
                if (InList(in, s))
                    out.push_back(s);
        return out;
    };

    // Such a result goes to the targets as a message and returns before the switch, so it changes
    // nothing in the conference, whatever its action is.
    if (ConferenceRules::IsRelayedResult(result)) {
        const std::string text = Note(action, result, me, 0);
        for (auto& s : target_sessions(participants))
            s->write(std::string(text));
        return;
    }

    switch (action) {
    case A::move_to_top: {
        if (cmd.id.empty())
            return;
        // Only the first id counts, but all command sessions of that client are moved.
        for (auto& s : ctx_.clients.GetCommandSessions(cmd.id.front()))
            ctx_.conferences.MoveClientToTop(tag, s);
        const Participants fresh = ctx_.conferences.GetClients(tag);
        std::vector<Proto::Member> members;
        for (const auto& p : fresh) {
            const Client record = ctx_.clients.GetClient(p.session);
            if (record.id == -1)
                continue;
            // Each entry is built with the member itself as viewer and without restriction, so
            // that one message can serve all participants.
            members.push_back(
                MemberEntry(record, tag, p.session, (std::uint64_t{p.order} << 32) | p.flags, false));
        }
        WriteAll(fresh, Proto::CHANGE_MEMBER_STATE::Command(members).Serialize());
        return;
    }
    case A::set_grants: {
        // The masked value is what is stored and kept in the conference. The request as it came,
        // `v` below, steers the device changes.
        const std::uint32_t g = cmd.grants & ConferenceRules::kMemberGrantsMask;
        const std::int64_t conference_id = ctx_.conferences.GetConferenceId(tag);
        const bool stored = !ctx_.conferences.GetConferenceTemp(tag);
        // Grants are set by conference id: a temporary conference sharing its id with another
        // one cannot be told apart from it.
        if (ctx_.conferences.GetConferenceTag(conference_id) != tag) {
            refuse();
            ctx_.error_log->error("Processor::MemberAction conference id {} of {} is shared with another conference",
                              conference_id, tag);
            return;
        }
        {
            db::connection con(db::dbms::sqlite, ctx_.db.main);
            db::transaction tr(con);
            if (stored)
                tr.start();
            for (std::int64_t target : cmd.id) {
                // The running conference changes for temporary and stored conferences alike; only
                // the rows depend on `stored`.
                ctx_.conferences.SetClientGrants(conference_id, target, g);
                // A temporary conference's id may also be a stored conference's: never touch its rows.
                if (!stored)
                    continue;
                db::query q(con);
                q.prepare("update conference_clients set grants = ? where conference_id = ? and client_id = ?");
                q.set(0, static_cast<long long>(g));
                q.set(1, static_cast<long long>(conference_id));
                q.set(2, static_cast<long long>(target));
                q.step();
            }
            if (stored && tr.commit() != db::result::ok)
                ctx_.error_log->error("Processor::MemberAction member grants not saved (conference: {}, actor_id: {})", tag,
                                  me.id);
        }
        const Participants fresh = ctx_.conferences.GetClients(tag);
        const std::uint32_t v = cmd.grants;
        for (std::int64_t target : cmd.id) {
            for (auto& s : ctx_.clients.GetCommandSessions(target)) {
                // The target may have another session in a different conference, which these
                // grants don't concern.
                if (ctx_.conferences.GetConnectedClientConferenceTag(s) != tag)
                    continue;
                // Speaker outweighs a denied camera but not read-only: deny_camera with speaker
                // keeps the camera on, and adding read_only turns it off. The microphone follows
                // the same rule. The client is asked to switch off, and only if it has such a
                // device.
                if (((v & F::read_only) || ((v & F::deny_camera) && !(v & F::speaker))) &&
                    ctx_.conferences.IsClientHasCamera(tag, s))
                    s->write(Note(A::turn_off_camera, 0, me, 0));
                if (((v & F::read_only) || ((v & F::deny_microphone) && !(v & F::speaker))) &&
                    ctx_.conferences.IsClientHasMicrophone(tag, s))
                    s->write(Note(A::turn_off_microphone, 0, me, 0));
                std::string ip;
                // The new grants may change whom the target hears, so the microphones of all other
                // participants are gone through again for this session.
                for (const auto& a : fresh) {
                    if (a.session == s)
                        continue;
                    const Client owner = ctx_.clients.GetClient(a.session);
                    if (owner.id == -1)
                        continue;
                    for (const auto& [device_id, device] : owner.devices) {
                        if (device.type != Proto::DeviceType::Microphone)
                            continue;
                        if (!(v & F::hears_nobody) && ctx_.conferences.IsMicrophoneHear(tag, a.session, s, true)) {
                            // The address is fetched on first need and then reused for the
                            // remaining microphones.
                            if (ip.empty())
                                ip = s->client_ip();
                            ConnectDeviceTo(s, ip, owner, device_id, device);
                        } else {
                            // Does nothing if the target had no receiver for this microphone; the
                            // disconnect message is sent either way.
                            WithdrawDeviceFrom(s, static_cast<std::uint32_t>(device_id));
                            s->write(Proto::DEVICE_DISCONNECT::Command(Proto::DeviceType::Microphone,
                                                                       static_cast<std::uint32_t>(device_id), owner.id)
                                         .Serialize());
                        }
                    }
                }
            }
        }
        // Changed grants can alter what each participant sees, so everyone gets a list built for
        // them. Ten participants mean ten lists of up to ten entries.
        for (const auto& r : fresh) {
            std::vector<Proto::Member> members;
            for (const auto& p : fresh) {
                const Client record = ctx_.clients.GetClient(p.session);
                if (record.id != -1)
                    members.push_back(
                        MemberEntry(record, tag, r.session, (std::uint64_t{p.order} << 32) | p.flags, false));
            }
            r.session->write(Proto::CHANGE_MEMBER_STATE::Command(members).Serialize());
        }
        ctx_.system_log->info(
            "Conference member grants changed (conference: {}, actor_id: {}, targets: {}, grants: {}, "
            "connected_clients: {})",
            tag, me.id, cmd.id.size(), g, fresh.size());
        return;
    }
    case A::set_layout:
        // Kept in the conference as well as sent, because ConnectToConference passes the layout on
        // to those who join later.
        ctx_.conferences.SetConferenceLayout(tag, cmd.grants);
        WriteAll(participants, Note(A::set_layout, 0, me, cmd.grants));
        return;
    case A::call_leaders: {
        const std::string text = Note(A::call_leaders, 0, me, cmd.grants);
        // Leadership is judged for each participant by the same rule as for the sender, so the
        // founder is reached even without flags.
        for (const auto& p : participants)
            if (ConferenceRules::IsLeader(p.client_id, founder, p.flags))
                p.session->write(std::string(text));
        return;
    }
    case A::lower_hands: {
        std::size_t lowered = 0;
        for (std::int64_t target : cmd.id) {
            for (auto& s : ctx_.clients.GetCommandSessions(target)) {
                if (ctx_.conferences.GetConnectedClientConferenceTag(s) != tag)
                    continue;
                const Client record = ctx_.clients.GetClient(s);
                // Each `break` ends the search for this target only, so at most one session per
                // target is handled and `lowered` counts clients, not sessions.
                if (record.id == -1)
                    break;
                ctx_.conferences.SetClientRaisedHand(tag, s, false);
                AnnounceMember(record, tag, ctx_.conferences.GetMemberValues(tag, s), true);
                ++lowered;
                break;
            }
        }
        ctx_.system_log->info("Conference raised hands lowered by moderator (conference: {}, actor_id: {}, targets: {})",
                          tag, me.id, lowered);
        return;
    }
    case A::reaction: {
        // Only the low byte is looked at, and 0 to 5 are valid: 0x105 is taken as 5, while 0x106
        // is refused as 6.
        const std::uint32_t status = cmd.grants & 0xFFu;
        if (status >= 6) {
            refuse();
            ctx_.error_log->error("Processor::MemberAction invalid reaction status {} from client {}", status, me.id);
            return;
        }
        ctx_.conferences.SetClientReactionStatus(tag, session, static_cast<Proto::MemberReactionStatus>(status));
        // The values are read after the change so that the announcement carries the new status.
        AnnounceMember(me, tag, ctx_.conferences.GetMemberValues(tag, session), true);
        ctx_.system_log->info("Conference reaction status changed (conference: {}, client_id: {}, status: {})", tag, me.id,
                          status);
        return;
    }
    case A::music_mode: {
        const std::uint32_t mode = cmd.grants;
        // Unlike the reaction, the whole number is tested here, so only exactly 0 and 1 pass.
        if (mode >= 2) {
            refuse();
            ctx_.error_log->error("Processor::MemberAction invalid music mode status {} from client {}", mode, me.id);
            return;
        }
        // The conference's policy stops only switching on, and only for those who don't lead;
        // anybody may switch off.
        if (mode == 1 && (ctx_.conferences.GetConferenceGrants(tag) & ConferenceGrants::deny_turn_music_mode) && !leader) {
            refuse();
            ctx_.error_log->info(
                "Processor::MemberAction music mode denied by conference policy (conference: {}, client_id: {})", tag,
                me.id);
            return;
        }
        ctx_.conferences.SetClientMusicMode(tag, session, mode == 1);
        AnnounceMember(me, tag, ctx_.conferences.GetMemberValues(tag, session), true);
        ctx_.system_log->info("Conference music mode changed (conference: {}, client_id: {}, enabled: {})", tag, me.id,
                          mode == 1);
        return;
    }
    case A::time_limit: {
        // The limit applies to the conference as a whole, so a request that names targets is
        // refused instead of having them ignored.
        if (!cmd.id.empty()) {
            refuse();
            ctx_.error_log->warn(
                "Processor::MemberAction conference time limit request contains targets (client_id: {}, conference: "
                "{})",
                me.id, tag);
            return;
        }
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        // The end is an absolute time in seconds, and 0 lifts the limit. It has to lie after now
        // and at most kMaxTimeLimitAhead away: with now at 1000, an end of 1000 is refused and
        // 1001 is accepted.
        const std::int64_t ends_at = cmd.grants;
        // A temporary conference keeps no time limit: its id may also be a stored conference's.
        if ((ends_at != 0 && (ends_at <= now || ends_at > now + ConferenceRules::kMaxTimeLimitAhead)) ||
            ctx_.conferences.GetConferenceTemp(tag)) {
            refuse();
            ctx_.error_log->warn(
                "Processor::MemberAction invalid conference time limit (client_id: {}, conference: {}, ends_at: {})",
                me.id, tag, ends_at);
            return;
        }
        const std::int64_t conference_id = ctx_.conferences.GetConferenceId(tag);
        db::connection con(db::dbms::sqlite, ctx_.db.main);
        if (ends_at != 0) {
            const TimeWindow window = ResolveActiveConferenceTimeWindow(con, conference_id, now);
            // An active window keeps its start, so moving the end doesn't restart the conference's
            // time. Without one, time runs from now.
            const std::int64_t started_at = window == TimeWindow{0, 0} ? now : window.first;
            db::query q(con);
            // There is one row per conference: a second limit replaces the first instead of
            // standing beside it.
            q.prepare(
                "insert into conference_runtime_limits (conference_id, started_at, ends_at, updated_by, updated_at) "
                "values (?, ?, ?, ?, ?) on conflict(conference_id) do update set started_at = excluded.started_at, "
                "ends_at = excluded.ends_at, updated_by = excluded.updated_by, updated_at = excluded.updated_at");
            q.set(0, static_cast<long long>(conference_id));
            q.set(1, static_cast<long long>(started_at));
            q.set(2, static_cast<long long>(ends_at));
            q.set(3, static_cast<long long>(me.id));
            q.set(4, static_cast<long long>(now));
            q.step();
            // The participants are told only after the row is written, so they never count down to
            // a limit that wasn't saved.
            if (q.last_result() != db::result::done) {
                refuse();
                ctx_.error_log->error("Processor::MemberAction conference time limit not saved (client_id: {}, conference: "
                                  "{})",
                                  me.id, tag);
                return;
            }
            WriteAll(participants, Note(A::time_limit, 0, me, cmd.grants));
            ctx_.system_log->info("Conference time limit updated (conference: {}, actor_id: {}, started_at: {}, ends_at: {})",
                              tag, me.id, started_at, ends_at);
            return;
        }
        {
            db::query q(con);
            q.prepare("delete from conference_runtime_limits where conference_id = ?");
            q.set(0, static_cast<long long>(conference_id));
            q.step();
        }
        // Without the runtime limit the schedule applies again, so the clients are sent its end
        // and not simply 0. This has to follow the delete.
        const TimeWindow window = FindActiveScheduledConferenceWindow(con, conference_id, now);
        WriteAll(participants, Note(A::time_limit, 0, me, static_cast<std::uint32_t>(window.second)));
        ctx_.system_log->info("Conference runtime time limit cleared (conference: {}, actor_id: {}, restored_ends_at: {})",
                          tag, me.id, window.second);
        return;
    }
    case A::microphone_gain: {
        const std::uint32_t gain = cmd.grants;
        // Both bounds are themselves allowed, and a gain without targets is refused.
        if (cmd.id.empty() || gain < ConferenceRules::kMinGain || gain > ConferenceRules::kMaxGain) {
            refuse();
            ctx_.error_log->warn(
                "Processor::MemberAction invalid microphone gain (conference: {}, actor_id: {}, gain_percent: {}, "
                "targets: {})",
                tag, me.id, gain, cmd.id.size());
            return;
        }
        // The gain isn't kept here: it is only passed to the targets, and someone who joins later
        // hears nothing of it.
        const std::string text = Note(A::microphone_gain, 0, me, gain);
        std::size_t reached = 0;
        for (std::int64_t target : cmd.id)
            for (auto& s : ctx_.clients.GetCommandSessions(target))
                if (ctx_.conferences.GetConnectedClientConferenceTag(s) == tag) {
                    s->write(std::string(text));
                    ++reached;
                }
        ctx_.system_log->info(
            "Conference microphone gain changed by moderator (conference: {}, actor_id: {}, gain_percent: {}, targets: "
            "{})",
            tag, me.id, gain, reached);
        return;
    }
    default: {
        const std::string text = Note(action, result, me, 0);
        // Fixed before anyone is removed, so that the removals below can't shorten the list while
        // it is in use.
        const auto sessions = target_sessions(participants);
        for (auto& s : sessions)
            s->write(std::string(text));
        // The targets get the note before they are taken out. Removal uses the ordinary leave, so
        // it may also end the conference. A session listed twice is already out the second time
        // and is ignored there.
        if (action == A::remove)
            for (auto& s : sessions)
                DisconnectFromConference(s);
        return;
    }
    }
}

}  // namespace Processor
