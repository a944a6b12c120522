#pragma once
// An RTP packet (RFC 3550 section 5.1) as a record: what the WebRTC gateway reads from translators
// and builds for them. The relay and the WebRTC transport read headers in place (CheckRTPDatagram,
// RTPHeaderView).
#include "media/transport/Packet.h"

#include <cstddef>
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

// The length of an RTP datagram's header (fixed part, CSRC list and header extension); 0 when the
// datagram is not version 2 or its header runs past len.
inline uint32_t RTPHeaderLength(const uint8_t* data, size_t len) noexcept
{
    if (!data || len < 12 || (data[0] & 0xC0) != 0x80)
        return 0;
    const uint32_t cc = data[0] & 0x0F;
    size_t header_len = 12 + 4 * cc;
    if (header_len > len)
        return 0;
    if (data[0] & 0x10) {
        if (header_len + 4 > len)
            return 0;
        header_len += 4 + 4 * size_t(ReadBE16(data + header_len + 2));
        if (header_len > len)
            return 0;
    }
    return static_cast<uint32_t>(header_len);
}

// The padding count of an RTP datagram whose header is header_len bytes: 0 without the padding
// bit; -1 when the count is 0 or larger than what follows the header.
inline int RTPPaddingLength(const uint8_t* data, size_t len, uint32_t header_len) noexcept
{
    if (!(data[0] & 0x20))
        return 0;
    const uint32_t pad = data[len - 1];
    return pad == 0 || pad > len - header_len ? -1 : static_cast<int>(pad);
}

// The check of an RTP datagram before any of its lengths is trusted: version 2, CSRC list and
// header extension inside the datagram, and a padding count that is neither 0 nor larger than
// what follows the header.
bool CheckRTPDatagram(const uint8_t* data, uint32_t len) noexcept;

// The fixed header fields of an RTP datagram read in place, after the checks of CheckRTPDatagram.
struct RTPHeaderView {
    bool padding = false;
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t header_size = 0;   // with CSRCs and extension
    uint32_t padding_size = 0;  // trailing padding bytes

    bool Parse(const uint8_t* data, size_t len) noexcept;
    bool Parse(const std::byte* data, size_t len) noexcept { return Parse(Octets(data), len); }
    size_t PayloadSize(size_t len) const noexcept { return len - header_size - padding_size; }
};

}  // namespace Transport
