/*
 * Checks how the hub works out where its database files lie, and how it creates them, brings older
 * ones up to date or reports that it can't. Paths are resolved from a settings file written into
 * the test's temporary folder, while the schema steps are given explicit paths and their files are
 * then inspected with plain SQL. The log is part of the result: success and failure are matched by
 * message text, so rewording a message breaks tests here. Captured lines pile up during a test and
 * have to be cleared before a check that concerns a later step alone.
 */
#include "foundation/ServerConfig.h"
#include "hub/stores/BlobStore.h"
#include "hub/stores/Databases.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/Config.h"
#include "foundation/Db.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/TempDir.h"

using namespace zvtest;
namespace fs = std::filesystem;

namespace {

class DatabasesTest : public ::testing::Test {
protected:
    // A configuration of our own; the store stays installed for the process, so every test that
    // reads settings installs its own first.
    void UseConfig(const std::string& text)
    {
        const auto ini = dir / "zvserver.conf";
        WriteFile(ini, text);
        ASSERT_TRUE(kiv::config::use_ini_file(ini.string()));
    }

    LogCapture log;
    TempDir dir;
};

TEST_F(DatabasesTest, RelativePathsGoNextToAnAbsoluteMainDatabaseOrUnderTheInstallPath)
{
    // The install path ends in a slash and another is added when a name is joined to it, hence the
    // double slash in the expected paths.
    UseConfig("[User]\nInstallPath = /opt/zv/\n");
    struct Case {
        const char* configured;
        const char* main;
        const char* expected;
    };
    // An absolute path is kept as it is. A relative one takes the main database's folder if that
    // is absolute; beside a relative main path the install path is used and main's own folder is
    // ignored, so sub/records.db with db/main.db gets no db part. For /main.db the folder is the
    // root, and the result must not become //stats.db.
    const Case cases[] = {
        {"storage.db", "/srv/db/main.db", "/srv/db/storage.db"},
        {"/data/s.db", "/srv/db/main.db", "/data/s.db"},
        {"storage.db", "main.db", "/opt/zv//storage.db"},
        {"sub/records.db", "db/main.db", "/opt/zv//sub/records.db"},
        {"stats.db", "/main.db", "/stats.db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Processor::ResolveDatabasePath(c.configured, c.main), c.expected) << c.configured << " " << c.main;
}

TEST_F(DatabasesTest, PathsComeFromTheDbSectionWithoutEnvironmentOverrides)
{
    // Storage, records, security and api get no path here and fall back on default names. Of the
    // relative paths, storage and records are placed beside the main database, while security,
    // history and api stay as written.
    UseConfig("[Db]\nMainDb = /srv/db/main.db\nStatisticsDb = /data/s.db\nHistoryDb = h.db\n"
              "[User]\nInstallPath = /opt/zv/\n");
    // Set before the settings are read, so an override at either reading or resolving would show
    // up as /elsewhere.db.
    setenv("ZV_MAINDB", "/elsewhere.db", 1);
    const auto p = Processor::ReadDatabasePaths(Common::ServerConfig::Read().databases);
    unsetenv("ZV_MAINDB");
    EXPECT_EQ(p.main, "/srv/db/main.db");
    EXPECT_EQ(p.security, "security.db");
    EXPECT_EQ(p.storage, "/srv/db/storage.db");
    EXPECT_EQ(p.history, "h.db");
    EXPECT_EQ(p.records, "/srv/db/records.db");
    EXPECT_EQ(p.statistics, "/data/s.db");
    EXPECT_EQ(p.api, "api.db");
    EXPECT_TRUE(log.Has("Database paths configured (main: /srv/db/main.db, security: security.db, storage: "
                        "/srv/db/storage.db, history: h.db, records: /srv/db/records.db, statistics: /data/s.db, "
                        "api: api.db)"));
}

TEST_F(DatabasesTest, MainDatabaseConnectionIsCheckedAndReported)
{
    // No such file exists yet, and the check still succeeds: a missing file is no failure as long
    // as its folder is there.
    const std::string good = (dir / "main.db").string();
    EXPECT_TRUE(Processor::CheckDBConnection(good));
    EXPECT_TRUE(log.Has("Connected to main database (path: " + good + ")"));

    const std::string bad = (dir / "missing" / "main.db").string();
    EXPECT_FALSE(Processor::CheckDBConnection(bad));
    // 14 is SQLite's code for a file it cannot open, here because the folder is missing. The text
    // after this prefix is left out of the match.
    const auto lines = log.Find("Can't connect to main database \"" + bad + "\", error code: 14, message: ");
    ASSERT_EQ(lines.size(), 1u) << Dump(log.Lines());
    EXPECT_EQ(lines[0].level, spdlog::level::critical);
}

TEST_F(DatabasesTest, SchemasAreCreatedInTheirFoldersAndOnlyOnce)
{
    // Neither a/b nor r exists yet, so these two steps must make the folders as well, nested ones
    // included.
    const std::string storage = (dir / "a/b/storage.db").string();
    const std::string records = (dir / "r/records.db").string();
    const std::string history = (dir / "history.db").string();
    ASSERT_TRUE(Processor::EnsureStorageDatabase(storage));
    ASSERT_TRUE(Processor::EnsureRecordsDatabase(records));
    ASSERT_TRUE(Processor::EnsureHistoryDatabase(history));
    EXPECT_TRUE(log.Has("Storage database is ready (path: " + storage + ")"));
    EXPECT_TRUE(log.Has("Records database is ready (path: " + records + ")"));
    EXPECT_TRUE(log.Has("History database is ready (path: " + history + ")"));

    // The whole schema is spelled out, so a table, index or trigger added to it has to be added
    // here too. The sqlite_autoindex entries are made by SQLite itself for primary key and unique
    // constraints.
    EXPECT_EQ(Sqlite(storage, "select type, name from sqlite_master order by name"),
              "table|blob_acl\ntrigger|blob_acl_delete\nindex|blob_acl_scope_idx\ntable|blob_uploads\n"
              "index|blob_uploads_blob_idx\nindex|blob_uploads_owner_idx\ntable|blobs\nindex|blobs_object_key_idx\n"
              "index|blobs_owner_idx\nindex|blobs_scope_idx\nindex|sqlite_autoindex_blob_acl_1\n"
              "index|sqlite_autoindex_blob_uploads_1\n"
              "index|sqlite_autoindex_blobs_1\nindex|sqlite_autoindex_storage_meta_1\ntable|storage_meta\n");
    EXPECT_EQ(Sqlite(records, "select name from sqlite_master where type = 'index' and name like 'recordings_%' "
                              "order by name"),
              "recordings_conference_idx\nrecordings_job_idx\nrecordings_session_idx\nrecordings_updated_idx\n");
    EXPECT_EQ(Sqlite(history, "select name from sqlite_master where type in ('table', 'index') order by name"),
              "call_stats\ncall_stats_open_idx\nconference_chats\nmessage_shares\nmessage_shares_message_idx\nmessages\n"
              "messages_conference_page_idx\nmessages_direct_page_idx\n"
              "messages_dt_idx\nmessages_guid_idx\nmessages_modify_dt_idx\nmessages_subscriber_idx\n"
              "messages_unfounded_idx\n"
              "sqlite_autoindex_call_stats_1\nsqlite_autoindex_conference_chats_1\nsqlite_sequence\n");

    // The trigger removes the access rows of a deleted blob.
    Sqlite(storage, "insert into blobs (id, object_key) values ('b1', 'k1'); insert into blob_acl (blob_id, scope) "
                    "values ('b1', 'user:1'); delete from blobs;");
    // A trigger runs whichever connection deletes the blob, whereas foreign key actions depend on
    // a setting made by each connection.
    EXPECT_EQ(Sqlite(storage, "select count(*) from blob_acl"), "0\n");

    const std::string s1 = Sqlite(storage, ".schema"), r1 = Sqlite(records, ".schema"), h1 = Sqlite(history, ".schema");
    // From here on the log holds the second run alone, so the check for errors at the end is about
    // repeating the steps on finished files.
    log.Clear();
    ASSERT_TRUE(Processor::EnsureStorageDatabase(storage));
    ASSERT_TRUE(Processor::EnsureRecordsDatabase(records));
    ASSERT_TRUE(Processor::EnsureHistoryDatabase(history));
    EXPECT_EQ(Sqlite(storage, ".schema"), s1);
    EXPECT_EQ(Sqlite(records, ".schema"), r1);
    EXPECT_EQ(Sqlite(history, ".schema"), h1);
    EXPECT_TRUE(log.Errors().empty()) << Dump(log.Errors());
}

TEST_F(DatabasesTest, OlderFilesGainTheirNewColumns)
{
    const std::string storage = (dir / "storage.db").string();
    const std::string records = (dir / "records.db").string();
    // An older blobs table that has no filename column, with a row in it: the step has to add to
    // the table in place, since creating it only when missing would leave it as it is.
    Sqlite(storage, "create table blobs (id text not null primary key, owner_id integer not null default 0, scope text "
                    "not null default '', object_key text not null); insert into blobs (id, object_key) values ('x', "
                    "'k');");
    // An open upload as the release before knew it, without the address it came from.
    Sqlite(storage, "create table blob_uploads (id text not null primary key, blob_id text not null, owner_id integer "
                    "not null default 0, object_key text not null, content_type text, total_size integer not null "
                    "default 0, received_size integer not null default 0, max_size integer not null default 0, state "
                    "integer not null default 0, created_at integer not null default 0, updated_at integer not null "
                    "default 0); insert into blob_uploads (id, blob_id, owner_id, object_key, total_size, updated_at) "
                    "values ('u', 'x', 3, 'k', 10, 5);");
    Sqlite(records, "create table recordings (id text not null primary key, job_id text not null default '', "
                    "conference_tag text not null default '', profile text, status text, started_at_ms integer, "
                    "ended_at_ms integer, duration_ms integer, output_dir text, report_blob_id text, report_url text, "
                    "report_jsonl_blob_id text, report_jsonl_url text, manifest_blob_id text, manifest_url text, "
                    "events_blob_id text, events_url text, artifact_json text, created_at integer, "
                    "updated_at integer); insert into recordings (id) values ('r1'), ('r2');");
    ASSERT_TRUE(Processor::EnsureStorageDatabase(storage));
    ASSERT_TRUE(Processor::EnsureRecordsDatabase(records));
    EXPECT_EQ(Sqlite(storage, "select id, object_key, filename is null from blobs"), "x|k|1\n");
    // The new limit_key column must come with an empty text, not null: in SQL null = '' is null
    // and would print as nothing instead of 1.
    EXPECT_EQ(Sqlite(storage, "select id, owner_id, total_size, limit_key = '' from blob_uploads"), "u|3|10|1\n");
    const auto open = Processor::BlobStore(storage, "").OpenUploads(0);
    ASSERT_TRUE(open.has_value());
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].address, "") << "loaded under no address, as before";
    EXPECT_EQ((*open)[0].remaining, 10u);
    EXPECT_EQ(Sqlite(records, "select id, conference_session_id from recordings order by id"), "r1|0\nr2|0\n");
    EXPECT_TRUE(log.Errors().empty()) << Dump(log.Errors());
}

TEST_F(DatabasesTest, FailuresAreReportedNotAnsweredAsReady)
{
    // The history database's folder is never created.
    const std::string history = (dir / "none" / "history.db").string();
    EXPECT_FALSE(Processor::EnsureHistoryDatabase(history));
    EXPECT_TRUE(log.Has("Can't connect to history database \"" + history + "\", error code: 14"));

    // A folder that cannot be made: a file stands where it should be.
    WriteFile(dir / "file", "x");
    // The parent of this path is a regular file, so no folder can be made there. What follows the
    // colon in the message is not compared.
    const std::string storage = (dir / "file" / "storage.db").string();
    EXPECT_FALSE(Processor::EnsureStorageDatabase(storage));
    EXPECT_TRUE(log.Has("Can't create storage database directory \"" + (dir / "file").string() + "\": "));

    // A statement that fails (an object of another kind holds the name) ends the step: nothing of
    // it is written, neither the statements before it nor the schema's mark, and the step is
    // reported as failed, naming the database, the step and the statement.
    const std::string records = (dir / "records.db").string();
    // Tables, views and indexes share one set of names in SQLite, and "if not exists" passes over
    // an index of that name but not a view, so the create index statement fails.
    Sqlite(records, "create view recordings_job_idx as select 1");
    log.Clear();
    EXPECT_FALSE(Processor::EnsureRecordsDatabase(records));
    EXPECT_TRUE(log.Has("EnsureRecordsDatabase :: Statement failed (path: " + records +
                        ", statement: create index if not exists recordings_job_idx on recordings(job_id), error: "));
    const auto critical = log.Find("Can't complete records database schema \"" + records +
                                   "\" (step: EnsureRecordsDatabase, failed: create index if not exists "
                                   "recordings_job_idx on recordings(job_id): ");
    ASSERT_EQ(critical.size(), 1u) << Dump(log.Lines());
    EXPECT_EQ(critical[0].level, spdlog::level::critical);
    EXPECT_FALSE(log.Has("Records database is ready"));
    // The view made above is all that remains: the recordings table, created before the failing
    // index, was rolled back with it. SQLite undoes schema changes and user_version together with
    // the transaction.
    EXPECT_EQ(Sqlite(records, "select name from sqlite_master order by name"), "recordings_job_idx\n");
    EXPECT_EQ(Sqlite(records, "pragma user_version"), "0\n");
}

TEST_F(DatabasesTest, MainDatabaseIsCreatedFromTheBaseSqlOnlyWhenMissing)
{
    const std::string main = (dir / "main.db").string();
    std::string error;
    ASSERT_TRUE(Processor::CreateMainDatabaseFromFile(main, MainBaseSqlFile(), error)) << error;
    EXPECT_EQ(Sqlite(main, "select db_version from db_version"), "1.4.180428\n");
    EXPECT_EQ(Sqlite(main, "select key from enterprise order by key"),
              "addr_for_clients\ncurrent_version\nemail\nfirst_run_completed\nid\nlast_check_time\nname\n");
    // The command-line tool makes the same database from the same file.
    const std::string by_cli = (dir / "cli.db").string();
    // The same script is fed to the sqlite3 tool on its standard input; comparing the dumps covers
    // tables and rows alike.
    const auto r = zvtest::Run({"sqlite3", by_cli}, ReadFile(MainBaseSqlFile()));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Sqlite(by_cli, ".dump"), Sqlite(main, ".dump"));

    Sqlite(main, "insert into clients (login) values ('kept')");
    EXPECT_FALSE(Processor::CreateMainDatabaseFromFile(main, MainBaseSqlFile(), error));
    EXPECT_EQ(error, "Main database already exists: " + main);
    EXPECT_EQ(Sqlite(main, "select login from clients"), "kept\n");

    const std::string broken = (dir / "broken.db").string();
    // The script opens a transaction and creates a table before the insert fails. The file itself
    // must be gone afterwards, because a leftover would make the next attempt stop at "already
    // exists".
    EXPECT_FALSE(Processor::CreateMainDatabase(broken, "BEGIN; CREATE TABLE t (a); INSERT INTO nowhere VALUES (1);",
                                               error));
    EXPECT_NE(error.find("no such table: nowhere"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(broken));
}

}  // namespace
