/*
 * Reads and writes RTCP in network byte order. RTCPPacket handles a single packet with at most one
 * APP item, CheckRTCPApp tests such a packet without copying it, and RTCPReader steps through a
 * compound datagram, handing out blocks that point into the caller's buffer. The free writers
 * check capacity before they touch the output, then fill the header through WriteHeader and the
 * body after it.
 */
#include "media/transport/RTCPPacket.h"

#include <algorithm>
#include <cstring>

namespace Transport {

bool RTCPPacket::Parse(const uint8_t* data, uint32_t len)
{
    if (!data || len < 4)
        return false;
    const uint32_t words = ReadBE16(data + 2);
    if (4 * words + 4 > len)
        return false;
    version = data[0] >> 6;
    padding = (data[0] & 0x20) != 0;
    count = data[0] & 0x1F;
    packet_type = data[1];
    length = static_cast<uint16_t>(words);
    item = Item{};
    // Too short to hold both SSRC and name, so the item stays zeroed and only the header fields
    // count.
    if (words < 2)
        return true;
    if (packet_type != kApp)
        return false;
    item.ssrc = ReadBE32(data + 4);
    item.name = ReadBE32(data + 8);
    // Of the length word, 2 covers SSRC and name. So 2 copies nothing, 3 copies 4 bytes, and 4 or
    // more copies 8; data not sent stays zero.
    std::memcpy(item.data, data + 12, std::min<uint32_t>(4 * words - 8, sizeof item.data));
    return true;
}

bool RTCPPacket::Serialize(uint8_t* out, uint32_t* len) const
{
    out[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
    out[1] = packet_type;
    uint32_t total = 4;
    if (packet_type == kApp && length == 1) {
        WriteBE32(out + 4, item.ssrc);
        WriteBE32(out + 8, item.name);
        std::memcpy(out + 12, item.data, sizeof item.data);
        total = 16;
    }
    // Derived from the bytes written, not from the length member, which counts items here: 16
    // bytes give 3, a bare header gives 0.
    WriteBE16(out + 2, static_cast<uint16_t>(total / 4 - 1));
    *len = total;
    return true;
}

bool CheckRTCPApp(const uint8_t* data, uint32_t len) noexcept
{
    if (!data || len < 12 || (data[0] & 0xC0) != 0x80 || data[1] != RTCPPacket::kApp)
        return false;
    const uint32_t words = ReadBE16(data + 2);
    return words >= 2 && 4 * words + 4 <= len;
}

bool RTCPReader::Next(RTCPBlock& block) noexcept
{
    // pos_ never passes size_, so the subtraction cannot wrap. One to three bytes left over end
    // the walk without marking it malformed.
    if (malformed_ || size_ - pos_ < 4)
        return false;
    const uint8_t* p = data_ + pos_;
    if ((p[0] >> 6) != 2) {
        malformed_ = true;
        return false;
    }
    // Even a length field of 0 gives 4 bytes, so each successful call advances and a loop over
    // Next ends.
    const size_t length = 4 * (size_t(ReadBE16(p + 2)) + 1);
    if (length > size_ - pos_) {
        malformed_ = true;
        return false;
    }
    block.count = p[0] & 0x1F;
    block.type = p[1];
    block.data = p;
    block.size = length;
    pos_ += length;
    return true;
}

namespace {

void WriteHeader(uint8_t* out, uint8_t count, uint8_t type, size_t size) noexcept
{
    out[0] = static_cast<uint8_t>(0x80 | (count & 0x1F));
    out[1] = type;
    WriteBE16(out + 2, static_cast<uint16_t>(size / 4 - 1));
}

void WriteBlock(uint8_t* p, const ReportBlock& b) noexcept
{
    WriteBE32(p, b.ssrc);
    // The loss count is signed and 24 bits wide on the wire. The mask keeps a negative one out of
    // the fraction byte: -1 becomes 0xFFFFFF.
    const uint32_t lost = static_cast<uint32_t>(b.cumulative_lost) & 0x00FFFFFF;
    WriteBE32(p + 4, (uint32_t(b.fraction_lost) << 24) | lost);
    WriteBE32(p + 8, b.highest_sequence);
    WriteBE32(p + 12, b.jitter);
    WriteBE32(p + 16, b.last_sr);
    WriteBE32(p + 20, b.delay_since_last_sr);
}

}  // namespace

size_t WriteSenderReport(uint8_t* out, size_t capacity, uint32_t ssrc, uint64_t ntp, uint32_t rtp_timestamp,
                         uint32_t packets, uint32_t octets) noexcept
{
    constexpr size_t n = 28;
    if (capacity < n)
        return 0;
    WriteHeader(out, 0, RTCP::kSenderReport, n);
    WriteBE32(out + 4, ssrc);
    WriteBE32(out + 8, static_cast<uint32_t>(ntp >> 32));
    WriteBE32(out + 12, static_cast<uint32_t>(ntp));
    WriteBE32(out + 16, rtp_timestamp);
    WriteBE32(out + 20, packets);
    WriteBE32(out + 24, octets);
    return n;
}

size_t WriteReceiverReport(uint8_t* out, size_t capacity, uint32_t ssrc, const ReportBlock* block) noexcept
{
    const size_t n = block ? 32 : 8;
    if (capacity < n)
        return 0;
    WriteHeader(out, block ? 1 : 0, RTCP::kReceiverReport, n);
    WriteBE32(out + 4, ssrc);
    if (block)
        WriteBlock(out + 8, *block);
    return n;
}

size_t WriteSdesCname(uint8_t* out, size_t capacity, uint32_t ssrc, std::string_view cname) noexcept
{
    // The item's length is a single byte, so longer names are cut.
    if (cname.size() > 255)
        cname = cname.substr(0, 255);
    // One chunk: SSRC, the CNAME item (type, length, text), the end item, padded to 32 bits.
    const size_t items = 2 + cname.size() + 1;
    // A 5-byte name makes 8 item bytes and a packet of 16; a 6-byte name makes 9, rounded up to
    // 12, and a packet of 20.
    const size_t n = 4 + 4 + ((items + 3) & ~size_t{3});
    if (capacity < n)
        return 0;
    // The zeros provide the end item and the padding, which are not written separately.
    std::memset(out, 0, n);
    WriteHeader(out, 1, RTCP::kSourceDescription, n);
    WriteBE32(out + 4, ssrc);
    out[8] = 1;
    out[9] = static_cast<uint8_t>(cname.size());
    std::memcpy(out + 10, cname.data(), cname.size());
    return n;
}

size_t WritePli(uint8_t* out, size_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc) noexcept
{
    constexpr size_t n = 12;
    if (capacity < n)
        return 0;
    WriteHeader(out, 1, RTCP::kPayloadFeedback, n);
    WriteBE32(out + 4, sender_ssrc);
    WriteBE32(out + 8, media_ssrc);
    return n;
}

size_t WriteNack(uint8_t* out, size_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t pid,
                 uint16_t blp) noexcept
{
    constexpr size_t n = 16;
    if (capacity < n)
        return 0;
    WriteHeader(out, 1, RTCP::kTransportFeedback, n);
    WriteBE32(out + 4, sender_ssrc);
    WriteBE32(out + 8, media_ssrc);
    WriteBE16(out + 12, pid);
    // Bit i of blp asks for pid + i + 1: pid 100 with blp 5 requests 100, 101 and 103.
    WriteBE16(out + 14, blp);
    return n;
}

}  // namespace Transport
