#pragma once
// Capture devices and their receivers: the ids a device is given, a device connected or taken
// away with its announcements, a receiver added or removed, a resolution change, microphone
// activity, and the bitrate a participant receives.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "seam/IProcessor.h"

namespace Processor {

class HubContext;
class MediaLedger;
class MediaAnnouncements;
class MemberStates;

class ConferenceDevices {
public:
    using Session = IProcessor::Session;

    // The capture devices one session may hold at once: a browser announces its camera,
    // microphone and screen (and the screen's sound), a desktop client a few more cameras.
    static constexpr std::size_t kDevicesPerSession = 8;
    // The capture devices all sessions of one user may hold together: what one user shows in a
    // conference, and so what every joiner there is told of him, whatever the number of his sessions.
    static constexpr std::size_t kDevicesPerUser = 16;

    ConferenceDevices(HubContext& ctx, MediaLedger& ledger, MediaAnnouncements& media, MemberStates& members);

    void GetNewDeviceParams(Session session, const Proto::DEVICE_PARAMS::Command& cmd);
    void AddCaptureDevice(Session session, const Proto::DEVICE_CONNECT::Command& cmd);
    void DeleteCaptureDevice(Session session, const Proto::DEVICE_DISCONNECT::Command& cmd);
    void AddReceiverToTranslation(Session session, const Proto::RENDERER_CONNECT::Command& cmd);
    void DeleteReceiverFromTranslation(Session session, const Proto::RENDERER_DISCONNECT::Command& cmd);
    void ChangeResolution(Session session, const Proto::RESOLUTION_CHANGE::Command& cmd);
    void MicrophoneActive(Session session, const Proto::MICROPHONE_ACTIVE::Command& cmd);
    void SetMaxBitrate(Session session, const Proto::SET_MAX_BITRATE::Command& cmd);

    // What the translators call once they bind an author SSRC (its first datagram from its
    // session's host, its socket's, or an answered challenge), on their receive thread: it only
    // notes the SSRC, and stays valid whichever of the two goes first.
    std::function<void(std::uint32_t)> BoundNotifier() const;
    // The work timer's tick: the devices whose author SSRC was bound since are announced to their
    // conference's viewers. Viewers are told of a device only once its media flows from its owner,
    // so nobody but the owner can have sent with its SSRC first.
    void AnnounceBoundDevices();

private:
    HubContext& ctx_;
    MediaLedger& media_ledger_;
    MediaAnnouncements& media_;
    MemberStates& members_;
    std::atomic<std::uint32_t> issued_since_prune_{0};

    // The new devices whose author SSRC is bound nowhere yet, by that SSRC.
    struct Waiting {
        std::weak_ptr<IWSSession> session;
        std::uint32_t device_id = 0;
    };
    std::mutex waiting_mutex_;
    std::unordered_map<std::uint32_t, Waiting> waiting_;
    // The author SSRCs the translators bound since the last tick.
    struct Bound {
        std::mutex mutex;
        std::vector<std::uint32_t> authors;
    };
    const std::shared_ptr<Bound> bound_ = std::make_shared<Bound>();
};

}  // namespace Processor
