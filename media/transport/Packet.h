#pragma once
// What every media component needs to tell RTP from RTCP, and the common face of the packet records.
#include <cstddef>
#include <cstdint>

namespace Transport {

// Classification codes of a datagram (and of a record's GetType).
enum PacketType : int { kNotMedia = 0, kRTP = 1, kRTCP = 2 };

// Largest datagram the media plane reads or builds; serialisers refuse anything bigger.
inline constexpr uint32_t kMaxDatagram = 32768;

// RTCP when byte 1 is a packet type 200..207, RTP for the payload types the clients use, else 0.
int GetPacketType(const uint8_t* data, uint32_t len) noexcept;

// RTP and RTCP on one port told apart as RFC 5761 section 4 does (what WebRTC peers send): RTCP
// when byte 1 is 192..223, whatever the payload types in use.
inline bool IsRTCP(const uint8_t* data, size_t len) noexcept
{
    return data && len >= 2 && data[1] >= 192 && data[1] <= 223;
}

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

inline uint64_t ReadBE64(const uint8_t* p) noexcept
{
    return (uint64_t(ReadBE32(p)) << 32) | ReadBE32(p + 4);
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

inline void WriteBE64(uint8_t* p, uint64_t v) noexcept
{
    WriteBE32(p, static_cast<uint32_t>(v >> 32));
    WriteBE32(p + 4, static_cast<uint32_t>(v));
}

// The same for buffers typed as std::byte (the WebRTC transport's).
inline const uint8_t* Octets(const std::byte* p) noexcept
{
    return reinterpret_cast<const uint8_t*>(p);
}

inline uint8_t* Octets(std::byte* p) noexcept
{
    return reinterpret_cast<uint8_t*>(p);
}

inline bool IsRTCP(const std::byte* data, size_t len) noexcept
{
    return IsRTCP(Octets(data), len);
}

inline uint16_t ReadBE16(const std::byte* p) noexcept
{
    return ReadBE16(Octets(p));
}

inline uint32_t ReadBE32(const std::byte* p) noexcept
{
    return ReadBE32(Octets(p));
}

inline void WriteBE16(std::byte* p, uint16_t v) noexcept
{
    WriteBE16(Octets(p), v);
}

inline void WriteBE32(std::byte* p, uint32_t v) noexcept
{
    WriteBE32(Octets(p), v);
}

}  // namespace Transport
