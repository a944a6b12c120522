/*
 * Gives a viewer its receivers of other participants' devices and takes them away again. One
 * reception is held in three places: on the device's translator, in the ledger and among the SSRCs
 * of the viewer's record. ConnectDeviceTo adds to all three before it writes the announcement, and
 * WithdrawDeviceFrom removes from all three before its notice is written or kept. Both
 * AnnounceDevicesOf overloads filter an owner's devices by what the viewer may see and hand the
 * rest to ConnectDeviceTo. CatchUpRestored joins these steps for a session taken over, and its
 * order matters: withdrawals first, then kept notices, then announcements.
 */
#include "hub/conference/MediaAnnouncements.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <tuple>

#include "hub/context/HubContext.h"
#include "hub/conference/MemberNotices.h"
#include "seam/IWSSession.h"
#include "hub/routing/MediaSources.h"
#include "media/TranslatorPool.h"
#include "protocol/CmdDevices.h"

namespace Processor {

namespace {

// The colour space every announced device is given.
constexpr Video::ColorSpace kAnnouncedColorSpace{6};

}  // namespace

MediaAnnouncements::MediaAnnouncements(ClientContainer& clients, ConferenceContainer& conferences,
                                       MediaLedger& ledger, TranslatorPool& translators, IdCounters& ids,
                                       const HubSettings& settings, HandoverGate& handover,
                                       ConferenceWiring& wiring)
    : clients_(clients),
      conferences_(conferences),
      ledger_(ledger),
      translators_(translators),
      ids_(ids),
      settings_(settings),
      handover_(handover),
      wiring_(wiring)
{
}

std::string MediaAnnouncements::ReceiverHost(const std::string& address, const Session& viewer)
{
    // The socket's address is used only when no logon address is known. With neither an address
    // nor a viewer the result is an empty string.
    return address.empty() && viewer ? viewer->client_ip() : address;
}

void MediaAnnouncements::ConnectDeviceTo(const Session& viewer, const DeviceOwner& owner, std::int32_t device_id,
                                         const DeviceValues& device, ReceiverClaim claim)
{
    const auto id = static_cast<std::uint32_t>(device_id);
    // A device whose translation is not made yet is being announced right now: its own announcement
    // reaches this viewer, as it is in the conference already.
    const auto translation = ledger_.GetTranslation(id);
    if (!translation)
        return;
    // A device whose author SSRC is bound nowhere yet is announced once it is.
    if (!translators_.IsBound(id))
        return;
    const ClientContainer::Viewer me = clients_.GetViewer(viewer);
    // This check stands before an SSRC is drawn or anything is registered, so returning here
    // leaves nothing to undo.
    if (me.id == -1 || me.Waits())
        return;
    const MediaLedger::Owner seer{me.id, me.connection_id};
    // Zero means that no receiver is held. For a viewer holding receiver 5001, Once returns below,
    // Repeat writes again with 5001 and the translation's port and author, and Again skips the
    // lookup and draws a new SSRC beside 5001.
    std::uint32_t receiver = claim == ReceiverClaim::Again ? 0 : ledger_.HeldReceiver(seer, id);
    std::uint16_t port = translation->port;
    std::uint32_t author = translation->author;
    if (receiver != 0 && claim == ReceiverClaim::Once)
        return;  // announced to this viewer already
    if (receiver == 0) {
        receiver = ids_.NextSSRC();
        if (claim == ReceiverClaim::Again)
            ledger_.AddReceiver(receiver, id, seer);
        else if (!ledger_.ClaimReceiver(receiver, id, seer))
            return;
        const std::string host = ReceiverHost(me.address, viewer);
        // The port and author returned for the new receiver replace those read from the
        // translation above, so the message carries the values that belong to this receiver.
        std::tie(port, author) = translators_.AddReceiver(id, receiver, SessionSource(clients_, viewer, host));
        clients_.AddSSRC(viewer, receiver);
        CatchUpProvenHost(translators_, clients_, viewer, receiver, host);
    }
    // A viewer whose connection ends after this is told again by its catch-up. A joiner is told
    // every device of the conference: held to no pending limit, written as fast as it reads.
    viewer->write_catch_up(Proto::DEVICE_CONNECT::Command(Proto::DEVICE_CONNECT::ConnectType::Announcement,
                                                          device.type, id, owner.id, device.metadata, receiver, author,
                                                          settings_.Live()->bind_address, port, owner.name,
                                                          device.resolution, kAnnouncedColorSpace, device.video_codec,
                                                          device.audio_codec, false, owner.secure_key)
                               .Serialize());
}

void MediaAnnouncements::WithdrawDeviceFrom(const Session& viewer, std::int64_t owner_id, std::uint32_t device_id,
                                            Proto::DeviceType type)
{
    // The ledger lists the receivers of all viewers of the device, so they are matched against the
    // viewer's own SSRCs. With device receivers 11 and 12 and a viewer holding 12 and 30, only 12
    // is removed. More than one can match, since an Again claim adds a receiver without removing
    // the earlier one.
    const auto held = clients_.GetSSRCs(viewer);
    for (std::uint32_t receiver : ledger_.ReceiversOf(device_id)) {
        if (std::find(held.begin(), held.end(), receiver) == held.end())
            continue;
        translators_.DeleteReceiver(device_id, receiver);
        ledger_.DeleteReceiver(receiver);
        clients_.DeleteSSRC(viewer, receiver);
    }
    // The notice goes out even when no receiver matched above.
    WriteOrKeep(viewer, device_id, Proto::DEVICE_DISCONNECT::Command(type, device_id, owner_id).Serialize());
}

void MediaAnnouncements::DropReceptions(const Session& session)
{
    for (std::uint32_t ssrc : clients_.GetSSRCs(session)) {
        // The device must be looked up before the ledger entry goes, as the translator needs its
        // id. An SSRC that the ledger ties to no device is only dropped from the session's record.
        // The session is written no withdrawal here; only the hook is told.
        if (auto device = ledger_.ReceiverDevice(ssrc)) {
            translators_.DeleteReceiver(*device, ssrc);
            ledger_.DeleteReceiver(ssrc);
            if (withdrawn_)
                withdrawn_(session, *device);
        }
        clients_.DeleteSSRC(session, ssrc);
    }
}

void MediaAnnouncements::DetachConferenceMedia(const Session& session)
{
    DropReceptions(session);
    // This is the other direction: the receivers that others have of this session's devices. Those
    // viewers are neither written to nor reported to the hook from here.
    for (const auto& [device_id, device] : clients_.GetDevices(session)) {
        const auto id = static_cast<std::uint32_t>(device_id);
        for (std::uint32_t receiver : ledger_.ReceiversOf(id)) {
            translators_.DeleteReceiver(id, receiver);
            ledger_.DeleteReceiver(receiver);
        }
    }
}

void MediaAnnouncements::AnnounceDevicesOf(const ClientContainer::Shown& owner, const ConferenceContainer::Room& room,
                                           const ConferenceContainer::Client* owner_entry,
                                           const ConferenceContainer::Client* viewer_entry, const Session& viewer,
                                           ReceiverClaim claim)
{
    // One answer covers all the owner's devices, so two cameras are shown or hidden together. A
    // device of any type other than the three tested below is passed on unfiltered.
    const Seen seen = SeenBy(room, owner_entry, viewer_entry);
    for (const auto& [device_id, device] : owner.devices) {
        if ((device.type == Proto::DeviceType::Camera && !seen.camera) ||
            (device.type == Proto::DeviceType::Microphone && !seen.microphone) ||
            (device.type == Proto::DeviceType::Demonstration && !seen.demonstration))
            continue;
        ConnectDeviceTo(viewer, DeviceOwner(owner.id, owner.name, owner.secure_key), device_id, device, claim);
    }
}

void MediaAnnouncements::AnnounceDevicesOf(const Session& owner_session, const Session& viewer, std::string_view tag,
                                           ReceiverClaim claim)
{
    const Client owner = clients_.GetClient(owner_session);
    if (owner.id == -1)
        return;
    // The rights are asked of the live conference here, whereas the other overload works them out
    // from its copy. They are read once, before the loop.
    const bool camera = conferences_.IsCameraVisible(tag, owner_session, viewer, true);
    const bool microphone = conferences_.IsMicrophoneHear(tag, owner_session, viewer, true);
    const bool demonstration = conferences_.IsDemonstrationVisible(tag, owner_session, viewer, true);
    for (const auto& [device_id, device] : owner.devices) {
        if ((device.type == Proto::DeviceType::Camera && !camera) ||
            (device.type == Proto::DeviceType::Microphone && !microphone) ||
            (device.type == Proto::DeviceType::Demonstration && !demonstration))
            continue;
        ConnectDeviceTo(viewer, owner, device_id, device, claim);
    }
}

void MediaAnnouncements::WriteOrKeep(const Session& participant, std::uint32_t device_id, const std::string& text)
{
    // The hook runs whether the notice is written now or kept, so the stream's carrier does not
    // wait for the viewer's return.
    if (withdrawn_)
        withdrawn_(participant, device_id);
    // This call is made for a connected participant too: its false result means "write it now",
    // while the notice stays remembered for a later catch-up.
    if (!clients_.KeepWithdrawal(participant, device_id, text))
        participant->write(std::string(text));
}

void MediaAnnouncements::CatchUpRestored(const Session& session)
{
    const auto pass = handover_.Pass();
    // The tag has to be read before its wiring lock can be taken, so the session may change
    // conference in between; the room is compared with the tag again below. Outside a conference
    // the lock stays empty.
    const std::string tag = conferences_.GetConnectedClientConferenceTag(session);
    std::unique_lock<std::mutex> wiring;
    if (!tag.empty())
        wiring = wiring_.Hold(tag);
    // The recent withdrawals go (again), but for devices it holds now: a client that comes back
    // later than the grace period finds no session to take over.
    const ClientContainer::Viewer me = clients_.GetViewer(session);
    // A device withdrawn and then announced again has a receiver in the ledger. Repeating its old
    // withdrawal would make the client drop a device it rightly holds, so that one is skipped.
    for (auto& withdrawal : clients_.RecentWithdrawals(session, std::chrono::seconds(settings_.stale_grace_sec)))
        if (ledger_.HeldReceiver({me.id, me.connection_id}, withdrawal.device_id) == 0)
            session->write(std::move(withdrawal.message));
    // What was kept for it goes next, and it is caught up: what comes later is written as it comes.
    for (std::string& text : clients_.TakeKept(session))
        session->write(std::move(text));
    const ConferenceContainer::Room room = conferences_.GetSessionRoom(session);
    // If the conference changed meanwhile, the lock held belongs to the old one, and nothing may
    // be announced under it.
    if (room.tag.empty() || room.tag != tag)
        return;
    for (const auto& e : room.participants)
        if (e.session != session)
            AnnounceDevicesOf(e.session, session, room.tag, ReceiverClaim::Repeat);
}

}  // namespace Processor
