#pragma once
// The groups a user belongs to, read from main.db. Each function runs on the caller's connection.
// A read that stops leaves out the rows it did not reach (logged): an empty list (or -1) when
// nothing could be read.
#include <cstdint>
#include <string_view>
#include <vector>

#include "protocol/Group.h"

namespace db {
class connection;
class query;
}  // namespace db

namespace Processor {

// A group row's columns in the order ReadGroup reads them.
inline constexpr std::string_view kGroupColumns = "id, parent_id, tag, name, owner_id, password, grants";
// The group of a row that starts with kGroupColumns (table-qualified or not); level 0.
Proto::Group ReadGroup(db::query& q, bool deleted = false);

// At logon: the user's live memberships of live groups, in the database's row order; another
// user's private group the user was added to is left out, the user's own is kept. Level 0.
std::vector<Proto::Group> LoadUserGroups(db::connection& con, std::int64_t user_id);

// The user's private group (grants 2, owned by the user); -1 when there is none.
std::int64_t GetPrivateGroupId(db::connection& con, std::int64_t user_id);

// At start-up: the private group first, then every membership row (deleted ones too) of groups
// that exist, deleted groups included; other users' private groups are left out. Level 0.
std::vector<Proto::Group> LoadStartUserGroups(db::connection& con, std::int64_t user_id);

}  // namespace Processor
