// The retransmission history of the subscribers of one stream: their tracks on one thread hold the
// stream's packets once, whatever their number, and storing a packet allocates nothing once the
// history has grown to the stream's rate. This binary's malloc family counts the calls made on the
// test's thread; the sanitizers bring their own malloc, so under them the test is left out.
#include "tests/support/CountingMalloc.h"

#ifdef ZV_COUNTING_MALLOC
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "webrtc/rtc/RtcpNackResponder.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

Bytes Packet(uint16_t seq, uint8_t pt)
{
    Bytes p(1200, std::byte{0x41});
    p[0] = std::byte{0x80};
    p[1] = std::byte{pt};
    Transport::WriteBE16(p.data() + 2, seq);
    Transport::WriteBE32(p.data() + 4, 900u * seq);
    Transport::WriteBE32(p.data() + 8, 0x0A0B0C0D);
    p[12] = std::byte(seq & 0xFF);
    return p;
}

struct Output : rtc::MediaHandler::Output {
    bool sendRtp(const std::byte* d, size_t n) override
    {
        sent.emplace_back(d, d + n);
        return true;
    }
    bool sendRtcp(const std::byte* d, size_t n) override { return sendRtp(d, n); }
    std::optional<uint32_t> remoteSsrc() const override { return std::nullopt; }
    uint32_t clockRate(uint8_t) const override { return 90000; }
    bool isLocalSsrc(uint32_t) const override { return true; }
    std::vector<Bytes> sent;
};

// What the process's malloc holds, the blocks it mapped of their own included.
size_t HeldBytes()
{
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

TEST(SentPacketsAllocation, SubscribersOfOneStreamHoldItsPacketsOnce)
{
    constexpr int kSubscribers = 300;
    const size_t before = HeldBytes();
    std::vector<std::unique_ptr<rtc::RtcpNackResponder>> tracks;
    for (int i = 0; i < kSubscribers; ++i)
        tracks.push_back(std::make_unique<rtc::RtcpNackResponder>());
    // More packets than a history keeps: it has reached its bounds. Subscribers negotiated one of
    // two payload types.
    constexpr uint16_t kWarm = 1100;
    for (uint16_t seq = 0; seq < kWarm; ++seq) {
        const Bytes a = Packet(seq, 96), b = Packet(seq, 102);
        for (int i = 0; i < kSubscribers; ++i)
            tracks[size_t(i)]->outgoing((i % 2 ? b : a).data(), a.size(), false);
    }
    // Far below what one copy per subscriber would take (300 times a second of this stream).
    EXPECT_LT(HeldBytes() - before, size_t(8) << 20);

    // Each answers a NACK with the packet as it sent it.
    std::byte nack[32];
    const size_t n = Transport::WriteNack(nack, sizeof nack, 1, 0x0A0B0C0D, kWarm - 10, 0);
    for (int i = 0; i < 2; ++i) {
        Output out;
        tracks[size_t(i)]->incoming(nack, n, true, out);
        ASSERT_EQ(out.sent.size(), 1u);
        EXPECT_EQ(out.sent[0], Packet(kWarm - 10, i % 2 ? 102 : 96));
    }

    size_t allocations = 0;
    for (uint16_t seq = kWarm; seq < kWarm + 200; ++seq) {
        const Bytes a = Packet(seq, 96);  // made before counting starts again
        allocations += zvtest::ThreadAllocations([&] {
            for (auto& t : tracks)
                t->outgoing(a.data(), a.size(), false);
        });
    }
    EXPECT_EQ(allocations, 0u);
    zvtest::SetAllocationHook(nullptr);
}

#endif
