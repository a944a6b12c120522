/*
 * Judges what a session names in a WebRTC offer against the client registry, the conference state
 * and the media ledger. CheckWebRTCOffer ties the helpers together: it loads the sender's record,
 * checks the conference and receiver SSRC, then takes one of three paths (no device, subscription,
 * publication) and returns the first objection as text. The state is read through separate calls
 * without a common lock, so the verdict holds for the moment of the check.
 */
#include "hub/routing/MediaChecks.h"

#include <algorithm>

#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "protocol/CmdWebRTC.h"

namespace Processor {

Client FindDeviceOwner(const ClientContainer& clients, std::int32_t device_id)
{
    for (auto& record : clients.GetClients())
        if (record.devices.Has(device_id))
            return record;
    return Client{};
}

bool MayReceiveDevice(const ConferenceContainer& conferences, std::string_view tag, const SessionPtr& owner,
                      const SessionPtr& viewer, Proto::DeviceType type)
{
    // The empty tag has to be refused first: two sessions that both report an empty tag would
    // otherwise compare equal and pass as sharing a conference.
    if (tag.empty() || !owner || conferences.GetConnectedClientConferenceTag(owner) != tag ||
        conferences.GetConnectedClientConferenceTag(viewer) != tag)
        return false;
    switch (type) {
    case Proto::DeviceType::Camera:
        return conferences.IsCameraVisible(tag, owner, viewer, true);
    case Proto::DeviceType::Microphone:
        return conferences.IsMicrophoneHear(tag, owner, viewer, true);
    case Proto::DeviceType::Demonstration:
        return conferences.IsDemonstrationVisible(tag, owner, viewer, true);
    default:
        return true;
    }
}

bool IsSessionSsrc(const ClientContainer& clients, const MediaLedger& ledger, const Client& record,
                   std::uint32_t ssrc)
{
    const auto held = clients.GetSSRCs(record.session);
    if (std::find(held.begin(), held.end(), ssrc) != held.end())
        return true;
    return ledger.IsIssuedSsrc({record.id, record.connection_id}, ssrc);
}

std::string CheckWebRTCOffer(const ClientContainer& clients, const ConferenceContainer& conferences,
                             const MediaLedger& ledger, PortRange ports, const SessionPtr& session,
                             const Proto::WEBRTC_OFFER::Command& offer)
{
    const Client me = clients.GetClient(session);
    if (me.id == -1)
        return "session not logged on";
    const std::string tag = conferences.GetConnectedClientConferenceTag(session);
    // An offer may leave its tag empty; the checks below use the session's own tag, not the
    // offer's.
    if (!offer.conference_tag.empty() && offer.conference_tag != tag)
        return "conference is not the session's";
    if (offer.receiver_ssrc != 0 && !IsSessionSsrc(clients, ledger, me, offer.receiver_ssrc))
        return "receiver ssrc not issued to the session";

    const auto device_id = static_cast<std::int32_t>(offer.device_id);
    const bool subscribe = offer.scope == Proto::kScopeAudioSubscribe || offer.scope == Proto::kScopeVideoSubscribe;
    // Device id 0 names no device, so there is no owner or translation to compare with. Only the
    // author SSRC and the port are judged, and a 0 in either counts as not named.
    if (offer.device_id == 0) {
        if (offer.author_ssrc != 0 && !IsSessionSsrc(clients, ledger, me, offer.author_ssrc))
            return "author ssrc not issued to the session";
        if (offer.port != 0 && !ports.Contains(offer.port))
            return "port is no translator port";
        return {};
    }

    const auto translation = ledger.GetTranslation(offer.device_id);
    if (subscribe) {
        const Client owner = FindDeviceOwner(clients, device_id);
        if (owner.id == -1)
            return "device unknown";
        const Proto::DeviceType type = owner.devices.GetType(device_id);
        const bool audio = offer.scope == Proto::kScopeAudioSubscribe;
        // Both sides must agree: an audio scope on a camera gives true != false and is refused, a
        // video scope on a camera gives false != false and passes.
        if (audio != (type == Proto::DeviceType::Microphone))
            return "scope does not match the device";
        if (!MayReceiveDevice(conferences, tag, owner.session, session, type))
            return "device not visible to the session";
    } else {
        const bool own = me.devices.Has(device_id);
        // A publisher may also name a device its record does not list, provided the ledger issued
        // that id to it together with this very SSRC.
        const bool issued = offer.author_ssrc != 0 &&
                            ledger.IsIssued({me.id, me.connection_id}, offer.device_id, offer.author_ssrc);
        if (!own && !issued)
            return "device not the session's";
    }
    if (offer.author_ssrc != 0 && translation && translation->author != offer.author_ssrc)
        return "author ssrc does not match the device";
    // With a translation only its exact port passes. Without one, any port of the range does: for
    // start 5000 and count 10, 5009 passes and 5010 does not.
    if (offer.port != 0 && (translation ? translation->port != offer.port : !ports.Contains(offer.port)))
        return "port does not match the device";
    // A subscriber that names an author SSRC or a port needs a translation to be measured against;
    // with both 0 it passes without one.
    if (subscribe && (offer.author_ssrc != 0 || offer.port != 0) && !translation)
        return "device has no translation";
    return {};
}

}  // namespace Processor
