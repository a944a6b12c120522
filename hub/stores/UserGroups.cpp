/*
 * Builds a user's group list from main.db in two ways. The logon list comes from one join that
 * skips deleted rows; the start-up list first collects ids, the private group's in front, and then
 * fetches each group by id. Both turn rows into groups through ReadGroup and drop other users'
 * private groups through Listed. A failed read is logged and the groups gathered so far are still
 * returned, so callers can't tell a short list from a whole one.
 */
#include "hub/stores/UserGroups.h"

#include <string>

#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/stores/Rows.h"

namespace Processor {

namespace {

constexpr std::uint32_t kPrivateGroup = 2;

// A read that stopped: the groups it did not reach are left out of the user's list, as they
// would be without the rows.
void LogGroupsLeftOut(const char* who, std::int64_t user_id, const char* error)
{
    Common::ErrorLog()->error("{} :: Groups not read whole, rows left out (user_id: {}, error: {})", who, user_id,
                              error ? error : "");
}

// Another user's private group is not one of this user's groups.
bool Listed(std::uint32_t grants, std::int64_t owner_id, std::int64_t user_id)
{
    // Tests one bit, not the whole value: grants 2, 3 and 6 all count as private, 1 and 4 do not.
    return (grants & kPrivateGroup) == 0 || owner_id == user_id;
}

}  // namespace

Proto::Group ReadGroup(db::query& q, bool deleted)
{
    // Columns are taken by position, so a query that feeds this must keep the order of
    // kGroupColumns; the join in LoadUserGroups spells the list out again with its table prefix.
    return Proto::Group(q.get_int64(0), q.get_int64(1), q.get_string(2), q.get_string(3), q.get_int64(4),
                        q.get_string(5), static_cast<std::uint32_t>(q.get_int64(6)), 0, deleted);
}

std::vector<Proto::Group> LoadUserGroups(db::connection& con, std::int64_t user_id)
{
    std::vector<Proto::Group> groups;
    if (!Stores::ForEachRow(con,
                            "select g.id, g.parent_id, g.tag, g.name, g.owner_id, g.password, g.grants from "
                            "client_groups cg join groups g on g.id = cg.group_id where cg.client_id = ? and "
                            "g.deleted is null and cg.deleted is null",
                            {static_cast<long long>(user_id)}, [&](db::query& q) {
                                Proto::Group g = ReadGroup(q);
                                if (Listed(g.grants, g.owner_id, user_id))
                                    groups.push_back(std::move(g));
                            }))
        LogGroupsLeftOut("LoadUserGroups", user_id, con.get_error_message());
    return groups;
}

std::int64_t GetPrivateGroupId(db::connection& con, std::int64_t user_id)
{
    // Stays -1 both when there is no such group and when the read fails.
    std::int64_t id = -1;
    Stores::ReadRow(con, "select id from groups where grants = 2 and owner_id = ?", {static_cast<long long>(user_id)},
                    [&](db::query& q) { id = q.get_int64(0); });
    return id;
}

std::vector<Proto::Group> LoadStartUserGroups(db::connection& con, std::int64_t user_id)
{
    // The first entry is there even when it is -1, so ids.front() can be read while the
    // memberships are added.
    std::vector<std::int64_t> ids{GetPrivateGroupId(con, user_id)};
    std::vector<Proto::Group> groups;
    std::string error;  // the first read that stopped
    // Keeps the first error only. The text is copied at once, since later calls on the connection
    // change its message, and the fallback keeps it from being empty, because an empty error means
    // that nothing failed.
    const auto stopped = [&] {
        if (error.empty()) {
            const char* message = con.get_error_message();
            error = message && *message ? message : "read failed";
        }
    };
    if (!Stores::ForEachRow(con, "select group_id from client_groups where client_id = ?",
                            {static_cast<long long>(user_id)}, [&](db::query& q) {
                                // Skips only the private group, which is in front already. With
                                // private group 5 and membership rows 9, 5, 9 the ids become 5, 9,
                                // 9.
                                if (const std::int64_t id = q.get_int64(0); id != ids.front())
                                    ids.push_back(id);
                            }))
        stopped();
    db::query q(con);
    if (q.prepare("select " + std::string(kGroupColumns) + " from groups where id = ?") != db::result::ok) {
        stopped();
        // Without the statement no group can be fetched; clearing the ids skips the loop, and the
        // list comes back empty.
        ids.clear();
    }
    for (const std::int64_t id : ids) {
        q.reset();
        const Stores::Lookup read = Stores::Bind(q, {static_cast<long long>(id)})
                                        ? Stores::ReadRow(q, [&](db::query& r) { groups.push_back(ReadGroup(r)); })
                                        : Stores::Lookup::failed;
        if (read == Stores::Lookup::failed)
            stopped();
        // The group is added before it is judged, so the last entry is this row's only when the
        // read found one. Without that test an id with no group would check, and perhaps remove,
        // the group before it.
        if (read == Stores::Lookup::found && !Listed(groups.back().grants, groups.back().owner_id, user_id))
            groups.pop_back();
    }
    if (!error.empty())
        LogGroupsLeftOut("LoadStartUserGroups", user_id, error.c_str());
    return groups;
}

}  // namespace Processor
