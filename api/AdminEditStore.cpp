/*
 * Lists accounts and rewrites group membership directly in an SQLite database, over one connection
 * held by the object. The listing passes rows one by one to a callback. A membership change runs
 * in a single write transaction that compares the stored members with the wanted ones and writes
 * only the difference. Members who leave have their rows marked deleted, and the comparison reads
 * only unmarked rows.
 */
#include "api/AdminEditStore.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "foundation/Db.h"

namespace Processor {

namespace {

// Runs a statement that returns no rows, with up to two integer arguments.
bool Run(db::connection& con, std::string_view sql, std::initializer_list<long long> args = {})
{
    // Parameters are numbered from 0 in argument order. One step must finish the statement, so a
    // result other than done counts as failure.
    db::query q(con);
    if (q.prepare(sql) != db::result::ok)
        return false;
    size_t at = 0;
    for (const long long a : args)
        if (q.set(at++, a) != db::result::ok)
            return false;
    q.step();
    return q.last_result() == db::result::done;
}

}  // namespace

AdminEditStore::AdminEditStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

// Defined where db::connection is complete, as deleting it requires.
AdminEditStore::~AdminEditStore() = default;

void AdminEditStore::ForEachAccountByName(const std::function<void(const ListedAccount&)>& f)
{
    db::query q(*con_);
    if (q.prepare("select id, login, name, number, deleted from clients order by name") != db::result::ok)
        return;
    while (q.step()) {
        ListedAccount a;
        a.id = q.get_int64(0);
        a.login = q.get_string(1);
        a.name = q.get_string(2);
        a.number = q.get_int32(3);
        // Null means not deleted, as does 0.
        a.deleted = !q.get_null(4) && q.get_int64(4) != 0;
        f(a);
    }
}

bool AdminEditStore::ReplaceGroupMembers(std::int64_t group_id, const std::set<std::int64_t>& wanted,
                                         std::string& error)
{
    // The message is read before the rollback, which is itself a statement and could replace it.
    const auto fail = [&] {
        error = con_->get_error_message();
        Run(*con_, "rollback");
        return false;
    };
    // Taken for writing at once, so the read below cannot go stale before the writes.
    if (!Run(*con_, "begin immediate")) {
        // No transaction was opened, so there is nothing to roll back.
        error = con_->get_error_message();
        return false;
    }
    std::set<std::int64_t> current;
    {
        db::query q(*con_);
        if (q.prepare("select client_id from client_groups where group_id = ? and deleted is null") !=
                db::result::ok ||
            q.set(0, static_cast<long long>(group_id)) != db::result::ok)
            return fail();
        while (q.step())
            current.insert(q.get_int64(0));
        // A loop cut short by an error would leave members out and cause wrong inserts.
        if (q.last_result() != db::result::done)
            return fail();
    }
    std::vector<std::int64_t> gone, added;
    // Both sets are sorted, as set_difference needs. Stored 1, 2, 3 and wanted 2, 3, 5 give gone 1
    // and added 5.
    std::ranges::set_difference(current, wanted, std::back_inserter(gone));
    std::ranges::set_difference(wanted, current, std::back_inserter(added));
    for (const std::int64_t id : gone)
        if (!Run(*con_, "update client_groups set deleted = 1 where group_id = ? and client_id = ?",
                 {static_cast<long long>(group_id), static_cast<long long>(id)}))
            return fail();
    for (const std::int64_t id : added)
        if (!Run(*con_, "insert into client_groups (client_id, group_id) values (?, ?)",
                 {static_cast<long long>(id), static_cast<long long>(group_id)}))
            return fail();
    if (!Run(*con_, "commit"))
        return fail();
    return true;
}

}  // namespace Processor
