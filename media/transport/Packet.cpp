/*
 * Classifies a datagram by its first two bytes.
 */
#include "media/transport/Packet.h"

namespace Transport {

int GetPacketType(const uint8_t* data, uint32_t len) noexcept
{
    if (!data || len < 2)
        return kNotMedia;
    if ((data[0] & 0xC0) != 0x80)
        return kNotMedia;
    if (data[1] >= 200 && data[1] <= 207)
        return kRTCP;
    // The mask drops RTP's marker bit: 0xE0 counts as 96, just as 0x60 does.
    switch (data[1] & 0x7F) {
    case 96:
    case 111:
    case 120:
    case 122:
    case 123:
    case 124:
    case 125:
        return kRTP;
    default:
        return kNotMedia;
    }
}

}  // namespace Transport
