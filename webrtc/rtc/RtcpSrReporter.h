#pragma once
// Sends RTCP sender reports (RFC 3550 section 6.4.1) with SDES CNAME for the stream a track
// sends, about once a second, mapping the wall clock to the stream's RTP clock.
#include "webrtc/rtc/MediaHandler.h"
#include "webrtc/rtc/RtpPacketizationConfig.h"

#include <atomic>
#include <memory>

namespace rtc {

class RtcpSrReporter : public MediaHandler {
public:
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config);

    void outgoing(const std::byte* data, size_t size, bool rtcp) override;
    void tick(Clock::time_point now, Output& out) override;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

    uint32_t packetCount() const;
    uint32_t octetCount() const;

private:
    std::atomic<uint32_t> packets_{0};
    std::atomic<uint32_t> octets_{0};
    bool sent_ = false;
    uint32_t lastTimestamp_ = 0;
    Clock::time_point lastSendTime_{};
    Clock::time_point nextReport_{};
};

}  // namespace rtc
