#pragma once
// Announcing devices to the viewers of a conference: a viewer's receiver of a device is made on the
// device's translator, registered with the media ledger and the viewer's record, and the viewer is
// told (device_connect); a withdrawal undoes it and tells the viewer (device_disconnect), or keeps
// the notice for a viewer that will catch up. A restored session's catch-up is told here too.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "hub/routing/MediaLedger.h"
#include "state/Client.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "protocol/Member.h"

namespace Processor {

class TranslatorPool;
class IdCounters;
struct HubSettings;
class HandoverGate;
class ConferenceWiring;

class MediaAnnouncements {
public:
    using Session = SessionPtr;

    // The owner of a device as its announcements name it.
    struct DeviceOwner {
        DeviceOwner(std::int64_t id, std::string_view name, std::string_view secure_key)
            : id(id), name(name), secure_key(secure_key)
        {
        }
        // Implicit: a session's record names its devices' owner.
        DeviceOwner(const Client& c) : DeviceOwner(c.id, c.name, c.secure_key) {}
        std::int64_t id;
        std::string_view name;
        std::string_view secure_key;
    };
    // How a device is announced to a viewer: Once gives no second receiver to a viewer that has
    // one for the device already (a join racing the device's own announcement); Repeat tells such
    // a viewer again under the receiver it holds (a restored client's catch-up); Again always
    // makes a fresh one (a change of rights or of the floor announces anew).
    enum class ReceiverClaim { Once, Repeat, Again };

    // The address clients send media to comes from the live settings; receiver SSRCs from the
    // hub's counters. A catch-up holds the hub's handover pass and its conference's wiring lock.
    MediaAnnouncements(ClientContainer& clients, ConferenceContainer& conferences, MediaLedger& ledger,
                       TranslatorPool& translators, IdCounters& ids, const HubSettings& settings,
                       HandoverGate& handover, ConferenceWiring& wiring);

    // Registers a new receiver SSRC of the viewer for the device and tells the viewer. Nothing for
    // a viewer whose connection is gone, or that is not caught up since its take-over: its
    // catch-up tells it.
    void ConnectDeviceTo(const Session& viewer, const DeviceOwner& owner, std::int32_t device_id,
                         const DeviceValues& device, ReceiverClaim claim = ReceiverClaim::Again);
    // The host a viewer's receivers belong to: the address its session logged on from, which stays
    // known while the session is stale (its socket, and the socket's address, are gone then).
    static std::string ReceiverHost(const std::string& address, const Session& viewer);
    // The devices of the owner session that the viewer may see in the conference, announced to
    // it as the claim says.
    void AnnounceDevicesOf(const Session& owner_session, const Session& viewer, std::string_view tag,
                           ReceiverClaim claim);
    // The same from a copy of the conference: the owner's and the viewer's entries in it (null
    // when not a participant) and what the owner shows.
    void AnnounceDevicesOf(const ClientContainer::Shown& owner, const ConferenceContainer::Room& room,
                           const ConferenceContainer::Client* owner_entry,
                           const ConferenceContainer::Client* viewer_entry, const Session& viewer,
                           ReceiverClaim claim);
    // Takes the viewer's receivers of the owner's device off its translator and tells the viewer:
    // it may no longer receive it.
    void WithdrawDeviceFrom(const Session& viewer, std::int64_t owner_id, std::uint32_t device_id,
                            Proto::DeviceType type);
    // Writes the withdrawal of a device to a participant, and remembers it with the participant's
    // record for its catch-ups: one whose connection is gone (its session stale), or that was
    // taken over and is not caught up yet, is told it by its catch-up.
    void WriteOrKeep(const Session& participant, std::uint32_t device_id, const std::string& text);
    // A session just taken over by its reconnecting client catches up. What was written just
    // before its old connection ended may never have arrived, and neither the server nor the
    // client can tell: so the withdrawals of the last grace period are written again (but for
    // devices it holds now), then what was kept for it, then every device of its
    // conference it may see is announced, under the receiver SSRC it holds when it has one (a
    // client takes an announcement of a receiver it holds as a repeat, and a withdrawal of a device
    // it does not hold as nothing), with a new one when it has none.
    void CatchUpRestored(const Session& session);
    // Ends every stream the session receives.
    void DropReceptions(const Session& session);
    // Told of every device a session may no longer receive (withdrawn, or out of its sight), so
    // that what carries it to the session (a WebRTC peer) ends with it. Set once, before use.
    using Withdrawn = std::function<void(const Session& viewer, std::uint32_t device_id)>;
    void SetWithdrawnHook(Withdrawn withdrawn) { withdrawn_ = std::move(withdrawn); }
    // Takes the session's receivers off the translators, and the receivers others have of its
    // devices: what it no longer may see, and what may no longer see it.
    void DetachConferenceMedia(const Session& session);

private:
    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    MediaLedger& ledger_;
    TranslatorPool& translators_;
    IdCounters& ids_;
    const HubSettings& settings_;
    HandoverGate& handover_;
    ConferenceWiring& wiring_;
    Withdrawn withdrawn_;
};

}  // namespace Processor
