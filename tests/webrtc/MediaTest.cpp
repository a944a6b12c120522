// SRTP protection both ways, and the RTCP media handlers: NACK retransmission, PLI/FIR detection,
// receiver reports and keyframe requests, sender reports.
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "webrtc/rtc/PliHandler.h"
#include "webrtc/rtc/RtcpNackResponder.h"
#include "webrtc/rtc/RtcpReceivingSession.h"
#include "webrtc/rtc/RtcpSrReporter.h"
#include "webrtc/rtc/SentPackets.h"
#include "webrtc/rtc/SrtpSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

Bytes Rtp(uint16_t seq, uint32_t ssrc, size_t payload, uint8_t pt = 96, uint32_t ts = 1000)
{
    Bytes p(12 + payload);
    p[0] = std::byte{0x80};
    p[1] = static_cast<std::byte>(pt);
    Transport::WriteBE16(p.data() + 2, seq);
    Transport::WriteBE32(p.data() + 4, ts);
    Transport::WriteBE32(p.data() + 8, ssrc);
    for (size_t i = 0; i < payload; ++i)
        p[12 + i] = static_cast<std::byte>(i * 31 + seq);
    return p;
}

std::vector<std::optional<rtc::SrtpSession::Profile>> Profiles()
{
    return {rtc::SrtpSession::ProfileFromName("SRTP_AES128_CM_SHA1_80"),
            rtc::SrtpSession::ProfileFromName("SRTP_AEAD_AES_128_GCM")};
}

TEST(Srtp, RoundTripBothWays)
{
    for (auto profile : Profiles()) {
        if (!profile)
            continue;  // GCM depends on the crypto backend of libsrtp
        Bytes km(rtc::SrtpSession::KeyingMaterialSize(*profile));
        for (size_t i = 0; i < km.size(); ++i)
            km[i] = static_cast<std::byte>(i * 13 + 1);
        rtc::SrtpSession server(*profile, km.data(), km.size(), true);
        rtc::SrtpSession client(*profile, km.data(), km.size(), false);

        for (uint16_t seq = 1; seq <= 3; ++seq) {
            Bytes plain = Rtp(seq, 0x11223344, 1000);
            Bytes buf(plain.size() + rtc::SrtpSession::kMaxOverhead);
            std::memcpy(buf.data(), plain.data(), plain.size());
            size_t n = plain.size();
            ASSERT_TRUE(client.protectRtp(buf.data(), n, buf.size()));
            EXPECT_GT(n, plain.size());
            EXPECT_NE(std::memcmp(buf.data() + 12, plain.data() + 12, 100), 0);  // encrypted
            ASSERT_TRUE(server.unprotectRtp(buf.data(), n));
            ASSERT_EQ(n, plain.size());
            EXPECT_EQ(std::memcmp(buf.data(), plain.data(), n), 0);
        }

        // The other direction, RTCP too.
        std::byte rr[64];
        size_t rrSize = Transport::WriteReceiverReport(rr, sizeof rr, 7, nullptr);
        std::byte buf[256];
        std::memcpy(buf, rr, rrSize);
        size_t n = rrSize;
        ASSERT_TRUE(server.protectRtcp(buf, n, sizeof buf));
        ASSERT_TRUE(client.unprotectRtcp(buf, n));
        EXPECT_EQ(n, rrSize);
        EXPECT_EQ(std::memcmp(buf, rr, n), 0);

        // Tampering and replay are refused; sending one index twice (a retransmission) is allowed.
        Bytes plain = Rtp(10, 0x11223344, 200);
        Bytes a(plain.size() + rtc::SrtpSession::kMaxOverhead);
        std::memcpy(a.data(), plain.data(), plain.size());
        size_t an = plain.size();
        ASSERT_TRUE(client.protectRtp(a.data(), an, a.size()));
        Bytes again(plain.size() + rtc::SrtpSession::kMaxOverhead);
        std::memcpy(again.data(), plain.data(), plain.size());
        size_t againSize = plain.size();
        EXPECT_TRUE(client.protectRtp(again.data(), againSize, again.size()));
        Bytes tampered = a;
        tampered[20] ^= std::byte{1};
        size_t tn = an;
        EXPECT_FALSE(server.unprotectRtp(tampered.data(), tn));
        EXPECT_TRUE(server.unprotectRtp(a.data(), an));
        Bytes replay = again;
        EXPECT_FALSE(server.unprotectRtp(replay.data(), againSize));
    }
}

// Records what handlers send.
class FakeOutput : public rtc::MediaHandler::Output {
public:
    bool sendRtp(const std::byte* d, size_t n) override
    {
        rtp.emplace_back(d, d + n);
        return true;
    }
    bool sendRtcp(const std::byte* d, size_t n) override
    {
        rtcp.emplace_back(d, d + n);
        return true;
    }
    std::optional<uint32_t> remoteSsrc() const override { return announced; }
    uint32_t clockRate(uint8_t) const override { return 90000; }
    bool isLocalSsrc(uint32_t ssrc) const override { return local.empty() || ssrc == local[0]; }

    std::vector<Bytes> rtp;
    std::vector<Bytes> rtcp;
    std::optional<uint32_t> announced;
    std::vector<uint32_t> local;
};

std::vector<Transport::RTCPBlock> Packets(const Bytes& compound)
{
    std::vector<Transport::RTCPBlock> out;
    Transport::RTCPReader reader(compound.data(), compound.size());
    Transport::RTCPBlock p;
    while (reader.Next(p))
        out.push_back(p);
    EXPECT_FALSE(reader.Malformed());
    return out;
}

TEST(MediaHandlers, NackResponderRetransmitsStoredPackets)
{
    rtc::RtcpNackResponder nack(16);
    FakeOutput out;
    std::vector<Bytes> sent;
    for (uint16_t seq = 100; seq < 120; ++seq) {  // more than the ring holds
        sent.push_back(Rtp(seq, 0xAABBCCDD, 300));
        nack.outgoing(sent.back().data(), sent.back().size(), false);
    }
    // PID 110, BLP bits 0 and 2: 110, 111, 113; plus PID 100, which the ring no longer holds.
    std::byte fb[64];
    size_t n = Transport::WriteNack(fb, sizeof fb, 1, 0xAABBCCDD, 110, 0b101);
    size_t n2 = Transport::WriteNack(fb + n, sizeof fb - n, 1, 0xAABBCCDD, 100, 0);
    nack.incoming(fb, n + n2, true, out);
    ASSERT_EQ(out.rtp.size(), 3u);
    EXPECT_EQ(out.rtp[0], sent[10]);
    EXPECT_EQ(out.rtp[1], sent[11]);
    EXPECT_EQ(out.rtp[2], sent[13]);
    EXPECT_EQ(nack.retransmitted(), 3u);

    // Another SSRC, RTP instead of RTCP, and a truncated packet retransmit nothing.
    n = Transport::WriteNack(fb, sizeof fb, 1, 0x01020304, 110, 0);
    nack.incoming(fb, n, true, out);
    nack.incoming(sent[10].data(), sent[10].size(), false, out);
    nack.incoming(fb, 10, true, out);
    EXPECT_EQ(out.rtp.size(), 3u);
}

TEST(MediaHandlers, NackResponderFollowsASenderThatStartsAgainUnderItsSsrc)
{
    // A publisher that offers again or reconnects keeps its author SSRC and starts at numbers and
    // timestamps of its own. A run: `count` numbers from `first` (but `skip`, lost on the way),
    // three packets a picture from timestamp `ts`, of `payload` bytes (which tell the runs apart).
    struct Run {
        uint16_t first;
        int count;
        uint32_t ts;
        size_t payload;
        std::vector<uint16_t> skip = {};
    };
    constexpr uint32_t kOld = 0x10000000, kNew = 0x70000000;
    struct Case {
        const char* what;
        std::vector<Run> runs;  // sent in this order
        uint16_t nacked;
        int answeredFrom;  // the run whose packet comes back; -1: none
    } cases[] = {
        {"the new sender far behind the old", {{40000, 100, kOld, 300}, {20000, 100, kNew, 200}}, 20090, 1},
        {"just behind: a number it skipped is not the old sender's",
         {{20000, 100, kOld, 300}, {20050, 100, kNew, 200, {20060}}}, 20060, -1},
        {"just behind: a number it sent", {{20000, 100, kOld, 300}, {20050, 100, kNew, 200, {20060}}}, 20070, 1},
        {"ahead of the old", {{20000, 100, kOld, 300}, {30000, 100, kNew, 200}}, 30050, 1},
        {"one sender across the number's wrap", {{65500, 100, kOld, 300}}, 20, 0},
        // A packet that comes late (its picture is 30 before the newest) is no new sender.
        {"before a late packet", {{20000, 100, kOld, 300, {20090}}, {20090, 1, kOld + 90000, 300}}, 20080, 0},
        {"the late packet", {{20000, 100, kOld, 300, {20090}}, {20090, 1, kOld + 90000, 300}}, 20090, 1},
    };
    constexpr uint32_t kSsrc = 0x0E0E0E0E;
    for (const auto& c : cases) {
        rtc::RtcpNackResponder nack;
        std::vector<Bytes> expected(c.runs.size());
        for (size_t r = 0; r < c.runs.size(); ++r) {
            const Run& run = c.runs[r];
            for (int i = 0; i < run.count; ++i) {
                const auto seq = static_cast<uint16_t>(run.first + i);
                if (std::count(run.skip.begin(), run.skip.end(), seq))
                    continue;
                const Bytes p = Rtp(seq, kSsrc, run.payload, 96, run.ts + 3000u * uint32_t(i / 3));
                nack.outgoing(p.data(), p.size(), false);
                if (seq == c.nacked)
                    expected[r] = p;
            }
        }
        std::byte fb[32];
        const size_t n = Transport::WriteNack(fb, sizeof fb, 1, kSsrc, c.nacked, 0);
        FakeOutput out;
        nack.incoming(fb, n, true, out);
        if (c.answeredFrom < 0) {
            EXPECT_TRUE(out.rtp.empty()) << c.what << ": answered with a packet of " << out.rtp[0].size() << " bytes";
            continue;
        }
        EXPECT_EQ(out.rtp.size(), 1u) << c.what;
        if (!out.rtp.empty()) {
            EXPECT_EQ(out.rtp[0], expected[size_t(c.answeredFrom)]) << c.what;
        }
    }
}

TEST(MediaHandlers, SentPacketsKeepTheLastSecondInStorageSizedByTheBytesSent)
{
    using namespace std::chrono_literals;
    rtc::SentPackets history;
    const auto t0 = rtc::SentPackets::Clock::now();
    // Three seconds of a stream of 1200-byte packets at 100 a second.
    for (uint16_t seq = 0; seq < 300; ++seq) {
        const Bytes p = Rtp(seq, 0x0D0D0D0D, 1188, 96, 900u * seq);
        history.add(p.data(), p.size(), t0 + seq * 10ms);
    }
    EXPECT_GE(history.packets(), 99u);
    EXPECT_LE(history.packets(), 101u);
    EXPECT_LE(history.storageBytes(), size_t(256) << 10);  // its second, not a fixed reserve
    const auto now = t0 + 2990ms;
    const auto found = [&](uint16_t seq, rtc::SentPackets::Clock::time_point at) {
        const auto p = history.find(seq, at);
        return Bytes(p.begin(), p.end());
    };
    struct Case {
        const char* what;
        uint16_t seq;
        rtc::SentPackets::Clock::time_point at;
        bool kept;
    } cases[] = {
        {"the newest", 299, now, true},
        {"half a second old", 250, now, true},
        {"a second and a half old", 150, now, false},
        {"not sent yet", 300, now, false},
        {"the newest, asked two seconds later", 299, now + 2s, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(found(c.seq, c.at) == Rtp(c.seq, 0x0D0D0D0D, 1188, 96, 900u * c.seq), c.kept) << c.what;

    // The same packet with another payload type (another subscriber's copy) is held already; a
    // packet with the same sequence number and a new timestamp is another one, found instead.
    const size_t held = history.packets();
    const Bytes other = Rtp(299, 0x0D0D0D0D, 1188, 102, 900u * 299);
    history.add(other.data(), other.size(), now);
    EXPECT_EQ(history.packets(), held);
    const Bytes restarted = Rtp(299, 0x0D0D0D0D, 1188, 96, 7);
    history.add(restarted.data(), restarted.size(), now);
    EXPECT_EQ(found(299, now), restarted);
}

TEST(MediaHandlers, PliHandlerFiresOnPliAndFirForItsStream)
{
    int calls = 0;
    rtc::PliHandler pli([&] { ++calls; });
    FakeOutput out;
    out.local = {0x5000};
    std::byte buf[64];

    // A receiver report and a PLI in one compound packet: one call.
    size_t n = Transport::WriteReceiverReport(buf, sizeof buf, 9, nullptr);
    n += Transport::WritePli(buf + n, sizeof buf - n, 9, 0x5000);
    pli.incoming(buf, n, true, out);
    EXPECT_EQ(calls, 1);

    // FIR (RFC 5104): media SSRC 0, the target in the FCI entry.
    std::byte fir[20] = {std::byte{0x84}, std::byte{206}, std::byte{0}, std::byte{4}};
    Transport::WriteBE32(fir + 4, 9);
    Transport::WriteBE32(fir + 12, 0x5000);
    fir[16] = std::byte{1};
    pli.incoming(fir, sizeof fir, true, out);
    EXPECT_EQ(calls, 2);

    // A PLI for another stream, a NACK, and RTP do nothing.
    n = Transport::WritePli(buf, sizeof buf, 9, 0x6000);
    pli.incoming(buf, n, true, out);
    n = Transport::WriteNack(buf, sizeof buf, 9, 0x5000, 1, 0);
    pli.incoming(buf, n, true, out);
    Bytes rtp = Rtp(1, 0x5000, 10);
    pli.incoming(rtp.data(), rtp.size(), false, out);
    EXPECT_EQ(calls, 2);
}

TEST(MediaHandlers, ReceivingSessionReportsAndRequestsKeyframes)
{
    rtc::RtcpReceivingSession session;
    FakeOutput out;

    // Before any RTP: a PLI needs the SSRC the offer announced.
    EXPECT_FALSE(session.requestKeyframe(out));
    out.announced = 0x7777;
    ASSERT_TRUE(session.requestKeyframe(out));
    auto pli = Packets(out.rtcp.back());
    ASSERT_EQ(pli.size(), 1u);
    EXPECT_EQ(pli[0].type, Transport::RTCP::kPayloadFeedback);
    EXPECT_EQ(pli[0].count, 1);
    EXPECT_EQ(Transport::FeedbackMediaSSRC(pli[0]), 0x7777u);

    // Sequence 1..10 without 5: one lost.
    for (uint16_t seq = 1; seq <= 10; ++seq) {
        if (seq == 5)
            continue;
        Bytes p = Rtp(seq, 0x1234, 50, 96, seq * 3000u);
        session.incoming(p.data(), p.size(), false, out);
    }
    EXPECT_EQ(session.packetsReceived(), 9u);
    out.rtcp.clear();
    session.tick(std::chrono::steady_clock::now(), out);
    ASSERT_EQ(out.rtcp.size(), 1u);
    auto rr = Packets(out.rtcp[0]);
    ASSERT_EQ(rr.size(), 2u);
    EXPECT_EQ(rr[0].type, Transport::RTCP::kReceiverReport);
    EXPECT_EQ(rr[1].type, Transport::RTCP::kSourceDescription);
    ASSERT_EQ(rr[0].size, 32u);
    const uint8_t* block = rr[0].data + 8;
    EXPECT_EQ(Transport::ReadBE32(block), 0x1234u);
    EXPECT_EQ(Transport::ReadBE32(block + 4) & 0xFFFFFF, 1u);  // cumulative lost
    EXPECT_EQ(Transport::ReadBE32(block + 8), 10u);             // highest sequence
    EXPECT_EQ(block[4], 25);  // 1 of 10 lost: 25/256

    // The next report waits for its interval; the keyframe request now names the seen SSRC.
    out.rtcp.clear();
    session.tick(std::chrono::steady_clock::now(), out);
    EXPECT_TRUE(out.rtcp.empty());
    ASSERT_TRUE(session.requestKeyframe(out));
    EXPECT_EQ(Transport::FeedbackMediaSSRC(Packets(out.rtcp.back())[0]), 0x1234u);
}

TEST(MediaHandlers, SrReporterCountsWhatItsStreamSends)
{
    auto config = std::make_shared<rtc::RtpPacketizationConfig>(0x4242, "video-send", 96, 90000);
    rtc::RtcpSrReporter reporter(config);
    FakeOutput out;
    reporter.tick(std::chrono::steady_clock::now(), out);
    EXPECT_TRUE(out.rtcp.empty());  // nothing sent yet, nothing to report

    for (uint16_t seq = 0; seq < 5; ++seq) {
        Bytes p = Rtp(seq, 0x4242, 100, 96, 90000);
        reporter.outgoing(p.data(), p.size(), false);
    }
    Bytes other = Rtp(1, 0x9999, 100);
    reporter.outgoing(other.data(), other.size(), false);
    EXPECT_EQ(reporter.packetCount(), 5u);
    EXPECT_EQ(reporter.octetCount(), 500u);

    reporter.tick(std::chrono::steady_clock::now(), out);
    ASSERT_EQ(out.rtcp.size(), 1u);
    auto packets = Packets(out.rtcp[0]);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].type, Transport::RTCP::kSenderReport);
    EXPECT_EQ(packets[0].SenderSSRC(), 0x4242u);
    EXPECT_EQ(Transport::ReadBE32(packets[0].data + 20), 5u);
    EXPECT_EQ(Transport::ReadBE32(packets[0].data + 24), 500u);
    EXPECT_GE(Transport::ReadBE32(packets[0].data + 16), 90000u);
    EXPECT_EQ(packets[1].type, Transport::RTCP::kSourceDescription);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packets[1].data + 10), 10), "video-send");
}

}  // namespace
