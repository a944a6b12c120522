#pragma once
// What every media component needs to tell RTP from RTCP, and the common face of the packet records.
#include <cstdint>

namespace Transport {

// Classification codes of a datagram (and of a record's GetType).
enum PacketType : int { kNotMedia = 0, kRTP = 1, kRTCP = 2 };

// Largest datagram the media plane reads or builds; serialisers refuse anything bigger.
inline constexpr uint32_t kMaxDatagram = 32768;

// RTCP when byte 1 is a packet type 200..207, RTP for the payload types the clients use, else 0.
int GetPacketType(const uint8_t* data, uint32_t len) noexcept;

class IPacket {
public:
    // Writes the packet into out (kMaxDatagram bytes) and its length into len; false (len 0) when
    // the record cannot be written faithfully.
    virtual bool Serialize(uint8_t* out, uint32_t* len) const = 0;
    virtual bool Parse(const uint8_t* data, uint32_t len) = 0;
    virtual int GetType() const = 0;
    virtual ~IPacket() = default;
};

inline uint16_t ReadBE16(const uint8_t* p) noexcept
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t ReadBE32(const uint8_t* p) noexcept
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void WriteBE16(uint8_t* p, uint16_t v) noexcept
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void WriteBE32(uint8_t* p, uint32_t v) noexcept
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace Transport
