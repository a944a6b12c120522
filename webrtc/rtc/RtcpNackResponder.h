#pragma once
// Sends again the packets a receiver asks for with a generic NACK (RFC 4585 section 6.2.1), from
// the stream's history of sent packets (SentPackets): those of the last second, shared with the
// other tracks of the I/O thread that send the same stream, within the window behind the newest
// number of the sender's current run. A retransmission carries this track's payload type.
// Storing a packet allocates nothing once the history has grown to the stream's rate.
#include "webrtc/rtc/MediaHandler.h"

#include <atomic>
#include <memory>
#include <thread>

namespace rtc {

class SentPackets;

class RtcpNackResponder : public MediaHandler {
public:
    // How far back from the newest packet a NACK is answered, in packets.
    static constexpr size_t kDefaultMaxStoredPacketCount = 512;
    static constexpr size_t kMaxPacketSize = 2048;

    explicit RtcpNackResponder(size_t maxStoredPacketCount = kDefaultMaxStoredPacketCount);
    ~RtcpNackResponder() override;

    void incoming(const std::byte* data, size_t size, bool rtcp, Output& out) override;
    void outgoing(const std::byte* data, size_t size, bool rtcp) override;

    uint64_t retransmitted() const;

private:
    const size_t maxBack_;
    // The history of the stream last sent, taken on the thread that sends it.
    std::shared_ptr<SentPackets> history_;
    std::thread::id historyThread_;
    uint32_t ssrc_ = 0;
    uint8_t payloadType_ = 0;
    std::atomic<uint64_t> retransmitted_{0};
};

}  // namespace rtc
