/*
 * Counts one SSRC's RTP packets as they go out and, on a periodic tick, puts the counts in an RTCP
 * sender report. outgoing() notes the last packet's timestamp and send time, from which tick()
 * extrapolates the RTP time to pair with the wall clock. Only the counts are atomic, so the two
 * calls must not run concurrently, though other threads may read the counts.
 */
#include "webrtc/rtc/RtcpSrReporter.h"

#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"

namespace rtc {

namespace {

constexpr auto kInterval = std::chrono::seconds(1);
constexpr uint64_t kNtpUnixOffset = 2208988800ull;  // seconds from 1900 to 1970

uint64_t NtpNow()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    uint64_t seconds = static_cast<uint64_t>(micros / 1000000) + kNtpUnixOffset;
    // The remainder is below 2^20, so the shift fits 64 bits; half a second gives 0x80000000.
    uint64_t fraction = (static_cast<uint64_t>(micros % 1000000) << 32) / 1000000;
    return (seconds << 32) | fraction;
}

}  // namespace

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {}

void RtcpSrReporter::outgoing(const std::byte* data, size_t size, bool rtcp)
{
    if (rtcp || !rtpConfig)
        return;
    Transport::RTPHeaderView h;
    if (!h.Parse(data, size) || h.ssrc != rtpConfig->ssrc)
        return;
    packets_.fetch_add(1, std::memory_order_relaxed);
    octets_.fetch_add(static_cast<uint32_t>(h.PayloadSize(size)), std::memory_order_relaxed);
    lastTimestamp_ = h.timestamp;
    lastSendTime_ = Clock::now();
    sent_ = true;
}

void RtcpSrReporter::tick(Clock::time_point now, Output& out)
{
    uint8_t report[28 + 8 + 264];
    if (!sent_ || !rtpConfig || now < nextReport_)
        return;
    nextReport_ = now + kInterval;
    // The RTP time of this instant: the last packet's timestamp advanced by the time since.
    auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSendTime_).count();
    // now may predate the last packet's own clock reading; cast to unsigned, a negative gap would
    // become huge.
    if (elapsed < 0)
        elapsed = 0;
    // At 90000 Hz, 20 ms adds 1800 ticks; the sum wraps modulo 2^32, as RTP timestamps do.
    uint32_t rtpNow =
        lastTimestamp_ + static_cast<uint32_t>(static_cast<uint64_t>(elapsed) * rtpConfig->clockRate / 1000000);
    size_t n = Transport::WriteSenderReport(report, sizeof report, rtpConfig->ssrc, NtpNow(), rtpNow, packetCount(),
                                            octetCount());
    n += Transport::WriteSdesCname(report + n, sizeof report - n, rtpConfig->ssrc, rtpConfig->cname);
    out.sendRtcp(reinterpret_cast<const std::byte*>(report), n);
}

uint32_t RtcpSrReporter::packetCount() const
{
    return packets_.load(std::memory_order_relaxed);
}

uint32_t RtcpSrReporter::octetCount() const
{
    return octets_.load(std::memory_order_relaxed);
}

}  // namespace rtc
