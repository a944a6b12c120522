// The transport's own SRTP and SRTCP protection against libsrtp2's unprotection (the receiving
// side of SrtpSession): both profiles, several SSRCs, a sequence number wrap, payloads from empty
// to full size, headers with CSRCs and extensions, a late packet from before the wrap, RTCP of
// several senders and sizes; and tampering.
#include "media/transport/RTPPacket.h"
#include "webrtc/rtc/SrtpSender.h"
#include "webrtc/rtc/SrtpSession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;
using rtc::SrtpSession;

struct Shape {
    uint8_t csrcs;
    uint16_t extensionWords;  // 0: no extension
};

// An RTP packet of the given header shape with a payload of `payload` bytes.
Bytes Rtp(uint16_t seq, uint32_t ssrc, size_t payload, Shape shape)
{
    Bytes p(12);
    p[0] = static_cast<std::byte>(0x80 | shape.csrcs | (shape.extensionWords ? 0x10 : 0));
    p[1] = std::byte{96};
    Transport::WriteBE16(p.data() + 2, seq);
    Transport::WriteBE32(p.data() + 4, 90000u * seq);
    Transport::WriteBE32(p.data() + 8, ssrc);
    for (uint8_t i = 0; i < shape.csrcs; ++i)
        p.insert(p.end(), {std::byte{0}, std::byte{0}, std::byte{0x10}, static_cast<std::byte>(i)});
    if (shape.extensionWords) {
        p.insert(p.end(), {std::byte{0xBE}, std::byte{0xDE}, std::byte{0}, static_cast<std::byte>(shape.extensionWords)});
        for (size_t i = 0; i < 4u * shape.extensionWords; ++i)
            p.push_back(static_cast<std::byte>(0x20 + i));
    }
    for (size_t i = 0; i < payload; ++i)
        p.push_back(static_cast<std::byte>(i * 7 + seq));
    return p;
}

std::vector<SrtpSession::Profile> Profiles()
{
    std::vector<SrtpSession::Profile> all{SrtpSession::Profile::Aes128CmSha1_80};
    // GCM depends on the crypto backend libsrtp2 was built with.
    if (auto gcm = SrtpSession::ProfileFromName("SRTP_AEAD_AES_128_GCM"))
        all.push_back(*gcm);
    return all;
}

Bytes KeyingMaterial(SrtpSession::Profile profile)
{
    Bytes km(SrtpSession::KeyingMaterialSize(profile));
    for (size_t i = 0; i < km.size(); ++i)
        km[i] = static_cast<std::byte>(i * 29 + 3);
    return km;
}

// Protects `plain` on `sender`, unprotects on `receiver`; true when the receiver got it back intact.
bool RoundTrip(SrtpSession& sender, SrtpSession& receiver, const Bytes& plain, size_t expectedTag)
{
    Bytes buf(plain.size() + SrtpSession::kMaxOverhead);
    std::memcpy(buf.data(), plain.data(), plain.size());
    size_t n = plain.size();
    if (!sender.protectRtp(buf.data(), n, buf.size()) || n != plain.size() + expectedTag)
        return false;
    if (!receiver.unprotectRtp(buf.data(), n))
        return false;
    return n == plain.size() && std::memcmp(buf.data(), plain.data(), n) == 0;
}

TEST(SrtpSender, LibsrtpUnprotectsWhatItProtects)
{
    const std::vector<size_t> payloads{0, 1, 15, 16, 17, 100, 1199, 1400};
    const std::vector<Shape> shapes{{0, 0}, {2, 0}, {0, 1}, {3, 5}, {15, 0}};
    const uint32_t ssrcs[] = {0x0B0B0B0B, 1, 0xFFFFFFFF};
    for (auto profile : Profiles()) {
        SCOPED_TRACE(int(profile));
        const size_t tag = profile == SrtpSession::Profile::AeadAes128Gcm ? 16 : 10;
        const Bytes km = KeyingMaterial(profile);
        SrtpSession client(profile, km.data(), km.size(), false);  // our RTP protection
        SrtpSession server(profile, km.data(), km.size(), true);   // libsrtp2 unprotects

        // Every SSRC starts near the end of the sequence space and wraps; 65534 of the first one
        // is held back and sent after the wrap, so it must still carry the old rollover counter.
        uint16_t seq = 65520;
        size_t round = 0;
        bool heldBack = false;
        for (int step = 0; step < 40; ++step, ++seq) {
            for (size_t s = 0; s < std::size(ssrcs); ++s, ++round) {
                if (seq == 65534 && s == 0) {
                    heldBack = true;
                    continue;
                }
                const Bytes plain = Rtp(seq, ssrcs[s], payloads[round % payloads.size()],
                                        shapes[(round / payloads.size() + s) % shapes.size()]);
                ASSERT_TRUE(RoundTrip(client, server, plain, tag)) << "seq " << seq << " ssrc " << ssrcs[s];
            }
        }
        ASSERT_TRUE(heldBack);
        EXPECT_TRUE(RoundTrip(client, server, Rtp(65534, ssrcs[0], 300, shapes[3]), tag));

        // Every shape with every payload size once more, on a fresh SSRC.
        uint16_t next = 100;
        for (const Shape& shape : shapes)
            for (size_t payload : payloads)
                EXPECT_TRUE(RoundTrip(client, server, Rtp(next++, 0x5151, payload, shape), tag))
                    << int(shape.csrcs) << "/" << shape.extensionWords << "/" << payload;
    }
}

// An RTCP packet (a receiver report's header) from `ssrc` of 8 + `body` bytes.
Bytes Rtcp(uint32_t ssrc, size_t body, uint8_t fill)
{
    Bytes p(8 + body, static_cast<std::byte>(fill));
    p[0] = std::byte{0x80};
    p[1] = std::byte{201};
    Transport::WriteBE16(p.data() + 2, static_cast<uint16_t>(p.size() / 4 - 1));
    Transport::WriteBE32(p.data() + 4, ssrc);
    return p;
}

TEST(SrtpSender, LibsrtpUnprotectsItsRtcp)
{
    const size_t bodies[] = {0, 4, 24, 52, 300};
    const uint32_t ssrcs[] = {0x0B0B0B0B, 1};
    for (auto profile : Profiles()) {
        SCOPED_TRACE(int(profile));
        const size_t extra = profile == SrtpSession::Profile::AeadAes128Gcm ? 20 : 14;
        const Bytes km = KeyingMaterial(profile);
        SrtpSession client(profile, km.data(), km.size(), false);
        SrtpSession server(profile, km.data(), km.size(), true);
        for (int round = 0; round < 3; ++round)
            for (uint32_t ssrc : ssrcs)
                for (size_t body : bodies) {
                    const Bytes plain = Rtcp(ssrc, body, static_cast<uint8_t>(round * 16 + body));
                    Bytes buf(plain.size() + SrtpSession::kMaxOverhead);
                    std::memcpy(buf.data(), plain.data(), plain.size());
                    size_t n = plain.size();
                    ASSERT_TRUE(client.protectRtcp(buf.data(), n, buf.size()));
                    ASSERT_EQ(n, plain.size() + extra);
                    if (body >= 16) {
                        EXPECT_NE(std::memcmp(buf.data() + 8, plain.data() + 8, 16), 0);  // encrypted
                    }
                    // A bit flipped in the header, the body, the tag or the index is refused.
                    for (size_t at : {size_t(1), size_t(8), n - 1, n - 5}) {
                        if (at >= n)
                            continue;
                        Bytes bad = buf;
                        bad[at] ^= std::byte{0x10};
                        size_t bn = n;
                        EXPECT_FALSE(server.unprotectRtcp(bad.data(), bn)) << "byte " << at;
                    }
                    ASSERT_TRUE(server.unprotectRtcp(buf.data(), n)) << ssrc << "/" << body << "/" << round;
                    ASSERT_EQ(n, plain.size());
                    EXPECT_EQ(std::memcmp(buf.data(), plain.data(), n), 0);
                }
    }
}

TEST(SrtpSender, LibsrtpRefusesTamperedPackets)
{
    for (auto profile : Profiles()) {
        SCOPED_TRACE(int(profile));
        const Bytes km = KeyingMaterial(profile);
        SrtpSession client(profile, km.data(), km.size(), false);
        SrtpSession server(profile, km.data(), km.size(), true);
        const Bytes plain = Rtp(7, 0x0B0B0B0B, 500, {1, 1});
        Bytes sent(plain.size() + SrtpSession::kMaxOverhead);
        std::memcpy(sent.data(), plain.data(), plain.size());
        size_t n = plain.size();
        ASSERT_TRUE(client.protectRtp(sent.data(), n, sent.size()));
        // A bit flipped in the header, the CSRC, the extension, the payload or the tag.
        for (size_t at : {size_t(1), size_t(13), size_t(20), size_t(100), n - 1}) {
            Bytes bad = sent;
            bad[at] ^= std::byte{0x04};
            size_t bn = n;
            EXPECT_FALSE(server.unprotectRtp(bad.data(), bn)) << "byte " << at;
        }
        size_t cut = n - 1;
        Bytes shortened = sent;
        EXPECT_FALSE(server.unprotectRtp(shortened.data(), cut));
        EXPECT_TRUE(server.unprotectRtp(sent.data(), n));
    }
}

TEST(SrtpSender, RefusesMalformedPacketsAndLeavesThemAlone)
{
    const Bytes km = KeyingMaterial(SrtpSession::Profile::Aes128CmSha1_80);
    rtc::SrtpSender sender(SrtpSession::Profile::Aes128CmSha1_80, reinterpret_cast<const unsigned char*>(km.data()),
                           reinterpret_cast<const unsigned char*>(km.data()) + 32);
    struct Case {
        const char* what;
        Bytes packet;
        size_t room;  // free bytes after the packet
    };
    Bytes longExtension = Rtp(1, 9, 0, {0, 1});
    Transport::WriteBE16(longExtension.data() + 14, 3);  // claims more words than there are
    Bytes csrcsCut = Rtp(1, 9, 0, {4, 0});
    csrcsCut.pop_back();
    Bytes version1 = Rtp(1, 9, 20, {0, 0});
    version1[0] = std::byte{0x40};
    const std::vector<Case> cases{
        {"shorter than a header", Bytes(11, std::byte{0x80}), 64},
        {"CSRCs past the end", csrcsCut, 64},
        {"extension past the end", longExtension, 64},
        {"not version 2", version1, 64},
        {"no room for the tag", Rtp(1, 9, 20, {0, 0}), 9},
    };
    for (const Case& c : cases) {
        Bytes buf = c.packet;
        buf.resize(c.packet.size() + c.room);
        size_t n = c.packet.size();
        EXPECT_FALSE(sender.protect(buf.data(), n, buf.size())) << c.what;
        EXPECT_EQ(n, c.packet.size()) << c.what;
        EXPECT_TRUE(std::equal(c.packet.begin(), c.packet.end(), buf.begin())) << c.what;
    }
}

}  // namespace
