/*
 * Keeps user accounts, their group memberships and the addresses they log on from, over one SQLite
 * connection held for the store's life. Reads hand their rows to a lambda that fills the result.
 * Changes run as steps of a Stores::Write, where a failed step or an explicit Fail makes the
 * closing Commit report failure, so rows that belong together are written as one unit. Create and
 * Update also fill in the caller's row and group list as they go, and those count only once the
 * commit has succeeded.
 */
#include "hub/stores/AccountStore.h"

#include <ctime>

#include "foundation/Db.h"
#include "hub/stores/ProfileColumns.h"
#include "hub/stores/Rows.h"
#include "hub/stores/UserGroups.h"

namespace Processor {

namespace {

// Create and Update both add memberships with this statement: the user's id is bound first, the
// group's second.
constexpr std::string_view kInsertMembership = "insert into client_groups (client_id, group_id) values (?, ?)";

}  // namespace

AccountStore::AccountStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

// Defined here, where foundation/Db.h is included, because destroying con_ needs the complete
// db::connection type.
AccountStore::~AccountStore() = default;

// The result keeps its default values when no row is read, whether the id is unknown or the query
// failed. Deleted accounts are not filtered out, unlike in the lookups by number and name.
AccountRow AccountStore::Load(std::int64_t id)
{
    AccountRow a;
    Stores::ReadRow(*con_,
                    "select name, login, password, number, grants, time_limit, guid, " +
                        std::string(Stores::kProfileColumns) + " from clients where id = ?",
                    {static_cast<long long>(id)}, [&](db::query& q) {
                        a.name = q.get_string(0);
                        a.login = q.get_string(1);
                        a.password = q.get_string(2);
                        a.number = q.get_int32(3);
                        a.grants = static_cast<std::uint32_t>(q.get_int64(4));
                        a.time_limit = q.get_int64(5);
                        a.guid = q.get_string(6);
                        // The seven columns named in the select take indexes 0 to 6, so the
                        // profile columns start at 7. A column added before them must move this
                        // offset too.
                        Stores::ReadProfile(q, 7, a);
                    });
    return a;
}

// Gives 0 when no live account has the number, and also when the read fails. That cannot be
// mistaken for an account, since ids are never 0.
std::int64_t AccountStore::IdByNumber(std::int64_t number)
{
    std::int64_t id = 0;
    Stores::ReadRow(*con_, "select id from clients where deleted is null and number = ?",
                    {static_cast<long long>(number)}, [&](db::query& q) { id = q.get_int64(0); });
    return id;
}

// As with IdByNumber, 0 covers both an unknown name and a failed read, and deleted accounts are
// passed over.
std::int64_t AccountStore::IdByName(std::string_view name)
{
    std::int64_t id = 0;
    Stores::ReadRow(*con_, "select id from clients where deleted is null and name = ?", {name},
                    [&](db::query& q) { id = q.get_int64(0); });
    return id;
}

// An account already tied to the principal by its guid wins. Otherwise one with the stored login
// qualifies, but only while it has neither guid nor password, so an account with a password is
// never matched by login alone. For example, if account 7 has the guid and account 3 merely the
// login, the descending order on the guid match puts 7 first despite its higher id. The returned
// Lookup lets the caller tell a failed read from no match; id is set only when a row is read.
Stores::Lookup AccountStore::SingleSignOnAccount(std::string_view principal, std::string_view stored_login,
                                                 std::int64_t& id)
{
    return Stores::ReadRow(*con_,
                           "select id from clients where deleted is null and (guid = ?1 or (login = ?2 and "
                           "ifnull(guid, '') = '' and ifnull(password, '') = '')) order by guid = ?1 desc, id limit 1",
                           {principal, stored_login}, [&](db::query& q) { id = q.get_int64(0); });
}

bool AccountStore::UpgradeLegacyPassword(std::int64_t id, std::string_view old, std::string_view hash,
                                         Stores::WriteError& error)
{
    Stores::Write w(*con_);
    // The old value in the where clause makes this a compare-and-swap: if the password was changed
    // since the caller read it, no row matches and the newer password stays.
    w.Step("update", "update clients set password = ? where id = ? and password = ?",
           {hash, static_cast<long long>(id), old});
    if (w.ok()) {
        int changed = 0;
        // changes() reports the rows touched by the latest insert, update or delete on this
        // connection, so it has to be read before any other write. An update that matches nothing
        // is no SQL error, which is why a count other than 1 is turned into a failure here.
        if (Stores::ReadRow(*con_, "select changes()", {}, [&](db::query& q) { changed = q.get_int32(0); }) !=
                Stores::Lookup::found ||
            changed != 1)
            w.Fail("changes");
    }
    if (!w.Commit(error))
        return false;
    return true;
}

bool AccountStore::NoteLogonAddress(std::int64_t id, std::string_view address_key, std::int64_t at,
                                    Stores::WriteError& error)
{
    const auto client = static_cast<long long>(id);
    Stores::Write w(*con_);
    // An address seen before only gets its time refreshed, so it takes up one row however often
    // the user logs on from it.
    w.Step("note", "insert into logon_addresses (client_id, address, at) values (?, ?, ?) on conflict (client_id, "
                   "address) do update set at = excluded.at",
           {client, address_key, static_cast<long long>(at)});
    // Trimming comes after the insert, so the new address is counted too. With a limit of 2 and
    // addresses noted at times 10, 20 and 30, the one from 10 is deleted.
    w.Step("keep the most recent",
           "delete from logon_addresses where client_id = ? and address not in (select address from logon_addresses "
           "where client_id = ? order by at desc limit ?)",
           {client, client, static_cast<long long>(kLogonAddresses)});
    return w.Commit(error);
}

// Pairs of login and address, oldest first, with rowid settling equal times. A failed read gives
// nullopt, never a partial list, while an empty vector means that nothing is stored.
std::optional<std::vector<std::pair<std::string, std::string>>> AccountStore::LogonAddresses()
{
    std::vector<std::pair<std::string, std::string>> out;
    if (!Stores::ForEachRow(*con_,
                            "select c.login, a.address from logon_addresses a join clients c on c.id = a.client_id "
                            "order by a.at, a.rowid",
                            {}, [&](db::query& q) { out.emplace_back(q.get_string(0), q.get_string(1)); }))
        return std::nullopt;
    return out;
}

// `out` is assigned only when the row is read, so its content means something only if the result
// is found.
Stores::Lookup AccountStore::LoadGroup(std::int64_t id, Proto::Group& out)
{
    return Stores::ReadRow(*con_, "select " + std::string(kGroupColumns) + " from groups where id = ?",
                           {static_cast<long long>(id)}, [&](db::query& q) { out = ReadGroup(q); });
}

// nullopt stands for a failed read and an empty vector for a user without groups. Update depends
// on the difference, since it deletes memberships on the strength of this list.
std::optional<std::vector<std::int64_t>> AccountStore::MembershipIds(std::int64_t user)
{
    std::vector<std::int64_t> ids;
    if (!Stores::ForEachRow(*con_, "select group_id from client_groups where client_id = ?",
                            {static_cast<long long>(user)}, [&](db::query& q) { ids.push_back(q.get_int64(0)); }))
        return std::nullopt;
    return ids;
}

// Returns the new account's id, or -1 when the write fails. By then row, first_user and groups may
// already have been changed, so the caller must not use them after a -1.
std::int64_t AccountStore::Create(const NewAccount& account, AccountRow& row, bool& first_user,
                                  std::vector<Proto::Group>& groups, Stores::WriteError& error)
{
    Stores::Write w(*con_);
    first_user = false;
    if (w.ok()) {
        std::int64_t live = 0;
        // Counted before the insert, so zero live accounts means that this one is the first.
        // Deleted accounts do not count.
        if (Stores::ReadRow(*con_, "select count(*) from clients where deleted is null", {},
                            [&](db::query& q) { live = q.get_int64(0); }) != Stores::Lookup::found)
            w.Fail("count");
        else if (live == 0) {
            first_user = true;
            row.grants |= account.first_user_grants;
        }
    }
    if (w.ok() && row.number == 0) {
        // A number of 0 asks for the next free one. Deleted accounts are included on purpose in
        // the maximum: with 101 live and 105 deleted the result is 106, so 105 is not given out
        // again. An empty table gives 1.
        if (Stores::ReadRow(*con_, "select ifnull(max(number), 0) + 1 from clients", {},
                            [&](db::query& q) { row.number = q.get_int32(0); }) != Stores::Lookup::found)
            w.Fail("number");
    }
    const auto now = static_cast<long long>(std::time(nullptr));
    // The id comes from the table's sequence: one above every id it ever gave, never 0.
    std::int64_t id = -1;
    w.Insert("insert",
             "insert into clients (name, login, password, type, number, time_limit, grants, creation_time, guid) "
             "values (?, ?, ?, 1, ?, ?, ?, ?, ?)",
             {row.name, row.login, row.password, static_cast<long long>(row.number), row.time_limit,
              static_cast<long long>(row.grants), now, row.guid},
             id);
    // The private group needs the account's id as its owner, so it is built only after the
    // account's insert. It is then added to groups, and the loop below makes the user a member of
    // it along with the groups the caller passed.
    Proto::Group own;
    own.parent_id = 0;
    own.tag = account.group_tag;
    own.name = account.group_name;
    own.owner_id = id;
    own.grants = GroupGrants::kPrivate;
    own.level = 0;
    w.Insert("private group", "insert into groups (parent_id, tag, name, grants, owner_id) values (0, ?, ?, ?, ?)",
             {std::string_view(own.tag), std::string_view(own.name), static_cast<long long>(GroupGrants::kPrivate),
              static_cast<long long>(id)},
             own.id);
    groups.push_back(own);
    for (const auto& g : groups)
        w.Step("membership", kInsertMembership, {static_cast<long long>(id), static_cast<long long>(g.id)});
    if (const AccountRow* p = account.profile) {
        w.Step("profile",
               "update clients set grants = ?, avatar = ?, position = ?, phone = ?, email = ?, bio = ?, "
               "birth_date = ?, gender = ?, digital_footprint = ? where id = ?",
               {static_cast<long long>(p->grants), p->avatar, p->position, p->phone, p->email, p->bio, p->birth_date,
                p->gender, p->digital_footprint, static_cast<long long>(id)});
        // The profile step has just overwritten the stored grants, so row follows to match the
        // database.
        if (w.ok())
            row.grants = p->grants;
    }
    if (!w.Commit(error))
        return -1;
    return id;
}

// With replace_groups false and no groups given, memberships stay untouched and `list` reports
// them. In any other case the given groups replace the memberships that are not private. The
// password is left alone unless `password` is set.
bool AccountStore::Update(std::int64_t id, const AccountRow& row, bool replace_groups,
                          const std::vector<Proto::Group>& groups, std::vector<Proto::Group>& list,
                          Stores::WriteError& error, const NewPassword* password)
{
    Stores::Write w(*con_);
    w.Step("update",
           "update clients set name = ?, login = ?, number = ?, time_limit = ?, grants = ?, guid = ?, "
           "avatar = ?, position = ?, phone = ?, email = ?, bio = ?, birth_date = ?, gender = ?, "
           "digital_footprint = ? where id = ?",
           {row.name, row.login, static_cast<long long>(row.number), row.time_limit,
            static_cast<long long>(row.grants), row.guid, row.avatar, row.position, row.phone, row.email, row.bio,
            row.birth_date, row.gender, row.digital_footprint, static_cast<long long>(id)});
    if (password)
        w.Step("password", "update clients set password = ? where id = ?",
               {password->stored, static_cast<long long>(id)});
    list.clear();
    // A membership or group read cut short by a failure would drop groups from the answer or
    // (below) the kept private groups' memberships: it fails the write instead.
    const auto memberships = w.ok() ? MembershipIds(id) : std::nullopt;
    // memberships is also empty when an earlier step failed; checking ok() first keeps that step's
    // error from being reported as a membership one.
    if (w.ok() && !memberships)
        w.Fail("memberships");
    // Whether the group row was found; a failed read fails the write.
    const auto load = [&](std::int64_t gid, Proto::Group& g) {
        const Stores::Lookup read = LoadGroup(gid, g);
        if (read == Stores::Lookup::failed)
            w.Fail("groups");
        return read == Stores::Lookup::found;
    };
    if (w.ok() && !replace_groups && groups.empty()) {
        for (const std::int64_t gid : *memberships) {
            Proto::Group g;
            // Another user's limited group is not listed as one of this user's groups.
            if (load(gid, g) && !(GroupGrants::PrivateLike(g.grants) && g.owner_id != id))
                list.push_back(g);
        }
    } else if (w.ok()) {
        // Private groups (the user's own and others' he was added to) keep their memberships.
        std::string kept;
        for (const std::int64_t gid : *memberships) {
            Proto::Group g;
            if (load(gid, g) && g.grants == GroupGrants::kPrivate)
                kept += (kept.empty() ? "" : ",") + std::to_string(gid);
        }
        // The kept list holds only ids read from the database.
        w.Step("memberships",
               "delete from client_groups where client_id = ? and group_id not in ( " +
                   (kept.empty() ? std::string("-1") : kept) + ")",
               {static_cast<long long>(id)});
        for (const auto& given : groups) {
            Proto::Group g;
            if (w.ok() && load(given.id, g))
                list.push_back(g);
            w.Step("memberships", kInsertMembership, {static_cast<long long>(id), static_cast<long long>(given.id)});
        }
        // The user's own private group need not be among the given ones, so it is looked up by
        // owner and put last in the answer. Having none is no error; only a failed read is.
        if (w.ok()) {
            std::int64_t own_id = 0;
            if (Stores::ReadRow(*con_, "select id from groups where grants = 2 and owner_id = ?",
                                {static_cast<long long>(id)},
                                [&](db::query& q) { own_id = q.get_int64(0); }) == Stores::Lookup::failed)
                w.Fail("groups");
            Proto::Group own;
            if (own_id != 0 && load(own_id, own))
                list.push_back(own);
        }
    }
    // Revoking runs on the same connection before the commit, so the new password and the end of
    // the old tokens take effect together, and a failed revocation fails the password change as
    // well.
    if (password && w.ok() &&
        !TokenStore::RevokeAllTokens(*con_, id, password->live, static_cast<std::int64_t>(std::time(nullptr)),
                                     "password change"))
        w.Fail("tokens");
    if (!w.Commit(error))
        return false;
    return true;
}

// All times go into one write, and the loop stops at the first step that fails. `failure` is set
// only when false is returned.
bool AccountStore::StoreLastSeen(const std::unordered_map<std::int64_t, std::int64_t>& times,
                                 Stores::WriteError& failure)
{
    Stores::Write w(*con_);
    for (auto it = times.begin(); w.ok() && it != times.end(); ++it)
        w.Step("last_seen", "update clients set last_seen = ? where id = ?",
               {static_cast<long long>(it->second), static_cast<long long>(it->first)});
    if (w.Commit())
        return true;
    failure = w.failure();
    return false;
}

}  // namespace Processor
