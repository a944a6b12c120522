#pragma once
// The profile texts of an account row (clients), read alike by every store that lists them.
#include <cstddef>
#include <string_view>

#include "foundation/Db.h"

namespace Processor::Stores {

// The profile columns in the order ReadProfile reads them (table-qualified in a join, the same order).
inline constexpr std::string_view kProfileColumns =
    "avatar, position, phone, email, bio, birth_date, gender, digital_footprint";

// Reads the profile columns, the first at column `at`, into a row that has the eight texts.
template <class Row>
void ReadProfile(db::query& q, std::size_t at, Row& row)
{
    row.avatar = q.get_string(at);
    row.position = q.get_string(at + 1);
    row.phone = q.get_string(at + 2);
    row.email = q.get_string(at + 3);
    row.bio = q.get_string(at + 4);
    row.birth_date = q.get_string(at + 5);
    row.gender = q.get_string(at + 6);
    row.digital_footprint = q.get_string(at + 7);
}

}  // namespace Processor::Stores
