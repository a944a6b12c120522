/*
 * Checks how RTP and RTCP datagrams are recognised, parsed, written and screened, using byte
 * arrays built by hand and no socket. Parse turns bytes into a record and Serialize turns a record
 * back into bytes, while GetPacketType, CheckRTPDatagram and CheckRTCPApp judge raw bytes without
 * one. The two malformed-datagram tables give the same bytes to a parser and to the relay's check,
 * because the verdicts may differ: some datagrams parse and still must not be relayed. The tests
 * share no state and can run in any order.
 */
#include "media/transport/Packet.h"
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Transport;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a zero-filled datagram with the given first two bytes. The size must be at least 1, since
// b[0] is written unconditionally; with size 1 the second byte is dropped, which gives the
// truncated case below.
Bytes Header(uint8_t b0, uint8_t b1, size_t size = 12)
{
    Bytes b(size, 0);
    b[0] = b0;
    if (size > 1)
        b[1] = b1;
    return b;
}

}  // namespace

TEST(PacketType, ClassifiesByVersionAndTypeByte)
{
    struct Case {
        Bytes data;
        int type;
    };
    // The top two bits of the first byte must hold version 2. The second byte is read whole for
    // RTCP but without its top bit, the marker, for RTP: 0xE0 is 0x80 + 96 and counts as type 96.
    // Payload types are matched one by one, not as a range, so 96 passes and 97 does not.
    const Case cases[] = {
        {Header(0x80, 200, 2), kRTCP},
        {Header(0x80, 207, 2), kRTCP},
        {Header(0x80, 208, 2), kNotMedia},  // payload type 80
        {Header(0x80, 199, 2), kNotMedia},  // payload type 71
        {Header(0x80, 0xE0, 2), kRTP},      // marker + 96
        {Header(0x80, 96, 2), kRTP},
        {Header(0x80, 111, 2), kRTP},
        {Header(0x80, 120, 2), kRTP},
        {Header(0x80, 121, 2), kNotMedia},
        {Header(0x80, 0x7D, 2), kRTP},  // 125
        {Header(0x80, 97, 2), kNotMedia},
        {Header(0x40, 200, 2), kNotMedia},  // version 1
        {Header(0x40, 96, 2), kNotMedia},
        {Header(0xC0, 96, 2), kNotMedia},  // version 3
        {Header(0x80, 96, 1), kNotMedia},  // one byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetPacketType(c.data.data(), uint32_t(c.data.size())), c.type)
            << "byte1=" << int(c.data.size() > 1 ? c.data[1] : -1) << " size=" << c.data.size();
    // A null pointer must be refused even when the size claims there are bytes to read.
    EXPECT_EQ(GetPacketType(nullptr, 100), kNotMedia);
}

TEST(RTPPacket, ParsesHeaderFieldsAndPayload)
{
    // The first byte combines version 2 (0x80), the extension bit (0x10) and a CSRC count of 2.
    // The payload therefore starts at 12 + 2*4 + 4 + 3*4 = 36 of 38 bytes.
    Bytes d = {0x90 | 2, 0x80 | 111, 0x12, 0x34, 0, 0, 0x10, 0, 0xDE, 0xAD, 0xBE, 0xEF,
               // two CSRCs
               0, 0, 0, 1, 0, 0, 0, 2,
               // extension: profile word, length 3, three words
               0xBE, 0xDE, 0, 3, 0, 0, 0, 0xA, 0, 0, 0, 0xB, 0, 0, 0, 0xC,
               // payload
               'x', 'y'};
    RTPPacket p;
    ASSERT_TRUE(p.Parse(d.data(), uint32_t(d.size())));
    EXPECT_EQ(p.header.version, 2);
    EXPECT_TRUE(p.header.extension);
    EXPECT_TRUE(p.header.marker);
    EXPECT_EQ(p.header.payload_type, 111);
    EXPECT_EQ(p.header.sequence, 0x1234);
    EXPECT_EQ(p.header.timestamp, 0x1000u);
    EXPECT_EQ(p.header.ssrc, 0xDEADBEEFu);
    EXPECT_EQ(p.header.csrc_count, 2);
    EXPECT_EQ(p.header.csrc[1], 2u);
    // Only the first two extension words are kept; the payload starts after all three.
    EXPECT_EQ(p.header.extension_length, 3);
    EXPECT_EQ(p.header.extension_words[0], 0xAu);
    EXPECT_EQ(p.header.extension_words[1], 0xBu);
    ASSERT_EQ(p.payload_len, 2u);
    // The payload points into the caller's buffer and is not a copy, so that buffer must outlive
    // the packet's use.
    EXPECT_EQ(p.payload, d.data() + d.size() - 2);
    EXPECT_EQ(p.GetType(), kRTP);
}

// Datagrams the parser and the relay's check must both reject (or accept), without reading past
// the end: every case is also run on an exact-size heap copy, so ASan sees any overrun.
TEST(RTPPacket, MalformedDatagramTable)
{
    struct Case {
        const char* what;
        Bytes data;
        bool parses;
        bool relayable;
    };
    // Zero-fills a datagram of the given size and lays the head over its start; the head must not
    // be longer than the size.
    auto rtp = [](std::initializer_list<uint8_t> head, size_t size) {
        Bytes b(size, 0);
        std::copy(head.begin(), head.end(), b.begin());
        return b;
    };
    // Sizes sit on either side of each limit. Fifteen CSRCs need 12 + 60 = 72 bytes, so 68 fails.
    // An extension of 2 words needs 12 + 4 + 8 = 24 bytes, so 20 fails. The last byte counts the
    // padding, itself included: in 20 bytes with a 12-byte header 8 fits, while 9 would reach into
    // the header. A wrong padding count, 0 included, stops only the relay's check; Parse still
    // accepts the datagram.
    const Case cases[] = {
        {"12 bytes, no CSRC", rtp({0x80, 96}, 12), true, true},
        {"11 bytes", rtp({0x80, 96}, 11), false, false},
        {"empty", Bytes{}, false, false},
        {"version 1", rtp({0x40, 96}, 40), false, false},
        {"version 0", rtp({0x00, 96}, 40), false, false},
        {"CC 1 in 12 bytes", rtp({0x81, 96}, 12), false, false},
        {"CC 15 in 68 bytes", rtp({0x8F, 96}, 68), false, false},
        {"CC 15 in 72 bytes", rtp({0x8F, 96}, 72), true, true},
        {"extension header cut", rtp({0x90, 96}, 14), false, false},
        {"extension length past end", rtp({0x90, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 20), false, false},
        {"extension length 0", rtp({0x90, 96}, 16), true, true},
        {"extension 0xFFFF words", rtp({0x90, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 64), false, false},
        {"padding count 0", rtp({0xA0, 96}, 20), true, false},
        {"padding over header", [] { Bytes b(20, 0); b[0] = 0xA0; b[1] = 96; b[19] = 9; return b; }(), true, false},
        {"padding fits", [] { Bytes b(20, 0); b[0] = 0xA0; b[1] = 96; b[19] = 8; return b; }(), true, true},
        {"padding only byte is count", [] { Bytes b(13, 0); b[0] = 0xA0; b[1] = 96; b[12] = 1; return b; }(), true, true},
    };
    for (const auto& c : cases) {
        const size_t n = c.data.size();
        auto exact = std::make_unique<uint8_t[]>(n ? n : 1);
        if (n)
            std::memcpy(exact.get(), c.data.data(), n);
        RTPPacket p;
        EXPECT_EQ(p.Parse(n ? exact.get() : nullptr, uint32_t(n)), c.parses) << c.what;
        EXPECT_EQ(CheckRTPDatagram(n ? exact.get() : nullptr, uint32_t(n)), c.relayable) << c.what;
        // The in-place reader accepts what the relay accepts, and finds the payload where the
        // record does.
        RTPHeaderView view;
        EXPECT_EQ(view.Parse(n ? exact.get() : nullptr, n), c.relayable) << c.what;
        if (c.parses) {
            EXPECT_LE(p.payload + p.payload_len, exact.get() + n) << c.what;
            EXPECT_EQ(RTPHeaderLength(exact.get(), n), uint32_t(p.payload - exact.get())) << c.what;
        }
        if (c.relayable) {
            // Header and padding together must stay within the datagram, or a payload size got by
            // subtracting them would wrap around.
            EXPECT_LE(view.header_size + view.padding_size, n) << c.what;
        }
    }
}

TEST(RTPPacket, SerializeRoundTripsAndRefusesWhatItCannotHold)
{
    const uint8_t payload[] = {1, 2, 3, 4, 5};
    RTPPacket p;
    p.header.marker = true;
    p.header.sequence = 7;
    p.header.timestamp = 90000;
    p.header.ssrc = 0x01020304;
    p.header.csrc_count = 2;
    p.header.csrc[0] = 11;
    p.header.csrc[1] = 12;
    p.header.extension = true;
    p.header.extension_length = 2;
    p.header.extension_words[0] = 0xAABBCCDD;
    p.header.extension_words[1] = 0x11223344;
    p.payload = payload;
    p.payload_len = sizeof payload;

    // Serialize is given no capacity, so the buffer is made large enough for the biggest datagram
    // it will write.
    std::vector<uint8_t> out(kMaxDatagram, 0);
    uint32_t len = 0;
    ASSERT_TRUE(p.Serialize(out.data(), &len));
    EXPECT_EQ(len, 12u + 8 + 4 + 8 + 5);
    EXPECT_EQ(out[0], 0x92);
    // The payload type was never set on the record, so 96 is its default, here with the marker bit
    // on top.
    EXPECT_EQ(out[1], 0x80 | 96);
    EXPECT_EQ(out[20], 0);  // profile word written as 0
    EXPECT_EQ(out[21], 0);

    RTPPacket q;
    ASSERT_TRUE(q.Parse(out.data(), len));
    EXPECT_EQ(q.header.ssrc, p.header.ssrc);
    EXPECT_EQ(q.header.csrc[1], 12u);
    EXPECT_EQ(q.header.extension_words[1], 0x11223344u);
    ASSERT_EQ(q.payload_len, 5u);
    EXPECT_EQ(std::memcmp(q.payload, payload, 5), 0);

    // A parsed header announcing 15 CSRCs keeps 10: writing it back would read past the list.
    RTPPacket many;
    Bytes d(12 + 60, 0);
    d[0] = 0x8F;
    d[1] = 96;
    ASSERT_TRUE(many.Parse(d.data(), uint32_t(d.size())));
    EXPECT_EQ(many.header.csrc_count, 15);
    // A stale length is planted so that the check below proves a refusal resets it to 0.
    len = 123;
    EXPECT_FALSE(many.Serialize(out.data(), &len));
    EXPECT_EQ(len, 0u);

    // Three extension words are one more than a record keeps, so there would be nothing to write
    // for the third.
    RTPPacket long_extension;
    long_extension.header.extension = true;
    long_extension.header.extension_length = 3;
    EXPECT_FALSE(long_extension.Serialize(out.data(), &len));

    RTPPacket too_big;
    // With the 12-byte header this payload is one byte over kMaxDatagram; cutting payload_len by
    // one then lands exactly on the limit, which is still allowed.
    std::vector<uint8_t> big(kMaxDatagram - 11);
    too_big.payload = big.data();
    too_big.payload_len = uint32_t(big.size());
    EXPECT_FALSE(too_big.Serialize(out.data(), &len));
    too_big.payload_len = kMaxDatagram - 12;
    EXPECT_TRUE(too_big.Serialize(out.data(), &len));
    EXPECT_EQ(len, kMaxDatagram);
}

TEST(RTCPPacket, SerializesOneAppItem)
{
    RTCPPacket p;
    p.packet_type = RTCPPacket::kApp;
    p.length = 1;
    p.item.name = 1;
    p.item.ssrc = 0x0A0B0C0D;
    std::vector<uint8_t> out(kMaxDatagram, 0);
    uint32_t len = 0;
    ASSERT_TRUE(p.Serialize(out.data(), &len));
    // The length of 1 set above goes out as 3 in the header, which counts 32-bit words less one:
    // (3 + 1) * 4 = 16 bytes. The array has four bytes more than that, and only the first 16 are
    // compared.
    const Bytes expected = {0x80, 0xCC, 0x00, 0x03, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(len, 16u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(expected.begin(), expected.begin() + 16));

    RTCPPacket bare;  // receiver-report type 200 with no items
    ASSERT_TRUE(bare.Serialize(out.data(), &len));
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x80, 200, 0, 0}));
}

TEST(RTCPPacket, MalformedDatagramTable)
{
    // Writes each header field only where the size has room for it, so cut datagrams can be built
    // too. Byte 11 is the low byte of the name, which makes the name 5.
    auto make = [](uint8_t type, uint16_t words, size_t size) {
        Bytes b(size, 0);
        if (size > 0)
            b[0] = 0x80;
        if (size > 1)
            b[1] = type;
        if (size > 3) {
            b[2] = uint8_t(words >> 8);
            b[3] = uint8_t(words);
        }
        if (size >= 12)
            b[11] = 5;
        return b;
    };
    struct Case {
        const char* what;
        Bytes data;
        bool parses;
        bool relayable;
    };
    // A length of N words claims (N + 1) * 4 bytes: 4 claims 20, so a 16-byte datagram fails,
    // while 3 claims 16 and may be followed by spare bytes. Packets too short for an SSRC and a
    // name can parse but are not relayed, and a sender report of length 6 is refused although its
    // 28 bytes are all there.
    const Case cases[] = {
        {"3 bytes", make(204, 0, 3), false, false},
        {"bare receiver report", make(201, 0, 4), true, false},
        {"length 1 of any type", make(201, 1, 8), true, false},
        {"length promises more", make(204, 4, 16), false, false},
        {"APP length 2", make(204, 2, 12), true, true},
        {"APP length 4", make(204, 4, 20), true, true},
        {"APP in longer datagram", make(204, 3, 40), true, true},
        {"sender report length 6", make(200, 6, 28), false, false},
        {"APP length 0xFFFF", make(204, 0xFFFF, 64), false, false},
        {"APP 11 bytes", make(204, 2, 11), false, false},
    };
    for (const auto& c : cases) {
        const size_t n = c.data.size();
        auto exact = std::make_unique<uint8_t[]>(n);
        std::memcpy(exact.get(), c.data.data(), n);
        RTCPPacket p;
        EXPECT_EQ(p.Parse(exact.get(), uint32_t(n)), c.parses) << c.what;
        EXPECT_EQ(CheckRTCPApp(exact.get(), uint32_t(n)), c.relayable) << c.what;
    }

    // Distinct values in the SSRC's top byte and in the 8 data bytes show that fields are read
    // big-endian and from the right offsets.
    Bytes app = make(204, 4, 20);
    app[4] = 0x11;
    for (int i = 12; i < 20; ++i)
        app[i] = uint8_t(i);
    RTCPPacket p;
    ASSERT_TRUE(p.Parse(app.data(), uint32_t(app.size())));
    EXPECT_EQ(p.item.ssrc, 0x11000000u);
    EXPECT_EQ(p.item.name, 5u);
    EXPECT_EQ(p.item.data[0], 12);
    EXPECT_EQ(p.item.data[7], 19);
    // After Parse the length is the word count as received, 4 for 20 bytes, unlike the value
    // handed to Serialize above, where 1 went out as 3.
    EXPECT_EQ(p.length, 4);
    EXPECT_EQ(p.GetType(), kRTCP);
}
