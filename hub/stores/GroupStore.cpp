/*
 * Reads and writes the rows of groups, client_groups and, for an account's removal, the conference
 * tables and clients. Each method opens its own connection on path_, so the object holds no state
 * between calls beyond that path. The writing methods queue named steps on one Stores::Write and
 * report only what its Commit returns. Insert and Update share ReplaceMembers, Insert and
 * BaseGroupId share BaseGroup. A row counts as live while its deleted column is NULL.
 */
#include "hub/stores/GroupStore.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

namespace {
using Stores::Value;

// The member rewrite of a group inside a write: the live members read, then those not wanted
// marked deleted and the missing ones inserted, each in ascending id order.
void ReplaceMembers(db::connection& con, Stores::Write& w, std::int64_t group_id, const std::set<std::int64_t>& wanted)
{
    // The caller's earlier steps may already have failed, and the group id may then name no stored
    // row.
    if (!w.ok())
        return;
    // A set drops duplicate rows for one client and gives the sorted order that set_difference
    // requires.
    std::set<std::int64_t> current;
    if (!Stores::ForEachRow(con, "select client_id from client_groups where group_id = ? and deleted is null",
                            {static_cast<long long>(group_id)}, [&](db::query& q) { current.insert(q.get_int64(0)); })) {
        w.Fail("members");
        return;
    }
    // With current {2, 5, 9} and wanted {5, 7}, gone is {2, 9} and added is {7}; 5 keeps its row
    // untouched. A client whose membership was marked deleted earlier is not in current, so
    // wanting him again inserts a new row instead of clearing the old mark.
    std::vector<std::int64_t> gone, added;
    std::ranges::set_difference(current, wanted, std::back_inserter(gone));
    std::ranges::set_difference(wanted, current, std::back_inserter(added));
    for (const std::int64_t id : gone)
        w.Step("members", "update client_groups set deleted = 1 where group_id = ? and client_id = ?",
               {static_cast<long long>(group_id), static_cast<long long>(id)});
    for (const std::int64_t id : added)
        w.Step("members", "insert into client_groups (client_id, group_id) values (?, ?)",
               {static_cast<long long>(id), static_cast<long long>(group_id)});
}

// The walk starts at the bound id itself, whatever its state, and goes down through live children
// only: it stops at a deleted group. Its union drops ids already found, so a loop of parents still
// ends.
constexpr std::string_view kSubtree =
    "with recursive tree(id) as (select ? union select g.id from groups g join tree t on g.parent_id = t.id "
    "where g.deleted is null) ";

// A NULL grants column makes the comparison unknown, so such a group is never the base group.
constexpr std::string_view kBaseGroup =
    "select id from groups where parent_id = 0 and grants <> 2 and deleted is null order by id limit 1";

// 0 when there is none; `read` (when given) tells a failed read.
std::int64_t BaseGroup(db::connection& con, Stores::Lookup* read = nullptr)
{
    // Stays 0 unless a row is read, so 0 alone does not tell an empty result from a failed read.
    std::int64_t id = 0;
    const Stores::Lookup found = Stores::ReadRow(con, kBaseGroup, {}, [&](db::query& q) { id = q.get_int64(0); });
    if (read)
        *read = found;
    return id;
}

}  // namespace

std::int64_t GroupStore::Insert(std::int64_t parent_id, std::string_view name, std::string_view tag,
                                std::string_view password, std::uint32_t grants, std::string_view guid,
                                std::int64_t owner_id, Stores::WriteError& error, std::int64_t member,
                                NewGroupId id_from, const std::set<std::int64_t>* members) const
{
    // Declared before the write built on it, so that it is destroyed after it.
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    // With no base group the parent stays 0 and the new group becomes a top-level one. A failed
    // read must not pass for that, hence the separate check.
    if (parent_id == 0 && w.ok()) {
        Stores::Lookup read = Stores::Lookup::none;
        parent_id = BaseGroup(con, &read);
        if (read == Stores::Lookup::failed)
            w.Fail("base group");
    }
    std::int64_t id = -1;
    // Deleted groups count towards the highest id, so theirs is not given out again: if the
    // highest is 12 and deleted, the new group gets 13. An empty table gives 1. The id is known
    // before the insert here, so row only takes the unused result; in the other branch the insert
    // itself fills id.
    if (id_from == NewGroupId::AfterHighest) {
        if (!w.ok() || Stores::ReadRow(con, "select coalesce(max(id), 0) + 1 from groups", {},
                                       [&](db::query& q) { id = q.get_int64(0); }) != Stores::Lookup::found)
            w.Fail("new id");
        std::int64_t row = 0;
        w.Insert("insert group",
                 "insert into groups (id, parent_id, tag, name, password, grants, guid, owner_id) values (?, ?, ?, ?, "
                 "?, ?, ?, ?)",
                 {Value(static_cast<long long>(id)), Value(static_cast<long long>(parent_id)), Value(tag), Value(name),
                  Value(password), Value(static_cast<long long>(grants)), Value(guid),
                  Value(static_cast<long long>(owner_id))},
                 row);
    } else {
        w.Insert("insert group",
                 "insert into groups (parent_id, tag, name, password, grants, guid, owner_id) values (?, ?, ?, ?, ?, ?, "
                 "?)",
                 {Value(static_cast<long long>(parent_id)), Value(tag), Value(name), Value(password),
                  Value(static_cast<long long>(grants)), Value(guid), Value(static_cast<long long>(owner_id))},
                 id);
    }
    if (member > 0) {
        std::int64_t row = 0;
        w.Insert("insert membership", "insert into client_groups (client_id, group_id) values (?, ?)",
                 {Value(static_cast<long long>(member)), Value(static_cast<long long>(id))}, row);
    }
    // This runs after the first member's insert and sees that row: with member 4 and members {7,
    // 8}, the row of 4 is marked deleted again and 7 and 8 are inserted.
    if (members)
        ReplaceMembers(con, w, id, *members);
    // By now id may hold a number even though the write failed, so only the commit decides whether
    // it is returned.
    return w.Commit(error) ? id : -1;
}

std::int64_t GroupStore::BaseGroupId() const
{
    db::connection con(db::dbms::sqlite, path_);
    return BaseGroup(con);
}

std::optional<StoredGroup> GroupStore::Load(std::int64_t id) const
{
    db::connection con(db::dbms::sqlite, path_);
    std::optional<StoredGroup> found;
    Stores::ReadRow(con,
                    "select parent_id, tag, name, password, guid, owner_id, grants from groups where id = ? and "
                    "deleted is null",
                    {static_cast<long long>(id)}, [&](db::query& q) {
                        // Made only once a row arrives, so without one the result stays empty. The
                        // column numbers below follow the select's order, not that of the struct's
                        // fields.
                        StoredGroup& g = found.emplace();
                        g.parent_id = q.get_int64(0);
                        g.tag = q.get_string(1);
                        g.name = q.get_string(2);
                        g.password = q.get_string(3);
                        g.guid = q.get_string(4);
                        g.owner_id = q.get_int64(5);
                        g.grants = static_cast<std::uint32_t>(q.get_int64(6));
                    });
    return found;
}

// The row is matched by id alone, so a group marked deleted is written too and keeps its mark. A
// parent of 0 is stored as given, not replaced by the base group as in Insert.
bool GroupStore::Update(std::int64_t id, const StoredGroup& g, bool new_password, Stores::WriteError& error,
                        const std::set<std::int64_t>* members) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    w.Step("update group",
           "update groups set parent_id = ?, name = ?, tag = ?, grants = ?, guid = ?, owner_id = ? where id = ?",
           {Value(static_cast<long long>(g.parent_id)), Value(g.name), Value(g.tag),
            Value(static_cast<long long>(g.grants)), Value(g.guid), Value(static_cast<long long>(g.owner_id)),
            Value(static_cast<long long>(id))});
    if (new_password)
        w.Step("group password", "update groups set password = ? where id = ?",
               {Value(g.password), Value(static_cast<long long>(id))});
    if (members)
        ReplaceMembers(con, w, id, *members);
    return w.Commit(error);
}

bool GroupStore::MarkDeleted(std::int64_t id, Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    const Value group(static_cast<long long>(id));
    // Memberships must go first, since the subtree is worked out anew for each step from live
    // groups. For 5 with child 6 and grandchild 7 it is {5, 6, 7}; were the groups marked first,
    // it would shrink to {5} and the memberships of 6 and 7 would stay live.
    w.Step("memberships",
           std::string(kSubtree) + "update client_groups set deleted = 1 where group_id in (select id from tree)",
           {group});
    w.Step("groups", std::string(kSubtree) + "update groups set deleted = 1 where id in (select id from tree)", {group});
    return w.Commit(error);
}

// A deleted group's tag counts as free. Insert and Update do not ask this themselves.
bool GroupStore::IsTagTaken(std::string_view tag) const
{
    db::connection con(db::dbms::sqlite, path_);
    return Stores::ReadRow(con, "select 1 from groups where tag = ? and deleted is null limit 1", {tag},
                           [](db::query&) {}) == Stores::Lookup::found;
}

// The membership and opt-out rows are really deleted, unlike in MarkDeleted, while the clients row
// stays with its mark. Groups that name the account as owner are not touched.
bool GroupStore::RemoveAccount(std::int64_t client_id, Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    const Value id(static_cast<long long>(client_id));
    w.Step("conference memberships", "delete from conference_clients where client_id = ?", {id});
    w.Step("invitation opt-outs", "delete from conference_invite_opt_outs where client_id = ?", {id});
    w.Step("group memberships", "delete from client_groups where client_id = ?", {id});
    w.Step("account", "update clients set deleted = 1 where id = ?", {id});
    return w.Commit(error);
}

}  // namespace Processor
