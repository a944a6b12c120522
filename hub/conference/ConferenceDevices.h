#pragma once
// Capture devices and their receivers: the ids a device is given, a device connected or taken
// away with its announcements, a receiver added or removed, a resolution change, microphone
// activity, and the bitrate a participant receives.
#include <atomic>
#include <cstddef>
#include <cstdint>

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

private:
    HubContext& ctx_;
    MediaLedger& media_ledger_;
    MediaAnnouncements& media_;
    MemberStates& members_;
    std::atomic<std::uint32_t> issued_since_prune_{0};
};

}  // namespace Processor
