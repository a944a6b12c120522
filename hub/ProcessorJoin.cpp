// Joining and leaving conferences, the lookups and counters the conference runtime shares, and
// the helpers that announce participants and wire their media.
#include <algorithm>
#include <ctime>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "hub/seam/IWSSession.h"
#include "foundation/Db.h"
#include "hub/state/ClientContainer.h"
#include "hub/state/ConferenceContainer.h"
#include "hub/ConferenceRules.h"
#include "hub/ConferenceWindows.h"
#include "hub/Processor.h"
#include "integration/IntegrationManager.h"
#include "media/ConferenceStatistics.h"
#include "media/TranslatorPool.h"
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

// Whole seconds, the unit in which time windows are compared and call_stats times are stored.
std::int64_t Now()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Member values travel packed, order in the high 32 bits and flags in the low 32; this keeps the
// low half, so (3 << 32) | 5 gives 5.
std::uint32_t Flags(std::uint64_t values)
{
    return static_cast<std::uint32_t>(values & 0xFFFFFFFFu);
}

// For answers that carry a result alone. The successful join builds its own, fuller response.
void Reply(const Processor::Session& session, JoinResult result)
{
    session->write(Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command(result).Serialize());
}

// The colour space every announced device is given.
constexpr Video::ColorSpace kAnnouncedColorSpace{6};

}  // namespace

// --- Shared pieces ---

void Processor::Unauthorized(const char* operation) const
{
    ctx_.Unauthorized(operation);
}

TranslatorPool& Processor::Pool()
{
    return ctx_.translators;
}

std::uint32_t Processor::GetSSRC()
{
    return ctx_.ids.NextSSRC();
}

std::uint32_t Processor::GetFreeDeviceId()
{
    return ctx_.ids.NextDeviceId();
}

std::uint32_t Processor::GetFreeConferenceId()
{
    return ctx_.ids.NextConferenceId();
}

std::string Processor::GetServerAddress() const
{
    return ctx_.settings.bind_address;
}

// Both ids come from one copy of the client record, so they describe the same moment.
MediaLedger::Owner Processor::OwnerOf(const Session& session) const
{
    const Client record = ctx_.clients.GetClient(session);
    return {record.id, record.connection_id};
}

// Builds the entry for `author` as one `viewer` is to see it: camera, microphone and demonstration
// visibility are asked for that pair, so an entry made for one session may be wrong for another.
// `values` packs order and flags: order 2 with flags 8 arrives as 0x200000008 and is split again
// here.
Proto::Member Processor::MemberEntry(const Client& author, std::string_view tag, const Session& viewer,
                                     std::uint64_t values, bool restrict) const
{
    return Proto::Member(author.id, author.member_type, Proto::MemberState::InConference, author.login, author.name,
                         "", {}, "", "", author.max_input_bitrate, static_cast<std::uint32_t>(values >> 32),
                         ctx_.conferences.IsCameraVisible(tag, author.session, viewer, restrict),
                         ctx_.conferences.IsMicrophoneHear(tag, author.session, viewer, restrict),
                         ctx_.conferences.IsDemonstrationVisible(tag, author.session, viewer, restrict), Flags(values),
                         false);
}

// Serializes a new message for each participant because the visibility in MemberEntry depends on
// who receives it. Callers pass values read after their change, otherwise the old state would be
// announced.
void Processor::AnnounceMember(const Client& author, std::string_view tag, std::uint64_t values, bool restrict)
{
    for (auto& p : ctx_.conferences.GetClients(tag))
        p.session->write(
            Proto::CHANGE_MEMBER_STATE::Command(MemberEntry(author, tag, p.session, values, restrict)).Serialize());
}

// Gives the viewer a receiver of its own for one device: a new SSRC, a place in the translator
// pool, an entry in the media ledger, and then the DEVICE_CONNECT message that carries SSRC and
// port. The caller has to decide beforehand whether the viewer may see or hear the device; nothing
// is checked here.
void Processor::ConnectDeviceTo(const Session& viewer, const std::string& viewer_ip, const Client& owner,
                                std::int32_t device_id, const DeviceValues& device)
{
    const std::uint32_t receiver = GetSSRC();
    const auto [port, author] = Pool().AddReceiver(static_cast<std::uint32_t>(device_id), receiver, viewer_ip);
    // Port 0 makes no ledger entry, though the viewer still holds the SSRC. Teardown then finds no
    // device for that SSRC and merely takes it off the viewer's list.
    if (port != 0)
        media_ledger_.AddReceiver(receiver, static_cast<std::uint32_t>(device_id));
    ctx_.clients.AddSSRC(viewer, receiver);
    viewer->write(Proto::DEVICE_CONNECT::Command(Proto::DEVICE_CONNECT::ConnectType::Announcement, device.type,
                                                 static_cast<std::uint32_t>(device_id), owner.id, device.metadata,
                                                 receiver, author, GetServerAddress(), port, owner.name,
                                                 device.resolution, kAnnouncedColorSpace, device.video_codec,
                                                 device.audio_codec, false, owner.secure_key)
                      .Serialize());
}

// Undoes ConnectDeviceTo for one viewer and one device by intersecting the device's receivers with
// the SSRCs the viewer holds. It sends nothing, so the caller has to tell the viewer, and it does
// nothing when the two sets share no SSRC.
void Processor::WithdrawDeviceFrom(const Session& viewer, std::uint32_t device_id)
{
    const auto held = ctx_.clients.GetSSRCs(viewer);
    for (std::uint32_t receiver : media_ledger_.ReceiversOf(device_id)) {
        // The ledger lists the receivers of all viewers of the device; without this test the
        // others would lose their stream too.
        if (std::find(held.begin(), held.end(), receiver) == held.end())
            continue;
        // Pool, ledger and client list each hold the receiver, so all three have to drop it
        // together.
        Pool().DeleteReceiver(device_id, receiver);
        media_ledger_.DeleteReceiver(receiver);
        ctx_.clients.DeleteSSRC(viewer, receiver);
    }
}

// Ends the session's media in both directions: first what it receives, then what others receive
// from it. The devices themselves stay registered with the client, which lets
// DisconnectFromConference list them afterwards. It goes by session and not by conference, so it
// must not run once media for the next conference has been set up.
void Processor::DetachConferenceMedia(const Session& session)
{
    for (std::uint32_t ssrc : ctx_.clients.GetSSRCs(session)) {
        // An SSRC without a ledger entry has no receiver to delete, as after port 0 in
        // ConnectDeviceTo or when the device's owner has already detached.
        if (auto device = media_ledger_.ReceiverDevice(ssrc)) {
            Pool().DeleteReceiver(*device, ssrc);
            media_ledger_.DeleteReceiver(ssrc);
        }
        ctx_.clients.DeleteSSRC(session, ssrc);
    }
    // Here each receiver of the session's devices goes, whoever holds it. The SSRC stays on that
    // viewer's list until the viewer detaches, when the ledger lookup above finds nothing and only
    // the number is dropped.
    for (const auto& [device_id, device] : ctx_.clients.GetDevices(session)) {
        const auto id = static_cast<std::uint32_t>(device_id);
        for (std::uint32_t receiver : media_ledger_.ReceiversOf(id)) {
            Pool().DeleteReceiver(id, receiver);
            media_ledger_.DeleteReceiver(receiver);
        }
    }
}

// Covers the command sessions of all clients and not just those in the conference that changed, so
// each join and each leave costs one list per session.
void Processor::RefreshConferenceListsOfAll()
{
    for (auto& s : ctx_.clients.GetCommandSessions())
        ConferencesList(s);
}

// --- Lookups ---

bool Processor::CheckConnectToConferenceAllowed(std::int64_t client_id, std::string_view tag) const
{
    // An empty member list leaves the conference open to everybody; otherwise the client must be
    // on it. With members 4 and 7, client 9 is turned down.
    const auto members = ctx_.conferences.GetMembers(tag);
    return members.empty() || std::any_of(members.begin(), members.end(),
                                          [&](const auto& m) { return m.client_id == client_id; });
}

// Gives 0 both for a missing row and for a row without grants, so the result can't tell a stranger
// from a member who has no rights.
std::uint32_t Processor::GetUsersConferenceGrants(std::int64_t client_id, std::int64_t conference_id) const
{
    db::connection con(db::dbms::sqlite, ctx_.db.main);
    db::query q(con);
    q.prepare("select grants from conference_clients where conference_id = ? and client_id = ?");
    q.set(0, static_cast<long long>(conference_id));
    q.set(1, static_cast<long long>(client_id));
    return q.step() ? static_cast<std::uint32_t>(q.get_int64(0)) : 0;
}

// Looks at the conference's own rank only, and a missing row gives 0. The overload that takes a
// tag goes on to the client's general rank in that case.
std::uint32_t Processor::GetUsersConferenceOrder(std::int64_t client_id, std::int64_t conference_id) const
{
    db::connection con(db::dbms::sqlite, ctx_.db.main);
    db::query q(con);
    q.prepare("select rank from conference_clients where conference_id = ? and client_id = ?");
    q.set(0, static_cast<long long>(conference_id));
    q.set(1, static_cast<long long>(client_id));
    return q.step() ? static_cast<std::uint32_t>(q.get_int64(0)) : 0;
}

namespace {

// Gives 0 when no row carries the tag. The callers put that value into their next query without
// testing it.
std::int64_t ConferenceIdByTag(db::connection& con, std::string_view tag)
{
    db::query q(con);
    q.prepare("select id from conferences where tag = ?");
    q.set(0, tag);
    return q.step() ? q.get_int64(0) : 0;
}

}  // namespace

std::uint32_t Processor::GetUsersConferenceGrants(std::int64_t client_id, std::string_view tag) const
{
    std::int64_t conference_id = 0;
    {
        // The inner scope closes this connection before the overload below opens its own to the
        // same database, so the two are never held at once.
        db::connection con(db::dbms::sqlite, ctx_.db.main);
        conference_id = ConferenceIdByTag(con, tag);
    }
    return GetUsersConferenceGrants(client_id, conference_id);
}

// The rank in the conference wins, and 0 there, stored or from a missing row, falls back to the
// rank in clients. Ranks 3 and 8 give 3, while 0 and 8 give 8. Both lookups share one connection.
std::uint32_t Processor::GetUsersConferenceOrder(std::int64_t client_id, std::string_view tag) const
{
    db::connection con(db::dbms::sqlite, ctx_.db.main);
    const std::int64_t conference_id = ConferenceIdByTag(con, tag);
    std::uint32_t rank = 0;
    {
        db::query q(con);
        q.prepare("select rank from conference_clients where conference_id = ? and client_id = ?");
        q.set(0, static_cast<long long>(conference_id));
        q.set(1, static_cast<long long>(client_id));
        if (q.step())
            rank = static_cast<std::uint32_t>(q.get_int64(0));
    }
    if (rank != 0)
        return rank;
    db::query q(con);
    q.prepare("select rank from clients where id = ?");
    q.set(0, static_cast<long long>(client_id));
    return q.step() ? static_cast<std::uint32_t>(q.get_int64(0)) : 0;
}

// --- Joining ---

void Processor::ConnectToConference(Session session, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& cmd)
{
    // The joiner's data is copied once and used for the checks that follow; an id of -1 marks a
    // session that belongs to no client. All refusals come before the session is added, so a
    // refused client never appears to the others.
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return Unauthorized("ConnectToConference");
    const std::string& tag = cmd.tag;

    const std::int64_t conference_id = ctx_.conferences.GetConferenceId(tag);
    if (conference_id == -1) {
        ctx_.error_log->info("ConnectToConference error, client {0:d} tries to connect to not existing conference {1}",
                         me.id, tag);
        return Reply(session, JoinResult::NotFound);
    }

    const std::int64_t founder = ctx_.conferences.GetConferenceFounder(tag);
    const bool is_founder = me.id == founder;
    const Integration::ConferenceAccess access = integration_->ResolveConference(tag, cmd.join_token);
    // Partner access counts only together with a role; a partner without one has to pass the
    // ordinary checks.
    const bool partner_admitted = access.partner && !access.role.empty();
    // Any one of four things lets the client in: the member type AnyConference, being the founder,
    // partner access with a role, or the member list. The list is consulted last, only when the
    // first three have failed.
    if (me.member_type != Proto::MemberType::AnyConference && !is_founder && !partner_admitted &&
        !CheckConnectToConferenceAllowed(me.id, tag)) {
        ctx_.error_log->info("Client {0:d} not allowed connecting to conference {1}", me.id, tag);
        return Reply(session, JoinResult::NotAllowed);
    }

    // A temporary conference has no rows of its own; its id may also be a stored conference's,
    // whose rows must not apply.
    const bool stored = !ctx_.conferences.GetConferenceTemp(tag);
    std::uint32_t g = stored ? GetUsersConferenceGrants(me.id, conference_id) : 0;
    // The founder leads without needing a row in conference_clients.
    if (is_founder)
        g |= F::presenter;
    // Role grants have to be in place before the time window is examined, because the result also
    // decides who may enter an expired conference.
    g = integration_->ApplyRoleGrants(access, g);

    const std::int64_t now = Now();
    TimeWindow window{0, 0};
    if (stored) {
        db::connection con(db::dbms::sqlite, ctx_.db.main);
        window = ResolveActiveConferenceTimeWindow(con, conference_id, now);
        // An end of 0 means no limit. For a positive end the test equals end <= now: an end of
        // 1000 is not yet expired at 999 (999 < 999 is false) but is at 1000. A negative end
        // becomes a huge unsigned number and doesn't count as expired.
        const bool expired = window.second != 0 && static_cast<std::uint64_t>(window.second) - 1 <
                                                       static_cast<std::uint64_t>(now);
        if (expired) {
            // An expired conference still opens for its founder, a presenter or a moderator, and
            // their entry lifts the runtime limit for everyone who joins later.
            if (!is_founder && !(g & (F::presenter | F::moderator))) {
                ctx_.system_log->info(
                    "ConnectToConference denied by expired conference time limit (client_id: {0:d}, conference: {1})",
                    me.id, tag);
                return Reply(session, JoinResult::Expired);
            }
            db::query del(con);
            del.prepare("delete from conference_runtime_limits where conference_id = ?");
            del.set(0, static_cast<long long>(conference_id));
            del.step();
            del.close();
            // With the runtime limit deleted, only the schedule can still bound the conference.
            // The success response below reports this new window instead of the expired one.
            window = FindActiveScheduledConferenceWindow(con, conference_id, now);
            ctx_.system_log->info(
                "Expired conference runtime time limit cleared by moderator entry (client_id: {}, conference: {}, "
                "restored_ends_at: {})",
                me.id, tag, window.second);
        }
    }

    const auto type = ctx_.conferences.GetConfType(tag);
    // Speaker is added for the founder and, in a conference of type 1, for everybody who joins. It
    // has to be set before AllowedAtEntry, which receives these flags.
    const std::uint32_t flags = (is_founder || static_cast<std::int32_t>(type) == 1) ? g | F::speaker : g;
    const std::uint32_t cg = ctx_.conferences.GetConferenceGrants(tag);

    // A session is in one conference at a time, so it leaves all others in full before it enters.
    // This must come before the media set-up below, since leaving detaches all of the session's
    // media. Leaving also resets the statistics ids, so the new conference gets records of its
    // own.
    for (const auto& other : ctx_.conferences.GetConnectedClientConferenceTags(session)) {
        if (other == tag)
            continue;
        ctx_.system_log->warn(
            "ConnectToConference :: Disconnecting stale conference membership before switching conference (client_id: "
            "{0}, from: {1}, to: {2})",
            me.id, other, tag);
        DisconnectFromConference(session, other);
    }

    const std::uint32_t order = stored ? GetUsersConferenceOrder(me.id, conference_id) : 0;
    const Rules::Devices devices =
        Rules::AllowedAtEntry(flags, cg, {cmd.has_camera, cmd.has_microphone, cmd.has_demonstration});
    // Bit 31 is never taken from stored or role grants: it is cleared and then set only if the
    // client's own grants contain 0x20. Flags of 0x80000004 become 0x00000004 without that grant
    // and stay 0x80000004 with it.
    const std::uint32_t f = (flags & 0x7FFFFFFFu) | ((me.grants & 0x20u) ? 0x80000000u : 0u);

    if (!ctx_.conferences.TryAddClient(tag, me.id, session, f, order, devices.camera, devices.microphone,
                                    devices.demonstration)) {
        // The conference went away since it was looked up.
        ctx_.error_log->info("ConnectToConference error, client {0:d} tries to connect to not existing conference {1}",
                         me.id, tag);
        return Reply(session, JoinResult::NotFound);
    }

    // An attendance is opened only when none is running, so a repeated join to the same conference
    // continues the one it has.
    if (ctx_.clients.GetConferenceAttendanceId(session) == 0)
        ctx_.clients.SetConferenceAttendanceId(
            session, stats_->StartAttendance(tag, ctx_.conferences.GetConferenceName(conference_id), me.id));
    integration_->ConferenceConnected(access, conference_id, me.id, f);

    // Who is there, as the joiner sees them.
    const auto participants = ctx_.conferences.GetClients(tag);
    std::vector<Proto::Member> members;
    members.reserve(participants.size());
    // Starting values, used if the loop doesn't meet the joiner's own entry. When it does, the
    // order held by the container replaces the requested one, and that is what the others are
    // told.
    std::uint32_t my_order = order;
    Client my_record = me;
    for (const auto& e : participants) {
        const Client record = ctx_.clients.GetClient(e.session);
        // The session may have gone since the snapshot was taken; it then has no record to show.
        if (record.id == -1)
            continue;
        members.push_back(MemberEntry(record, tag, session, (std::uint64_t{e.order} << 32) | e.flags, true));
        if (e.session == session) {
            my_record = record;
            my_order = e.order;
        }
    }
    // The joiner receives the member list first, then the success response, then the layout and
    // the devices. Device messages name their owner by id, and by then the owner has already been
    // listed.
    session->write(Proto::CHANGE_MEMBER_STATE::Command(members).Serialize());
    session->write(Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command(
                       JoinResult::Success, conference_id, cg, founder, tag,
                       ctx_.conferences.GetConferenceName(conference_id), ctx_.conferences.GetConferenceTemp(tag),
                       static_cast<std::uint64_t>(window.first), static_cast<std::uint64_t>(window.second))
                       .Serialize());
    // A layout of 0 counts as none and sends no note. The note carries -1 and an empty name
    // because no participant caused it.
    if (const std::uint32_t layout = ctx_.conferences.GetConferenceLayout(tag); layout != 0) {
        Proto::MEMBER_ACTION::Command note(Proto::MEMBER_ACTION::Action::SetLayout, Proto::MEMBER_ACTION::Result::None,
                                           -1, "");
        note.grants = layout;
        session->write(note.Serialize());
    }

    // The joiner to everybody else, and everybody's devices to the joiner.
    const std::string my_ip = session->client_ip();
    const std::uint64_t my_values = (std::uint64_t{my_order} << 32) | f;
    // Collects client ids, not sessions, because invitations go to members who have no session at
    // all in the conference.
    std::unordered_set<std::int64_t> present;
    for (const auto& e : participants) {
        present.insert(e.client_id);
        // This test is by client id, so the joiner's other sessions aren't told of the join. The
        // next test is by session, so the devices of those sessions are still connected to this
        // one.
        if (e.client_id != me.id)
            e.session->write(
                Proto::CHANGE_MEMBER_STATE::Command(MemberEntry(my_record, tag, e.session, my_values, true)).Serialize());
        if (e.session == session)
            continue;
        const Client owner = ctx_.clients.GetClient(e.session);
        if (owner.id == -1)
            continue;
        // Visibility depends on the pair of sessions and not on the single device, so it is asked
        // once per participant before the device loop.
        const bool camera = ctx_.conferences.IsCameraVisible(tag, e.session, session, true);
        const bool microphone = ctx_.conferences.IsMicrophoneHear(tag, e.session, session, true);
        const bool demonstration = ctx_.conferences.IsDemonstrationVisible(tag, e.session, session, true);
        for (const auto& [device_id, device] : owner.devices) {
            // Only these three types are filtered; a device of another type is connected without a
            // visibility test.
            if ((device.type == Proto::DeviceType::Camera && !camera) ||
                (device.type == Proto::DeviceType::Microphone && !microphone) ||
                (device.type == Proto::DeviceType::Demonstration && !demonstration))
                continue;
            ConnectDeviceTo(session, my_ip, owner, device_id, device);
        }
    }

    if (cmd.connect_members) {
        const std::string name = ctx_.conferences.GetConferenceName(conference_id);
        // The text is the same for everybody, so it is built once, and each write below gets a
        // copy of its own.
        const std::string invitation = Proto::SCHEDULE_CONNECT::Command(tag, name, 0).Serialize();
        for (const auto& m : ctx_.conferences.GetMembers(tag)) {
            // Members who are already in the conference aren't invited, even if they have further
            // sessions outside it.
            if (present.count(m.client_id))
                continue;
            for (auto& s : ctx_.clients.GetCommandSessions(m.client_id))
                s->write(std::string(invitation));
        }
    }

    // Ids below 1 mean that no call row is open: FinishCallStats leaves -1 behind. A repeated join
    // to the same conference keeps its row.
    if (ctx_.clients.GetStatId(session) < 1) {
        db::connection con(db::dbms::sqlite, ctx_.db.history);
        db::transaction tr(con);
        tr.start();
        db::query insert(con);
        insert.prepare("insert into call_stats (conference_tag, client_id, time_start) values (?, ?, ?)");
        insert.set(0, tag);
        insert.set(1, static_cast<long long>(me.id));
        insert.set(2, static_cast<long long>(now));
        insert.step();
        const bool inserted = insert.last_result() == db::result::done;
        insert.close();
        if (inserted) {
            db::query last(con);
            // SQLite keeps the last row id per connection, so this has to run on the connection
            // that did the insert.
            last.prepare("select last_insert_rowid();");
            const std::int32_t stat_id = last.step() ? last.get_int32(0) : 0;
            last.close();
            // The id is remembered only once the row is committed, so FinishCallStats has no
            // unsaved row to close. A failure here costs the statistics, not the join.
            if (tr.commit() == db::result::ok)
                ctx_.clients.SetStatId(session, stat_id);
            else
                ctx_.error_log->error("ConnectToConference :: call statistics not saved (client_id: {}, conference: {})",
                                  me.id, tag);
        } else {
            ctx_.error_log->error("ConnectToConference :: call statistics not saved (client_id: {}, conference: {})",
                              me.id, tag);
        }
    }

    // Comes after the membership has changed, so that the lists are built from the new state.
    RefreshConferenceListsOfAll();
    ctx_.system_log->info("Client {0:d} connected to the conference: {1}", me.id, tag);
}

// --- Leaving ---

void Processor::DisconnectFromConference(Session session)
{
    // GetId reports an unknown session as 0, whereas the record from GetClient has the id -1.
    if (ctx_.clients.GetId(session) == 0)
        return Unauthorized("DisconnectFromConference");
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    // A session that is already out of its conference, for instance after a shutdown, ends here
    // without an error, so leaving twice is harmless.
    if (tag.empty()) {
        ctx_.system_log->info("Processor::DisconnectFromConference :: Ignore late disconnect, session not in conference");
        return;
    }
    DisconnectFromConference(std::move(session), tag);
}

// Takes the session out first, then lets ConferenceRules decide from those who remain whether the
// conference ends. The remaining participants hear of the departure in either case; on a shutdown
// they are also told to disconnect and are removed. Statistics and conference lists follow last.
void Processor::DisconnectFromConference(Session session, std::string_view tag_view)
{
    const std::int64_t id = ctx_.clients.GetId(session);
    if (id == 0)
        return Unauthorized("DisconnectFromConference");
    if (tag_view.empty()) {
        ctx_.system_log->info("Processor::DisconnectFromConference :: Ignore late disconnect, session not in conference");
        return;
    }
    // A copy of its own keeps the tag valid while the conference is changed, whatever storage the
    // view refers to.
    const std::string tag(tag_view);

    // The grants are looked up by session within the conference, so they have to be read before
    // DeleteClient; afterwards the leaver's role could no longer be told.
    const std::uint32_t w = ctx_.conferences.GetClientGrants(tag, session);
    const std::int64_t founder = ctx_.conferences.GetConferenceFounder(tag);
    const bool temp = ctx_.conferences.GetConferenceTemp(tag);
    ctx_.conferences.DeleteClient(tag, session);
    DetachConferenceMedia(session);

    const auto remaining = ctx_.conferences.GetClients(tag);
    // "Left" means left over here: true when the founder or a presenter is still among the
    // remaining participants, not when one has gone.
    const bool leader_left = std::any_of(remaining.begin(), remaining.end(), [&](const auto& e) {
        return e.client_id == founder || (e.flags & F::presenter);
    });
    // Likewise true when a moderator remains.
    const bool moderator_left =
        std::any_of(remaining.begin(), remaining.end(), [](const auto& e) { return (e.flags & F::moderator) != 0; });
    const bool manager = (w & (F::presenter | F::moderator)) || id == founder;
    // The decision needs the count without the leaver, which is why `remaining` is read after the
    // deletion.
    const auto outcome = Rules::DecideLeave(manager, leader_left, moderator_left, temp, remaining.size());
    if (outcome.retained_by_moderator)
        ctx_.system_log->info(
            "Processor::DisconnectFromConference :: Conference {0} retained after manager {1:d} left because a "
            "moderator is still connected",
            tag, id);

    const std::string gone = Proto::CHANGE_MEMBER_STATE::Command(Proto::Member(id, Proto::MemberState::Online)).Serialize();
    const std::string bye = Proto::DISCONNECT_FROM_CONFERENCE::Command().Serialize();
    for (const auto& e : remaining) {
        e.session->write(std::string(gone));
        // On a shutdown each remaining participant gets both messages, first that the member is
        // gone and then the order to disconnect.
        if (outcome.shutdown && e.session != session)
            e.session->write(std::string(bye));
    }
    if (!remaining.empty()) {
        // The receivers are already gone, but the client still lists its devices, so the others
        // can be told which ones to drop.
        for (const auto& [device_id, device] : ctx_.clients.GetDevices(session)) {
            const std::string notice =
                Proto::DEVICE_DISCONNECT::Command(device.type, static_cast<std::uint32_t>(device_id), id).Serialize();
            for (const auto& e : remaining)
                e.session->write(std::string(notice));
        }
    }
    if (outcome.shutdown) {
        // Works from the snapshot and before DeleteClients. Calling DisconnectFromConference for
        // each session instead would repeat the decision and all the notices for every one of
        // them.
        for (const auto& e : remaining) {
            FinishCallStats(e.session);
            DetachConferenceMedia(e.session);
        }
        const auto disconnected = ctx_.conferences.DeleteClients(tag);
        ctx_.system_log->info(
            "Processor::DisconnectFromConference :: Conference {0} shutdown after client {1:d} left, disconnected "
            "clients: {2:d}",
            tag, id, disconnected.size());
    }
    // The leaver isn't in `remaining`, so its records are closed separately, with or without a
    // shutdown.
    FinishCallStats(session);
    RefreshConferenceListsOfAll();
    ctx_.system_log->info("Client {0:d} disconnected from conference {1}", id, tag);
}

// Closes the call row and the attendance, then resets both ids to values that count as none. A
// second call for the same session therefore changes nothing, and the next join opens new records.
void Processor::FinishCallStats(const Session& session)
{
    const std::int32_t stat_id = ctx_.clients.GetStatId(session);
    if (stat_id > 0) {
        db::connection con(db::dbms::sqlite, ctx_.db.history);
        db::query q(con);
        // The null test keeps an end time that has already been written.
        q.prepare("update call_stats set time_end = ? where id = ? and time_end is null");
        q.set(0, static_cast<long long>(Now()));
        q.set(1, stat_id);
        q.step();
        ctx_.clients.SetStatId(session, -1);
    }
    const std::int64_t attendance = ctx_.clients.GetConferenceAttendanceId(session);
    if (attendance > 0) {
        stats_->FinishAttendance(attendance);
        ctx_.clients.SetConferenceAttendanceId(session, 0);
    }
}

}  // namespace Processor
