/*
 * Turns RTP datagrams into records and back, and checks or reads headers in place.
 * RTPPacket::Parse keeps a pointer to the payload and leaves the padding count unexamined, while
 * Serialize writes the same layout into the caller's buffer. CheckRTPDatagram and
 * RTPHeaderView::Parse rest on the same two length helpers, so they accept the same datagrams.
 */
#include "media/transport/RTPPacket.h"

#include <algorithm>
#include <cstring>

namespace Transport {

bool RTPPacket::Parse(const uint8_t* data, uint32_t len)
{
    if (!data || len < 12)
        return false;
    RTPHeader h;
    h.version = data[0] >> 6;
    if (h.version != 2)
        return false;
    h.padding = (data[0] & 0x20) != 0;
    h.extension = (data[0] & 0x10) != 0;
    h.csrc_count = data[0] & 0x0F;
    h.marker = (data[1] & 0x80) != 0;
    h.payload_type = data[1] & 0x7F;
    h.sequence = ReadBE16(data + 2);
    h.timestamp = ReadBE32(data + 4);
    h.ssrc = ReadBE32(data + 8);

    const uint32_t cc = h.csrc_count;
    uint32_t header_len = 12 + 4 * cc;
    if (header_len > len)
        return false;
    // Entries past kMaxCSRC are skipped but still counted in header_len: with 12 announced, the
    // fixed part and list take 60 bytes and 10 entries are kept. csrc_count stays 12, so Serialize
    // refuses such a record.
    for (uint32_t i = 0; i < std::min<uint32_t>(cc, kMaxCSRC); ++i)
        h.csrc[i] = ReadBE32(data + 12 + 4 * i);
    if (h.extension) {
        // The extension's own four bytes must fit before its length is read: with two CSRCs the
        // length is at offset 22 and the words start at 24.
        if (16 + 4 * cc > len)
            return false;
        h.extension_length = ReadBE16(data + 14 + 4 * cc);
        header_len = 16 + 4 * cc + 4 * uint32_t(h.extension_length);
        if (header_len > len)
            return false;
        for (uint32_t i = 0; i < std::min<uint32_t>(h.extension_length, kMaxExtension); ++i)
            h.extension_words[i] = ReadBE32(data + 16 + 4 * cc + 4 * i);
    }
    // Assigned only after the last check, so a failed parse leaves the record as it was.
    header = h;
    payload = data + header_len;
    payload_len = len - header_len;
    return true;
}

bool RTPPacket::Serialize(uint8_t* out, uint32_t* len) const
{
    *len = 0;
    const RTPHeader& h = header;
    if (h.csrc_count > kMaxCSRC || (h.extension && h.extension_length > kMaxExtension))
        return false;
    if (payload_len > 0 && !payload)
        return false;
    const uint32_t cc = h.csrc_count;
    const uint32_t header_len = 12 + 4 * cc + (h.extension ? 4 + 4 * uint32_t(h.extension_length) : 0);
    // The limits above cap header_len at 64 bytes (12 + 40 + 4 + 8). Subtracting it avoids the
    // wrap that adding it to a huge payload_len could cause.
    if (payload_len > kMaxDatagram - header_len)
        return false;

    out[0] = static_cast<uint8_t>(((h.version & 0x3) << 6) | (h.padding ? 0x20 : 0) |
                                  (h.extension ? 0x10 : 0) | (cc & 0x0F));
    out[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
    WriteBE16(out + 2, h.sequence);
    WriteBE32(out + 4, h.timestamp);
    WriteBE32(out + 8, h.ssrc);
    for (uint32_t i = 0; i < cc; ++i)
        WriteBE32(out + 12 + 4 * i, h.csrc[i]);
    if (h.extension) {
        // Parse does not keep the extension's first 16 bits, so they go out as 0.
        WriteBE16(out + 12 + 4 * cc, 0);
        WriteBE16(out + 14 + 4 * cc, h.extension_length);
        for (uint32_t i = 0; i < h.extension_length; ++i)
            WriteBE32(out + 16 + 4 * cc + 4 * i, h.extension_words[i]);
    }
    if (payload_len > 0)
        std::memcpy(out + header_len, payload, payload_len);
    *len = header_len + payload_len;
    return true;
}

bool CheckRTPDatagram(const uint8_t* data, uint32_t len) noexcept
{
    const uint32_t header_len = RTPHeaderLength(data, len);
    // The header test must come first: RTPPaddingLength reads data without checking for null or a
    // short length.
    return header_len != 0 && RTPPaddingLength(data, len, header_len) >= 0;
}

bool RTPHeaderView::Parse(const uint8_t* data, size_t len) noexcept
{
    const uint32_t header_len = RTPHeaderLength(data, len);
    if (header_len == 0)
        return false;
    const int pad = RTPPaddingLength(data, len, header_len);
    if (pad < 0)
        return false;
    // Both checks have passed, so header_size + padding_size is at most len and PayloadSize cannot
    // wrap for this len.
    padding = (data[0] & 0x20) != 0;
    marker = (data[1] & 0x80) != 0;
    payload_type = data[1] & 0x7F;
    sequence = ReadBE16(data + 2);
    timestamp = ReadBE32(data + 4);
    ssrc = ReadBE32(data + 8);
    header_size = header_len;
    padding_size = static_cast<uint32_t>(pad);
    return true;
}

}  // namespace Transport
