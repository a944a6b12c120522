// Creating and editing user accounts: the clients row, the private group and the memberships in
// one transaction, then the registries and the user's own sessions. Passwords are stored as
// Argon2id encodings only.
#include <ctime>

#include <spdlog/spdlog.h>

#include "hub/seam/IWSSession.h"
#include "foundation/Db.h"
#include "foundation/Screen.h"
#include "hub/Accounts.h"
#include "hub/state/ClientContainer.h"
#include "hub/DbWrite.h"
#include "hub/Passwords.h"
#include "hub/Processor.h"
#include "hub/state/UserList.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdUpdateGrants.h"

namespace Processor {

namespace {

// These bits go into clients.grants: CreateAccount ORs them together, and EditAccount sets or
// clears them one at a time. Conference creation with TCP only, for example, gives 0x1 | 0x10 =
// 0x11.
constexpr std::uint32_t kCreateConference = 0x1;
constexpr std::uint32_t kTcpOnly = 0x10;
constexpr std::uint32_t kConsolidator = 0x20;
// Platform owner and administrator, AI, recordings, private and public group creation, and
// conference creation: what the first account of a server gets.
constexpr std::uint32_t kFirstUserGrants = 0x3F00001;
// This is the whole grants value of a private group, compared for equality, while the constant
// below is a single bit tested with a mask. Both are 2, so a private group also passes the limited
// test, but a group with grants 3 is limited without being private. The own-group query in
// EditAccount spells the 2 out and must change along with this.
constexpr std::uint32_t kPrivateGroupGrants = 2;
constexpr std::uint32_t kLimitedGroupBit = 0x2;

// A flag has three states: -1 leaves the bit as it was, 0 clears it, and any other value sets it.
// With grants 0x21, flag 0 and bit 0x20 the result is 0x01.
std::uint32_t ApplyBit(std::uint32_t grants, int flag, std::uint32_t bit)
{
    if (flag == -1)
        return grants;
    return flag == 0 ? grants & ~bit : grants | bit;
}

// SQLite keeps the last row id per connection, so this must run on the connection that did the
// insert and before its next insert. A connection that has inserted nothing reports 0, which
// counts as failure here.
bool LastRowId(db::connection& con, std::int64_t& id)
{
    db::query q(con);
    if (q.prepare("select last_insert_rowid()") != db::result::ok || !q.step())
        return false;
    id = q.get_int64(0);
    return id > 0;
}

// A group by id, as a member's group list carries it (level 0).
bool LoadGroup(db::connection& con, std::int64_t id, Proto::Group& out)
{
    db::query q(con);
    if (q.prepare("select parent_id, tag, name, owner_id, password, grants from groups where id = ?") !=
            db::result::ok ||
        q.set(0, id) != db::result::ok || !q.step())
        return false;
    // The reset comes only after a row was found, so a failed lookup leaves the caller's object
    // untouched.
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

// The ids are gathered into a vector first, so the callers can run further queries and the delete
// on the same connection without a cursor still open on client_groups.
std::vector<std::int64_t> MembershipIds(db::connection& con, std::int64_t user)
{
    std::vector<std::int64_t> ids;
    db::query q(con);
    if (q.prepare("select group_id from client_groups where client_id = ?") == db::result::ok &&
        q.set(0, user) == db::result::ok)
        while (q.step())
            ids.push_back(q.get_int64(0));
    return ids;
}

// Runs on the caller's connection and so inside its open transaction. Both callers treat false as
// a reason to return before Commit.
bool InsertMembership(db::connection& con, std::int64_t user, std::int64_t group)
{
    db::query q(con);
    return q.prepare("insert into client_groups (client_id, group_id) values (?, ?)") == db::result::ok &&
           q.set(0, user) == db::result::ok && q.set(1, group) == db::result::ok && StepDone(q);
}

// The clients row as it was before an edit. EditAccount takes from it what the request leaves out,
// and compares its old grants with the new ones after the commit. The texts are in their stored
// form, so they must not be escaped again.
struct StoredAccount {
    std::string name, login, password;
    std::int32_t number = 0;
    std::uint32_t grants = 0;
    std::int64_t time_limit = 0;
    std::string avatar, position, phone, email, bio, birth_date, gender, digital_footprint;
};

// The getters below go by column position, 0 to 13, so a column added in the middle of the select
// shifts every index after it. If no row can be read, the result holds empty strings and zeros.
StoredAccount LoadAccount(db::connection& con, std::int64_t id)
{
    StoredAccount a;
    db::query q(con);
    if (q.prepare("select name, login, password, number, grants, time_limit, avatar, position, phone, email, bio, "
                  "birth_date, gender, digital_footprint from clients where id = ?") != db::result::ok ||
        q.set(0, id) != db::result::ok || !q.step())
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
    return a;
}

}  // namespace

// Empty input and input that is already an encoding pass through unchanged with ok true, so a
// stored password can go through again without being hashed twice. Only a hash that comes back
// empty sets ok to false, and the caller must then store nothing.
std::string StoredPasswordForm(const std::string& password, bool& ok)
{
    ok = true;
    if (password.empty() || Password::IsHash(password))
        return password;
    std::string hash = Password::Hash(password);
    ok = !hash.empty();
    return hash;
}

// Passes everything on to CreateAccount, where grant1, grant10 and grant20 become the bits 0x1,
// 0x10 and 0x20 that their names show in hex.
std::int64_t Processor::CreateUser(const std::vector<Proto::Group>& groups, std::string_view name,
                                   std::string_view login, std::string_view password, int number,
                                   std::uint64_t time_limit, bool grant1, bool grant10, bool grant20,
                                   std::string_view guid)
{
    return CreateAccount(groups, name, login, password, number, time_limit, grant1, grant10, grant20, guid);
}

// Returns the new client id, or -1 when a step failed. The row, the private group and the
// memberships are written in one transaction, and the user registry hears of the account only
// after the commit.
std::int64_t Processor::CreateAccount(const std::vector<Proto::Group>& groups, std::string_view name,
                                      std::string_view login, std::string_view password, int number,
                                      std::uint64_t time_limit, bool allow_create_conference, bool use_tcp_only,
                                      bool use_consolidator, std::string_view guid)
{
    // Hashing comes before the database is opened: Argon2 is slow by design and would otherwise
    // hold the write transaction open, and a failure here has nothing to undo.
    bool hashed = false;
    const std::string stored_password = StoredPasswordForm(std::string(password), hashed);
    if (!hashed) {
        error_log_->error("CreateUser :: password could not be hashed, account not created (login: {0})", login);
        return -1;
    }
    std::uint32_t grants = (allow_create_conference ? kCreateConference : 0) | (use_tcp_only ? kTcpOnly : 0) |
                           (use_consolidator ? kConsolidator : 0);

    db::connection con(db::dbms::sqlite, main_db_path_);
    WriteTransaction tr(con);
    // Reads the connection's current error message, so it has to be called right after the step
    // that failed, before another statement replaces the message.
    const auto fail = [&](const char* step) {
        error_log_->error("CreateUser :: {0} failed, account not created (login: {1}, error: {2})", step, login,
                          con.get_error_message());
        return std::int64_t{-1};
    };
    if (!con.is_ok() || !tr.Begun())
        return fail("begin");
    {
        db::query q(con);
        // Rows marked deleted do not count, so the next account on a server whose accounts are all
        // deleted is treated as the first one again.
        if (q.prepare("select count(*) from clients where deleted is null") != db::result::ok || !q.step())
            return fail("count");
        if (q.get_int64(0) == 0) {
            system_log_->info("CreateUser :: first active user bootstrap, platform owner grants assigned (login: {0})",
                              login);
            // Added to the requested bits rather than replacing them: a first account asked for
            // with TCP only ends up with 0x3F00001 | 0x10 = 0x3F00011.
            grants |= kFirstUserGrants;
        }
    }
    // Number 0 asks for the next free one. The maximum runs over deleted rows too, so a number
    // whose row is still in the table is not handed out again: a highest number of 107 gives 108,
    // and an empty table gives 1. A number other than 0 is taken as given.
    if (number == 0) {
        db::query q(con);
        if (q.prepare("select ifnull(max(number), 0) + 1 from clients") != db::result::ok || !q.step())
            return fail("number");
        number = q.get_int32(0);
    }
    const auto now = static_cast<long long>(std::time(nullptr));
    std::int64_t id = -1;
    {
        // The id comes from the table's sequence: one above every id it ever gave, never 0.
        db::query q(con);
        // The literal 1 for type takes no parameter, so number is bound at index 3, right after
        // the password. LastRowId stands last in the chain because the id must be fetched before
        // the group insert below changes it.
        if (q.prepare("insert into clients (name, login, password, type, number, time_limit, grants, creation_time, "
                      "guid) values (?, ?, ?, 1, ?, ?, ?, ?, ?)") != db::result::ok ||
            q.set(0, Common::HTML::Screen(name)) != db::result::ok ||
            q.set(1, Common::HTML::Screen(login)) != db::result::ok || q.set(2, stored_password) != db::result::ok ||
            q.set(3, number) != db::result::ok || q.set(4, static_cast<long long>(time_limit)) != db::result::ok ||
            q.set(5, static_cast<long long>(grants)) != db::result::ok || q.set(6, now) != db::result::ok ||
            q.set(7, guid) != db::result::ok || !StepDone(q) || !LastRowId(con, id))
            return fail("insert");
    }
    std::vector<Proto::Group> list = groups;
    Proto::Group own;
    {
        db::query q(con);
        // The private group needs the id from the insert above as its owner, which is why the
        // client row goes first. Its parent is 0, so it hangs under no other group.
        if (q.prepare("insert into groups (parent_id, tag, name, grants, owner_id) values (0, ?, ?, ?, ?)") !=
                db::result::ok ||
            q.set(0, login) != db::result::ok || q.set(1, name) != db::result::ok ||
            q.set(2, static_cast<long long>(kPrivateGroupGrants)) != db::result::ok || q.set(3, id) != db::result::ok ||
            !StepDone(q) || !LastRowId(con, own.id))
            return fail("private group");
    }
    // Mirrors the row just written, so that the registry gets the group without reading it back.
    own.parent_id = 0;
    own.tag = std::string(login);
    own.name = std::string(name);
    own.owner_id = id;
    own.grants = kPrivateGroupGrants;
    own.level = 0;
    list.push_back(own);
    // The list now ends with the private group, so this loop also makes the user a member of that
    // one. Only the ids matter here; the other fields are for the registry.
    for (const auto& g : list)
        if (!InsertMembership(con, id, g.id))
            return fail("membership");
    // The registry is updated only after this succeeds, so it never shows an account the database
    // did not keep.
    if (!tr.Commit())
        return fail("commit");

    // The contact card of the new user joins with the contact notifications of the directory.
    users_->AddUser(id, Proto::MemberType{1}, number, login, stored_password, name, list, grants, time_limit);
    return id;
}

void Processor::EditUser(std::int64_t id, const std::vector<Proto::Group>& groups, std::string_view name,
                         std::string_view login, std::string_view password, int number, std::int64_t time_limit,
                         int grant1, int grant10, int grant20, std::string_view guid, std::string_view avatar,
                         std::string_view position, std::string_view phone, std::string_view email,
                         std::string_view bio, std::string_view birth_date, std::string_view gender,
                         std::string_view digital_footprint, bool has_avatar, bool has_position, bool has_phone,
                         bool has_email, bool has_bio, bool has_birth_date, bool has_gender,
                         bool has_digital_footprint, std::int64_t grants, bool replace_groups)
{
    AccountEdit e;
    e.id = id;
    e.groups = groups;
    e.replace_groups = replace_groups;
    e.name = name;
    e.login = login;
    e.password = password;
    e.number = number;
    e.time_limit = time_limit;
    // These three follow the rule of ApplyBit: -1 keeps the stored bit, 0 clears it, anything else
    // sets it.
    e.allow_create_conference = grant1;
    e.use_tcp_only = grant10;
    e.use_consolidator = grant20;
    e.guid = guid;
    // A value of 0 or more replaces the whole mask and overrides the three flags above; a negative
    // one leaves the decision to them.
    e.grants = grants;
    e.avatar = avatar;
    e.position = position;
    e.phone = phone;
    e.email = email;
    e.bio = bio;
    e.birth_date = birth_date;
    e.gender = gender;
    e.digital_footprint = digital_footprint;
    // The has flags tell a field that was not sent from one sent empty: an empty phone with
    // has_phone true erases the stored phone, and with has_phone false the stored phone stays.
    e.has_avatar = has_avatar;
    e.has_position = has_position;
    e.has_phone = has_phone;
    e.has_email = has_email;
    e.has_bio = has_bio;
    e.has_birth_date = has_birth_date;
    e.has_gender = has_gender;
    e.has_digital_footprint = has_digital_footprint;
    EditAccount(e);
}

// Merges the request with the stored row, writes the row and the memberships in one transaction,
// and after the commit brings the registries and the user's open sessions up to date. Every false
// return comes before the commit, so the registries and sessions have not been touched by then.
bool Processor::EditAccount(const AccountEdit& e)
{
    db::connection con(db::dbms::sqlite, main_db_path_);
    const StoredAccount stored = LoadAccount(con, e.id);
    const Client user = users_->GetClient(e.id);

    std::string password;
    // The password comes from the first source that has one: the request, then the runtime record,
    // then the database row. An empty password in the request therefore means keep the present
    // one, and only a password from the request needs hashing.
    if (!e.password.empty()) {
        bool hashed = false;
        password = StoredPasswordForm(e.password, hashed);
        if (!hashed) {
            error_log_->error("EditUser :: password could not be hashed, account not changed (client_id: {0})", e.id);
            return false;
        }
    } else if (!user.password.empty()) {
        password = user.password;
    } else {
        error_log_->warn("EditUser :: runtime password missing in userList, keeping DB password (client_id: {0})",
                         e.id);
        password = stored.password;
    }

    // Texts from the request are stored escaped; stored texts go back as they are.
    const auto given = [](bool has, const std::string& value, const std::string& kept, bool escape = true) {
        return has ? (escape ? Common::HTML::Screen(value) : value) : kept;
    };
    // Name and login have no has flag, so empty means unchanged and neither can be erased through
    // an edit.
    const std::string name = e.name.empty() ? stored.name : Common::HTML::Screen(e.name);
    const std::string login = e.login.empty() ? stored.login : Common::HTML::Screen(e.login);
    // A new name or login is needed in two forms: escaped for the clients row, and as sent for the
    // registries updated after the commit.
    const std::string plain_name = e.name.empty() ? stored.name : e.name;
    const std::string plain_login = e.login.empty() ? stored.login : e.login;
    // Here -1 means keep. A number of 0 is stored as 0; the automatic choice of the next number
    // belongs to CreateAccount alone.
    const std::int32_t number = e.number == -1 ? stored.number : e.number;
    const std::int64_t time_limit = e.time_limit == -1 ? stored.time_limit : e.time_limit;
    std::uint32_t grants = stored.grants;
    // The flags work on the stored mask one after another. Stored grants 0x21 with flags -1, 1 and
    // 0 become 0x21, then 0x31, then 0x11.
    grants = ApplyBit(grants, e.allow_create_conference, kCreateConference);
    grants = ApplyBit(grants, e.use_tcp_only, kTcpOnly);
    grants = ApplyBit(grants, e.use_consolidator, kConsolidator);
    // Must come after the flags, since a full mask from the request wins over them: with e.grants
    // 0x1 the example above ends as 0x1.
    if (e.grants >= 0)
        grants = static_cast<std::uint32_t>(e.grants);

    WriteTransaction tr(con);
    const auto fail = [&](const char* step) {
        error_log_->error("EditUser :: {0} failed, account not changed (client_id: {1}, error: {2})", step, e.id,
                          con.get_error_message());
        return false;
    };
    if (!con.is_ok() || !tr.Begun())
        return fail("begin");
    {
        db::query q(con);
        // Parameters are numbered from 0 in the order of the question marks, with the id last at
        // 15. A new column has to be added to the text and to the bindings at the same place, and
        // the indexes after it moved up.
        if (q.prepare("update clients set name = ?, login = ?, password = ?, number = ?, time_limit = ?, grants = ?, "
                      "guid = ?, avatar = ?, position = ?, phone = ?, email = ?, bio = ?, birth_date = ?, gender = ?, "
                      "digital_footprint = ? where id = ?") != db::result::ok ||
            q.set(0, name) != db::result::ok || q.set(1, login) != db::result::ok ||
            q.set(2, password) != db::result::ok || q.set(3, number) != db::result::ok ||
            q.set(4, static_cast<long long>(time_limit)) != db::result::ok ||
            q.set(5, static_cast<long long>(grants)) != db::result::ok || q.set(6, e.guid) != db::result::ok ||
            q.set(7, given(e.has_avatar, e.avatar, stored.avatar)) != db::result::ok ||
            q.set(8, given(e.has_position, e.position, stored.position)) != db::result::ok ||
            q.set(9, given(e.has_phone, e.phone, stored.phone)) != db::result::ok ||
            q.set(10, given(e.has_email, e.email, stored.email)) != db::result::ok ||
            q.set(11, given(e.has_bio, e.bio, stored.bio)) != db::result::ok ||
            q.set(12, given(e.has_birth_date, e.birth_date, stored.birth_date)) != db::result::ok ||
            q.set(13, given(e.has_gender, e.gender, stored.gender)) != db::result::ok ||
            q.set(14, given(e.has_digital_footprint, e.digital_footprint, stored.digital_footprint, false)) !=
                db::result::ok ||
            q.set(15, e.id) != db::result::ok || !StepDone(q))
            return fail("update");
    }

    // Collects the groups that the registries will show for this user, which need not be all of
    // the memberships in the table.
    std::vector<Proto::Group> list;
    // With no groups sent and no wish to replace them, memberships are only read. In the other
    // branch they are rewritten, so replace_groups with an empty list removes the user from every
    // group that is not private.
    if (!e.replace_groups && e.groups.empty()) {
        for (const std::int64_t gid : MembershipIds(con, e.id)) {
            Proto::Group g;
            // Another user's limited group is not listed as one of this user's groups.
            if (LoadGroup(con, gid, g) && !((g.grants & kLimitedGroupBit) && g.owner_id != e.id))
                list.push_back(g);
        }
    } else {
        // Private groups (the user's own and others' he was added to) keep their memberships.
        std::string kept;
        for (const std::int64_t gid : MembershipIds(con, e.id)) {
            Proto::Group g;
            // Equality is meant here, not a bit test: a group with grants 3 is not kept, and its
            // membership lasts only if the request names it again. Kept ids 7 and 12 give the text
            // "7,12".
            if (LoadGroup(con, gid, g) && g.grants == kPrivateGroupGrants)
                kept += (kept.empty() ? "" : ",") + std::to_string(gid);
        }
        {
            db::query q(con);
            // With nothing to keep, the list is -1, which matches no real group id, so all of the
            // user's memberships are deleted.
            if (q.prepare("delete from client_groups where client_id = ? and group_id not in ( " +
                          (kept.empty() ? std::string("-1") : kept) + ")") != db::result::ok ||
                q.set(0, e.id) != db::result::ok || !StepDone(q))
                return fail("memberships");
        }
        for (const auto& given_group : e.groups) {
            Proto::Group g;
            // Of a group in the request only the id counts; tag, name, owner and grants are read
            // from the database, so the registries get the stored values.
            if (LoadGroup(con, given_group.id, g))
                list.push_back(g);
            if (!InsertMembership(con, e.id, given_group.id))
                return fail("memberships");
        }
        // The user's own private group kept its membership above, so it only has to be added to
        // the list. Other users' private groups stay out of the list, in line with the filter in
        // the first branch.
        db::query q(con);
        if (q.prepare("select id from groups where grants = 2 and owner_id = ?") == db::result::ok &&
            q.set(0, e.id) == db::result::ok && q.step()) {
            Proto::Group own;
            const std::int64_t own_id = q.get_int64(0);
            // The id is copied out before the close, which ends the row it came from; LoadGroup
            // then opens a query of its own on the same connection.
            q.close();
            if (LoadGroup(con, own_id, own))
                list.push_back(own);
        }
    }
    if (!tr.Commit())
        return fail("commit");

    // The client registry is changed before the sessions are written to, and both wait for the
    // commit, so no session is told of an edit that was not kept.
    clients_->Update(e.id, plain_login, plain_name, list, number, static_cast<std::uint64_t>(time_limit));
    // An account can have several command sessions open at once, and each gets the new group list,
    // contacts and grants without a new logon.
    for (const auto& session : clients_->GetCommandSessions(e.id)) {
        GroupList(session);
        SearchContact(session, Proto::SEARCH_CONTACT::Command(Proto::SEARCH_CONTACT::UPDATE_QUERY));
        session->write(Proto::UPDATE_GRANTS::Command(GetFullGrants(grants)).Serialize());
        // The stored grants were read before the update and so still hold the old mask. New media
        // addresses go out only when the TCP bit changed: 0x01 to 0x11 sends them, 0x01 to 0x21
        // does not.
        if ((grants & kTcpOnly) != (stored.grants & kTcpOnly))
            RequestMediaAddresses(session);
    }
    // The changed contact card joins with the contact notifications of the directory.
    users_->UpdateUser(e.id, Proto::MemberType{1}, number, plain_login, password, plain_name, list, grants,
                       static_cast<std::uint64_t>(time_limit));
    return true;
}

}  // namespace Processor
