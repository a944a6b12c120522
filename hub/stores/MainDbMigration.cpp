#include "hub/stores/MainDbMigration.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/stores/DbSteps.h"
#include "hub/stores/Rows.h"

namespace Processor {

namespace {

using DbSteps::Runner;

std::string Shown(const std::string& version)
{
    return version.empty() ? std::string("<empty>") : version;
}

// Reads every row of a query with its values bound in order; a query that fails is logged.
template <class Row>
void ForEachRow(db::connection& con, Runner& run, std::string_view sql, std::initializer_list<long long> values,
                Row&& row)
{
    db::query q(con);
    bool read = q.prepare(sql) == db::result::ok;
    size_t index = 0;
    for (long long v : values)
        read = read && q.set(index++, v) == db::result::ok;
    if (!read || !Stores::ForEachRow(q, row))
        run.Fail(sql, con.get_error_message());
}

// 1.4.180515 -> 1.4.180528: members of each conference numbered 1, 2, 3, ... in row order.
void RankConferenceMembers(db::connection& con, Runner& run)
{
    std::vector<long long> conferences;
    ForEachRow(con, run, "select distinct(conference_id) from conference_clients", {},
               [&](db::query& q) { conferences.push_back(q.get_int64(0)); });
    for (long long conference : conferences) {
        std::vector<long long> members;
        ForEachRow(con, run, "select client_id from conference_clients where conference_id = ?", {conference},
                   [&](db::query& q) { members.push_back(q.get_int64(0)); });
        long long rank = 0;
        for (long long client : members)
            run.Exec("update conference_clients set rank = ? where conference_id = ? and client_id = ?",
                     {++rank, conference, client});
    }
}

// 1.5.210422 -> 1.5.210426: every user joins the main group. A group whose grants are null is
// not a personal group (those carry 2), so it counts as the main group.
void JoinMainGroup(db::connection& con, Runner& run)
{
    long long group = 0;
    bool found = false;
    ForEachRow(con, run, "select id from groups where parent_id = 0 and ifnull(grants, 0) <> 2", {},
               [&](db::query& q) {
                   if (!found)
                       group = q.get_int64(0);
                   found = true;
               });
    std::vector<long long> clients;
    ForEachRow(con, run, "select id from clients where deleted is null", {},
               [&](db::query& q) { clients.push_back(q.get_int64(0)); });
    for (long long client : clients)
        run.Exec("insert into client_groups (client_id, group_id) values (?, ?)", {client, group});
}

// 1.5.210426 -> 2.0.2259: one personal group per user (grants 2), named after the user.
void CreatePersonalGroups(db::connection& con, Runner& run)
{
    struct User {
        long long id;
        std::string name, login;
    };
    std::vector<User> users;
    ForEachRow(con, run, "select id, name, login from clients where deleted is null", {},
               [&](db::query& q) { users.push_back({q.get_int64(0), q.get_string(1), q.get_string(2)}); });
    for (const auto& user : users) {
        bool has_seq = false;
        long long seq = 0;
        ForEachRow(con, run, "select seq from sqlite_sequence where name='groups';", {}, [&](db::query& q) {
            if (!has_seq)
                seq = q.get_int64(0);
            has_seq = true;
        });
        if (!has_seq)
            continue;
        const long long group = seq + 1;
        // Without its group the membership would point at the next user's personal group.
        if (!run.Exec("insert into groups (id, parent_id, tag, name, grants, owner_id) values (?, ?, ?, ?, ?, ?)",
                      {group, 0LL, std::string_view(user.name), std::string_view(user.login), 2LL, user.id}))
            continue;
        run.Exec("insert into client_groups (client_id, group_id) values (?, ?)", {user.id, group});
    }
}

// 2.0.230304 -> 2.0.231123: memberships of no user or no group go, and of each repeated
// (client, group) pair only the first row stays.
void CleanMemberships(db::connection& con, Runner& run)
{
    run.Exec("delete from client_groups where client_id = 0");
    run.Exec("delete from client_groups where group_id <= 0");
    std::set<std::pair<long long, long long>> seen;
    std::vector<long long> repeated;
    ForEachRow(con, run, "select id, client_id, group_id from client_groups", {}, [&](db::query& q) {
        if (!seen.emplace(q.get_int64(1), q.get_int64(2)).second)
            repeated.push_back(q.get_int64(0));
    });
    for (long long id : repeated)
        run.Exec("delete from client_groups where id = ?", {id});
}

// 2.2.241013 -> 2.2.241024: the old default output bitrate is raised; any other value stays.
void RaiseDefaultBitrate(db::connection& con, Runner& run)
{
    bool is_old_default = false;
    bool first = true;
    ForEachRow(con, run, "select value from enterprise where key='max_output_bitrate'", {}, [&](db::query& q) {
        if (first)
            is_old_default = q.get_string(0) == "2048";
        first = false;
    });
    if (is_old_default)
        run.Exec("update enterprise set value='4096' where key='max_output_bitrate'");
}

// 3.0.260529 -> 3.0.260530: push subscriptions of other providers than Web Push.
void AddPushProviders(db::connection& con, Runner& run)
{
    bool has_provider = false, has_token = false;
    ForEachRow(con, run, "pragma table_info(push_subscriptions)", {}, [&](db::query& q) {
        const std::string name = q.get_string(1);
        has_provider = has_provider || name == "provider";
        has_token = has_token || name == "token";
    });
    if (!has_provider)
        run.Exec("alter table push_subscriptions add column provider text not null default 'webpush'");
    if (!has_token)
        run.Exec("alter table push_subscriptions add column token text");
}

struct Step {
    std::vector<std::string_view> from;
    std::string_view to;
    std::function<void(db::connection&, Runner&)> action;
};

// 3.0.260809 -> 3.0.261214: main.db itself notes every change of what the contact and group lists
// show, whoever writes it, so that lists kept in memory know when to read again.
// directory_version counts changes of the lists' shape: users added, removed, renamed or
// renumbered, groups, memberships. directory_changes names the users whose other listed columns
// changed, newest 4,096 kept.
void NoteDirectoryChanges(db::connection&, Runner& run)
{
    run.Exec("create table if not exists directory_version (id integer not null primary key, version integer not "
             "null)");
    run.Exec("insert into directory_version (id, version) select 1, 1 where not exists (select 1 from "
             "directory_version)");
    run.Exec("create table if not exists directory_changes (seq integer primary key autoincrement, client_id "
             "integer not null)");
    const std::pair<const char*, const char*> shape[] = {
        {"clients_insert", "insert on clients"},
        {"clients_delete", "delete on clients"},
        {"clients_update", "update of id, name, number on clients"},
        {"groups_insert", "insert on groups"},
        {"groups_delete", "delete on groups"},
        {"groups_update", "update on groups"},
        {"client_groups_insert", "insert on client_groups"},
        {"client_groups_delete", "delete on client_groups"},
        {"client_groups_update", "update on client_groups"},
    };
    for (const auto& [name, event] : shape)
        run.Exec(std::string("create trigger if not exists directory_") + name + " after " + event +
                 " begin update directory_version set version = version + 1 where id = 1; end");
    run.Exec("create trigger if not exists directory_clients_card after update of login, deleted, avatar, position, "
             "phone, email, bio, birth_date, gender, digital_footprint, grants, last_seen on clients begin "
             "insert into directory_changes (client_id) values (new.id); "
             "delete from directory_changes where seq <= last_insert_rowid() - 4096; end");
}

// 3.0.261214 -> 3.0.261215: the changes of the lists' shape are noted by what changed, so that
// lists kept in memory read only those rows again. directory_log names, newest 4,096 kept, each
// user added, removed, renamed or renumbered (kind 1), each user whose memberships changed (kind
// 2) and each group changed (kind 3); directory_version still counts these changes. The users'
// list order is kept in indexes, so that the order of every id is read without the rows, and the
// memberships are indexed by user.
void LogDirectoryShape(db::connection&, Runner& run)
{
    run.Exec("create index if not exists idx_clients_list_name on clients(name)");
    run.Exec("create index if not exists idx_clients_list_number on clients(cast(number as integer), number)");
    run.Exec("create index if not exists idx_client_groups_client on client_groups(client_id)");
    run.Exec("create table if not exists directory_log (seq integer primary key autoincrement, kind integer not "
             "null, id integer not null)");
    struct Trigger {
        const char* name;
        const char* event;
        const char* notes;  // the values rows noted, each (kind, id)
    };
    const Trigger triggers[] = {
        {"clients_insert", "insert on clients", "values (1, new.id)"},
        {"clients_delete", "delete on clients", "values (1, old.id)"},
        {"clients_update", "update of id, name, number on clients",
         "values (1, old.id); insert into directory_log (kind, id) select 1, new.id where new.id <> old.id"},
        {"groups_insert", "insert on groups", "values (3, new.id)"},
        {"groups_delete", "delete on groups", "values (3, old.id)"},
        {"groups_update", "update on groups",
         "values (3, old.id); insert into directory_log (kind, id) select 3, new.id where new.id <> old.id"},
        {"client_groups_insert", "insert on client_groups", "values (2, new.client_id)"},
        {"client_groups_delete", "delete on client_groups", "values (2, old.client_id)"},
        {"client_groups_update", "update on client_groups",
         "values (2, old.client_id); insert into directory_log (kind, id) select 2, new.client_id where "
         "new.client_id <> old.client_id"},
    };
    for (const Trigger& t : triggers) {
        run.Exec(std::string("drop trigger if exists directory_") + t.name);
        run.Exec(std::string("create trigger directory_") + t.name + " after " + t.event +
                 " begin update directory_version set version = version + 1 where id = 1; "
                 "insert into directory_log (kind, id) " +
                 t.notes + "; delete from directory_log where seq <= last_insert_rowid() - 4096; end");
    }
}

// 3.0.261216 -> 3.0.261217: a service token stands only while its account has stood since the
// token was issued, whoever writes main.db. Each account name has a cut-off, the first issue
// second whose tokens stand: a jwt_revoked row keyed "service:<name>" (no token's jti is), as a
// user's is. An account that stops standing (disabled, expired, removed, renamed or given to
// another user) moves its name's cut-off past this second, and past an earlier cut-off of this
// same second; one that comes to stand again (enabled, given a new expiry, renamed into the name
// or given to the user) moves it to the next second at least, so that no token issued before, or
// while it stood not, stands with it.
void NoteServiceAccountLapses(db::connection&, Runner& run)
{
    const std::string now = "cast(strftime('%s', 'now') as integer)";
    const auto stands = [&](const char* row) {
        return std::string("(") + row + ".enabled != 0 and (" + row + ".expires_at is null or " + row +
               ".expires_at > " + now + "))";
    };
    // The statement that moves the cut-off of the row's name to `at`, or past an earlier one.
    const auto cut = [&](const char* row, bool past_earlier, const char* reason) {
        const std::string key = std::string("'service:' || ") + row + ".name";
        return "insert or replace into jwt_revoked (jti, client_id, expires_at, revoked_at, reason) values (" + key +
               ", " + row + ".client_id, null, max(" + now + (past_earlier ? "" : " + 1") +
               ", coalesce((select revoked_at from jwt_revoked where jti = " + key + "), 0))" +
               (past_earlier ? " + 1" : "") + ", '" + reason + "'); ";
    };
    const std::string moved = "new.name is not old.name or new.client_id is not old.client_id";
    const std::string columns = " after update of name, client_id, enabled, expires_at on service_accounts when ";
    run.Exec("create trigger if not exists service_accounts_lapse" + columns + "(" + stands("old") + " and not " +
             stands("new") + ") or " + moved + " begin " + cut("old", true, "service account lapsed") + "end");
    run.Exec("create trigger if not exists service_accounts_stand" + columns + stands("new") + " and (not " +
             stands("old") + " or " + moved + ") begin " + cut("new", false, "service account stands again") + "end");
    run.Exec("create trigger if not exists service_accounts_removed after delete on service_accounts begin " +
             cut("old", true, "service account removed") + "end");
}

// Plain statements run in order.
std::function<void(db::connection&, Runner&)> Sql(std::initializer_list<std::string_view> statements)
{
    return [list = std::vector<std::string_view>(statements)](db::connection&, Runner& run) {
        for (auto sql : list)
            run.Exec(sql);
    };
}

const std::vector<Step>& Steps()
{
    static const std::vector<Step> steps = {
        {{"1.4.180428"}, "1.4.180510",
         Sql({"alter table clients add grants integer",
              "insert into enterprise (key, value) values ('max_output_bitrate', '2048')"})},
        {{"1.4.180510"}, "1.4.180515", Sql({"insert into enterprise (key, value) values ('install_sended', '0')"})},
        {{"1.4.180515"}, "1.4.180528",
         [](db::connection& con, Runner& run) {
             run.Exec("alter table conference_clients add rank integer;");
             run.Exec("alter table clients add rank integer;");
             RankConferenceMembers(con, run);
         }},
        {{"1.4.180528"}, "1.4.180928", Sql({"insert into enterprise (key, value) values ('users_sort_type', '0')"})},
        {{"1.4.180928"}, "1.4.181106", Sql({"insert into enterprise (key, value) values ('tcp_media_port', '8779')"})},
        {{"1.4.181106"}, "1.4.190828", Sql({"alter table conference_clients add grants integer;"})},
        {{"1.4.190828"}, "1.4.200302",
         Sql({"alter table conferences add deleted integer;", "alter table clients add deleted integer;"})},
        {{"1.4.200302"}, "1.4.210208",
         Sql({"insert into enterprise (key, value) values ('reduced_framerate', '10')"})},
        {{"1.4.210208"}, "1.4.210212",
         Sql({"insert into enterprise (key, value) values ('allow_register_on_client', '1')"})},
        {{"1.4.210212"}, "1.4.210222", Sql({"insert into enterprise (key, value) values ('id_range_updated', '0')"})},
        {{"1.4.210222"}, "1.4.210321",
         Sql({"CREATE TABLE \"groups\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"parent_id\" INTEGER NOT "
              "NULL, \"tag\" TEXT NOT NULL, \"name\" TEXT NOT NULL, \"password\" TEXT, \"grants\" INTEGER, "
              "\"deleted\" INTEGER);",
              "insert into groups (parent_id, tag, name) values (0, 'main', 'Основная группа')",
              "alter table clients add group_id integer not null default 1;"})},
        {{"1.4.210321"}, "1.5.210422",
         Sql({"alter table groups add guid TEXT null;", "alter table groups add owner_id integer not null default 0;"})},
        {{"1.5.210422"}, "1.5.210426",
         [](db::connection& con, Runner& run) {
             run.Exec("alter table clients add guid TEXT null;");
             run.Exec("CREATE TABLE \"client_groups\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "
                      "\"client_id\" INTEGER NOT NULL, \"group_id\" INTEGER NOT NULL, \"deleted\" INTEGER);");
             JoinMainGroup(con, run);
         }},
        {{"1.5.210426"}, "2.0.2259", CreatePersonalGroups},
        {{"2.0.2259"}, "2.0.221204",
         Sql({"alter table clients add bio TEXT null;", "alter table clients add avatar TEXT null;",
              "alter table admins add invited integer null;"})},
        {{"2.0.221204"}, "2.0.230304",
         Sql({"insert into enterprise (key, value) values ('show_number_on_contact_list', '0')"})},
        {{"2.0.230304"}, "2.0.231123", CleanMemberships},
        {{"2.0.231123"}, "2.1.24404",
         Sql({"insert into enterprise (key, value) values ('record_enabled', NULL)",
              "insert into enterprise (key, value) values ('record_path', '')",
              "insert into enterprise (key, value) values ('record_mp3', NULL)",
              "alter table clients add type integer null;", "update clients set type = 1"})},
        {{"2.1.24404", "2.1.241024"}, "2.2.241013",
         Sql({"insert into enterprise (key, value) values ('use_ipv6', '1')"})},
        {{"2.2.241013"}, "2.2.241024", RaiseDefaultBitrate},
        {{"2.2.241024"}, "2.2.260510",
         Sql({"alter table clients add position TEXT null;", "alter table clients add phone TEXT null;"})},
        {{"2.2.260510"}, "3.0.260513", Sql({"alter table conferences add avatar TEXT null;"})},
        {{"3.0.260513"}, "3.0.260517",
         Sql({"alter table clients add birth_date TEXT null;", "alter table clients add gender TEXT null;",
              "alter table clients add digital_footprint TEXT null;"})},
        {{"3.0.260517"}, "3.0.260529",
         Sql({"create table if not exists push_subscriptions (client_id integer not null,endpoint text not "
              "null,p256dh text,auth text,permission text,user_agent text,platform text,expiration_time "
              "integer,subscription_json text,updated_at integer not null,primary key(client_id, endpoint))"})},
        {{"3.0.260529"}, "3.0.260530", AddPushProviders},
        {{"3.0.260530"}, "3.0.260531",
         Sql({"create table if not exists refresh_tokens (id integer not null primary key autoincrement,token_hash "
              "text not null unique,client_id integer not null,issued_at integer not null,expires_at integer not "
              "null,revoked_at integer,user_agent text,device_name text)",
              "create table if not exists jwt_revoked (jti text not null primary key,client_id integer,expires_at "
              "integer,revoked_at integer not null,reason text)",
              "create table if not exists service_accounts (id integer not null primary key autoincrement,name text "
              "not null unique,client_id integer not null,secret_hash text,scopes text,enabled integer not null "
              "default 1,created_at integer not null,expires_at integer,last_used_at integer)",
              "create index if not exists idx_refresh_tokens_client_id on refresh_tokens(client_id)",
              "create index if not exists idx_service_accounts_client_id on service_accounts(client_id)"})},
        {{"3.0.260531"}, "3.0.260715", Sql({})},
        {{"3.0.260715"}, "3.0.260729",
         Sql({"create table if not exists chat_mutes (owner_id integer not null,target_type text not "
              "null,target_key text not null,updated_at integer not null,primary key(owner_id, target_type, "
              "target_key))"})},
        {{"3.0.260729"}, "3.0.260802",
         Sql({"alter table clients add column last_seen integer not null default 0"})},
        {{"3.0.260802"}, "3.0.260803",
         Sql({"create table if not exists password_reset_tokens (token_hash text primary key,client_id integer not "
              "null,email text not null,created_at integer not null,expires_at integer not null,used_at integer)",
              "create index if not exists idx_password_reset_client on password_reset_tokens(client_id, "
              "created_at)",
              "create table if not exists mail_delivery_log (id integer primary key autoincrement,sender_id integer "
              "not null,recipient_hash text not null,purpose text not null,created_at integer not null)",
              "create index if not exists idx_mail_delivery_rate on mail_delivery_log(sender_id, purpose, "
              "created_at)"})},
        {{"3.0.260803"}, "3.0.260805",
         Sql({"create table if not exists conference_invite_opt_outs (conference_id integer not null,client_id "
              "integer not null,created_at integer not null,primary key(conference_id, client_id))",
              "create index if not exists idx_conference_invite_opt_outs_client on "
              "conference_invite_opt_outs(client_id)"})},
        {{"3.0.260805"}, "3.0.260806",
         Sql({"create table if not exists conference_runtime_limits (conference_id integer not null primary "
              "key,started_at integer not null,ends_at integer not null,updated_by integer not null,updated_at "
              "integer not null)"})},
        {{"3.0.260806"}, "3.0.260809",
         Sql({"create index if not exists idx_refresh_tokens_expires_at on refresh_tokens(expires_at)",
              "create index if not exists idx_refresh_tokens_revoked_at on refresh_tokens(revoked_at)",
              "create index if not exists idx_jwt_revoked_expires_at on jwt_revoked(expires_at)"})},
        {{"3.0.260809"}, "3.0.261214", NoteDirectoryChanges},
        {{"3.0.261214"}, "3.0.261215", LogDirectoryShape},
        // A partner room's change writes its conference here, then its room in integration.db:
        // the change is noted here first, so that a start after a crash between the two makes
        // them agree again (integration/Rooms.cpp).
        {{"3.0.261215"}, "3.0.261216",
         Sql({"create table if not exists partner_room_changes (tag text not null primary key, founder_id integer "
              "not null, external_id text not null, started_at integer not null)"})},
        {{"3.0.261216"}, "3.0.261217", NoteServiceAccountLapses},
        // The history's messages written without their conversation's founder take that of the
        // stored conference of their tag, looked up at the start by the tag.
        {{"3.0.261217"}, "3.0.261218", Sql({"create index if not exists idx_conferences_tag on conferences(tag)"})},
        // The addresses each account logged on from lately, which its mistypes there count against
        // (not the address's), kept across restarts.
        {{"3.0.261218"}, "3.0.261219",
         Sql({"create table if not exists logon_addresses (client_id integer not null, address text not null, at "
              "integer not null, primary key (client_id, address))"})},
    };
    return steps;
}

std::string ReadVersion(db::connection& con)
{
    std::string version;
    Stores::ReadRow(con, "select db_version from db_version", {}, [&](db::query& q) { version = q.get_string(0); });
    return version;
}

// "3.0.261215" as {3, 0, 261215}; empty when a part is not a number.
std::vector<long long> VersionNumbers(std::string_view version)
{
    std::vector<long long> numbers;
    while (!version.empty()) {
        const std::size_t dot = version.find('.');
        const std::string_view part = version.substr(0, dot);
        if (part.empty() || part.size() > 12 || part.find_first_not_of("0123456789") != std::string_view::npos)
            return {};
        numbers.push_back(std::stoll(std::string(part)));
        version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
        if (dot != std::string_view::npos && version.empty())
            return {};
    }
    return numbers;
}

}  // namespace

bool MainDbVersionIsNewer(std::string_view version)
{
    const std::vector<long long> found = VersionNumbers(version);
    return !found.empty() && found > VersionNumbers(MainDbLatestVersion);
}

bool MainDbVersionIsOlder(std::string_view version)
{
    for (const auto& step : Steps())
        for (auto from : step.from)
            if (from == version)
                return true;
    return false;
}

std::string ReadMainDbVersion(const std::string& main_db_path)
{
    db::connection con(db::dbms::sqlite, main_db_path);
    return con.is_ok() ? ReadVersion(con) : std::string();
}

MainDbUpdate UpdateDatabase(const std::string& main_db_path)
{
    return UpdateDatabase(main_db_path, MainDbLatestVersion);
}

MainDbUpdate UpdateDatabase(const std::string& path, std::string_view stop_at)
{
    auto system = Common::SystemLog();
    auto error = Common::ErrorLog();
    MainDbUpdate result;
    db::connection con(db::dbms::sqlite, path);
    if (!con.is_ok()) {
        error->critical("UpdateDatabase :: Can't open main database (path: {0}, error code: {1:d}, message: {2})",
                        path, con.get_result(), con.get_error_message());
        result.ok = false;
        return result;
    }
    result.from = ReadVersion(con);
    result.to = result.from;
    system->info("Main database version detected (path: {0}, version: {1})", path, Shown(result.from));

    for (const auto& step : Steps()) {
        if (result.to == stop_at)
            break;
        bool matches = false;
        for (auto from : step.from)
            matches = matches || result.to == from;
        if (!matches)
            continue;

        Stores::Write w(con);
        bool written = w.ok();
        std::string failed;
        if (written) {
            // The older steps' statements may meet a schema of their own (a column added already,
            // a table an installation never had): such a statement is logged and the step goes on.
            // A full disk, an I/O error or a rolled-back transaction breaks the step.
            Runner run(con, "UpdateDatabase", "path: " + path + ", to: " + std::string(step.to),
                       DbSteps::Failed::tolerated);
            step.action(con, run);
            result.failed_statements += run.failures();
            // A step is done only when its version is written with it; otherwise nothing of it
            // is kept and the run stops here.
            written = !run.broken() &&
                      run.Exec("update db_version set db_version = '" + std::string(step.to) + "'") && w.Commit();
            failed = run.broken() ? run.first_failure() : w.ok() ? con.get_error_message() : w.error();
        } else {
            failed = w.error();
        }
        if (!written) {
            error->critical("UpdateDatabase :: Step not committed (path: {0}, from: {1}, to: {2}, message: {3})",
                            path, Shown(result.to), step.to, failed);
            result.ok = false;
            break;
        }
        result.to = std::string(step.to);
    }

    if (result.to != result.from)
        system->info("Main database updated (path: {0}, from: {1}, to: {2})", path, Shown(result.from),
                     Shown(result.to));
    else if (result.to == MainDbLatestVersion)
        system->info("Main database is up to date (path: {0}, version: {1})", path, Shown(result.to));
    else if (result.ok && result.to != stop_at)
        error->warn("Main database was not updated: no migration path matched (path: {0}, version: {1}, "
                    "latest_known: {2})",
                    path, Shown(result.to), MainDbLatestVersion);
    return result;
}

}  // namespace Processor
