// Member actions: moderation by a conference's leaders, a participant's own state, and messages
// participants pass to one another.
#include <algorithm>
#include <ctime>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/conference/ConferenceRules.h"
#include "hub/conference/ConferenceWindows.h"
#include "hub/context/HubContext.h"
#include "hub/conference/ConferenceJoin.h"
#include "hub/conference/ConferenceMembership.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/conference/MemberActions.h"
#include "hub/conference/MemberNotices.h"
#include "hub/stores/ConferenceStore.h"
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

// Builds the message that tells others of an action, naming the actor as its sender. The grants
// field carries whatever value the action has, such as a layout, a gain or an end time, and 0 when
// it has none.
std::string Note(std::int32_t action, std::int32_t result, const Client& actor, std::uint32_t grants)
{
    Proto::MEMBER_ACTION::Command note(static_cast<Proto::MEMBER_ACTION::Action>(action),
                                       static_cast<Proto::MEMBER_ACTION::Result>(result), actor.id, actor.name);
    note.grants = grants;
    return note.Serialize();
}

// Writes straight to every session in the copy it is given, the requester's included when it is
// there. Unlike WriteOrKeep, it keeps nothing for a participant who is away.
void WriteAll(const Participants& participants, const std::string& text)
{
    for (const auto& p : participants)
        p.session->write(std::string(text));
}

// A participant's order (upper 32 bits) and flag word (lower 32 bits), as MemberStates::MemberEntry
// takes them.
std::uint64_t MemberValues(const ConferenceContainer::Client& p)
{
    // The order is widened before the shift, because shifting a 32-bit value by 32 is undefined.
    // Order 3 with flags 5 gives 0x0000000300000005.
    return (std::uint64_t{p.order} << 32) | p.flags;
}

// A reaction travels in the low byte of the request's grants: 0 none, 1 to 5.
constexpr std::uint32_t kReactionStatusBits = 0xFFu;
// This is an exclusive bound: 0 counts as a value, so 5 is the last one accepted.
constexpr std::uint32_t kReactionStatusCount = 6;

}  // namespace

MemberActions::MemberActions(HubContext& ctx, MediaAnnouncements& media, MemberStates& members, ConferenceJoin& join,
                             ConferenceMembership& membership)
    : ctx_(ctx), media_(media), members_(members), join_(join), membership_(membership)
{
}

// One member action request as its handler sees it: the actor, the conference and its
// participants when the request came.
struct MemberActions::MemberActionCall {
    // The session and the command are references into MemberAction's parameters, so a call must
    // not outlive that method. The remaining fields are copies.
    const Session& session;
    const Proto::MEMBER_ACTION::Command& cmd;
    Client me;
    std::string tag;
    std::int64_t founder = 0;
    // Filled only for actions that ask who leads. For any other action it stays false even when
    // the requester is a leader, so a new handler that relies on it must be added to that
    // condition in MemberAction.
    bool leader = false;
    // A copy that does not follow later joins and departures. SetMemberGrants replaces it once the
    // new grants are set; the other handlers that use it write to those present when the request
    // came.
    Participants participants;

    void Refuse() const { session->write(Refusal()); }
};

// The handler of each action a client may ask for; any other action is passed on to its targets.
const std::unordered_map<std::int32_t, MemberActions::MemberActionHandler>& MemberActions::MemberActionHandlers()
{
    // Built once, on the first call, and shared by all requests. An entry here only chooses the
    // handler; whether its action needs a leader is decided by ConferenceRules::ActionNeedsLeader
    // before the table is consulted.
    static const std::unordered_map<std::int32_t, MemberActionHandler> handlers{
        {A::move_to_top, &MemberActions::MoveMemberToTop},
        {A::set_grants, &MemberActions::SetMemberGrants},
        {A::set_layout, &MemberActions::SetConferenceLayout},
        {A::call_leaders, &MemberActions::CallLeaders},
        {A::lower_hands, &MemberActions::LowerHands},
        {A::reaction, &MemberActions::SetReaction},
        {A::music_mode, &MemberActions::SetMusicMode},
        {A::time_limit, &MemberActions::SetRuntimeTimeLimit},
        {A::microphone_gain, &MemberActions::SetMicrophoneGain},
    };
    return handlers;
}

// Settles who asks, in which conference and with what standing before any handler runs, so
// handlers need not check these again. A session without a client record or a conference is only
// logged and gets no answer, while a participant who lacks the leader's right is sent a refusal.
void MemberActions::MemberAction(Session session, const Proto::MEMBER_ACTION::Command& cmd)
{
    MemberActionCall call{session, cmd, ctx_.clients.GetClient(session), {}, 0, false, {}};
    if (call.me.id == -1) {
        ctx_.error_log->error("Processor::MemberAction session not connected");
        return;
    }
    call.tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    if (call.tag.empty()) {
        ctx_.error_log->error("Processor::MemberAction session not connected to conference");
        return;
    }
    const ConferenceContainer::Summary conference = ctx_.conferences.GetSummary(call.tag);
    call.founder = conference.founder_id;
    const auto action = static_cast<std::int32_t>(cmd.action);
    // Who leads is read from the membership as it is stored now, whatever the requester's entry
    // holds: a member removed or demoted meanwhile leads no more.
    const bool asks_leader = ConferenceRules::ActionNeedsLeader(action) || action == A::music_mode;
    // The stored membership is consulted only when the action depends on it, as the first operand
    // being false skips the call.
    call.leader = asks_leader &&
                  membership_.IsLeaderNow(call.me.id, call.tag, conference.id, call.founder, conference.temp);
    // Needing to know who leads is not the same as needing to lead. For music mode the answer is
    // only noted in the call, and SetMusicMode weighs it against the conference's policy.
    if (ConferenceRules::ActionNeedsLeader(action) && !call.leader) {
        call.Refuse();
        ctx_.error_log->error("Processor::MemberAction client {0} not allowed to manage conference {1}", call.me.name,
                              call.tag);
        return;
    }
    call.participants = ctx_.conferences.GetClients(call.tag);

    const auto& handlers = MemberActionHandlers();
    const auto handler = handlers.find(action);
    // A relayed result takes this path even when the action has a handler. A set_grants command
    // carrying such a result, for instance, changes no grants and is only passed to the
    // participants it names.
    if (ConferenceRules::IsRelayedResult(static_cast<std::int32_t>(cmd.result)) || handler == handlers.end())
        return PassOnMemberAction(call);
    (this->*handler->second)(call);
}

std::vector<SessionPtr> MemberActions::TargetSessionsInConference(const MemberActionCall& call) const
{
    // Those in their grace (stale, not yet taken over) among them: what is done to a member
    // holds for the session he comes back to.
    std::vector<SessionPtr> out;
    // The conference is read anew rather than taken from call.participants, so someone who has
    // left since is not included. The loop runs over participants: an id listed twice yields a
    // session once, a member present with two sessions yields both, and an id that is not in the
    // conference yields nothing.
    for (const auto& p : ctx_.conferences.GetClients(call.tag))
        if (std::find(call.cmd.id.begin(), call.cmd.id.end(), p.client_id) != call.cmd.id.end())
            out.push_back(p.session);
    return out;
}

void MemberActions::PassOnMemberAction(MemberActionCall& call)
{
    // The targets' sessions that were in the conference when the request came, those in their
    // grace included: they are told on their return.
    std::vector<SessionPtr> sessions;
    for (const auto& p : call.participants)
        if (std::find(call.cmd.id.begin(), call.cmd.id.end(), p.client_id) != call.cmd.id.end())
            sessions.push_back(p.session);

    const auto action = static_cast<std::int32_t>(call.cmd.action);
    const auto result = static_cast<std::int32_t>(call.cmd.result);
    // The note is built anew rather than forwarded: the sender's id and name come from the actor's
    // record, and the grants of the request are not passed on.
    const std::string text = Note(action, result, call.me, 0);
    for (auto& s : sessions)
        ctx_.WriteOrKeep(s, text);
    // The notice goes out in the loop above, before the target is taken out of the conference. A
    // remove that carries a relayed result is only passed on and disconnects nobody.
    if (action == A::remove && !ConferenceRules::IsRelayedResult(result))
        for (auto& s : sessions)
            join_.DisconnectFromConference(s, call.tag);
}

void MemberActions::MoveMemberToTop(MemberActionCall& call)
{
    // Only the first id counts: a request naming 7 and 9 moves 7 alone. An empty list is dropped
    // without a refusal.
    if (call.cmd.id.empty())
        return;
    for (auto& s : ctx_.clients.GetCommandSessions(call.cmd.id.front()))
        ctx_.conferences.MoveClientToTop(call.tag, s);
    // Moving a member changes the order values, so the participants are read again; the copy in
    // the call still has the old order.
    const Participants fresh = ctx_.conferences.GetClients(call.tag);
    std::vector<Proto::Member> members;
    for (const auto& p : fresh) {
        const Client record = ctx_.clients.GetClient(p.session);
        // A participant whose client record is gone is left out of the list, though the list is
        // still written to that session.
        if (record.id == -1)
            continue;
        // One list serves everybody here, each entry being made with the member's own session.
        // SetMemberGrants differs in making a separate list for each recipient.
        members.push_back(members_.MemberEntry(record, call.tag, p.session, MemberValues(p), false));
    }
    WriteAll(fresh, Proto::CHANGE_MEMBER_STATE::Command(members).Serialize());
}

void MemberActions::SetMemberGrants(MemberActionCall& call)
{
    // Bits outside the mask are dropped before the value reaches the registry or the store.
    const std::uint32_t g = call.cmd.grants & ConferenceRules::kMemberGrantsMask;
    const ConferenceContainer::Summary conference = ctx_.conferences.GetSummary(call.tag);
    const std::int64_t conference_id = conference.id;
    // The registry is set first, and this has to come before ApplyMemberGrants, which asks the
    // conference who hears whom and must get the answer under the new grants.
    for (std::int64_t target : call.cmd.id)
        ctx_.conferences.SetClientGrants(conference_id, target, g);
    // A temporary conference has no rows: its grants live in the registry alone.
    Stores::WriteError error;
    // A failed save is only logged. The registry keeps the new grants, and the participants are
    // still rewired and told.
    if (!conference.temp && !ConferenceStore(ctx_.db.main).SetMemberGrants(conference_id, call.cmd.id, g, error))
        ctx_.error_log->error("Processor::MemberAction member grants not saved (conference: {}, actor_id: {})",
                              call.tag, call.me.id);

    // From here on the participants are the ones the new grants apply to.
    const auto wiring = ctx_.wiring.Hold(call.tag);
    // Read while the wiring lock is held, and the lock lasts to the end of the method. The
    // receivers made and withdrawn below therefore cannot mix with a catch-up of the same
    // conference, which takes the same lock. The database write above is done before the lock is
    // taken.
    call.participants = ctx_.conferences.GetClients(call.tag);
    for (const SessionPtr& s : TargetSessionsInConference(call))
        ApplyMemberGrants(call, s, call.cmd.grants);
    // Each recipient gets its own list, because an entry is made for the session that will read
    // it. Three participants mean three messages of up to three entries each.
    for (const auto& r : call.participants) {
        std::vector<Proto::Member> members;
        for (const auto& p : call.participants) {
            const Client record = ctx_.clients.GetClient(p.session);
            if (record.id != -1)
                members.push_back(members_.MemberEntry(record, call.tag, r.session, MemberValues(p), false));
        }
        r.session->write(Proto::CHANGE_MEMBER_STATE::Command(members).Serialize());
    }
    ctx_.system_log->info("Conference member grants changed (conference: {}, actor_id: {}, targets: {}, grants: {}, "
                          "connected_clients: {})",
                          call.tag, call.me.id, call.cmd.id.size(), g, call.participants.size());
}

// Brings one target's media into line with grants that the registry already holds. It asks the
// target to switch off what it may no longer send, then announces or withdraws the others'
// microphones for it. The caller holds the conference's wiring lock.
void MemberActions::ApplyMemberGrants(const MemberActionCall& call, const SessionPtr& target, std::uint32_t v)
{
    // What the target may no longer send goes off.
    const bool no_camera = (v & F::read_only) || ((v & F::deny_camera) && !(v & F::speaker));
    // Being a speaker lifts the deny bit but not read_only. With deny_microphone and speaker set
    // the microphone stays allowed; adding read_only forbids it.
    const bool no_microphone = (v & F::read_only) || ((v & F::deny_microphone) && !(v & F::speaker));
    // Only a target that has a camera in the conference is told. The note asks the client to turn
    // it off; the device is not withdrawn from its viewers here.
    if (no_camera && ctx_.conferences.IsClientHasCamera(call.tag, target))
        ctx_.WriteOrKeep(target, Note(A::turn_off_camera, 0, call.me, 0));
    if (no_microphone && ctx_.conferences.IsClientHasMicrophone(call.tag, target))
        ctx_.WriteOrKeep(target, Note(A::turn_off_microphone, 0, call.me, 0));

    // Which of the others' microphones the target hears now.
    for (const auto& a : call.participants) {
        // The target never receives its own microphone, so its own entry is skipped.
        if (a.session == target)
            continue;
        const Client owner = ctx_.clients.GetClient(a.session);
        if (owner.id == -1)
            continue;
        for (const auto& [device_id, device] : owner.devices) {
            if (device.type != Proto::DeviceType::Microphone)
                continue;
            // Both tests must pass: the bit in the value just given, and the conference's own rule
            // for this pair of owner and target.
            if (!(v & F::hears_nobody) && ctx_.conferences.IsMicrophoneHear(call.tag, a.session, target, true)) {
                // The claim defaults to Again, so a microphone the target already hears is
                // announced anew under a fresh receiver SSRC.
                media_.ConnectDeviceTo(target, owner, device_id, device);
            } else {
                // This also runs for a microphone the target did not hear before. Then no receiver
                // is found to remove, and the client takes the notice as nothing.
                media_.WithdrawDeviceFrom(target, owner.id, static_cast<std::uint32_t>(device_id),
                                   Proto::DeviceType::Microphone);
            }
        }
    }
}

// The layout travels in the grants field, both in the request and in the note that tells the
// participants. The value is stored as it comes, without a mask or a range check here.
void MemberActions::SetConferenceLayout(MemberActionCall& call)
{
    ctx_.conferences.SetConferenceLayout(call.tag, call.cmd.grants);
    WriteAll(call.participants, Note(A::set_layout, 0, call.me, call.cmd.grants));
}

void MemberActions::CallLeaders(MemberActionCall& call)
{
    const std::string text = Note(A::call_leaders, 0, call.me, call.cmd.grants);
    // Leaders are picked by the flags their entries had when the request came and by the founder's
    // id, not by the stored membership that MemberAction consults. The text is written directly,
    // so a leader who is away has nothing kept for the return.
    for (const auto& p : call.participants)
        if (ConferenceRules::IsLeader(p.client_id, call.founder, p.flags))
            p.session->write(std::string(text));
}

void MemberActions::LowerHands(MemberActionCall& call)
{
    // Counts the targets whose hand was handled, not the ids requested: with targets 7 and 9, and
    // 9 in another conference, the log says 1.
    std::size_t lowered = 0;
    for (std::int64_t target : call.cmd.id) {
        for (auto& s : ctx_.clients.GetCommandSessions(target)) {
            // A client id can have several sessions, so those outside this conference are passed
            // over until one inside it is found. The search for that target then ends, and one
            // client is not announced or counted twice for one listed id.
            if (ctx_.conferences.GetConnectedClientConferenceTag(s) != call.tag)
                continue;
            const Client record = ctx_.clients.GetClient(s);
            if (record.id == -1)
                break;
            // The registry must change before the announcement: AnnounceMember is given only the
            // client record and the tag, and neither holds the new state of the hand.
            ctx_.conferences.SetClientRaisedHand(call.tag, s, false);
            members_.AnnounceMember(record, call.tag, true);
            ++lowered;
            break;
        }
    }
    ctx_.system_log->info("Conference raised hands lowered by moderator (conference: {}, actor_id: {}, targets: {})",
                          call.tag, call.me.id, lowered);
}

void MemberActions::SetReaction(MemberActionCall& call)
{
    // Only the low byte is looked at, so grants of 0x103 mean reaction 3, while 6 is refused. The
    // value is checked before the cast, which would otherwise produce a status outside the known
    // range.
    const std::uint32_t status = call.cmd.grants & kReactionStatusBits;
    if (status >= kReactionStatusCount) {
        call.Refuse();
        ctx_.error_log->error("Processor::MemberAction invalid reaction status {} from client {}", status,
                              call.me.id);
        return;
    }
    // The reaction is set for the requester's own session; ids listed in the command play no part.
    ctx_.conferences.SetClientReactionStatus(call.tag, call.session, static_cast<Proto::MemberReactionStatus>(status));
    members_.AnnounceMember(call.me, call.tag, true);
    ctx_.system_log->info("Conference reaction status changed (conference: {}, client_id: {}, status: {})", call.tag,
                          call.me.id, status);
}

void MemberActions::SetMusicMode(MemberActionCall& call)
{
    const std::uint32_t mode = call.cmd.grants;
    // Unlike a reaction, the whole value counts: 0 turns the mode off, 1 turns it on, and 0x101 is
    // refused rather than cut down to 1.
    if (mode >= 2) {
        call.Refuse();
        ctx_.error_log->error("Processor::MemberAction invalid music mode status {} from client {}", mode, call.me.id);
        return;
    }
    const bool denied = ctx_.conferences.GetConferenceGrants(call.tag) & ConferenceGrants::deny_turn_music_mode;
    // The policy only bars turning the mode on. Anyone may turn it off, and a leader may turn it
    // on in spite of the policy.
    if (mode == 1 && denied && !call.leader) {
        call.Refuse();
        ctx_.error_log->info(
            "Processor::MemberAction music mode denied by conference policy (conference: {}, client_id: {})",
            call.tag, call.me.id);
        return;
    }
    ctx_.conferences.SetClientMusicMode(call.tag, call.session, mode == 1);
    members_.AnnounceMember(call.me, call.tag, true);
    ctx_.system_log->info("Conference music mode changed (conference: {}, client_id: {}, enabled: {})", call.tag,
                          call.me.id, mode == 1);
}

void MemberActions::SetRuntimeTimeLimit(MemberActionCall& call)
{
    // The limit belongs to the conference as a whole, so a request that names members is refused
    // rather than having its ids ignored.
    if (!call.cmd.id.empty()) {
        call.Refuse();
        ctx_.error_log->warn("Processor::MemberAction conference time limit request contains targets (client_id: {}, "
                             "conference: {})",
                             call.me.id, call.tag);
        return;
    }
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The end is an absolute time in seconds, widened to 64 bits so that the comparisons with the
    // current time cannot wrap. Zero asks to clear the limit. Otherwise, with now at 1000 and M as
    // the furthest allowed distance, 1001 to 1000 + M are accepted, and 1000 and 1001 + M are
    // refused.
    const std::int64_t ends_at = call.cmd.grants;
    // A temporary conference keeps no time limit: it has no rows.
    if ((ends_at != 0 && (ends_at <= now || ends_at > now + ConferenceRules::kMaxTimeLimitAhead)) ||
        ctx_.conferences.GetConferenceTemp(call.tag)) {
        call.Refuse();
        ctx_.error_log->warn(
            "Processor::MemberAction invalid conference time limit (client_id: {}, conference: {}, ends_at: {})",
            call.me.id, call.tag, ends_at);
        return;
    }
    const std::int64_t conference_id = ctx_.conferences.GetConferenceId(call.tag);
    ConferenceStore store(ctx_.db.main);
    // Clearing can bring an earlier end time back into force, so the participants are told the
    // time that ClearRuntimeLimit returns and not the 0 that was requested.
    if (ends_at == 0) {
        const std::int64_t restored = ClearRuntimeLimit(store, conference_id, now).second;
        WriteAll(call.participants, Note(A::time_limit, 0, call.me, static_cast<std::uint32_t>(restored)));
        ctx_.system_log->info(
            "Conference runtime time limit cleared (conference: {}, actor_id: {}, restored_ends_at: {})", call.tag,
            call.me.id, restored);
        return;
    }
    std::int64_t started_at = 0;
    Stores::WriteError error;
    // The limit is saved before anyone hears of it. When saving fails, only the requester is
    // answered, with a refusal, and the other participants never see an end time that was not
    // stored. The started_at filled in here serves the log alone.
    if (!SetRuntimeLimit(store, conference_id, ends_at, call.me.id, now, started_at, error)) {
        call.Refuse();
        ctx_.error_log->error("Processor::MemberAction conference time limit not saved (client_id: {}, conference: "
                              "{})",
                              call.me.id, call.tag);
        return;
    }
    WriteAll(call.participants, Note(A::time_limit, 0, call.me, call.cmd.grants));
    ctx_.system_log->info("Conference time limit updated (conference: {}, actor_id: {}, started_at: {}, ends_at: {})",
                          call.tag, call.me.id, started_at, ends_at);
}

void MemberActions::SetMicrophoneGain(MemberActionCall& call)
{
    const std::uint32_t gain = call.cmd.grants;
    // Both bounds are themselves allowed. An empty target list is refused too, as a gain is meant
    // for named members and is not applied to the whole conference.
    if (call.cmd.id.empty() || gain < ConferenceRules::kMinGain || gain > ConferenceRules::kMaxGain) {
        call.Refuse();
        ctx_.error_log->warn("Processor::MemberAction invalid microphone gain (conference: {}, actor_id: {}, "
                             "gain_percent: {}, targets: {})",
                             call.tag, call.me.id, gain, call.cmd.id.size());
        return;
    }
    const std::string text = Note(A::microphone_gain, 0, call.me, gain);
    // The list is read now, so the count logged below is of sessions found in the conference and
    // can differ from the number of ids requested.
    const auto sessions = TargetSessionsInConference(call);
    // The gain is only passed on to the targets' clients and is not stored in the conference here.
    // WriteOrKeep is used so that a member in the grace period still learns of it on return.
    for (auto& s : sessions)
        ctx_.WriteOrKeep(s, text);
    ctx_.system_log->info("Conference microphone gain changed by moderator (conference: {}, actor_id: {}, "
                          "gain_percent: {}, targets: {})",
                          call.tag, call.me.id, gain, sessions.size());
}

}  // namespace Processor
