// Protecting outgoing RTP and RTCP allocates nothing: this binary's malloc family counts the calls made on
// the test's thread, OpenSSL's included, while packets of several SSRCs are protected. The
// sanitizers bring their own malloc, so under them the test is left out.
#include "tests/support/CountingMalloc.h"

#ifdef ZV_COUNTING_MALLOC
#include "media/transport/RTPPacket.h"
#include "webrtc/rtc/SrtpSession.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

using rtc::SrtpSession;

// Allocations made by `work` on this thread.
template <typename F>
size_t Allocations(F&& work)
{
    return zvtest::ThreadAllocations(work);
}

TEST(SrtpAllocation, ProtectingAllocatesNothing)
{
    // The counter sees what it should.
    EXPECT_GT(Allocations([] { zvtest::AllocateOnce(); }), 0u);

    std::vector<SrtpSession::Profile> profiles{SrtpSession::Profile::Aes128CmSha1_80};
    if (auto gcm = SrtpSession::ProfileFromName("SRTP_AEAD_AES_128_GCM"))
        profiles.push_back(*gcm);
    for (auto profile : profiles) {
        SCOPED_TRACE(int(profile));
        std::vector<std::byte> km(SrtpSession::KeyingMaterialSize(profile), std::byte{5});
        SrtpSession srtp(profile, km.data(), km.size(), true);
        std::vector<std::byte> buf(1200 + SrtpSession::kMaxOverhead);
        auto send = [&](uint16_t seq, uint32_t ssrc) {
            std::memset(buf.data(), 0x41, 1200);
            buf[0] = std::byte{0x80};
            buf[1] = std::byte{96};
            Transport::WriteBE16(buf.data() + 2, seq);
            Transport::WriteBE32(buf.data() + 8, ssrc);
            size_t n = 1200;
            return srtp.protectRtp(buf.data(), n, buf.size());
        };
        // The first packet of an SSRC starts its stream; from then on nothing is allocated, across
        // a sequence number wrap too.
        auto report = [&](uint32_t ssrc) {
            std::memset(buf.data(), 0, 52);
            buf[0] = std::byte{0x81};
            buf[1] = std::byte{201};
            Transport::WriteBE16(buf.data() + 2, 12);
            Transport::WriteBE32(buf.data() + 4, ssrc);
            size_t n = 52;
            return srtp.protectRtcp(buf.data(), n, buf.size());
        };
        ASSERT_TRUE(send(65000, 1) && send(65000, 2) && report(1));
        bool ok = true;
        EXPECT_EQ(Allocations([&] {
                      for (uint16_t seq = 65001; seq != 1000; ++seq)
                          ok = send(seq, 1) && send(seq, 2) && (seq % 50 || report(1)) && ok;
                  }),
                  0u);
        EXPECT_TRUE(ok);
    }
}

}  // namespace
#endif
