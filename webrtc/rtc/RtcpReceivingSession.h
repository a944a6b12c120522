#pragma once
// The receiving side of a track's RTCP: receiver reports (RFC 3550 section 6.4.2, with the loss,
// jitter and round-trip fields) about once a second, and a picture loss indication (RFC 4585)
// when a keyframe is requested.
#include "webrtc/rtc/MediaHandler.h"

#include <atomic>
#include <mutex>
#include <string>

namespace rtc {

class RtcpReceivingSession : public MediaHandler {
public:
    RtcpReceivingSession();

    void incoming(const std::byte* data, size_t size, bool rtcp, Output& out) override;
    void tick(Clock::time_point now, Output& out) override;
    bool requestKeyframe(Output& out) override;

    // Packets received and the SSRC they came from (0 before the first).
    uint64_t packetsReceived() const { return packets_.load(std::memory_order_relaxed); }
    uint32_t remoteSsrc() const { return ssrc_.load(std::memory_order_relaxed); }

private:
    void onRtp(const std::byte* data, size_t size, Output& out);

    const uint32_t localSsrc_;
    const std::string cname_;
    std::atomic<uint32_t> ssrc_{0};
    std::atomic<uint64_t> packets_{0};

    // Receive-thread state (RFC 3550 appendix A.1 and A.8).
    bool started_ = false;
    uint16_t maxSeq_ = 0;
    uint32_t cycles_ = 0;
    uint32_t baseSeq_ = 0;
    uint32_t received_ = 0;
    uint32_t expectedPrior_ = 0;
    uint32_t receivedPrior_ = 0;
    double jitter_ = 0;
    int64_t lastTransit_ = 0;
    bool transitValid_ = false;
    uint32_t lastSr_ = 0;
    Clock::time_point lastSrArrival_{};
    Clock::time_point nextReport_{};
};

}  // namespace rtc
