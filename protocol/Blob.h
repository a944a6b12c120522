#pragma once
// One binary object exchanged on a client's blob channel.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/Json.h"

namespace Proto {

enum class BlobType : std::int32_t { Undefined = 0 };
enum class BlobStatus : std::int32_t { Undefined = 0, Delivered = 3 };
enum class BlobAction : std::int32_t { Undefined = 0, Delivery = 1 };

class Blob {
public:
    Blob() = default;
    Blob(std::int64_t id, std::int64_t owner_id, std::string_view guid, BlobType type, BlobStatus status,
         BlobAction action, std::string_view data, std::string_view name, std::string_view description,
         bool deleted);

    // Reads one blob object; "id" is required. Conversion failures raise (the library's type
    // error, std::out_of_range for a missing "id").
    bool Parse(const JsonMap& obj);
    std::string Serialize() const;
    void SerializeTo(std::string& out) const;

    bool operator==(const Blob&) const = default;

    std::int64_t id = 0;        // -1 in the server's acknowledgement
    std::int64_t owner_id = 0;  // -1: none, not written
    std::string guid;           // the blob's 16-byte identifier in text form
    BlobType type = BlobType::Undefined;
    BlobStatus status = BlobStatus::Undefined;
    BlobAction action = BlobAction::Undefined;
    std::string data;
    std::string name;
    std::string description;
    bool deleted = false;
};

}  // namespace Proto
