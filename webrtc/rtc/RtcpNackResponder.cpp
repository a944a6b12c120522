/*
 * Records each outgoing RTP packet in a history chosen by SSRC and answers generic NACKs from it.
 * The outgoing path selects the history and ties it to the calling thread; the incoming path uses
 * it only on that same thread, so until something has been sent there, NACKs are ignored.
 */
#include "webrtc/rtc/RtcpNackResponder.h"

#include "media/transport/RTCPPacket.h"
#include "webrtc/rtc/SentPackets.h"

#include <cstring>

namespace rtc {

// A limit of 0 is raised to 1, which still leaves the newest packet answerable.
RtcpNackResponder::RtcpNackResponder(size_t maxStoredPacketCount)
    : maxBack_(maxStoredPacketCount ? maxStoredPacketCount : 1)
{
}

RtcpNackResponder::~RtcpNackResponder() = default;

void RtcpNackResponder::outgoing(const std::byte* data, size_t size, bool rtcp)
{
    // The SSRC ends at byte 12, and the upper bound matches the fixed buffer that retransmission
    // copies into.
    if (rtcp || size < 12 || size > kMaxPacketSize)
        return;
    const uint32_t ssrc = Transport::ReadBE32(data + 8);
    const auto thread = std::this_thread::get_id();
    // The history is looked up again only when the stream or the thread changes, so the usual
    // packet skips the lookup.
    if (!history_ || ssrc != ssrc_ || thread != historyThread_) {
        history_ = SentPackets::ForStream(ssrc);
        historyThread_ = thread;
        ssrc_ = ssrc;
    }
    payloadType_ = static_cast<uint8_t>(data[1]) & 0x7F;
    history_->add(data, size, SentPackets::Clock::now());
}

void RtcpNackResponder::incoming(const std::byte* data, size_t size, bool rtcp, Output& out)
{
    if (!rtcp || !history_ || historyThread_ != std::this_thread::get_id())
        return;
    Transport::RTCPReader reader(data, size);
    Transport::RTCPBlock p;
    const auto now = SentPackets::Clock::now();
    while (reader.Next(p)) {
        if (p.type != Transport::RTCP::kTransportFeedback || p.count != 1 || p.size < 16)
            continue;
        if (Transport::FeedbackMediaSSRC(p) != ssrc_)
            continue;
        const uint16_t newest = history_->newestSequence();
        Transport::ForEachNackedSequence(p, [&](uint16_t seq) {
            // The 16-bit difference handles wraparound: with newest 5, number 65530 is 11 back. A
            // number ahead of the newest, such as 6, comes out as 65535 and falls outside the
            // default window.
            if (static_cast<uint16_t>(newest - seq) >= maxBack_)
                return;
            const auto packet = history_->find(seq, now);
            if (packet.empty())
                return;
            // As this track sent it: the history may hold another track's copy, whose payload
            // type differs.
            std::byte copy[kMaxPacketSize];
            std::memcpy(copy, packet.data(), packet.size());
            // Keeps the marker bit and replaces the seven payload type bits.
            copy[1] = (copy[1] & std::byte{0x80}) | std::byte{payloadType_};
            retransmitted_.fetch_add(1, std::memory_order_relaxed);
            out.sendRtp(copy, packet.size());  // sent as it is: it does not pass through outgoing again
        });
    }
}

uint64_t RtcpNackResponder::retransmitted() const
{
    return retransmitted_.load(std::memory_order_relaxed);
}

}  // namespace rtc
