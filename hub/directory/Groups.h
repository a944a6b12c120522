#pragma once
// Groups and account removal as the administration commands ask for them.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "hub/stores/GroupStore.h"

namespace Processor {

class HubContext;

class GroupDirectory {
public:
    explicit GroupDirectory(HubContext& ctx) : ctx_(ctx) {}

    // The new id, -1 when nothing was stored (logged). The password is stored as its hash; an
    // empty guid becomes a random UUID. A `member` above 0 joins the group in the same write, and
    // so does the complete member set `members` when given (`members_failed` tells when that part
    // failed the write).
    std::int64_t CreateGroup(std::int64_t parent_id, std::string_view name, std::string_view tag,
                             std::string_view password, bool limited, std::string_view guid, std::int64_t owner_id,
                             std::int64_t member = 0, NewGroupId id_from = NewGroupId::Sequence,
                             const std::set<std::int64_t>* members = nullptr, bool* members_failed = nullptr);
    // Values not given (parent below 0, empty texts, owner 0 or below) keep what is stored;
    // limited other than 0 and -1 sets the flag, which an edit never clears. `members`, when
    // given, becomes the group's complete member set in the same write. The logged-on clients'
    // records of the group follow. False (logged) when nothing was stored.
    bool EditGroup(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag,
                   std::int64_t owner_id, std::string_view password, int limited, std::string_view guid,
                   const std::set<std::int64_t>* members = nullptr, bool* members_failed = nullptr);
    // False (logged) when nothing was stored.
    bool DeleteGroup(std::int64_t id);
    std::string GetGroupTag(std::int64_t id);  // empty for no live group
    bool IsGroupTagDuplicated(std::string_view tag);
    // Removes the account's memberships, marks it deleted and takes it out of the user registry and
    // the conferences' member lists; false (logged) when nothing was changed.
    bool DeleteUser(std::int64_t id);

private:
    HubContext& ctx_;
};

}  // namespace Processor
