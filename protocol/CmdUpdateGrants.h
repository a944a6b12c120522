#pragma once
// update_grants: tells a client that its rights mask changed.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::UPDATE_GRANTS {

inline constexpr std::string_view NAME = "update_grants";

class Command {
public:
    Command() = default;
    explicit Command(std::uint32_t grants);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::uint32_t grants = 0;
};

}  // namespace Proto::UPDATE_GRANTS
