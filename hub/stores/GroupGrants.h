#pragma once
// The kinds of group the grants column of main.db's groups table tells apart.
#include <cstdint>

namespace Processor::GroupGrants {

// A limited group: its members see only their own groups and what lies below them.
constexpr std::uint32_t kLimited = 0x1;
// A user's personal contacts group (owned by him; stored as exactly this value).
constexpr std::uint32_t kPrivate = 0x2;

inline bool Restricted(std::uint32_t grants)
{
    return (grants & (kLimited | kPrivate)) != 0;
}
inline bool PrivateLike(std::uint32_t grants)
{
    return (grants & kPrivate) != 0;
}

}  // namespace Processor::GroupGrants
