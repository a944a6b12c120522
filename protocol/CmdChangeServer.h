#pragma once
// change_server: tells a connected client to use another server from now on.
#include <cstdint>
#include <string>
#include <string_view>

namespace Proto::CHANGE_SERVER {

inline constexpr std::string_view NAME = "change_server";

class Command {
public:
    Command() = default;
    explicit Command(std::string_view url);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::string url;
};

}  // namespace Proto::CHANGE_SERVER
