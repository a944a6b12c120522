#pragma once
// The groups of main.db as the administration commands change them, and the removal of an
// account. Every write runs in one Stores::Write: nothing is half-written.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "hub/stores/Write.h"

namespace Processor {

struct StoredGroup {
    std::int64_t parent_id = 0;
    std::string tag, name, password, guid;
    std::int64_t owner_id = 0;
    std::uint32_t grants = 0;
};

// Where a new group's id comes from: the table's sequence (groups the administration makes), or
// one above the highest id in the table (groups clients make for themselves).
enum class NewGroupId { Sequence, AfterHighest };

class GroupStore {
public:
    explicit GroupStore(std::string main_db_path) : path_(std::move(main_db_path)) {}

    // The new group's id, -1 with `error` when nothing was stored. Parent 0 files it under the
    // base group (BaseGroupId; 0 when there is none). A `member` above 0 becomes the group's first
    // member in the same write; `members`, when given, becomes the group's complete set of members
    // in the same write (see Update).
    std::int64_t Insert(std::int64_t parent_id, std::string_view name, std::string_view tag,
                        std::string_view password, std::uint32_t grants, std::string_view guid,
                        std::int64_t owner_id, Stores::WriteError& error, std::int64_t member = 0,
                        NewGroupId id_from = NewGroupId::Sequence,
                        const std::set<std::int64_t>* members = nullptr) const;
    // The base group: the live top-level group of lowest id whose grants are set and are not
    // exactly private (a NULL grants column does not qualify); 0 when there is none.
    std::int64_t BaseGroupId() const;
    std::optional<StoredGroup> Load(std::int64_t id) const;  // live groups only
    // Writes the group's row (its password only with `new_password`: otherwise the column stays as
    // it is) and, when `members` is given, makes it the group's complete set of live members in the
    // same write: memberships not wanted are marked deleted, missing ones inserted, both in
    // ascending id order (the steps "members" name a failure there).
    bool Update(std::int64_t id, const StoredGroup& group, bool new_password, Stores::WriteError& error,
                const std::set<std::int64_t>* members = nullptr) const;
    // Marks the group, its whole subtree and their memberships deleted.
    bool MarkDeleted(std::int64_t id, Stores::WriteError& error) const;
    bool IsTagTaken(std::string_view tag) const;  // by a live group
    // Drops the account's conference memberships, invitation opt-outs and group memberships and
    // marks it deleted.
    bool RemoveAccount(std::int64_t client_id, Stores::WriteError& error) const;

private:
    std::string path_;
};

}  // namespace Processor
