#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

namespace Proto {
// The avatars a client already holds: user id to the lower-case hexadecimal SHA-256 digest
// (64 characters) of that user's avatar text. At most 10,000 entries are read.
using AvatarHashes = std::unordered_map<std::int64_t, std::string>;
}  // namespace Proto
