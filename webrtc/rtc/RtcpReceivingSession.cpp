#include "webrtc/rtc/RtcpReceivingSession.h"

#include "webrtc/rtc/Rtcp.h"

#include <random>

namespace rtc {

namespace {

constexpr auto kInterval = std::chrono::seconds(1);

uint32_t RandomSsrc()
{
    std::random_device rd;
    return std::uniform_int_distribution<uint32_t>(1, 0xFFFFFFF0u)(rd);
}

std::string RandomCname()
{
    static const char chars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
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
    RtcpReader reader(data, size);
    RtcpPacket p;
    while (reader.next(p)) {
        if (p.type == rtcp::kSenderReport && p.size >= 28 && p.senderSsrc() == ssrc_.load(std::memory_order_relaxed)) {
            // The middle 32 bits of the NTP timestamp, echoed as LSR (RFC 3550 section 6.4.1).
            lastSr_ = (ReadBe32(p.data + 8) << 16) | (ReadBe32(p.data + 12) >> 16);
            lastSrArrival_ = Clock::now();
        }
    }
}

void RtcpReceivingSession::onRtp(const std::byte* data, size_t size, Output& out)
{
    RtpHeader h;
    if (!h.parse(data, size))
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
        uint16_t delta = static_cast<uint16_t>(h.sequence - maxSeq_);
        if (delta < 0x8000) {
            if (h.sequence < maxSeq_)
                cycles_ += 0x10000;
            maxSeq_ = h.sequence;
        }
    }
    ++received_;
    packets_.fetch_add(1, std::memory_order_relaxed);

    uint32_t rate = out.clockRate(h.payloadType);
    if (rate) {
        auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        int64_t arrival = static_cast<int64_t>(static_cast<double>(now) * rate / 1e6);
        int64_t transit = arrival - static_cast<int64_t>(h.timestamp);
        if (transitValid_) {
            int64_t d = transit - lastTransit_;
            if (d < 0)
                d = -d;
            if (d < int64_t{rate} * 10)  // a timestamp jump is not jitter
                jitter_ += (static_cast<double>(d) - jitter_) / 16.0;
        }
        lastTransit_ = transit;
        transitValid_ = true;
    }
}

void RtcpReceivingSession::tick(Clock::time_point now, Output& out)
{
    if (!started_ || now < nextReport_)
        return;
    nextReport_ = now + kInterval;
    ReportBlock b;
    b.ssrc = ssrc_.load(std::memory_order_relaxed);
    uint32_t extendedMax = cycles_ + maxSeq_;
    uint32_t expected = extendedMax - baseSeq_ + 1;
    int64_t lost = static_cast<int64_t>(expected) - received_;
    if (lost > 0x7FFFFF)
        lost = 0x7FFFFF;
    if (lost < -0x800000)
        lost = -0x800000;
    uint32_t expectedInterval = expected - expectedPrior_;
    uint32_t receivedInterval = received_ - receivedPrior_;
    expectedPrior_ = expected;
    receivedPrior_ = received_;
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
    b.fractionLost = (expectedInterval == 0 || lostInterval <= 0)
                         ? 0
                         : static_cast<uint8_t>((lostInterval << 8) / expectedInterval);
    b.cumulativeLost = static_cast<int32_t>(lost);
    b.highestSequence = extendedMax;
    b.jitter = static_cast<uint32_t>(jitter_);
    if (lastSr_) {
        b.lastSr = lastSr_;
        auto delay = std::chrono::duration_cast<std::chrono::microseconds>(now - lastSrArrival_).count();
        b.delaySinceLastSr = static_cast<uint32_t>(static_cast<uint64_t>(delay) * 65536 / 1000000);
    }
    std::byte report[32 + 8 + 32];
    size_t n = WriteReceiverReport(report, sizeof report, localSsrc_, &b);
    n += WriteSdesCname(report + n, sizeof report - n, localSsrc_, cname_);
    out.sendRtcp(report, n);
}

bool RtcpReceivingSession::requestKeyframe(Output& out)
{
    uint32_t media = ssrc_.load(std::memory_order_relaxed);
    if (!media) {
        auto announced = out.remoteSsrc();
        if (!announced)
            return false;
        media = *announced;
    }
    std::byte pli[12];
    size_t n = WritePli(pli, sizeof pli, localSsrc_, media);
    return out.sendRtcp(pli, n);
}

}  // namespace rtc
