#pragma once
// JSON documents built with the library (sources of this folder only): objects keep their
// members in byte order of the names, written compactly.
#include <string>

#include <nlohmann/json.hpp>

namespace Processor {

// {"message":text,"result":code}
inline nlohmann::json JsonError(int code, const char* message)
{
    return nlohmann::json{{"result", code}, {"message", message}};
}

// Compact; text that is not UTF-8 is replaced rather than thrown on.
inline std::string Dump(const nlohmann::json& document)
{
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text parsed, or an empty object when it is not JSON.
inline nlohmann::json ParseOrEmpty(const std::string& text)
{
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
}

inline constexpr std::uint32_t kAdminRights = 0x300000;  // platform owner or administrator
inline constexpr std::uint32_t kOwnerRight = 0x100000;
inline constexpr std::uint32_t kAdminRight = 0x200000;

// "owner", "admin" or "user" by the rights word.
inline const char* RoleOf(std::uint32_t grants)
{
    return (grants & kOwnerRight) ? "owner" : (grants & kAdminRight) ? "admin" : "user";
}

}  // namespace Processor
