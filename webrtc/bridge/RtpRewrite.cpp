/*
 * Both directions first measure the incoming header, then put the payload right behind a bare
 * 12-byte one, the first in a separate buffer and the second in place.
 */
#include "webrtc/bridge/RtpRewrite.h"

#include "media/transport/Packet.h"

#include <cstring>

namespace RTC {

bool get_rtp_header_length(const uint8_t* data, size_t size, size_t& length)
{
    if (!data || size < 12)
        return false;
    // The low four bits count CSRCs of four bytes each, so a first byte of 0x82 gives 12 + 8 = 20.
    length = 12 + 4 * size_t(data[0] & 0x0F);
    if (length > size)
        return false;
    if (!(data[0] & 0x10))
        return true;
    if (length + 4 > size)
        return false;
    // The extension's length field counts 32-bit words after its own four bytes: a value of 2 adds
    // 12.
    length += 4 + 4 * size_t(Transport::ReadBE16(data + length + 2));
    return length <= size;
}

size_t normalize_browser_rtp(const uint8_t* data, size_t size, uint8_t payload_type, uint32_t ssrc, uint8_t* out)
{
    size_t header = 0;
    if (!get_rtp_header_length(data, size, header) || header >= size)
        return 0;
    out[0] = static_cast<uint8_t>(0x80 | (data[0] & 0x20));
    out[1] = static_cast<uint8_t>((data[1] & 0x80) | (payload_type & 0x7F));
    std::memcpy(out + 2, data + 2, 6);
    Transport::WriteBE32(out + 8, ssrc);
    std::memcpy(out + 12, data + header, size - header);
    return size - header + 12;
}

size_t strip_rtp_for_browser(uint8_t* data, size_t size, uint8_t payload_type)
{
    size_t header = 0;
    if (!get_rtp_header_length(data, size, header) || header >= size)
        return 0;
    if (header > 12) {
        // Source and destination may overlap within the one buffer, which memcpy does not allow.
        std::memmove(data + 12, data + header, size - header);
        data[0] = static_cast<uint8_t>(0x80 | (data[0] & 0x20));
        size = size - header + 12;
    }
    data[1] = static_cast<uint8_t>((data[1] & 0x80) | (payload_type & 0x7F));
    return size;
}

}  // namespace RTC
