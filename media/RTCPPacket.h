#pragma once
// The RTCP APP packet (RFC 3550 section 6.7), the only RTCP the server builds or reads: name 1 asks
// the author of a stream for a key frame, name 5 is the reachability test the translators echo.
#include "media/Packet.h"

#include <cstdint>

namespace Transport {

class RTCPPacket : public IPacket {
public:
    static constexpr uint8_t kApp = 204;
    static constexpr uint32_t kKeyFrameRequest = 1;
    static constexpr uint32_t kUdpTest = 5;

    struct Item {
        uint32_t name = 0;  // the four name bytes as one big-endian number
        uint32_t ssrc = 0;
        uint8_t data[8] = {};
    };

    RTCPPacket() = default;

    // A header whose length field is below 2 parses whatever its type; a longer packet parses
    // only as APP. Fails when the length field promises more than len.
    bool Parse(const uint8_t* data, uint32_t len) override;
    // One APP item (packet type 204, length 1) gives 16 bytes; anything else a bare 4-byte header.
    bool Serialize(uint8_t* out, uint32_t* len) const override;
    int GetType() const override { return kRTCP; }

    uint8_t version = 2;
    bool padding = false;
    uint8_t count = 0;  // item count or APP subtype, 5 bits
    uint8_t packet_type = 200;
    // After Parse: the header's length field (32-bit words minus one). Before Serialize: the
    // number of APP items to write, 0 or 1.
    uint16_t length = 0;
    Item item;
};

// The relay's check of an RTCP datagram it may pass on: version 2, APP, a length word of at least
// 2 that the datagram covers. Only the first packet of a compound datagram is looked at.
bool CheckRTCPApp(const uint8_t* data, uint32_t len) noexcept;

}  // namespace Transport
