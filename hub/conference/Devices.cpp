// Capture devices, receivers, resolution, microphone activity and the receiving bitrate.
#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "foundation/TextLimits.h"
#include "seam/IWSSession.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/conference/ConferenceRules.h"
#include "hub/routing/MediaChecks.h"
#include "hub/routing/MediaSources.h"
#include "hub/context/HubContext.h"
#include "hub/conference/ConferenceDevices.h"
#include "hub/conference/MediaAnnouncements.h"
#include "hub/conference/MemberNotices.h"
#include "media/TranslatorPool.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdMemberAction.h"
#include "protocol/CmdReceivers.h"
#include "protocol/CmdSetMaxBitrate.h"

namespace Processor {

namespace {

// Issued ids of sessions that are gone are dropped after this many new issues.
constexpr std::uint32_t kPruneEvery = 256;

// Whom to tell when the session left its conference between the change and the snapshot.
const std::vector<ConferenceContainer::Client> kNobody;

// The answer that turns a device off: the client withdraws what it announced.
std::string TurnOff(Proto::DeviceType type)
{
    // Only the microphone has an action of its own here; every other type, a demonstration
    // included, is answered with TurnOffCamera.
    const auto action = type == Proto::DeviceType::Microphone ? Proto::MEMBER_ACTION::Action::TurnOffMicrophone
                                                               : Proto::MEMBER_ACTION::Action::TurnOffCamera;
    return Proto::MEMBER_ACTION::Command(action, Proto::MEMBER_ACTION::Result::None, -1, "").Serialize();
}

// Maps a device type to its flag on the conference member. Types without a flag fall through to
// the default and change nothing, so callers may pass whatever type the device has.
void SetDeviceFlag(ConferenceContainer& conferences, std::string_view tag, const SessionPtr& session,
                   Proto::DeviceType type, bool on)
{
    switch (type) {
    case Proto::DeviceType::Microphone:
        conferences.SetClientHasMicrophone(tag, session, on);
        break;
    case Proto::DeviceType::Demonstration:
        conferences.SetClientHasDemonstration(tag, session, on);
        break;
    case Proto::DeviceType::Camera:
        conferences.SetClientHasCamera(tag, session, on);
        break;
    default:
        break;
    }
}

}  // namespace

ConferenceDevices::ConferenceDevices(HubContext& ctx, MediaLedger& ledger, MediaAnnouncements& media,
                                     MemberStates& members)
    : ctx_(ctx), media_ledger_(ledger), media_(media), members_(members)
{
}

// Hands out a fresh device id and SSRC and records the pair in the ledger under the client id and
// connection id. AddCaptureDevice later accepts a new device only with a pair recorded this way
// for the same connection, so the Issue call has to come before the reply. The other fields of the
// reply echo the request.
void ConferenceDevices::GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("GetNewDeviceParams");
    const std::uint32_t device_id = ctx_.ids.NextDeviceId();
    const std::uint32_t ssrc = ctx_.ids.NextSSRC();
    media_ledger_.Issue({me.id, me.connection_id}, device_id, ssrc);
    // fetch_add returns the count before the increment, so the calls that see 255, 511 and so on
    // do the pruning, which is every 256th issue. Being atomic, it gives each value to one of
    // several concurrent calls. Relaxed order is enough, as the counter protects no other data.
    if (issued_since_prune_.fetch_add(1, std::memory_order_relaxed) % kPruneEvery == kPruneEvery - 1) {
        std::unordered_set<std::uint64_t> alive;
        // The client id fills the upper half of the key and the connection id the lower: client 2
        // on connection 7 gives 0x200000007. The cast to 32 bits keeps a negative connection id
        // from spreading its sign into the upper half. The lookup in PruneOwners must build its
        // key in the same way.
        for (const auto& c : ctx_.clients.GetClients())
            alive.insert((static_cast<std::uint64_t>(c.id) << 32) ^ static_cast<std::uint32_t>(c.connection_id));
        media_ledger_.PruneOwners([&](const MediaLedger::Owner& o) {
            return alive.count((static_cast<std::uint64_t>(o.client_id) << 32) ^
                               static_cast<std::uint32_t>(o.connection_id)) != 0;
        });
    }
    ctx_.system_log->trace("Client set new device id: {0:d}, ssrc: {1:d}", device_id, ssrc);
    session->write(Proto::DEVICE_PARAMS::Command(device_id, ssrc, cmd.device_type, cmd.ord, cmd.name, cmd.metadata,
                                                 cmd.resolution, cmd.color_space)
                       .Serialize());
}

// Registers a device in steps that depend on each other: check the ids, refuse what the conference
// does not allow, store the device, open its translation, confirm it to the author, then tell the
// viewers. Every refusal comes before the translation is opened, so a refused device leaves none
// behind. The viewers hear of it here only if its author SSRC is already bound; otherwise
// AnnounceBoundDevices does it later.
void ConferenceDevices::AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd)
{
    const auto pass = ctx_.handover.Pass();
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1 || me.removing)
        return ctx_.Unauthorized("AddCaptureDevice");
    const auto device_id = static_cast<std::int32_t>(cmd.device_id);
    // A device the session holds, registered again with its SSRC: the client's way of saying its
    // media comes from a new port now (a NAT that moved it). No new SSRC, no new receivers.
    const bool again = me.devices.Has(device_id) && ctx_.translators.IsAuthor(cmd.device_id, cmd.author_ssrc);
    // A repeated registration skips the ledger, because IsAuthor has already tied this SSRC to a
    // device the session holds.
    if (!again && !media_ledger_.IsIssued({me.id, me.connection_id}, cmd.device_id, cmd.author_ssrc)) {
        ctx_.error_log->warn(
            "Processor::AddCaptureDevice :: device id or ssrc not issued to the session (client_id: {}, device_id: {}, "
            "ssrc: {})",
            me.id, cmd.device_id, cmd.author_ssrc);
        return;
    }
    // The result names the field that is too long and is empty when both fit, so it serves as the
    // test and as the text of the log line.
    if (const std::string_view field = Common::TextLimits::DeviceTooLong(cmd.name, cmd.metadata); !field.empty()) {
        ctx_.error_log->warn("Processor::AddCaptureDevice :: {} too long, device not connected (client_id: {}, "
                             "device_id: {})",
                             field, me.id, cmd.device_id);
        return;
    }
    // This snapshot is taken before the conference is locked and tells which lock to take. The
    // room is read again further down, where its tag is compared with this one. `tag` refers into
    // `before`, so `before` has to outlive its uses.
    const ConferenceContainer::Room before = ctx_.conferences.GetSessionRoom(session);
    const std::string& tag = before.tag;
    // Stays empty for a session outside a conference. Otherwise it is held until the method
    // returns, so the flag, the receivers and the announcements change as one step for other code
    // that holds the same tag, such as AnnounceBoundDevices and DeleteCaptureDevice.
    std::unique_lock<std::mutex> wiring;
    if (!tag.empty()) {
        wiring = ctx_.wiring.Hold(tag);
        const auto flags = static_cast<std::uint32_t>(before.MemberValues(session));
        if (ConferenceRules::IsDeviceRefused(cmd.device_type, flags, before.conference.grants))
            return session->write(TurnOff(cmd.device_type));
    }

    // The limits per session and per user are passed into the call that adds the device, so there
    // is no gap between a check here and the insertion. On failure the client is told to turn the
    // device off, or it would go on believing that it is connected.
    if (!ctx_.clients.AddDevice(session, device_id, cmd.device_type, cmd.resolution, cmd.name, cmd.metadata,
                                kDevicesPerSession, kDevicesPerUser)) {
        ctx_.error_log->warn("Processor::AddCaptureDevice :: the session or its user holds as many devices as it may, "
                             "device not connected (client_id: {}, device_id: {}, devices: {} a session, {} a user)",
                             me.id, cmd.device_id, kDevicesPerSession, kDevicesPerUser);
        return session->write(TurnOff(cmd.device_type));
    }
    const std::uint16_t port = ctx_.translators.AddTranslation(
        cmd.device_id, cmd.author_ssrc, SessionSource(ctx_.clients, session, session->client_ip()));
    CatchUpProvenHost(ctx_.translators, ctx_.clients, session, cmd.author_ssrc, session->client_ip());
    if (again)
        ctx_.translators.Unbind(cmd.author_ssrc);  // the next datagram from the session's hosts binds it
    // AddReceiverToTranslation looks for this entry and ignores requests for a device that has
    // none.
    media_ledger_.SetTranslation(cmd.device_id, cmd.author_ssrc, port);
    const std::string address = ctx_.settings.Live()->bind_address;
    // The author learns its port before any viewer learns its SSRC: its media can be on its way
    // before somebody else (a neighbour behind its NAT) could send with that SSRC.
    session->write(Proto::DEVICE_CONNECT::Command(Proto::DEVICE_CONNECT::ConnectType::Confirmation, cmd.device_type,
                                                  cmd.device_id, me.id, cmd.metadata, 0, cmd.author_ssrc, address,
                                                  port, cmd.name, cmd.resolution, cmd.color_space, cmd.video_codec,
                                                  cmd.audio_codec, false, me.secure_key)
                       .Serialize());

    // Viewers are told of a new device once its author SSRC is bound: before, somebody else (a
    // neighbour behind its NAT who learned the SSRC) could have sent with it first.
    bool announce = again;
    // The entry goes into waiting_ before IsBound is asked. Asked the other way round, a binding
    // that fell between the two steps would find no entry in AnnounceBoundDevices, and the viewers
    // would not be told by either path.
    if (!again) {
        {
            std::lock_guard lock(waiting_mutex_);
            waiting_[cmd.author_ssrc] = Waiting{session, cmd.device_id};
        }
        if (ctx_.translators.IsBound(cmd.device_id)) {
            std::lock_guard lock(waiting_mutex_);
            // Whoever removes the entry makes the announcement. An erase count of 1 means this
            // call took it; 0 means AnnounceBoundDevices was faster and will do the telling.
            announce = waiting_.erase(cmd.author_ssrc) != 0;
        }
    }
    if (!tag.empty()) {
        SetDeviceFlag(ctx_.conferences, tag, session, cmd.device_type, true);
        // Read again after the flag was set, so that the notice carries the new state. If the
        // session has left or changed its conference by now, the tags differ and the loop runs
        // over kNobody. Both choices are const vectors, so the participants are not copied.
        const ConferenceContainer::Room room = ctx_.conferences.GetSessionRoom(session);
        MemberStateNotice entry(me, room, room.Find(session), room.MemberValues(session), true);
        for (const auto& p : room.tag == tag ? room.participants : kNobody) {
            entry.WriteTo(p);
            // The member state above goes to every participant, the author included. Only the
            // device announcement is held back while the author is unbound, and it skips the
            // author and those who may not see this type of device.
            if (!announce || p.session == session || !room.IsDeviceVisible(cmd.device_type, session, p.session))
                continue;
            const ClientContainer::Viewer viewer = ctx_.clients.GetViewer(p.session);
            // A viewer whose connection is gone is announced the device by its catch-up.
            if (viewer.id == -1 || viewer.Waits())
                continue;
            const std::uint32_t receiver = ctx_.ids.NextSSRC();
            // The claim comes before the receiver is added to the translators and to the session,
            // so a lost claim leaves nothing to undo. The SSRC drawn for it is simply not used.
            if (!media_ledger_.ClaimReceiver(receiver, cmd.device_id, {viewer.id, viewer.connection_id}))
                continue;  // the viewer's join announced it already
            const std::string viewer_host = MediaAnnouncements::ReceiverHost(viewer.address, p.session);
            ctx_.translators.AddReceiver(cmd.device_id, receiver,
                                         SessionSource(ctx_.clients, p.session, viewer_host));
            ctx_.clients.AddSSRC(p.session, receiver);
            CatchUpProvenHost(ctx_.translators, ctx_.clients, p.session, receiver, viewer_host);
            // Sent last, when the receiver behind the SSRC already exists. It differs from the
            // author's confirmation in two fields: it carries the viewer's receiver SSRC where the
            // confirmation has 0, and the member's name in place of the device's.
            p.session->write(Proto::DEVICE_CONNECT::Command(Proto::DEVICE_CONNECT::ConnectType::Announcement,
                                                            cmd.device_type, cmd.device_id, me.id, cmd.metadata,
                                                            receiver, cmd.author_ssrc, address, port, me.name,
                                                            cmd.resolution, cmd.color_space, cmd.video_codec,
                                                            cmd.audio_codec, false, me.secure_key)
                                 .Serialize());
        }
    }
    ctx_.system_log->trace("Client {0:d} added capture device [{1}, {2:d}] id: {3:d}, author ssrc: {4:d}, port: {5:d}",
                       me.id, cmd.name, static_cast<std::int32_t>(cmd.device_type), cmd.device_id, cmd.author_ssrc,
                       port);
}

// The callback captures a copy of bound_ and not `this`, so it does not reach into this object
// when it runs. It only queues the author SSRC under a short lock; the announcing, which takes
// further locks, is left to AnnounceBoundDevices.
std::function<void(std::uint32_t)> ConferenceDevices::BoundNotifier() const
{
    return [bound = bound_](std::uint32_t author) {
        std::lock_guard lock(bound->mutex);
        bound->authors.push_back(author);
    };
}

// Works through the authors queued by BoundNotifier and tells the viewers of each device that was
// still waiting. It has to be called repeatedly, since nothing in the callback triggers it. A
// device is looked up anew at each step, because its session may have left, moved or dropped it
// since it was queued.
void ConferenceDevices::AnnounceBoundDevices()
{
    std::vector<std::uint32_t> bound;
    {
        std::lock_guard lock(bound_->mutex);
        // Swapping empties the queue in one step, so the callback is blocked only for that moment
        // and authors bound from here on are kept for the next call.
        bound.swap(bound_->authors);
    }
    {
        // Devices whose session went before they were bound.
        std::lock_guard lock(waiting_mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();)
            it = it->second.session.expired() ? waiting_.erase(it) : std::next(it);
    }
    for (const std::uint32_t author : bound) {
        Waiting waiting;
        {
            std::lock_guard lock(waiting_mutex_);
            auto it = waiting_.find(author);
            // No entry is a normal case: AddCaptureDevice saw the binding itself, the device was
            // deleted, or a repeated registration was bound again, which does not wait.
            if (it == waiting_.end())
                continue;
            waiting = it->second;
            waiting_.erase(it);
        }
        const Session session = waiting.session.lock();
        if (!session)
            continue;
        const auto pass = ctx_.handover.Pass();
        const Client me = ctx_.clients.GetClient(session);
        if (me.id == -1 || me.removing || !me.devices.Has(static_cast<std::int32_t>(waiting.device_id)) ||
            !ctx_.translators.IsAuthor(waiting.device_id, author))
            continue;  // the device went meanwhile
        const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
        if (tag.empty())
            continue;  // its conference's viewers are told as it joins one
        // The tag had to be read without the lock to know which one to take. Once it is held the
        // room is read again, and a session that has moved to another conference in between is
        // passed over.
        const auto wiring = ctx_.wiring.Hold(tag);
        const ConferenceContainer::Room room = ctx_.conferences.GetSessionRoom(session);
        if (room.tag != tag)
            continue;
        for (const auto& p : room.participants)
            if (p.session != session)
                media_.AnnounceDevicesOf(session, p.session, tag, MediaAnnouncements::ReceiverClaim::Once);
    }
}

// Undoes AddCaptureDevice under the same conference lock: the device goes from the session, then
// from waiting_, the translators and the ledger, and only then are the participants told. Unlike
// adding, it is still allowed while the session is being removed.
void ConferenceDevices::DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd)
{
    const auto pass = ctx_.handover.Pass();
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("DeleteCaptureDevice");
    const auto device_id = static_cast<std::int32_t>(cmd.device_id);
    if (!me.devices.Has(device_id)) {
        ctx_.error_log->warn("Processor::DeleteCaptureDevice :: device is not the session's (client_id: {}, device_id: {})",
                         me.id, cmd.device_id);
        return;
    }
    // The type is taken from the device as the session holds it, so the flag cleared and the
    // notice sent match what was registered, whatever type the command names.
    const Proto::DeviceType type = me.devices.GetType(device_id);
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    std::unique_lock<std::mutex> wiring;
    if (!tag.empty())
        wiring = ctx_.wiring.Hold(tag);
    ctx_.clients.DeleteDevice(session, device_id);
    // The author is asked for while the translation still exists. Without this erase the entry
    // would stay in waiting_ until the SSRC was bound or the session expired.
    if (const std::uint32_t author = ctx_.translators.AuthorOf(cmd.device_id)) {
        std::lock_guard lock(waiting_mutex_);
        waiting_.erase(author);
    }
    ctx_.translators.DeleteTranslation(cmd.device_id);
    media_ledger_.DeleteTranslation(cmd.device_id);

    if (!tag.empty()) {
        SetDeviceFlag(ctx_.conferences, tag, session, type, false);
        const ConferenceContainer::Room room = ctx_.conferences.GetSessionRoom(session);
        MemberStateNotice entry(me, room, room.Find(session), room.MemberValues(session), true);
        // Serialised once and reused for all participants. The session that deleted the device is
        // among them and gets the notice too.
        const std::string notice = Proto::DEVICE_DISCONNECT::Command(type, cmd.device_id, me.id).Serialize();
        for (const auto& p : room.tag == tag ? room.participants : kNobody) {
            entry.WriteTo(p);
            media_.WriteOrKeep(p.session, cmd.device_id, notice);
        }
    }
    ctx_.system_log->trace("Client {0:d} deleted capture device {1:d}", me.id, cmd.device_id);
}

// Lets a session receive a device through an SSRC of its own, either as a new receiver, as a
// repeated registration, or by moving the SSRC from another device. The checks run from the SSRC
// to the device, its visibility and its translation. A missing device or translation ends the call
// without a warning, while a foreign SSRC or an invisible device is logged.
void ConferenceDevices::AddReceiverToTranslation(Session session, const Proto::RENDERER_CONNECT::Command& cmd)
{
    const auto pass = ctx_.handover.Pass();
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1 || me.removing)
        return ctx_.Unauthorized("AddReceiverToTranslation");
    if (!IsSessionSsrc(ctx_.clients, media_ledger_, me, cmd.ssrc)) {
        ctx_.error_log->warn(
            "Processor::AddReceiverToTranslation :: ssrc not issued to the session (client_id: {}, device_id: {}, "
            "ssrc: {})",
            me.id, cmd.device_id, cmd.ssrc);
        return;
    }
    const auto device_id = static_cast<std::int32_t>(cmd.device_id);
    const Client owner = FindDeviceOwner(ctx_.clients, device_id);
    if (owner.id == -1)
        return;  // no such device: nothing to receive
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    if (!MayReceiveDevice(ctx_.conferences, tag, owner.session, session, owner.devices.GetType(device_id))) {
        ctx_.error_log->warn(
            "Processor::AddReceiverToTranslation :: device not visible to the session (client_id: {}, device_id: {})",
            me.id, cmd.device_id);
        return;
    }
    if (!media_ledger_.GetTranslation(cmd.device_id))
        return;  // not relayed (yet): nothing to receive
    // Read before AddOwnReceiver, which records the SSRC under the new device; afterwards the
    // device it served before could not be told.
    const auto before = media_ledger_.ReceiverDevice(cmd.ssrc);
    // A receiver the session holds for the device, registered again: the client's way of saying
    // it receives on a new port now (a NAT that moved it). It takes no further place.
    const bool again = media_ledger_.Receives({me.id, me.connection_id}, cmd.device_id, cmd.ssrc);
    if (!again && !media_ledger_.AddOwnReceiver(cmd.ssrc, cmd.device_id, {me.id, me.connection_id})) {
        ctx_.error_log->warn("Processor::AddReceiverToTranslation :: the session holds as many receivers of its own as "
                             "it may (client_id: {}, device_id: {}, ssrc: {}, receivers: {})",
                             me.id, cmd.device_id, cmd.ssrc, MediaLedger::kOwnReceiversPerOwner);
        return;
    }
    // A receiver SSRC serves one device at a time: it leaves the device it served, and takes its
    // source along (the socket that carries it, or where its session proved to be).
    std::optional<Transport::MediaSource> source;
    // The old source must be fetched before the receiver is deleted below. For an SSRC moving from
    // device 5 to device 9, the source is read from 5, the receiver is removed from 5, and it is
    // then added to 9 with that source. If the device stays the same, nothing is deleted.
    if (before)
        source = ctx_.translators.SourceOf(*before, cmd.ssrc);
    if (before && *before != cmd.device_id)
        ctx_.translators.DeleteReceiver(*before, cmd.ssrc);
    if (!source)
        source = SessionSource(ctx_.clients, session, session->client_ip());
    const auto [port, author] = ctx_.translators.AddReceiver(cmd.device_id, cmd.ssrc, *source);
    // Port 0 means that the translators did not take the receiver, so the ledger entry is
    // withdrawn and the SSRC is not added to the session.
    if (port == 0) {
        media_ledger_.DeleteReceiver(cmd.ssrc);
        return;
    }
    ctx_.clients.AddSSRC(session, cmd.ssrc);
    // A source that already has its socket needs no catching up; only one known by its hosts does.
    if (!source->HasSocket())
        CatchUpProvenHost(ctx_.translators, ctx_.clients, session, cmd.ssrc, session->client_ip());
    if (again)
        ctx_.translators.Unbind(cmd.ssrc);  // the next datagram from the session's hosts binds it
    ctx_.system_log->trace("Added receiver's ssrc {0:d} to device {1:d}", cmd.ssrc, cmd.device_id);
}

void ConferenceDevices::DeleteReceiverFromTranslation(Session session, const Proto::RENDERER_DISCONNECT::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("DeleteReceiverFromTranslation");
    const std::int64_t id = me.id;
    const auto& held = me.ssrcs;
    if (std::find(held.begin(), held.end(), cmd.ssrc) == held.end()) {
        // Removed already, with a leave or the device's withdrawal: nothing left to do.
        if (media_ledger_.WasGiven({me.id, me.connection_id}, cmd.ssrc) ||
            media_ledger_.IsIssuedSsrc({me.id, me.connection_id}, cmd.ssrc))
            return;
        ctx_.error_log->warn(
            "Processor::DeleteReceiverFromTranslation :: ssrc is not the session's (client_id: {}, device_id: {}, "
            "ssrc: {})",
            id, cmd.device_id, cmd.ssrc);
        return;
    }
    ctx_.translators.DeleteReceiver(cmd.device_id, cmd.ssrc);
    // The ledger returns an optional, and an empty one is unequal to any device id. An SSRC the
    // ledger does not know, or has under another device, is therefore left alone.
    if (media_ledger_.ReceiverDevice(cmd.ssrc) == cmd.device_id)
        media_ledger_.DeleteReceiver(cmd.ssrc);
    ctx_.clients.DeleteSSRC(session, cmd.ssrc);
    ctx_.system_log->trace("Deleted receiver's ssrc {0:d} from device {1:d}", cmd.ssrc, cmd.device_id);
}

void ConferenceDevices::ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("ChangeResolution");
    if (!me.devices.Has(static_cast<std::int32_t>(cmd.id))) {
        ctx_.error_log->warn("Processor::ChangeResolution :: device is not the session's (client_id: {}, device_id: {})",
                         me.id, cmd.id);
        return;
    }
    // Stored first, so the new value is in place before participants hear of it. The loop below
    // does not leave out the sender, who receives the change as well.
    ctx_.clients.SetDeviceResolution(session, static_cast<std::int32_t>(cmd.id), cmd.resolution);
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    if (!tag.empty()) {
        const std::string text = Proto::RESOLUTION_CHANGE::Command(cmd.id, cmd.resolution).Serialize();
        for (const auto& p : ctx_.conferences.GetClients(tag))
            p.session->write(std::string(text));
    }
    ctx_.system_log->trace("Changed resolution for device {0:d}", cmd.id);
}

// Passes microphone activity on to everyone in the conference, the sender included, and stores
// nothing. Outside a conference it returns before the device is checked, so such a message causes
// no warning.
void ConferenceDevices::MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd)
{
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("MicrophoneActive");
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    if (tag.empty())
        return;
    if (!me.devices.Has(static_cast<std::int32_t>(cmd.device_id))) {
        ctx_.error_log->warn("Processor::MicrophoneActive :: device is not the session's (client_id: {}, device_id: {})",
                         me.id, cmd.device_id);
        return;
    }
    // The sender is named by the server, whatever the client wrote.
    const std::string text = Proto::MICROPHONE_ACTIVE::Command(cmd.active_type, cmd.device_id, me.id).Serialize();
    for (const auto& p : ctx_.conferences.GetClients(tag))
        p.session->write(std::string(text));
}

void ConferenceDevices::SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd)
{
    // Stored before the client is read below, so that the snapshot handed to AnnounceMember is
    // taken after the change. Outside a conference the value is only stored, as there is nobody to
    // tell.
    ctx_.clients.SetMaxBitrate(session, cmd.bitrate);
    const std::string tag = ctx_.conferences.GetConnectedClientConferenceTag(session);
    if (tag.empty())
        return;
    const Client me = ctx_.clients.GetClient(session);
    if (me.id == -1)
        return ctx_.Unauthorized("SetMaxBitrate");
    members_.AnnounceMember(me, tag, true);
    ctx_.system_log->info(
        "SetMaxBitrate :: Set our maximum receiving bitrate (login: {0}, id: {1:d}, connection_id: {2:d}, bitrate: {3})",
        me.login, me.id, me.connection_id, cmd.bitrate);
}

}  // namespace Processor
