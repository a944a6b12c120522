/*
 * Converts one RTCP packet between wire bytes and a record, and checks a datagram in place without
 * filling a record. Since length changes meaning, a parsed APP needs it set to 1 before Serialize
 * writes its item.
 */
#include "media/RTCPPacket.h"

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
    if (words < 2)
        return true;
    // The header fields are already overwritten when this fails, unlike the failures above.
    if (packet_type != kApp)
        return false;
    item.ssrc = ReadBE32(data + 4);
    item.name = ReadBE32(data + 8);
    // Three words leave 4 data bytes, four or more fill all 8; bytes not received stay zero from
    // the reset.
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
    // 16 bytes give a length word of 3, a bare header 0.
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

}  // namespace Transport
