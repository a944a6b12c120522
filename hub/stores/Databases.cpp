#include "hub/stores/Databases.h"
#include "hub/stores/Write.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "foundation/Config.h"
#include "foundation/Db.h"
#include "foundation/Log.h"
#include "hub/stores/DbSteps.h"
#include "hub/stores/MainDbMigration.h"
#include "hub/stores/SchemaVersion.h"
#include "hub/stores/Rows.h"

namespace fs = std::filesystem;

namespace Processor {

namespace {

constexpr std::string_view kInstallPathDefault = "/opt/Zentrovia/Server/";

// Whether "pragma table_info(<table>)" lists the column; a failed read fails the step.
bool HasColumn(db::connection& con, DbSteps::Runner& run, std::string_view table, std::string_view column)
{
    const std::string sql = "pragma table_info(" + std::string(table) + ")";
    bool found = false;
    if (!Stores::ForEachRow(con, sql, {}, [&](db::query& q) { return !(found = q.get_string(1) == column); }))
        run.Fail(sql, con.get_error_message());
    return found;
}

// Creates the folder of a database file when the path names one; false and a critical line when
// it cannot be made.
bool MakeParentDirectory(const std::string& path, std::string_view kind)
{
    const fs::path parent = fs::path(path).parent_path();
    if (parent.empty())
        return true;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
        Common::ErrorLog()->critical(fmt::runtime("Can't create " + std::string(kind) +
                                                  " database directory \"{0}\": {1}"),
                                     parent.string(), ec.message());
        return false;
    }
    return true;
}

bool Open(db::connection& con, const std::string& path, std::string_view kind)
{
    if (con.is_ok())
        return true;
    Common::ErrorLog()->critical(
        fmt::runtime("Can't connect to " + std::string(kind) + " database \"{0}\", error code: {1:d}, message: {2}"),
        path, con.get_result(), con.get_error_message());
    return false;
}

// Runs the schema statements in one transaction, which ends by marking the file with this
// release's schema generation. A statement that fails breaks it: nothing of it is committed, the
// mark neither, and the step fails (a critical line names the database and the statement), as it
// does when the transaction cannot be started or committed.
template <class Body>
bool InTransaction(db::connection& con, const std::string& path, std::string_view kind, std::string_view who,
                   Body&& body)
{
    Stores::Write w(con);
    if (w.ok()) {
        DbSteps::Runner run(con, who, "path: " + path);
        body(run);
        run.Exec("pragma user_version = " + std::to_string(Stores::kSchemaGeneration));
        if (run.failures() > 0) {
            Common::ErrorLog()->critical(
                fmt::runtime("Can't complete " + std::string(kind) +
                             " database schema \"{0}\" (step: {1}, failed: {2}); nothing of the step was written"),
                path, who, run.first_failure());
            return false;  // rolled back as the write goes
        }
        w.Commit();
    }
    if (!w.ok()) {
        Common::ErrorLog()->critical(
            fmt::runtime("Can't write " + std::string(kind) +
                         " database \"{0}\" (step: {1}, at its {2}), error code: {3:d}, message: {4}"),
            path, who, w.failed_step(), w.failure().code, w.error());
        return false;
    }
    return true;
}

// The messages without a founder (noted nowhere) whose tag a stored conference of the main
// database had when they were written take the founder of the newest such conference: until a
// conference of another founder took the tag, his alone could be written under it. When the column
// is new, the newest conference that had the tag takes them all, whenever they were written (a
// history from before the column); later, a conference stored after a message takes nothing of it,
// so that a tag taken again does not carry an older conversation to its new founder.
void GiveStoredFounders(db::connection& con, DbSteps::Runner& run, const std::string& main_path, bool column_added)
{
    std::error_code absent;
    if (run.broken() || main_path.empty() || !fs::exists(main_path, absent))
        return;
    std::vector<std::string> tags;
    const std::string unnoted = "select distinct conference_tag from messages where conference_founder = 0 and "
                                "conference_tag <> ''";
    if (!Stores::ForEachRow(con, unnoted, {}, [&](db::query& q) { tags.push_back(q.get_string(0)); }))
        run.Fail(unnoted, con.get_error_message());
    if (tags.empty() || run.broken())
        return;
    db::connection stored(db::dbms::sqlite, main_path);
    // A main database without conferences yet (an installation that supplies none) stores none.
    const auto has_table = Stores::ReadRow(stored, "select 1 from sqlite_master where type = 'table' and name = "
                                                   "'conferences'", {}, [](db::query&) {});
    if (has_table != Stores::Lookup::found) {
        if (has_table == Stores::Lookup::failed)
            run.Fail("conferences of " + main_path, stored.get_error_message(), stored.get_error_code());
        return;
    }
    for (const std::string& tag : tags) {
        struct Conference {
            long long founder, created;
        };
        std::vector<Conference> conferences;  // newest first
        const std::string sql = column_added
                                    ? "select founder_id, 0 from conferences where tag = ? order by id desc limit 1"
                                    : "select founder_id, coalesce(creation_time, 0) from conferences where tag = ? "
                                      "and founder_id >= 1 order by coalesce(creation_time, 0) desc, id desc";
        if (!Stores::ForEachRow(stored, sql, {std::string_view(tag)}, [&](db::query& q) {
                conferences.push_back({q.get_int64(0), q.get_int64(1)});
            })) {
            run.Fail("founder of " + tag, stored.get_error_message(), stored.get_error_code());
            return;
        }
        for (const Conference& c : conferences) {
            if (c.founder < 1)
                continue;
            if (column_added)
                run.Exec("update messages set conference_founder = ? where conference_founder = 0 and "
                         "conference_tag = ?",
                         {c.founder, std::string_view(tag)});
            else
                run.Exec("update messages set conference_founder = ? where conference_founder = 0 and "
                         "conference_tag = ? and dt >= ?",
                         {c.founder, std::string_view(tag), c.created});
        }
    }
}

}  // namespace

std::string ResolveDatabasePath(std::string_view configured, std::string_view main_db_path)
{
    const fs::path p(configured);
    if (p.has_root_directory())
        return p.string();
    const fs::path main(main_db_path);
    if (main.has_root_directory() && !main.parent_path().empty())
        return (main.parent_path() / p).string();
    const std::string install = kiv::config::get_string("User", "InstallPath", kInstallPathDefault);
    return (fs::path(install + "/") / p).string();
}

DatabasePaths ReadDatabasePaths(const Common::ServerConfig::Databases& configured)
{
    DatabasePaths d;
    d.main = configured.main;
    d.security = configured.security;
    d.storage = ResolveDatabasePath(configured.storage, d.main);
    d.history = configured.history;
    d.records = ResolveDatabasePath(configured.records, d.main);
    d.statistics = ResolveDatabasePath(configured.statistics, d.main);
    d.api = configured.api;
    Common::SystemLog()->info(
        "Database paths configured (main: {0}, security: {1}, storage: {2}, history: {3}, records: {4}, "
        "statistics: {5}, api: {6})",
        d.main, d.security, d.storage, d.history, d.records, d.statistics, d.api);
    return d;
}

bool AcceptSchemaVersions(const DatabasePaths& paths)
{
    bool ok = true;
    std::error_code ec;
    if (fs::exists(paths.main, ec)) {
        const std::string version = ReadMainDbVersion(paths.main);
        if (MainDbVersionIsNewer(version)) {
            Stores::LogNewerSchema("main", paths.main, version, MainDbLatestVersion);
            ok = false;
        }
    }
    for (const auto& [kind, path] : {std::pair<std::string_view, const std::string&>{"storage", paths.storage},
                                     {"history", paths.history},
                                     {"records", paths.records},
                                     {"statistics", paths.statistics},
                                     {"security", paths.security}})
        ok = Stores::AcceptSchemaGeneration(kind, path) && ok;
    return ok;
}

bool CheckDBConnection(const std::string& main_db_path)
{
    db::connection con(db::dbms::sqlite, main_db_path);
    if (!con.is_ok()) {
        Common::ErrorLog()->critical("Can't connect to main database \"{0}\", error code: {1:d}, message: {2}",
                                     main_db_path, con.get_result(), con.get_error_message());
        return false;
    }
    // Logons read the token tables while other sessions write: with a write-ahead log a reader
    // never waits for a writer's commit (and its sync to disk).
    // The pragma answers with the journal mode now in force: one row, "wal" once it took.
    std::string mode;
    Stores::ReadRow(con, "pragma journal_mode=wal", {}, [&](db::query& q) { mode = q.get_string(0); });
    const bool in_wal = mode == "wal";
    if (!in_wal)
        Common::ErrorLog()->warn("Main database stays without a write-ahead log (path: {0}): {1}", main_db_path,
                                 con.get_error_message());
    Common::SystemLog()->info("Connected to main database (path: {0})", main_db_path);
    return true;
}

bool EnsureStorageDatabase(const std::string& path)
{
    if (!MakeParentDirectory(path, "storage"))
        return false;
    db::connection con(db::dbms::sqlite, path);
    if (!Open(con, path, "storage"))
        return false;
    // Uploads and downloads read and write it from many threads at once: readers must not wait
    // for a writer's commit.
    Stores::Exec(con, "pragma journal_mode=wal");
    const bool ok = InTransaction(con, path, "storage", "EnsureStorageDatabase", [&](DbSteps::Runner& run) {
        run.Exec("create table if not exists blobs (id text not null primary key, owner_id integer not null default 0, "
                 "scope text not null default '', object_key text not null, backend text not null default 'fs', "
                 "content_type text, filename text, size integer not null default 0, etag text, sha256 text, "
                 "visibility integer not null default 0, state integer not null default 1, "
                 "created_at integer not null default 0, updated_at integer not null default 0, "
                 "expires_at integer not null default 0)");
        if (!HasColumn(con, run, "blobs", "filename"))
            run.Exec("alter table blobs add column filename text");
        run.Exec("create index if not exists blobs_owner_idx on blobs(owner_id)");
        run.Exec("create index if not exists blobs_scope_idx on blobs(scope)");
        run.Exec("create unique index if not exists blobs_object_key_idx on blobs(object_key)");
        run.Exec("create table if not exists blob_acl (blob_id text not null, scope text not null, "
                 "created_at integer not null default 0, primary key (blob_id, scope))");
        run.Exec("create index if not exists blob_acl_scope_idx on blob_acl(scope)");
        run.Exec("create trigger if not exists blob_acl_delete after delete on blobs begin "
                 "delete from blob_acl where blob_id = old.id; end");
        run.Exec("create table if not exists storage_meta (key text not null primary key, "
                 "value text not null default '')");
        run.Exec("create table if not exists blob_uploads (id text not null primary key, blob_id text not null, "
                 "owner_id integer not null default 0, object_key text not null, content_type text, "
                 "total_size integer not null default 0, received_size integer not null default 0, "
                 "max_size integer not null default 0, state integer not null default 0, "
                 "created_at integer not null default 0, updated_at integer not null default 0, "
                 "limit_key text not null default '')");
        // The address (its limit key) an upload's reservation of free space is counted under; rows
        // of older releases have none.
        if (!HasColumn(con, run, "blob_uploads", "limit_key"))
            run.Exec("alter table blob_uploads add column limit_key text not null default ''");
        run.Exec("create index if not exists blob_uploads_blob_idx on blob_uploads(blob_id)");
        run.Exec("create index if not exists blob_uploads_owner_idx on blob_uploads(owner_id)");
    });
    if (!ok)
        return false;
    Common::SystemLog()->info("Storage database is ready (path: {0})", path);
    return true;
}

bool EnsureHistoryDatabase(const std::string& path, const std::string& main_path)
{
    db::connection con(db::dbms::sqlite, path);
    if (!Open(con, path, "history"))
        return false;
    // Chat loads read while deliveries write: readers must not wait for a writer's commit.
    Stores::Exec(con, "pragma journal_mode=wal");
    const bool ok = InTransaction(con, path, "history", "EnsureHistoryDatabase", [&](DbSteps::Runner& run) {
        run.Exec("CREATE TABLE IF NOT EXISTS \"call_stats\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
                 "UNIQUE,\"conference_tag\" TEXT NOT NULL,\"client_id\" INTEGER NOT NULL,\"time_start\" INTEGER NOT "
                 "NULL,\"time_end\" INTEGER);");
        // The chat history; an installation that shipped the table keeps its own.
        run.Exec("create table if not exists messages (id integer primary key, guid text, dt integer, type integer, "
                 "author_id integer, sender_id integer, subscriber_id integer, conference_tag text, "
                 "text_value text, call_duration integer, call_result integer, data_preview text, data_url text, "
                 "status integer, modify_dt integer not null default 0)");
        run.Exec("create index if not exists messages_guid_idx on messages(guid)");
        // History loading: a conference's pages, a private chat's pages (one run per direction)
        // and their totals (status and type make the indexes cover the counts), and the deltas
        // by time and by party.
        run.Exec("create index if not exists messages_conference_page_idx on messages(conference_tag, dt, guid, "
                 "status, type)");
        run.Exec("create index if not exists messages_direct_page_idx on messages(sender_id, subscriber_id, dt, guid, "
                 "status, type)");
        run.Exec("create index if not exists messages_subscriber_idx on messages(subscriber_id)");
        run.Exec("create index if not exists messages_dt_idx on messages(dt)");
        run.Exec("create index if not exists messages_modify_dt_idx on messages(modify_dt)");
        // The stays whose end was never written, which every start closes: few, found by this index.
        run.Exec("create index if not exists call_stats_open_idx on call_stats(id) where time_end is null");
        // The founder of the conference each conference tag's conversation was last written in, as
        // servers before the messages' own founder noted it.
        run.Exec("create table if not exists conference_chats (conference_tag text not null primary key, "
                 "founder_id integer not null)");
        // A conference message's conversation: the tag's and the founder's of the conference it was
        // written in (0: none noted). An older release writes its messages without one, also after
        // this release made the column (when it runs again for a while), so those without one are
        // given theirs at every start, as far as it is known.
        const bool added = !HasColumn(con, run, "messages", "conference_founder");
        if (added)
            run.Exec("alter table messages add column conference_founder integer not null default 0");
        // They are few (and some, a temporary conference's, never get one): found by this index.
        run.Exec("create index if not exists messages_unfounded_idx on messages(conference_tag) where "
                 "conference_founder = 0 and conference_tag <> ''");
        // An older release notes, with each message it writes, the founder of the conference it
        // writes it in as its tag's (conference_chats).
        run.Exec("update messages set conference_founder = (select founder_id from conference_chats c where "
                 "c.conference_tag = messages.conference_tag) where conference_founder = 0 and conference_tag <> '' "
                 "and conference_tag in (select conference_tag from conference_chats where founder_id >= 1)");
        GiveStoredFounders(con, run, main_path, added);
        // The files each conference message shares with its conversation: those it links that its
        // author could read when he wrote it, written with its text (history.db's own, so that a
        // message and what it shares change together).
        run.Exec("create table if not exists message_shares (blob_id text not null, message_id integer not null, "
                 "primary key (blob_id, message_id)) without rowid");
        run.Exec("create index if not exists message_shares_message_idx on message_shares(message_id)");
    });
    if (!ok)
        return false;
    Common::SystemLog()->info("History database is ready (path: {0})", path);
    return true;
}

bool EnsureRecordsDatabase(const std::string& path)
{
    if (!MakeParentDirectory(path, "records"))
        return false;
    db::connection con(db::dbms::sqlite, path);
    if (!Open(con, path, "records"))
        return false;
    const bool ok = InTransaction(con, path, "records", "EnsureRecordsDatabase", [&](DbSteps::Runner& run) {
        run.Exec("create table if not exists recordings (id text not null primary key, "
                 "job_id text not null default '', conference_tag text not null default '', "
                 "conference_session_id integer not null default 0, profile text not null default '', "
                 "status text not null default '', started_at_ms integer not null default 0, "
                 "ended_at_ms integer not null default 0, duration_ms integer not null default 0, "
                 "output_dir text not null default '', report_blob_id text not null default '', "
                 "report_url text not null default '', report_jsonl_blob_id text not null default '', "
                 "report_jsonl_url text not null default '', manifest_blob_id text not null default '', "
                 "manifest_url text not null default '', events_blob_id text not null default '', "
                 "events_url text not null default '', artifact_json text not null default '{}', "
                 "created_at integer not null default 0, updated_at integer not null default 0)");
        if (!HasColumn(con, run, "recordings", "conference_session_id"))
            run.Exec("alter table recordings add column conference_session_id integer not null default 0");
        run.Exec("create index if not exists recordings_job_idx on recordings(job_id)");
        run.Exec("create index if not exists recordings_conference_idx on recordings(conference_tag)");
        run.Exec("create index if not exists recordings_session_idx on recordings(conference_session_id)");
        run.Exec("create index if not exists recordings_updated_idx on recordings(updated_at)");
    });
    if (!ok)
        return false;
    Common::SystemLog()->info("Records database is ready (path: {0})", path);
    return true;
}

bool CreateMainDatabase(const std::string& path, std::string_view base_sql, std::string& error)
{
    error.clear();
    std::error_code ec;
    if (fs::exists(path, ec) || ec) {
        error = ec ? "Can't check " + path + ": " + ec.message() : "Main database already exists: " + path;
        return false;
    }
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        char* message = nullptr;
        const std::string sql(base_sql);
        rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
        if (rc != SQLITE_OK)
            error = "Can't create main database " + path + ": " + (message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
    } else {
        error = "Can't create main database " + path + ": " + sqlite3_errstr(rc);
    }
    // Closing writes nothing further; a failed close would leave the file unusable all the same.
    if (sqlite3_close(handle) != SQLITE_OK && error.empty())
        error = "Can't close main database " + path;
    if (!error.empty()) {
        fs::remove(path, ec);
        return false;
    }
    return true;
}

bool CreateMainDatabaseFromFile(const std::string& path, const std::string& sql_file, std::string& error)
{
    std::ifstream in(sql_file, std::ios::binary);
    if (!in) {
        error = "Can't read " + sql_file;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return CreateMainDatabase(path, text.str(), error);
}

}  // namespace Processor
