#pragma once
// The main-database writes and reads of groups and of account removal. Each call reports whether
// it was stored; a failed step leaves the database as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Processor {

struct StoredGroup {
    std::int64_t parent_id = 0;
    std::string tag, name, password, guid;
    std::int64_t owner_id = 0;
    std::uint32_t grants = 0;
};

class GroupStore {
public:
    explicit GroupStore(std::string main_db_path) : path_(std::move(main_db_path)) {}

    // The new group's id (from the table's sequence), -1 when nothing was stored. Parent 0 files
    // it under the root group (the first top group that is not private).
    std::int64_t Insert(std::int64_t parent_id, std::string_view name, std::string_view tag,
                        std::string_view password, std::uint32_t grants, std::string_view guid,
                        std::int64_t owner_id) const;
    std::optional<StoredGroup> Load(std::int64_t id) const;  // live groups only
    bool Update(std::int64_t id, const StoredGroup& group) const;
    // Marks the group, its whole subtree and their memberships deleted.
    bool MarkDeleted(std::int64_t id) const;
    bool IsTagTaken(std::string_view tag) const;  // by a live group
    // Drops the account's conference memberships, invitation opt-outs and group memberships and
    // marks it deleted.
    bool RemoveAccount(std::int64_t client_id) const;

private:
    std::string path_;
};

}  // namespace Processor
