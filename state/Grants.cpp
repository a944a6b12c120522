/*
 * Converts between the wire mask and the flag object by walking one table of member pointers and
 * bits, so both directions share a single pairing.
 */
#include "state/Grants.h"

namespace License {

namespace {

struct FlagBit {
    bool Grants::*flag;
    std::uint32_t bit;
};

constexpr FlagBit kFlags[] = {
    {&Grants::bit0, 0x1},
    {&Grants::bit1, 0x2},
    {&Grants::bit2, 0x4},
    {&Grants::bit3, 0x8},
    {&Grants::bit10, 0x400},
    {&Grants::bit11, 0x800},
    {&Grants::bit12, 0x1000},
    {&Grants::conferences_create, 0x20000},
    {&Grants::platform_owner, 0x100000},
    {&Grants::platform_admin, 0x200000},
    {&Grants::ai_access, 0x400000},
    {&Grants::recordings_access, 0x800000},
    {&Grants::transport_udp_deny, 0x40000000},
    {&Grants::transport_consolidator, 0x80000000},
};

constexpr std::uint32_t Union()
{
    std::uint32_t all = 0;
    for (const auto& f : kFlags)
        all |= f.bit;
    return all;
}
// Stops the build when a row is missing or its bit lies outside kGrantsMask; two flags with
// swapped bits would still pass.
static_assert(Union() == kGrantsMask, "every flag owns one bit of the mask");

}  // namespace

// For example 0x20011 sets bit0 and conferences_create; 0x10 has no row, so Serialize gives back
// 0x20001.
Grants Parse(std::uint32_t mask)
{
    Grants grants;
    for (const auto& f : kFlags)
        grants.*f.flag = (mask & f.bit) != 0;
    return grants;
}

std::uint32_t Serialize(const Grants& grants)
{
    std::uint32_t mask = 0;
    for (const auto& f : kFlags)
        if (grants.*f.flag)
            mask |= f.bit;
    return mask;
}

}  // namespace License
