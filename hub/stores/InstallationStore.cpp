/*
 * Reads and writes the key/value rows of table enterprise, and gives a new installation its
 * starting ids. The object keeps nothing but the database path: each method opens a connection of
 * its own, which closes when the method returns. The changing methods gather their statements in
 * one Stores::Write and report what its Commit returns.
 */
#include "hub/stores/InstallationStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

std::optional<std::string> InstallationStore::Value(std::string_view key) const
{
    db::connection con(db::dbms::sqlite, path_);
    std::optional<std::string> value;
    // ReadRow's result is not looked at, so nullopt does not tell a missing key from a read that
    // failed.
    Stores::ReadRow(con, "select value from enterprise where key = ?", {key},
                    [&](db::query& q) { value = q.get_string(0); });
    return value;
}

std::map<std::string, std::string> InstallationStore::Values() const
{
    std::map<std::string, std::string> rows;
    db::connection con(db::dbms::sqlite, path_);
    Stores::ForEachRow(con, "select key, value from enterprise", {},
                       [&](db::query& q) { rows[q.get_string(0)] = q.get_string(1); });
    return rows;
}

bool InstallationStore::SetValues(const std::vector<std::pair<std::string, std::string>>& values) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    // The value is bound before the key, in the order of the placeholders. A key without a row
    // matches nothing, which is no SQL error.
    for (const auto& [key, value] : values)
        w.Step("update", "update enterprise set value = ? where key = ?", {value, key});
    return w.Commit();
}

bool InstallationStore::AddIfMissing(std::string_view key, std::string_view value) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    // The numbered ?1 lets the key, bound once, serve both the insert and the check. Both are one
    // statement, so no other writer can add the key between them.
    w.Step("insert",
           "insert into enterprise (key, value) select ?1, ?2 where not exists (select 1 from enterprise where key = ?1)",
           {key, value});
    return w.Commit();
}

bool InstallationStore::ApplyIdRange(std::int64_t users, std::int64_t conferences, std::int64_t groups,
                                     std::string& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    // With 1 the main group keeps its id, and the check below would find that very group and
    // refuse. For any other id, a count that could not be read refuses just as a taken id does.
    if (groups != 1) {
        std::int64_t taken = 0;
        if (Stores::ReadRow(con, "select count(*) from groups where id = ?", {static_cast<long long>(groups)},
                            [&](db::query& q) { taken = q.get_int64(0); }) != Stores::Lookup::found ||
            taken != 0) {
            error = "group id " + std::to_string(groups) + " is taken";
            return false;
        }
    }
    // Sequences only move up, so no id handed out before can come again; a table that has not
    // handed out an id yet gets its row.
    for (const auto& [name, value] : {std::pair{"clients", users}, std::pair{"conferences", conferences},
                                      std::pair{"groups", groups}}) {
        const Stores::Value id = static_cast<long long>(value), table = std::string_view(name);
        // With 1000 given, a seq of 5 becomes 1000 and the next automatic id is 1001, while a seq
        // of 2000 stays. The insert then acts only for a table that has no row yet.
        w.Step("sequence", "update sqlite_sequence set seq = ?1 where name = ?2 and seq < ?1", {id, table});
        w.Step("sequence", "insert into sqlite_sequence (name, seq) select ?2, ?1 "
                           "where not exists (select 1 from sqlite_sequence where name = ?2)",
               {id, table});
    }
    // Group 1 takes the range's group id; its subgroups and members follow it.
    for (const char* sql : {"update groups set id = ? where id = 1", "update groups set parent_id = ? where parent_id = 1",
                            "update clients set group_id = ? where group_id = 1",
                            "update client_groups set group_id = ? where group_id = 1"})
        w.Step("group", sql, {static_cast<long long>(groups)});
    if (w.Commit())
        return true;
    error = w.error();
    return false;
}

}  // namespace Processor
