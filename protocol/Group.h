#pragma once
// One user group as the client protocol shows it: its place in the group tree, tag, name, owner,
// join password, flags and depth in a listed subtree.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/Json.h"

namespace Proto {

class Group {
public:
    Group() = default;
    Group(std::string_view tag, std::string_view password);
    Group(std::int64_t id, bool deleted);
    Group(std::int64_t id, std::int64_t parent_id, std::string_view tag, std::string_view name,
          std::int64_t owner_id, std::string_view password, std::uint32_t grants, std::int32_t level,
          bool deleted);

    // Reads one group object; "id" is required. Conversion failures raise (the library's type
    // error, std::out_of_range for a missing "id").
    bool Parse(const JsonMap& obj);
    std::string Serialize() const;
    // Appends the object's text to out (lists of records are written without copies).
    // with_password false leaves "password" out: group lists and member cards sent to clients
    // never carry a group's password.
    void SerializeTo(std::string& out, bool with_password = true) const;

    bool operator==(const Group&) const = default;

    std::int64_t id = 0;
    std::int64_t parent_id = -1;  // 0: top of the tree; -1: not given
    std::string tag;
    std::string name;
    std::int64_t owner_id = -1;  // -1: not given
    std::string password;
    std::uint32_t grants = 0;  // 2 marks the private group of owner_id
    std::int32_t level = -1;   // depth below the listed parent; -1: not given
    bool deleted = false;
};

}  // namespace Proto
