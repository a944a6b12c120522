#pragma once
// The text commands of the blob channel: delivery_blobs (server to client) and load_blobs.
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Blob.h"

namespace Proto::DELIVERY_BLOBS {

inline constexpr std::string_view NAME = "delivery_blobs";

class Command {
public:
    Command() = default;
    explicit Command(const std::vector<Blob>& blobs);

    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::vector<Blob> blobs;
};

}  // namespace Proto::DELIVERY_BLOBS

namespace Proto::LOAD_BLOBS {

inline constexpr std::string_view NAME = "load_blobs";

class Command {
public:
    Command() = default;
    explicit Command(const std::vector<std::string>& guids);

    // Every element must be a string (else the library's type error).
    bool Parse(std::string_view text);
    std::string Serialize() const;

    bool operator==(const Command&) const = default;

    std::vector<std::string> guids;  // blob identifiers in text form
};

}  // namespace Proto::LOAD_BLOBS
