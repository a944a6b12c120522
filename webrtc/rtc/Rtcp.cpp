/*
 * Converts RTP and RTCP fields between big-endian bytes and integers, one byte at a time, so
 * neither alignment nor host byte order matters. The integer helpers check no bounds; the parsers
 * and writers test sizes before using them. Writers share one header routine and return the length
 * written, or 0 with the buffer untouched when it is too small, so a compound packet can be built
 * by adding up the results.
 */
#include "webrtc/rtc/Rtcp.h"

#include <cstring>

namespace rtc {

uint16_t ReadBe16(const std::byte* p)
{
    return static_cast<uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}

uint32_t ReadBe32(const std::byte* p)
{
    return (static_cast<uint32_t>(ReadBe16(p)) << 16) | ReadBe16(p + 2);
}

void WriteBe16(std::byte* p, uint16_t v)
{
    p[0] = static_cast<std::byte>(v >> 8);
    p[1] = static_cast<std::byte>(v);
}

void WriteBe32(std::byte* p, uint32_t v)
{
    WriteBe16(p, static_cast<uint16_t>(v >> 16));
    WriteBe16(p + 2, static_cast<uint16_t>(v));
}

bool IsRtcp(const std::byte* data, size_t size)
{
    if (size < 2)
        return false;
    unsigned type = std::to_integer<unsigned>(data[1]);
    return type >= 192 && type <= 223;
}

// Fields are filled in as the checks proceed, so after a false return some may already hold values
// of the rejected packet; use them only after true.
bool RtpHeader::parse(const std::byte* data, size_t size)
{
    if (!data || size < 12)
        return false;
    unsigned b0 = std::to_integer<unsigned>(data[0]);
    unsigned b1 = std::to_integer<unsigned>(data[1]);
    if ((b0 >> 6) != 2)
        return false;
    padding = (b0 & 0x20) != 0;
    marker = (b1 & 0x80) != 0;
    payloadType = static_cast<uint8_t>(b1 & 0x7F);
    sequence = ReadBe16(data + 2);
    timestamp = ReadBe32(data + 4);
    ssrc = ReadBe32(data + 8);
    // The low four bits count the CSRCs, 4 bytes each: a first byte of 0x82 gives 12 + 8 = 20.
    size_t n = 12 + 4 * (b0 & 0x0F);
    if (n > size)
        return false;
    if (b0 & 0x10) {
        // The extension's own 4-byte header must fit before its length can be read.
        if (n + 4 > size)
            return false;
        // The length counts 32-bit words after that header, so a value of 2 adds 4 + 8 = 12 bytes.
        n += 4 + 4 * static_cast<size_t>(ReadBe16(data + n + 2));
        if (n > size)
            return false;
    }
    headerSize = n;
    paddingSize = 0;
    if (padding) {
        // The last byte counts the padding including itself, so 0 is invalid. Bounding it by what
        // follows the header keeps payloadSize from wrapping below zero; a packet of padding alone
        // passes with an empty payload.
        paddingSize = std::to_integer<size_t>(data[size - 1]);
        if (paddingSize == 0 || paddingSize > size - headerSize)
            return false;
    }
    return true;
}

bool RtcpReader::next(RtcpPacket& packet)
{
    // pos_ advances only by lengths already checked against the rest, so the subtraction cannot
    // wrap. One to three leftover bytes end the walk without marking it malformed.
    if (malformed_ || size_ - pos_ < 4)
        return false;
    const std::byte* p = data_ + pos_;
    unsigned b0 = std::to_integer<unsigned>(p[0]);
    if ((b0 >> 6) != 2) {
        malformed_ = true;
        return false;
    }
    // The field holds the length in 32-bit words minus one: 6 means 4 * 7 = 28 bytes. The result
    // is at least 4, so the walk advances on every success.
    size_t length = 4 * (static_cast<size_t>(ReadBe16(p + 2)) + 1);
    if (length > size_ - pos_) {
        malformed_ = true;
        return false;
    }
    packet.count = static_cast<uint8_t>(b0 & 0x1F);
    packet.type = std::to_integer<uint8_t>(p[1]);
    // Points into the caller's buffer, which must outlive the packet.
    packet.data = p;
    packet.size = length;
    pos_ += length;
    return true;
}

uint32_t FeedbackMediaSsrc(const RtcpPacket& packet)
{
    return packet.size >= 12 ? ReadBe32(packet.data + 8) : 0;
}

namespace {

void Header(std::byte* out, uint8_t count, uint8_t type, size_t size)
{
    // 0x80 sets version 2 with the padding bit clear; the count has five bits.
    out[0] = static_cast<std::byte>(0x80 | (count & 0x1F));
    out[1] = static_cast<std::byte>(type);
    // The size must be a non-zero multiple of 4; 28 is written as 6.
    WriteBe16(out + 2, static_cast<uint16_t>(size / 4 - 1));
}

void Block(std::byte* p, const ReportBlock& b)
{
    WriteBe32(p, b.ssrc);
    // The loss is a signed 24-bit field, so -1 becomes 0xFFFFFF; without the mask its sign bits
    // would overwrite the fraction lost in the top byte.
    uint32_t lost = static_cast<uint32_t>(b.cumulativeLost) & 0x00FFFFFF;
    WriteBe32(p + 4, (static_cast<uint32_t>(b.fractionLost) << 24) | lost);
    WriteBe32(p + 8, b.highestSequence);
    WriteBe32(p + 12, b.jitter);
    WriteBe32(p + 16, b.lastSr);
    WriteBe32(p + 20, b.delaySinceLastSr);
}

}  // namespace

size_t WriteSenderReport(std::byte* out, size_t capacity, uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp,
                         uint32_t packets, uint32_t octets)
{
    constexpr size_t n = 28;
    if (capacity < n)
        return 0;
    Header(out, 0, rtcp::kSenderReport, n);
    WriteBe32(out + 4, ssrc);
    WriteBe32(out + 8, static_cast<uint32_t>(ntp >> 32));
    WriteBe32(out + 12, static_cast<uint32_t>(ntp));
    WriteBe32(out + 16, rtpTimestamp);
    WriteBe32(out + 20, packets);
    WriteBe32(out + 24, octets);
    return n;
}

size_t WriteReceiverReport(std::byte* out, size_t capacity, uint32_t ssrc, const ReportBlock* block)
{
    // Header and sender SSRC take 8 bytes, a report block 24 more.
    size_t n = block ? 32 : 8;
    if (capacity < n)
        return 0;
    Header(out, block ? 1 : 0, rtcp::kReceiverReport, n);
    WriteBe32(out + 4, ssrc);
    if (block)
        Block(out + 8, *block);
    return n;
}

size_t WriteSdesCname(std::byte* out, size_t capacity, uint32_t ssrc, std::string_view cname)
{
    // The item's length field is a single byte.
    if (cname.size() > 255)
        cname = cname.substr(0, 255);
    // chunk: SSRC, CNAME item (type, length, text), end item, padded to 32 bits
    size_t items = 2 + cname.size() + 1;
    // A 16-character name needs 19 bytes of items, rounded up to 20, which makes 28 in all.
    size_t n = 4 + 4 + ((items + 3) & ~size_t{3});
    if (capacity < n)
        return 0;
    // The zeros supply the end item and the padding, so the name needs no terminator of its own.
    std::memset(out, 0, n);
    Header(out, 1, rtcp::kSourceDescription, n);
    WriteBe32(out + 4, ssrc);
    out[8] = std::byte{1};
    out[9] = static_cast<std::byte>(cname.size());
    std::memcpy(out + 10, cname.data(), cname.size());
    return n;
}

size_t WritePli(std::byte* out, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc)
{
    constexpr size_t n = 12;
    if (capacity < n)
        return 0;
    Header(out, 1, rtcp::kPayloadFeedback, n);
    WriteBe32(out + 4, senderSsrc);
    WriteBe32(out + 8, mediaSsrc);
    return n;
}

size_t WriteNack(std::byte* out, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc, uint16_t pid, uint16_t blp)
{
    constexpr size_t n = 16;
    if (capacity < n)
        return 0;
    Header(out, 1, rtcp::kTransportFeedback, n);
    WriteBe32(out + 4, senderSsrc);
    WriteBe32(out + 8, mediaSsrc);
    WriteBe16(out + 12, pid);
    // Bit i of the mask asks for pid + i + 1: pid 100 with mask 0x0005 requests 100, 101 and 103.
    WriteBe16(out + 14, blp);
    return n;
}

}  // namespace rtc
