#pragma once
// The JSON types the protocol records name in their headers, without the JSON library itself.
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Proto {
// One JSON object as the library converts it: keys to values, transparent comparison.
using JsonMap = std::map<std::string, nlohmann::json, std::less<>>;
}  // namespace Proto
