#pragma once
// A user's rights as the client application sees them: fourteen flags carried on the wire as
// one 32-bit mask. Bits of the mask that belong to no flag are dropped by both conversions.
#include <cstdint>

namespace License {

class Grants {
public:
    Grants() = default;

    bool bit0 = false;                    // 0x1
    bool bit1 = false;                    // 0x2
    bool bit2 = false;                    // 0x4
    bool bit3 = false;                    // 0x8
    bool bit10 = false;                   // 0x400
    bool bit11 = false;                   // 0x800
    bool bit12 = false;                   // 0x1000
    bool conferences_create = false;      // 0x20000
    bool platform_owner = false;          // 0x100000
    bool platform_admin = false;          // 0x200000
    bool ai_access = false;               // 0x400000
    bool recordings_access = false;       // 0x800000
    bool transport_udp_deny = false;      // 0x40000000
    bool transport_consolidator = false;  // 0x80000000

    bool operator==(const Grants&) const = default;
};

// Every bit that belongs to a flag.
inline constexpr std::uint32_t kGrantsMask = 0xC0F21C0F;

Grants Parse(std::uint32_t mask);
std::uint32_t Serialize(const Grants& grants);

}  // namespace License
