/*
 * Stores groups and account removals in the main database. Each method opens its own connection on
 * path_, so nothing but the path is shared between calls. Insert, MarkDeleted and RemoveAccount
 * run several statements under a WriteTransaction, whose destructor undoes them on an early
 * return; Update is a single statement and needs none.
 */
#include "hub/GroupStore.h"

#include "foundation/Db.h"
#include "hub/DbWrite.h"

namespace Processor {

namespace {

// Ends the recursion of the template below. It has to be declared first, because lookup by
// argument type searches db and not this namespace.
bool Bind(db::query&, size_t) { return true; }

// Binds left to right from index at and stops at the first failure. With one argument, Bind(q, 0,
// id) sets index 0 and then calls Bind(q, 1), which returns true.
template <class First, class... Rest>
bool Bind(db::query& q, size_t at, const First& first, const Rest&... rest)
{
    return q.set(at, first) == db::result::ok && Bind(q, at + 1, rest...);
}

// Prepares, binds the arguments in order and steps a statement that returns no rows.
template <class... Args>
bool Run(db::connection& con, std::string_view sql, const Args&... args)
{
    db::query q(con);
    return q.prepare(sql) == db::result::ok && Bind(q, 0, args...) && StepDone(q);
}

}  // namespace

std::int64_t GroupStore::Insert(std::int64_t parent_id, std::string_view name, std::string_view tag,
                                std::string_view password, std::uint32_t grants, std::string_view guid,
                                std::int64_t owner_id) const
{
    db::connection con(db::dbms::sqlite, path_);
    WriteTransaction tr(con);
    if (!con.is_ok() || !tr.Begun())
        return -1;
    // The lookup runs inside the write transaction, so no other writer can change the groups
    // before the insert. When no group matches, parent_id stays 0 and the new group becomes a top
    // one itself.
    if (parent_id == 0) {
        db::query q(con);
        if (q.prepare("select id from groups where parent_id = 0 and (grants is null or grants != 2) order by id "
                      "limit 1") == db::result::ok &&
            q.step())
            parent_id = q.get_int64(0);
    }
    std::int64_t id = -1;
    if (!Run(con,
             "insert into groups (parent_id, tag, name, password, grants, guid, owner_id) values (?, ?, ?, ?, ?, ?, ?)",
             static_cast<long long>(parent_id), tag, name, password, static_cast<long long>(grants), guid,
             static_cast<long long>(owner_id)))
        return -1;
    {
        // last_insert_rowid() belongs to the connection, so it must be asked on con and before any
        // further insert there.
        db::query q(con);
        if (q.prepare("select last_insert_rowid()") != db::result::ok || !q.step())
            return -1;
        id = q.get_int64(0);
    }
    return id > 0 && tr.Commit() ? id : -1;
}

std::optional<StoredGroup> GroupStore::Load(std::int64_t id) const
{
    db::connection con(db::dbms::sqlite, path_);
    db::query q(con);
    if (q.prepare("select parent_id, tag, name, password, guid, owner_id, grants from groups where id = ? and "
                  "deleted is null") != db::result::ok ||
        q.set(0, static_cast<long long>(id)) != db::result::ok || !q.step())
        return std::nullopt;
    StoredGroup g;
    g.parent_id = q.get_int64(0);
    g.tag = q.get_string(1);
    g.name = q.get_string(2);
    g.password = q.get_string(3);
    g.guid = q.get_string(4);
    g.owner_id = q.get_int64(5);
    g.grants = static_cast<std::uint32_t>(q.get_int64(6));
    return g;
}

bool GroupStore::Update(std::int64_t id, const StoredGroup& g) const
{
    db::connection con(db::dbms::sqlite, path_);
    // A statement that matches no row also ends normally, so true means that it ran, not that the
    // id exists.
    return Run(con,
               "update groups set parent_id = ?, name = ?, tag = ?, password = ?, grants = ?, guid = ?, owner_id = ? "
               "where id = ?",
               static_cast<long long>(g.parent_id), g.name, g.tag, g.password, static_cast<long long>(g.grants),
               g.guid, static_cast<long long>(g.owner_id), static_cast<long long>(id));
}

bool GroupStore::MarkDeleted(std::int64_t id) const
{
    db::connection con(db::dbms::sqlite, path_);
    WriteTransaction tr(con);
    // Collects the group and its live descendants: with 7 under 5 and 9 under 7, id 5 gives 5, 7
    // and 9. Plain union drops ids already found, so the walk ends even if parents form a loop.
    constexpr std::string_view kTree =
        "with recursive tree(id) as (select ? union select g.id from groups g join tree t on g.parent_id = t.id "
        "where g.deleted is null) ";
    // Memberships must be marked first. The walk skips deleted groups, so after marking the groups
    // it would find only the starting id and miss the memberships further down.
    return con.is_ok() && tr.Begun() &&
           Run(con, std::string(kTree) + "update client_groups set deleted = 1 where group_id in (select id from tree)",
               static_cast<long long>(id)) &&
           Run(con, std::string(kTree) + "update groups set deleted = 1 where id in (select id from tree)",
               static_cast<long long>(id)) &&
           tr.Commit();
}

bool GroupStore::IsTagTaken(std::string_view tag) const
{
    db::connection con(db::dbms::sqlite, path_);
    db::query q(con);
    return q.prepare("select 1 from groups where tag = ? and deleted is null limit 1") == db::result::ok &&
           q.set(0, tag) == db::result::ok && q.step();
}

bool GroupStore::RemoveAccount(std::int64_t client_id) const
{
    db::connection con(db::dbms::sqlite, path_);
    WriteTransaction tr(con);
    const auto id = static_cast<long long>(client_id);
    return con.is_ok() && tr.Begun() && Run(con, "delete from conference_clients where client_id = ?", id) &&
           Run(con, "delete from conference_invite_opt_outs where client_id = ?", id) &&
           Run(con, "delete from client_groups where client_id = ?", id) &&
           Run(con, "update clients set deleted = 1 where id = ?", id) && tr.Commit();
}

}  // namespace Processor
