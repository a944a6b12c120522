#pragma once
// Whether a session may use a device or an SSRC it names: its own devices and the SSRCs the
// server gave it, and other participants' devices only when it sees or hears them in its own
// conference.
#include <cstdint>
#include <string>
#include <string_view>

#include "state/Client.h"
#include "hub/routing/MediaLedger.h"

namespace Proto::WEBRTC_OFFER {
class Command;
}

namespace Processor {

class ClientContainer;
class ConferenceContainer;

// The first record (registry order) whose session announced the device; the default record (id
// -1) when none did.
Client FindDeviceOwner(const ClientContainer& clients, std::int32_t device_id);

// Whether the viewer may receive the owner's device of this type: both sit in the conference
// `tag` and the viewer sees the camera or demonstration, or hears the microphone; devices of
// other types go to every participant.
bool MayReceiveDevice(const ConferenceContainer& conferences, std::string_view tag, const SessionPtr& owner,
                      const SessionPtr& viewer, Proto::DeviceType type);

// Whether the SSRC is one the server gave the session: a receiver SSRC it holds, or one issued
// with a device id.
bool IsSessionSsrc(const ClientContainer& clients, const MediaLedger& ledger, const Client& record,
                   std::uint32_t ssrc);

// The translator ports a session may name.
struct PortRange {
    std::uint16_t start = 0;
    std::uint16_t count = 0;
    bool Contains(std::uint16_t port) const { return port >= start && port - start < count; }
};

// Checks the conference, device, SSRCs and port of a WebRTC offer against what the server gave
// the session. Empty when the offer may go on, else why not.
std::string CheckWebRTCOffer(const ClientContainer& clients, const ConferenceContainer& conferences,
                             const MediaLedger& ledger, PortRange ports, const SessionPtr& session,
                             const Proto::WEBRTC_OFFER::Command& offer);

}  // namespace Processor
