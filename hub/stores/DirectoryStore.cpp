/*
 * Reads and writes the users, groups and memberships of the main database over one connection that
 * all methods share. ReadListing takes the whole directory together with a change mark, and
 * ReadDelta later takes such a mark and returns just what changed since, or a result without a
 * mark when the caller has to read everything again. Both clear read_failed_ first, and the list
 * reads they call set it on an error, so a mark goes out only with complete data. The editing
 * methods collect their statements in a Stores::Write and report the outcome of its Commit.
 */
#include "hub/stores/DirectoryStore.h"

#include <ctime>

#include "foundation/Db.h"
#include "hub/stores/ProfileColumns.h"
#include "hub/stores/Rows.h"
#include "hub/stores/UserGroups.h"

namespace Processor {

namespace {

using Stores::Value;

// ReadContact takes these columns by position, so the order here and the indexes there change
// together. The text ends in "where ", so each user of it has to append a condition.
const std::string kContactColumns = "select id, login, name, number, deleted, grants, last_seen, " +
                                    std::string(Stores::kProfileColumns) + " from clients where ";

// The text as a LIKE pattern that finds it anywhere and literally: its own "%" and "_" (and the
// escape character) are escaped with "\".
std::string ContainsPattern(std::string_view text)
{
    // The text "5%_a" becomes "%5\%\_a%". The reserve covers the two outer signs; escapes may grow
    // the string further.
    std::string pattern = "%";
    pattern.reserve(text.size() + 2);
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// Indexes 0 to 6 are the fixed columns of kContactColumns; the profile columns follow from 7, so a
// new fixed column moves that start.
ContactRow ReadContact(db::query& q)
{
    ContactRow c;
    c.id = q.get_int64(0);
    c.login = q.get_string(1);
    c.name = q.get_string(2);
    c.number = q.get_int32(3);
    c.deleted = q.get_int64(4) != 0;
    c.grants = static_cast<std::uint32_t>(q.get_int64(5));
    c.last_seen = q.get_int64(6);
    Stores::ReadProfile(q, 7, c);
    return c;
}

// List order: by number or by name, users of the same number or name by id, so that a list read
// whole and one brought up to date from the notes of changes agree.
const char* ListOrder(bool by_number)
{
    // The cast puts 9 before 10 even where numbers are held as text. Contacts and the order list
    // of ReadDelta both use this clause; sorting them differently would make a patched list differ
    // from a fresh one.
    return by_number ? " order by cast(number as integer), number, id" : " order by name, id";
}

// What a note of directory_log names (written by main.db's triggers: hub/stores/MainDbMigration.cpp).
enum class Noted : std::int64_t { User = 1, Memberships = 2, Group = 3 };

// Ids bound as one JSON array.
template <class Ids>
std::string IdArray(const Ids& ids)
{
    // Ids 3 and 5 give "[3,5," and, with the last comma dropped, "[3,5]". An empty set stays "[]",
    // from which json_each yields no rows.
    std::string out = "[";
    for (const std::int64_t id : ids)
        out += std::to_string(id) + ",";
    if (out.size() > 1)
        out.pop_back();
    return out + "]";
}

}  // namespace

DirectoryStore::DirectoryStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

// Defined here, where db::connection is a complete type, as deleting it through the pointer
// requires.
DirectoryStore::~DirectoryStore() = default;

// Deleted groups are included and flagged. The extra `deleted` column is read at index 7, so
// kGroupColumns has to stay at seven columns. On an error the rows read so far are returned and
// read_failed_ is set.
std::vector<Proto::Group> DirectoryStore::Groups()
{
    std::vector<Proto::Group> rows;
    if (!Stores::ForEachRow(*con_, "select " + std::string(kGroupColumns) + ", deleted from groups order by name, id",
                            {}, [&](db::query& q) { rows.push_back(ReadGroup(q, !q.get_null(7))); }))
        read_failed_ = true;
    return rows;
}

// A null `only` means no restriction, while an empty set matches nobody. `expected` just sizes the
// list and has no effect on the result. A failure shows in read_failed_, not in the returned rows.
std::vector<ContactRow> DirectoryStore::Contacts(std::string_view text, bool with_deleted, bool by_number,
                                                 const std::set<std::int64_t>* only, std::size_t expected)
{
    std::vector<ContactRow> rows;
    if (only) {
        rows.reserve(only->size());
    } else if (expected > 0) {
        // An eighth is added for users who came since the last count: 800 expected reserves 900.
        rows.reserve(expected + expected / 8);
    } else {
        // Sized once: the rows are large, and growing the list row by row costs more than the read.
        Stores::ReadRow(*con_, "select count(*) from clients", {},
                        [&](db::query& q) { rows.reserve(static_cast<std::size_t>(q.get_int64(0))); });
    }
    std::string sql(kContactColumns);
    if (!with_deleted)
        sql += "deleted is null and ";
    // The ids travel as one bound JSON array.
    std::string ids;
    if (only) {
        sql += "id in (select value from json_each(?)) and ";
        ids = IdArray(*only);
    }
    // Every name matches an empty text; a NULL one matches none. The text is found as written,
    // its "%" and "_" included.
    sql += text.empty() ? "name is not null" : "upper(name) like upper(?) escape '\\'";
    sql += ListOrder(by_number);
    db::query q(*con_);
    // Parameters count from 0 and shift with the filters: with `only` the ids are 0 and the
    // pattern 1, without it the pattern is 0. An empty text leaves no placeholder for the pattern,
    // so it is not bound then.
    const std::string pattern = ContainsPattern(text);
    if (q.prepare(sql) != db::result::ok || (only && q.set(0, ids) != db::result::ok) ||
        (!text.empty() && q.set(only ? 1 : 0, pattern) != db::result::ok) ||
        !Stores::ForEachRow(q, [&](db::query& r) { rows.push_back(ReadContact(r)); }))
        read_failed_ = true;
    return rows;
}

// Finds deleted users as well. An empty result stands both for an unknown id and for a failed
// read.
std::optional<ContactRow> DirectoryStore::Contact(std::int64_t id)
{
    std::optional<ContactRow> contact;
    Stores::ReadRow(*con_, std::string(kContactColumns) + "id = ?", {static_cast<long long>(id)},
                    [&](db::query& q) { contact = ReadContact(q); });
    return contact;
}

// Ordered by membership id, so each user's groups come in a fixed order. ReadDelta repeats the
// same filter and order for single users; the two have to match for a patched list to equal a full
// one.
DirectoryStore::Links DirectoryStore::LiveGroupsByUser()
{
    Links links;
    if (!Stores::ForEachRow(*con_, "select client_id, group_id from client_groups where deleted is null order by id", {},
                            [&](db::query& q) { links[q.get_int64(0)].push_back(q.get_int64(1)); }))
        read_failed_ = true;
    return links;
}

// Takes all counters in one statement, so they belong to the same state of the database. An empty
// change table counts as 0. The result is empty when neither form of the query can be prepared or
// no row comes back.
std::optional<DirectoryStore::ChangeMark> DirectoryStore::Changes()
{
    constexpr std::string_view kMark =
        "select (select version from directory_version where id = 1), (select ifnull(max(seq), 0) from "
        "directory_changes), (select ifnull(min(seq), 0) from directory_changes)";
    db::query q(*con_);
    // The notes of what changed the shape came later: without them only the counts stand.
    const bool logged = q.prepare(std::string(kMark) +
                                  ", (select ifnull(max(seq), 0) from directory_log), (select ifnull(min(seq), 0) "
                                  "from directory_log)") == db::result::ok;
    std::optional<ChangeMark> mark;
    if (!logged && q.prepare(kMark) != db::result::ok)
        return mark;
    Stores::ReadRow(q, [&](db::query& r) {
        // Null means directory_version has no row with id 1; without that version there is nothing
        // to compare later, so no mark is made.
        if (r.get_null(0))
            return;
        mark = ChangeMark{r.get_int64(0), r.get_int64(1), r.get_int64(2)};
        if (logged) {
            mark->logged = true;
            mark->log_newest = r.get_int64(3);
            mark->log_oldest = r.get_int64(4);
        }
    });
    return mark;
}

// The mark and the lists are read in one transaction. A mark newer than the rows would make the
// next ReadDelta pass over changes the listing lacks. After a failure the rows read so far are
// still returned, but without a mark they cannot serve as the base of a delta.
DirectoryStore::Listing DirectoryStore::ReadListing(bool by_number, std::size_t expected)
{
    Listing l;
    db::transaction t(*con_);
    const bool started = t.start() == db::result::ok;
    // The reads below only set this flag, so a failure left from an earlier call would otherwise
    // void this listing.
    read_failed_ = false;
    l.mark = Changes();
    l.groups = Groups();
    l.groups_by_user = LiveGroupsByUser();
    l.users = Contacts({}, true, by_number, nullptr, expected);
    if (!started || read_failed_ || t.commit() != db::result::ok)
        l.mark.reset();
    return l;
}

// Returns what changed after `since`, read in one transaction. Each early exit leaves the result
// without a mark, which tells the caller that the delta cannot be applied. `most` limits how many
// noted users are worth patching singly.
DirectoryStore::Delta DirectoryStore::ReadDelta(const ChangeMark& since, bool by_number, std::size_t most)
{
    Delta d;
    db::transaction t(*con_);
    if (t.start() != db::result::ok)
        return d;
    read_failed_ = false;
    d.mark = Changes();
    if (!d.mark)
        return d;
    // Steps through the rows of a query prepared and bound when `ready`.
    const auto each = [this](db::query& q, bool ready, const auto& row) {
        if (!ready || !Stores::ForEachRow(q, row))
            read_failed_ = true;
    };
    std::set<std::int64_t> reshaped, regrouped;
    bool groups = false;
    // An equal version means no notes need reading; changed user rows are then found through
    // directory_changes alone.
    if (d.mark->shape != since.shape) {
        // Unless both marks carry the log's position, there is no telling which notes are new.
        if (!since.logged || !d.mark->logged) {
            d.mark.reset();
            return d;
        }
        // With log_newest at 12 and notes up to 15, notes 13 to 15 are read. The sets fold
        // repeated notes about one user into one id.
        db::query log(*con_);
        each(log,
             log.prepare("select kind, id from directory_log where seq > ?") == db::result::ok &&
                 log.set(0, static_cast<long long>(since.log_newest)) == db::result::ok,
             [&](db::query& q) {
                 switch (static_cast<Noted>(q.get_int64(0))) {
                 case Noted::User: reshaped.insert(q.get_int64(1)); break;
                 case Noted::Memberships: regrouped.insert(q.get_int64(1)); break;
                 case Noted::Group: groups = true; break;
                 default: read_failed_ = true;  // a note this reader does not know: read everything
                 }
             });
    }
    // A user in both sets counts twice: with `most` at 100, 60 reshaped and 50 regrouped give 110
    // and end the delta.
    if (read_failed_ || reshaped.size() + regrouped.size() > most) {
        d.mark.reset();
        return d;
    }
    // A noted user whose row is gone from clients yields no entry here and is missing from the
    // order list below too.
    if (d.mark->newest > since.newest || !reshaped.empty()) {
        db::query q(*con_);
        each(q,
             q.prepare(std::string(kContactColumns) +
                       "id in (select client_id from directory_changes where seq > ?) or id in (select value from "
                       "json_each(?))") == db::result::ok &&
                 q.set(0, static_cast<long long>(since.newest)) == db::result::ok &&
                 q.set(1, IdArray(reshaped)) == db::result::ok,
             [&](db::query& row) { d.users.push_back(ReadContact(row)); });
    }
    // One new name or number can move a user anywhere in the list, so the ids of all users are
    // sent in their new order, deleted ones included as in ReadListing.
    if (!reshaped.empty()) {
        db::query q(*con_);
        auto& order = d.order.emplace();
        each(q, q.prepare(std::string("select id from clients") + ListOrder(by_number)) == db::result::ok,
             [&](db::query& row) { order.push_back(row.get_int64(0)); });
    }
    if (!regrouped.empty()) {
        // Names each noted user, also one with no live membership left. Such a user has no entry
        // in d.memberships, and only this list shows that the old groups are to be dropped.
        d.regrouped.assign(regrouped.begin(), regrouped.end());
        db::query q(*con_);
        each(q,
             q.prepare("select client_id, group_id from client_groups where deleted is null and client_id in (select "
                       "value from json_each(?)) order by id") == db::result::ok &&
                 q.set(0, IdArray(regrouped)) == db::result::ok,
             [&](db::query& row) { d.memberships[row.get_int64(0)].push_back(row.get_int64(1)); });
    }
    // The id in a group's note is not used: one such note rereads the whole group list.
    if (groups)
        d.groups = Groups();
    if (read_failed_ || t.commit() != db::result::ok)
        d.mark.reset();
    return d;
}

// Unlike LiveGroupsByUser, this does not filter on `deleted`, and a failed read does not set
// read_failed_.
std::vector<std::int64_t> DirectoryStore::GroupsOf(std::int64_t user)
{
    std::vector<std::int64_t> groups;
    Stores::ForEachRow(*con_, "select group_id from client_groups where client_id = ? order by id",
                       {static_cast<long long>(user)}, [&](db::query& q) { groups.push_back(q.get_int64(0)); });
    return groups;
}

std::int64_t DirectoryStore::PrivateGroupId(std::int64_t user)
{
    return GetPrivateGroupId(*con_, user);
}

// Keyed by the group's owner, not by `user`. Rows come by ascending id and try_emplace keeps the
// first, so of an owner's groups 12 and 30 the result holds 12. The columns are spelled out for
// the join and have to keep the order ReadGroup expects.
std::unordered_map<std::int64_t, Proto::Group> DirectoryStore::PrivateGroupsHolding(std::int64_t user)
{
    std::unordered_map<std::int64_t, Proto::Group> groups;
    Stores::ForEachRow(*con_,
                       "select distinct g.id, g.parent_id, g.tag, g.name, g.owner_id, g.password, g.grants from "
                       "groups g join client_groups cg on cg.group_id = g.id where g.grants = 2 and cg.client_id = ? "
                       "order by g.id",
                       {static_cast<long long>(user)}, [&](db::query& q) {
                           Proto::Group g = ReadGroup(q);
                           groups.try_emplace(g.owner_id, std::move(g));
                       });
    return groups;
}

// An existing membership is a success with `added` false, so a repeated call makes no second row.
// A failed lookup goes to w.Fail, so that it is not mistaken for a missing membership.
bool DirectoryStore::AddMember(std::int64_t user, std::int64_t group, bool& added, Stores::WriteError& error)
{
    added = false;
    Stores::Write w(*con_);
    if (w.ok()) {
        const Stores::Lookup member =
            Stores::ReadRow(*con_, "select 1 from client_groups where client_id = ? and group_id = ? limit 1",
                            {static_cast<long long>(user), static_cast<long long>(group)}, [](db::query&) {});
        if (member == Stores::Lookup::failed)
            w.Fail("find membership");
        else if (member == Stores::Lookup::none) {
            std::int64_t id = 0;
            added = w.Insert("insert membership", "insert into client_groups (client_id, group_id) values (?, ?)",
                             {Value(static_cast<long long>(user)), Value(static_cast<long long>(group))}, id);
        }
    }
    // The insert may have set `added` before the commit failed, so it is taken back here.
    if (!w.Commit(error)) {
        added = false;
        return false;
    }
    return true;
}

// Deletes the rows outright instead of marking them, including duplicates of the same pair.
bool DirectoryStore::RemoveMember(std::int64_t user, std::int64_t group, Stores::WriteError& error)
{
    Stores::Write w(*con_);
    w.Step("remove membership", "delete from client_groups where client_id = ? and group_id = ?",
           {Value(static_cast<long long>(user)), Value(static_cast<long long>(group))});
    return w.Commit(error);
}

// Bit 2 of grants excludes a group: 3 is refused, 5 passes. Null is tested apart because null & 2
// is null, which would drop the row. If several groups share the tag, the lowest id wins.
std::optional<Proto::Group> DirectoryStore::JoinableGroup(std::string_view tag)
{
    std::optional<Proto::Group> group;
    Stores::ReadRow(*con_,
                    "select " + std::string(kGroupColumns) +
                        " from groups where tag = ? and deleted is null and (grants is null or grants & 2 = 0) order "
                        "by id limit 1",
                    {tag}, [&](db::query& q) { group = ReadGroup(q); });
    return group;
}

// The old password is part of the condition, so the hash replaces only the value the caller saw; a
// password changed in the meantime matches no row and stays.
bool DirectoryStore::UpgradeGroupPassword(std::int64_t group, std::string_view old, std::string_view hash,
                                          Stores::WriteError& error)
{
    Stores::Write w(*con_);
    w.Step("group password", "update groups set password = ? where id = ? and password = ?",
           {Value(hash), Value(static_cast<long long>(group)), Value(old)});
    return w.Commit(error);
}

// Updates an existing key only; an unknown key is not created.
bool DirectoryStore::SetEnterprise(std::string_view key, std::string_view value, Stores::WriteError& error)
{
    Stores::Write w(*con_);
    w.Step("enterprise setting", "update enterprise set value = ? where key = ?", {Value(value), Value(key)});
    return w.Commit(error);
}

// Adds all users in one write, each with a membership in `group`. Returns how many were stored,
// which may be 0 when every login is taken, or -1 when the write failed. Users that were stored
// get their new id.
int DirectoryStore::Import(std::vector<ImportedUser>& users, std::int64_t group, Stores::WriteError& error)
{
    Stores::Write w(*con_);
    db::query taken(*con_);
    db::query highest(*con_);
    if (w.ok() && (taken.prepare("select 1 from clients where login = ? and deleted is null limit 1") !=
                       db::result::ok ||
                   highest.prepare("select coalesce(max(number), 0) + 1 from clients") != db::result::ok))
        w.Fail("prepare");
    const long long now = static_cast<long long>(std::time(nullptr));
    int stored = 0;
    for (ImportedUser& u : users) {
        if (!w.ok())
            break;
        // Both lookups are prepared once and reset before each reuse.
        taken.reset();
        const Stores::Lookup login =
            Stores::Bind(taken, {std::string_view(u.login)}) ? Stores::ReadRow(taken, [](db::query&) {})
                                                             : Stores::Lookup::failed;
        // Only live users block a login, so that of a deleted user can be taken again. A login
        // repeated within the list is found here too, since earlier inserts are visible on this
        // connection. The skipped user keeps its id field unchanged.
        if (login == Stores::Lookup::found)
            continue;
        if (login == Stores::Lookup::failed)
            w.Fail("find login");
        // Number 0 asks for the next free one, counted over deleted users as well. With 104 the
        // highest, two such users get 105 and 106, as the query runs again after the first insert;
        // an empty table starts at 1.
        if (u.number == 0 && w.ok()) {
            highest.reset();
            if (Stores::ReadRow(highest, [&](db::query& q) { u.number = q.get_int32(0); }) != Stores::Lookup::found)
                w.Fail("next number");
        }
        std::int64_t id = 0, row = 0;
        if (w.Insert("insert user",
                     "insert into clients (name, login, password, type, number, time_limit, grants, creation_time) "
                     "values (?, ?, ?, 1, ?, ?, ?, ?)",
                     {Value(u.name), Value(u.login), Value(u.password), Value(static_cast<long long>(u.number)),
                      Value(static_cast<long long>(u.time_limit)), Value(static_cast<long long>(u.grants)),
                      Value(now)},
                     id) &&
            w.Insert("insert membership", "insert into client_groups (client_id, group_id) values (?, ?)",
                     {Value(static_cast<long long>(id)), Value(static_cast<long long>(group))}, row)) {
            u.id = id;
            ++stored;
        }
    }
    // Without the commit none of the new rows exist, so the ids handed out above are withdrawn
    // from the whole list.
    if (!w.Commit(error)) {
        for (ImportedUser& u : users)
            u.id = -1;
        return -1;
    }
    return stored;
}

}  // namespace Processor
