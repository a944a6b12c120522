#pragma once
// Groups and account removal as the administration commands ask for them.
#include <cstdint>
#include <string>
#include <string_view>

namespace Processor {

class HubContext;

class GroupDirectory {
public:
    explicit GroupDirectory(HubContext& ctx) : ctx_(ctx) {}

    // The new id, -1 when nothing was stored (logged). The password is stored as its hash; an
    // empty guid becomes a random UUID.
    std::int64_t CreateGroup(std::int64_t parent_id, std::string_view name, std::string_view tag,
                             std::string_view password, bool limited, std::string_view guid, std::int64_t owner_id);
    // Values not given (parent below 0, empty texts, owner 0) keep what is stored.
    void EditGroup(std::int64_t id, std::int64_t parent_id, std::string_view name, std::string_view tag,
                   std::int64_t owner_id, std::string_view password, int limited, std::string_view guid);
    void DeleteGroup(std::int64_t id);
    std::string GetGroupTag(std::int64_t id);  // empty for no live group
    bool IsGroupTagDuplicated(std::string_view tag);
    void DeleteUser(std::int64_t id);

private:
    HubContext& ctx_;
};

}  // namespace Processor
