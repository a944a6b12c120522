#include "hub/stores/AccountStore.h"

#include <ctime>

#include "foundation/Db.h"
#include "hub/stores/Write.h"

namespace Processor {

namespace {

constexpr std::string_view kInsertMembership = "insert into client_groups (client_id, group_id) values (?, ?)";

}  // namespace

AccountStore::AccountStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

AccountStore::~AccountStore() = default;

AccountRow AccountStore::Load(std::int64_t id)
{
    AccountRow a;
    db::query q(*con_);
    if (q.prepare("select name, login, password, number, grants, time_limit, avatar, position, phone, email, bio, "
                  "birth_date, gender, digital_footprint, guid from clients where id = ?") != db::result::ok ||
        q.set(0, static_cast<long long>(id)) != db::result::ok || !q.step())
        return a;
    a.name = q.get_string(0);
    a.login = q.get_string(1);
    a.password = q.get_string(2);
    a.number = q.get_int32(3);
    a.grants = static_cast<std::uint32_t>(q.get_int64(4));
    a.time_limit = q.get_int64(5);
    a.avatar = q.get_string(6);
    a.position = q.get_string(7);
    a.phone = q.get_string(8);
    a.email = q.get_string(9);
    a.bio = q.get_string(10);
    a.birth_date = q.get_string(11);
    a.gender = q.get_string(12);
    a.digital_footprint = q.get_string(13);
    a.guid = q.get_string(14);
    return a;
}

std::int64_t AccountStore::IdByNumber(std::int64_t number)
{
    db::query q(*con_);
    if (q.prepare("select id from clients where deleted is null and number = ?") != db::result::ok ||
        !Stores::Bind(q, {static_cast<long long>(number)}) || !q.step())
        return 0;
    return q.get_int64(0);
}

std::int64_t AccountStore::IdByName(std::string_view name)
{
    db::query q(*con_);
    if (q.prepare("select id from clients where deleted is null and name = ?") != db::result::ok ||
        !Stores::Bind(q, {name}) || !q.step())
        return 0;
    return q.get_int64(0);
}

bool AccountStore::UpgradeLegacyPassword(std::int64_t id, std::string_view old, std::string_view hash,
                                         Stores::WriteError& error)
{
    Stores::Write w(*con_);
    w.Step("update", "update clients set password = ? where id = ? and password = ?",
           {hash, static_cast<long long>(id), old});
    if (w.ok()) {
        db::query changes(*con_);
        if (changes.prepare("select changes()") != db::result::ok || !changes.step() || changes.get_int32(0) != 1)
            w.Fail("changes");
    }
    if (!w.Commit(error))
        return false;
    return true;
}

bool AccountStore::LoadGroup(std::int64_t id, Proto::Group& out)
{
    db::query q(*con_);
    if (q.prepare("select parent_id, tag, name, owner_id, password, grants from groups where id = ?") !=
            db::result::ok ||
        q.set(0, static_cast<long long>(id)) != db::result::ok || !q.step())
        return false;
    out = Proto::Group{};
    out.id = id;
    out.parent_id = q.get_int64(0);
    out.tag = q.get_string(1);
    out.name = q.get_string(2);
    out.owner_id = q.get_int64(3);
    out.password = q.get_string(4);
    out.grants = static_cast<std::uint32_t>(q.get_int64(5));
    out.level = 0;
    return true;
}

std::vector<std::int64_t> AccountStore::MembershipIds(std::int64_t user)
{
    std::vector<std::int64_t> ids;
    db::query q(*con_);
    if (q.prepare("select group_id from client_groups where client_id = ?") == db::result::ok &&
        q.set(0, static_cast<long long>(user)) == db::result::ok)
        while (q.step())
            ids.push_back(q.get_int64(0));
    return ids;
}

std::int64_t AccountStore::Create(const NewAccount& account, AccountRow& row, bool& first_user,
                                  std::vector<Proto::Group>& groups, Stores::WriteError& error)
{
    Stores::Write w(*con_);
    first_user = false;
    if (w.ok()) {
        db::query q(*con_);
        if (q.prepare("select count(*) from clients where deleted is null") != db::result::ok || !q.step())
            w.Fail("count");
        else if (q.get_int64(0) == 0) {
            first_user = true;
            row.grants |= account.first_user_grants;
        }
    }
    if (w.ok() && row.number == 0) {
        db::query q(*con_);
        if (q.prepare("select ifnull(max(number), 0) + 1 from clients") != db::result::ok || !q.step())
            w.Fail("number");
        else
            row.number = q.get_int32(0);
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
        if (w.ok())
            row.grants = p->grants;
    }
    if (!w.Commit(error))
        return -1;
    return id;
}

bool AccountStore::Update(std::int64_t id, const AccountRow& row, bool replace_groups,
                          const std::vector<Proto::Group>& groups, std::vector<Proto::Group>& list,
                          Stores::WriteError& error, const std::vector<TokenStore::LiveAccessToken>* revoke)
{
    Stores::Write w(*con_);
    w.Step("update",
           "update clients set name = ?, login = ?, password = ?, number = ?, time_limit = ?, grants = ?, guid = ?, "
           "avatar = ?, position = ?, phone = ?, email = ?, bio = ?, birth_date = ?, gender = ?, "
           "digital_footprint = ? where id = ?",
           {row.name, row.login, row.password, static_cast<long long>(row.number), row.time_limit,
            static_cast<long long>(row.grants), row.guid, row.avatar, row.position, row.phone, row.email, row.bio,
            row.birth_date, row.gender, row.digital_footprint, static_cast<long long>(id)});
    list.clear();
    if (w.ok() && !replace_groups && groups.empty()) {
        for (const std::int64_t gid : MembershipIds(id)) {
            Proto::Group g;
            // Another user's limited group is not listed as one of this user's groups.
            if (LoadGroup(gid, g) && !(GroupGrants::PrivateLike(g.grants) && g.owner_id != id))
                list.push_back(g);
        }
    } else if (w.ok()) {
        // Private groups (the user's own and others' he was added to) keep their memberships.
        std::string kept;
        for (const std::int64_t gid : MembershipIds(id)) {
            Proto::Group g;
            if (LoadGroup(gid, g) && g.grants == GroupGrants::kPrivate)
                kept += (kept.empty() ? "" : ",") + std::to_string(gid);
        }
        // The kept list holds only ids read from the database.
        w.Step("memberships",
               "delete from client_groups where client_id = ? and group_id not in ( " +
                   (kept.empty() ? std::string("-1") : kept) + ")",
               {static_cast<long long>(id)});
        for (const auto& given : groups) {
            Proto::Group g;
            if (w.ok() && LoadGroup(given.id, g))
                list.push_back(g);
            w.Step("memberships", kInsertMembership, {static_cast<long long>(id), static_cast<long long>(given.id)});
        }
        if (w.ok()) {
            db::query q(*con_);
            std::int64_t own_id = 0;
            if (q.prepare("select id from groups where grants = 2 and owner_id = ?") == db::result::ok &&
                q.set(0, static_cast<long long>(id)) == db::result::ok && q.step())
                own_id = q.get_int64(0);
            q.close();
            Proto::Group own;
            if (own_id != 0 && LoadGroup(own_id, own))
                list.push_back(own);
        }
    }
    if (revoke && w.ok() &&
        !TokenStore::RevokeAllTokens(*con_, id, *revoke, static_cast<std::int64_t>(std::time(nullptr)),
                                     "password change"))
        w.Fail("tokens");
    if (!w.Commit(error))
        return false;
    return true;
}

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
