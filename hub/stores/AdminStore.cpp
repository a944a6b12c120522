/*
 * Runs the read-only queries behind the administration views and hands each row to a callback as a
 * filled struct, without gathering lists. The reads go through Each, directly or by way of One and
 * Grouped, so a failed statement leaves its message in failed_. Callbacks may already have
 * received rows by then, so a caller checks Failed() after its last read and before it uses what
 * it built.
 */
#include "hub/stores/AdminStore.h"

#include "foundation/Db.h"
#include "hub/stores/ProfileColumns.h"
#include "hub/stores/Rows.h"

namespace Processor {

namespace {

// Calls `row` for each result row; a statement that cannot be prepared or stops before its last
// row keeps the database's message in `failure` (the first one's, when several fail).
template <class Row>
void Each(db::connection& con, std::string& failure, std::string_view sql, Row&& row)
{
    if (Stores::ForEachRow(con, sql, {}, row) || !failure.empty())
        return;
    // The fixed text covers a missing or empty message: Failed() tests only whether this string is
    // empty, so a failure must leave something in it.
    const char* message = con.get_error_message();
    failure = message && *message ? message : "read failed";
}

// Reads a single number, meant for count queries that return one row. It gives 0 when the read
// fails, and only `failed` tells that from a real 0.
long long One(db::connection& con, std::string& failed, std::string_view sql)
{
    long long value = 0;
    Each(con, failed, sql, [&](db::query& q) { value = q.get_int64(0); });
    return value;
}

bool Marked(db::query& q, size_t column)
{
    return !q.get_null(column) && q.get_int64(column) != 0;
}

// Expects six columns from `at` on in this order: id, parent_id, tag, name, owner_id, grants.
// Password and deleted keep their defaults for the caller to fill.
ViewGroupRow ReadViewGroup(db::query& q, size_t at)
{
    ViewGroupRow g;
    g.id = q.get_int64(at);
    g.parent_id = q.get_int64(at + 1);
    g.tag = q.get_string(at + 2);
    g.name = q.get_string(at + 3);
    g.owner_id = q.get_int64(at + 4);
    g.grants = static_cast<std::uint32_t>(q.get_int64(at + 5));
    return g;
}

// The statement gives the key first and its count second. A key without rows gets no call, so a
// missing one means 0.
void Grouped(db::connection& con, std::string& failed, std::string_view sql,
             const std::function<void(std::int64_t, long long)>& f)
{
    Each(con, failed, sql, [&](db::query& q) { f(q.get_int64(0), q.get_int64(1)); });
}

}  // namespace

AdminStore::AdminStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

// Defined here because the header only declares db::connection, and unique_ptr needs the whole
// type to delete it.
AdminStore::~AdminStore() = default;

AdminStore::Counts AdminStore::Count(std::string_view table)
{
    // A table name cannot be bound as a parameter, so it is joined into the text; the three
    // callers pass fixed names.
    const std::string from = " from " + std::string(table);
    Counts c;
    c.total = One(*con_, failed_, "select count(id)" + from);
    c.active = One(*con_, failed_, "select count(id)" + from + " where deleted is null");
    c.deleted = One(*con_, failed_, "select count(id)" + from + " where deleted is not null");
    return c;
}

AdminStore::Counts AdminStore::CountUsers()
{
    return Count("clients");
}

AdminStore::Counts AdminStore::CountGroups()
{
    return Count("groups");
}

AdminStore::Counts AdminStore::CountConferences()
{
    return Count("conferences");
}

void AdminStore::ForEachUser(const std::function<void(const ViewUserRow&)>& f)
{
    Each(*con_, failed_,
         "select id, login, name, number, grants, time_limit, deleted, " + std::string(Stores::kProfileColumns) +
             " from clients order by deleted, name, login",
         [&](db::query& q) {
             ViewUserRow u;
             u.id = q.get_int64(0);
             u.login = q.get_string(1);
             u.name = q.get_string(2);
             u.number = q.get_int32(3);
             u.grants = static_cast<std::uint32_t>(q.get_int64(4));
             u.time_limit = q.get_int64(5);
             u.deleted = Marked(q, 6);
             // The profile columns start at 7, after the seven named ones; a column added before
             // them moves this number too.
             Stores::ReadProfile(q, 7, u);
             f(u);
         });
}

void AdminStore::ForEachUserGroup(const std::function<void(std::int64_t, const ViewGroupRow&)>& f)
{
    // A group comes once for each of its live memberships, so one with three members is handed out
    // three times, each under a member's client_id.
    Each(*con_, failed_,
         "select cg.client_id, g.id, g.parent_id, g.tag, g.name, g.owner_id, g.grants from client_groups cg "
         "join groups g on g.id = cg.group_id where g.deleted is null and cg.deleted is null "
         "order by cg.client_id, g.name",
         [&](db::query& q) { f(q.get_int64(0), ReadViewGroup(q, 1)); });
}

void AdminStore::ForEachListedGroup(const std::function<void(const ViewGroupRow&)>& f)
{
    // Bit 2 of grants marks a private group: 6 & 2 is 2 and drops the row, 5 & 2 is 0 and keeps
    // it. NULL grants need their own test, since a comparison with NULL is not true in SQL.
    Each(*con_, failed_,
         "select id, parent_id, tag, name, owner_id, grants, password, deleted from groups where deleted is null "
         "and (grants is null or (grants & 2) = 0) order by parent_id, name",
         [&](db::query& q) {
             ViewGroupRow g = ReadViewGroup(q, 0);
             g.password = q.get_string(6);
             g.deleted = Marked(q, 7);
             f(g);
         });
}

void AdminStore::ForEachGroupMember(const std::function<void(std::int64_t, std::int64_t)>& f)
{
    Each(*con_, failed_, "select group_id, client_id from client_groups where deleted is null order by group_id, client_id",
         [&](db::query& q) { f(q.get_int64(0), q.get_int64(1)); });
}

void AdminStore::ForEachConference(const std::function<void(const ViewConferenceRow&)>& f)
{
    // The left join keeps a conference whose founder has no clients row.
    Each(*con_, failed_,
         "select c.id, c.tag, c.name, c.descr, c.founder_id, c.type, c.grants, c.deleted, u.name, u.login, "
         "c.avatar from conferences c left join clients u on u.id = c.founder_id order by c.deleted, c.name, c.tag",
         [&](db::query& q) {
             ViewConferenceRow c;
             c.id = q.get_int64(0);
             c.tag = q.get_string(1);
             c.name = q.get_string(2);
             c.description = q.get_string(3);
             c.founder_id = q.get_int64(4);
             c.type = q.get_int32(5);
             c.grants = static_cast<std::uint32_t>(q.get_int64(6));
             c.deleted = Marked(q, 7);
             c.founder_name = q.get_string(8);
             c.founder_login = q.get_string(9);
             c.avatar = q.get_string(10);
             f(c);
         });
}

void AdminStore::ForEachConferenceMember(const std::function<void(const ViewMemberRow&)>& f)
{
    // Members whose account is deleted are listed too. The eight columns from u.avatar on must
    // stay in the order ReadProfile takes them, the first at index 6.
    Each(*con_, failed_,
         "select cc.conference_id, cc.client_id, cc.grants, cc.rank, u.name, u.login, u.avatar, u.position, u.phone, "
         "u.email, u.bio, u.birth_date, u.gender, u.digital_footprint from conference_clients cc left join clients u "
         "on u.id = cc.client_id order by cc.conference_id, cc.rank",
         [&](db::query& q) {
             ViewMemberRow m;
             m.conference_id = q.get_int64(0);
             m.client_id = q.get_int64(1);
             m.grants = static_cast<std::uint32_t>(q.get_int64(2));
             m.rank = q.get_int32(3);
             m.name = q.get_string(4);
             m.login = q.get_string(5);
             Stores::ReadProfile(q, 6, m);
             f(m);
         });
}

void AdminStore::ForEachSchedule(const std::function<void(const ViewScheduleRow&)>& f)
{
    Each(*con_, failed_,
         "select conference_id, id, schedule_time, weak_days, time_limit from conference_scheduler "
         "order by conference_id, schedule_time",
         [&](db::query& q) {
             // Filled by position: weak_days goes to week_days and time_limit to duration.
             f(ViewScheduleRow{q.get_int64(0), q.get_int64(1), q.get_int64(2), q.get_int32(3), q.get_int64(4)});
         });
}

void AdminStore::ForEachMemberCount(const std::function<void(std::int64_t, long long)>& f)
{
    Grouped(*con_, failed_, "select conference_id, count(*) from conference_clients group by conference_id", f);
}

void AdminStore::ForEachScheduleCount(const std::function<void(std::int64_t, long long)>& f)
{
    Grouped(*con_, failed_, "select conference_id, count(*) from conference_scheduler group by conference_id", f);
}

}  // namespace Processor
