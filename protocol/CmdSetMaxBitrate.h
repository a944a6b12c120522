#pragma once
// set_max_bitrate: the highest bitrate a client wants to receive.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::SET_MAX_BITRATE {

inline constexpr std::string_view NAME = "set_max_bitrate";

class Command {
public:
    Command() = default;
    explicit Command(std::uint32_t bitrate);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::uint32_t bitrate = 0;
};

}  // namespace Proto::SET_MAX_BITRATE
