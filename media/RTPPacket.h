#pragma once
// An RTP packet (RFC 3550 section 5.1) as a record: what the WebRTC gateway reads from translators
// and builds for them. The relay itself only checks headers in place (CheckRTPDatagram).
#include "media/Packet.h"

#include <cstdint>

namespace Transport {

class RTPPacket : public IPacket {
public:
    static constexpr unsigned kMaxCSRC = 10;      // more may be announced; only these are kept
    static constexpr unsigned kMaxExtension = 2;  // extension words kept

    struct RTPHeader {
        uint8_t version = 2;
        bool padding = false;
        bool extension = false;
        uint8_t csrc_count = 0;  // as announced on the wire (0..15)
        bool marker = false;
        uint8_t payload_type = 96;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        uint32_t ssrc = 0;
        uint32_t csrc[kMaxCSRC] = {};
        uint16_t extension_length = 0;  // in 32-bit words, as on the wire
        uint32_t extension_words[kMaxExtension] = {};
    };

    RTPPacket() = default;

    // Fails on a short or non-version-2 datagram and on a header that runs past len. The payload
    // then points into data (padding included), which must outlive the record.
    bool Parse(const uint8_t* data, uint32_t len) override;
    // Refuses (false, len 0) a record announcing more CSRCs or extension words than it holds, and
    // one whose header and payload together exceed kMaxDatagram.
    bool Serialize(uint8_t* out, uint32_t* len) const override;
    int GetType() const override { return kRTP; }

    RTPHeader header;
    const uint8_t* payload = nullptr;
    uint32_t payload_len = 0;
};

// The relay's check of an RTP datagram before it trusts any of its lengths: version 2, CSRC list
// and header extension inside the datagram, and a padding count that is neither 0 nor larger than
// what follows the header.
bool CheckRTPDatagram(const uint8_t* data, uint32_t len) noexcept;

}  // namespace Transport
