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
    std::lock_guard lock(mutex_);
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
            std::byte copy[kMaxPacketSize];
            size_t n = 0;
            {
                std::lock_guard lock(mutex_);
                const Slot& s = ring_[seq % ring_.size()];
                if (!s.used || s.sequence != seq || s.ssrc != media)
                    return;
                n = s.size;
                std::memcpy(copy, s.packet, n);
                ++retransmitted_;
            }
            out.sendRtp(copy, n);
        });
    }
}

uint64_t RtcpNackResponder::retransmitted() const
{
    std::lock_guard lock(mutex_);
    return retransmitted_;
}

}  // namespace rtc
