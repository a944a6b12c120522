#include "hub/stores/UserGroups.h"

#include "foundation/Db.h"

namespace Processor {

namespace {

constexpr std::uint32_t kPrivateGroup = 2;

// Another user's private group is not one of this user's groups.
bool Listed(std::uint32_t grants, std::int64_t owner_id, std::int64_t user_id)
{
    return (grants & kPrivateGroup) == 0 || owner_id == user_id;
}

}  // namespace

std::vector<Proto::Group> LoadUserGroups(db::connection& con, std::int64_t user_id)
{
    std::vector<Proto::Group> groups;
    db::query q(con);
    if (q.prepare("select g.id, g.parent_id, g.tag, g.name, g.owner_id, g.password, g.grants from client_groups cg "
                  "join groups g on g.id = cg.group_id where cg.client_id = ? and g.deleted is null and cg.deleted "
                  "is null") != db::result::ok ||
        q.set(0, user_id) != db::result::ok)
        return groups;
    while (q.step()) {
        const auto grants = static_cast<std::uint32_t>(q.get_int64(6));
        const std::int64_t owner = q.get_int64(4);
        if (!Listed(grants, owner, user_id))
            continue;
        groups.emplace_back(q.get_int64(0), q.get_int64(1), q.get_string(2), q.get_string(3), owner, q.get_string(5),
                            grants, 0, false);
    }
    return groups;
}

std::int64_t GetPrivateGroupId(db::connection& con, std::int64_t user_id)
{
    db::query q(con);
    if (q.prepare("select id from groups where grants = 2 and owner_id = ?") != db::result::ok ||
        q.set(0, user_id) != db::result::ok || !q.step())
        return -1;
    return q.get_int64(0);
}

std::vector<Proto::Group> LoadStartUserGroups(db::connection& con, std::int64_t user_id)
{
    std::vector<std::int64_t> ids{GetPrivateGroupId(con, user_id)};
    {
        db::query q(con);
        if (q.prepare("select group_id from client_groups where client_id = ?") == db::result::ok &&
            q.set(0, user_id) == db::result::ok)
            while (q.step())
                if (const std::int64_t id = q.get_int64(0); id != ids.front())
                    ids.push_back(id);
    }
    std::vector<Proto::Group> groups;
    db::query q(con);
    if (q.prepare("select parent_id, tag, name, owner_id, password, grants from groups where id = ?") !=
        db::result::ok)
        return groups;
    for (const std::int64_t id : ids) {
        q.reset();
        if (q.set(0, id) != db::result::ok || !q.step())
            continue;
        const auto grants = static_cast<std::uint32_t>(q.get_int64(5));
        const std::int64_t owner = q.get_int64(3);
        if (!Listed(grants, owner, user_id))
            continue;
        groups.emplace_back(id, q.get_int64(0), q.get_string(1), q.get_string(2), owner, q.get_string(4), grants, 0,
                            false);
    }
    return groups;
}

}  // namespace Processor
