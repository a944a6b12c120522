/*
 * Keeps reception statistics for the RTP source currently heard and reports them about once a
 * second, with a CNAME in the same compound packet. Incoming RTP updates the counters and the
 * jitter, sender reports supply the timestamp to echo, and tick turns both into a receiver report.
 * Keyframe requests use the same source SSRC, which is atomic because they may come from another
 * thread.
 */
#include "webrtc/rtc/RtcpReceivingSession.h"

#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"

#include <random>

namespace rtc {

namespace {

constexpr auto kInterval = std::chrono::seconds(1);

uint32_t RandomSsrc()
{
    std::random_device rd;
    // Zero is left out of the range.
    return std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFF0u)(rd);
}

std::string RandomCname()
{
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    // The array size includes the terminating zero, hence the minus one when picking a character.
    for (int i = 0; i < 16; ++i)
        s += chars[rd() % (sizeof chars - 1)];
    return s;
}

}  // namespace

RtcpReceivingSession::RtcpReceivingSession() : localSsrc_(RandomSsrc()), cname_(RandomCname()) {}

void RtcpReceivingSession::incoming(const std::byte* data, size_t size, bool rtcp, Output& out)
{
    if (!rtcp) {
        onRtp(data, size, out);
        return;
    }
    Transport::RTCPReader reader(data, size);
    Transport::RTCPBlock p;
    while (reader.Next(p)) {
        // A full sender report has 28 bytes, and one from any source but the current one is
        // ignored.
        if (p.type == Transport::RTCP::kSenderReport && p.size >= 28 &&
            p.SenderSSRC() == ssrc_.load(std::memory_order_relaxed)) {
            // The middle 32 bits of the NTP timestamp, echoed as LSR (RFC 3550 section 6.4.1).
            lastSr_ = (Transport::ReadBE32(p.data + 8) << 16) | (Transport::ReadBE32(p.data + 12) >> 16);
            // Kept so that tick can tell the sender how long its report was held before the echo.
            lastSrArrival_ = Clock::now();
        }
    }
}

void RtcpReceivingSession::onRtp(const std::byte* data, size_t size, Output& out)
{
    Transport::RTPHeaderView h;
    if (!h.Parse(data, size))
        return;
    if (!started_ || h.ssrc != ssrc_.load(std::memory_order_relaxed)) {
        // A new source starts the statistics afresh.
        ssrc_.store(h.ssrc, std::memory_order_relaxed);
        started_ = true;
        maxSeq_ = h.sequence;
        baseSeq_ = h.sequence;
        cycles_ = 0;
        received_ = 0;
        expectedPrior_ = 0;
        receivedPrior_ = 0;
        jitter_ = 0;
        transitValid_ = false;
    } else {
        // A 16-bit difference below 0x8000 means forward: from 65535 to 2 it is 3, and since the
        // number itself got smaller, a cycle of 65536 is added. Late packets leave the maximum
        // alone.
        uint16_t delta = static_cast<uint16_t>(h.sequence - maxSeq_);
        if (delta < 0x8000) {
            if (h.sequence < maxSeq_)
                cycles_ += 0x10000;
            maxSeq_ = h.sequence;
        }
    }
    // Late and duplicate packets count too, so more can be received than expected.
    ++received_;
    packets_.fetch_add(1, std::memory_order_relaxed);

    uint32_t rate = out.clockRate(h.payload_type);
    if (rate) {
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        // Arrival time in units of the RTP clock: at 90000 Hz, one second is 90000.
        int64_t arrival = static_cast<int64_t>(static_cast<double>(now) * rate / 1e6);
        int64_t transit = arrival - static_cast<int64_t>(h.timestamp);
        if (transitValid_) {
            // The unknown offset between the two clocks cancels in the difference. Packets stamped
            // 3000 apart but arriving 3300 apart give 300, which moves a jitter of 0 to 18.75.
            int64_t d = transit - lastTransit_;
            if (d < 0)
                d = -d;
            if (d < int64_t{rate} * 10)  // a timestamp jump is not jitter
                jitter_ += (static_cast<double>(d) - jitter_) / 16.0;
        }
        // Stored even after a jump, so the next packet is compared with the new timeline.
        lastTransit_ = transit;
        transitValid_ = true;
    }
}

void RtcpReceivingSession::tick(Clock::time_point now, Output& out)
{
    if (!started_ || now < nextReport_)
        return;
    nextReport_ = now + kInterval;
    Transport::ReportBlock b;
    b.ssrc = ssrc_.load(std::memory_order_relaxed);
    uint32_t extendedMax = cycles_ + maxSeq_;
    // Both ends count: first 65534 and highest 3 after one wrap give 65539 - 65534 + 1 = 6.
    uint32_t expected = extendedMax - baseSeq_ + 1;
    int64_t lost = static_cast<int64_t>(expected) - received_;
    // Clamped to the signed 24-bit range of the wire field; duplicates can make the loss negative.
    if (lost > 0x7FFFFF)
        lost = 0x7FFFFF;
    if (lost < -0x800000)
        lost = -0x800000;
    // The fraction lost covers only the time since the previous report, so the totals are
    // remembered for the next one.
    uint32_t expectedInterval = expected - expectedPrior_;
    uint32_t receivedInterval = received_ - receivedPrior_;
    expectedPrior_ = expected;
    receivedPrior_ = received_;
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
    // A fraction of 256: with 100 expected and 95 received, 5 * 256 / 100 gives 12. A negative
    // loss is reported as 0, as is an interval without packets, which would otherwise divide by
    // zero.
    b.fraction_lost = (expectedInterval == 0 || lostInterval <= 0)
                         ? 0
                         : static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
    b.cumulative_lost = static_cast<int32_t>(lost);
    b.highest_sequence = extendedMax;
    b.jitter = static_cast<uint32_t>(jitter_);
    // Zero means no sender report has been stored, and both echo fields keep their defaults.
    if (lastSr_) {
        b.last_sr = lastSr_;
        auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSrArrival_).count();
        // The unit is 1/65536 second, so a delay of 500000 microseconds becomes 32768.
        b.delay_since_last_sr = static_cast<uint32_t>(static_cast<uint64_t>(delay) * 65536 / 1000000);
    }
    uint8_t report[32 + 8 + 32];
    size_t n = Transport::WriteReceiverReport(report, sizeof report, localSsrc_, &b);
    n += Transport::WriteSdesCname(report + n, sizeof report - n, localSsrc_, cname_);
    out.sendRtcp(reinterpret_cast<const std::byte*>(report), n);
}

bool RtcpReceivingSession::requestKeyframe(Output& out)
{
    uint32_t media = ssrc_.load(std::memory_order_relaxed);
    // Before any RTP has arrived, the SSRC announced in the remote description stands in; with
    // neither there is nothing to address and the request fails.
    if (!media) {
        auto announced = out.remoteSsrc();
        if (!announced)
            return false;
        media = *announced;
    }
    uint8_t pli[12];
    size_t n = Transport::WritePli(pli, sizeof pli, localSsrc_, media);
    return out.sendRtcp(reinterpret_cast<const std::byte*>(pli), n);
}

}  // namespace rtc
