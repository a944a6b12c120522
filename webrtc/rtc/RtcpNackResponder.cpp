#include "webrtc/rtc/RtcpNackResponder.h"

#include "media/transport/RTCPPacket.h"

#include <cstring>

namespace rtc {

RtcpNackResponder::RtcpNackResponder(size_t maxStoredPacketCount)
    : ring_(maxStoredPacketCount ? maxStoredPacketCount : 1), storage_(new std::byte[ring_.size() * kMaxPacketSize])
{
    for (size_t i = 0; i < ring_.size(); ++i)
        ring_[i].packet = storage_.get() + i * kMaxPacketSize;
}

void RtcpNackResponder::outgoing(const std::byte* data, size_t size, bool rtcp)
{
    if (rtcp || size < 12 || size > kMaxPacketSize)
        return;
    uint16_t seq = Transport::ReadBE16(data + 2);
    Slot& s = ring_[seq % ring_.size()];
    s.used = true;
    s.sequence = seq;
    s.ssrc = Transport::ReadBE32(data + 8);
    s.size = size;
    std::memcpy(s.packet, data, size);
}

void RtcpNackResponder::incoming(const std::byte* data, size_t size, bool rtcp, Output& out)
{
    if (!rtcp)
        return;
    Transport::RTCPReader reader(data, size);
    Transport::RTCPBlock p;
    while (reader.Next(p)) {
        if (p.type != Transport::RTCP::kTransportFeedback || p.count != 1 || p.size < 16)
            continue;
        uint32_t media = Transport::FeedbackMediaSSRC(p);
        Transport::ForEachNackedSequence(p, [&](uint16_t seq) {
            const Slot& s = ring_[seq % ring_.size()];
            if (!s.used || s.sequence != seq || s.ssrc != media)
                return;
            retransmitted_.fetch_add(1, std::memory_order_relaxed);
            out.sendRtp(s.packet, s.size);  // sent as it is: it does not pass through outgoing again
        });
    }
}

uint64_t RtcpNackResponder::retransmitted() const
{
    return retransmitted_.load(std::memory_order_relaxed);
}

}  // namespace rtc
