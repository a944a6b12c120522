#pragma once
// "media_addresses_list": where a client may send media, one text per relay followed by the
// server's WebSocket endpoint. Asked for with the bare name "request_media_addresses".
#include <string>
#include <string_view>
#include <vector>

namespace Proto::REQUEST_MEDIA_ADDRESSES {
inline constexpr std::string_view NAME = "request_media_addresses";
}

namespace Proto::MEDIA_ADDRESSES_LIST {

inline constexpr std::string_view NAME = "media_addresses_list";

class Command {
public:
    Command() = default;
    explicit Command(const std::vector<std::string>& addresses) : addresses(addresses) {}

    // Appends every element of the payload, each of which must be a JSON string.
    bool Parse(std::string_view text);
    // {"media_addresses_list":["...",...]}
    std::string Serialize() const;

    std::vector<std::string> addresses;
};

}  // namespace Proto::MEDIA_ADDRESSES_LIST
