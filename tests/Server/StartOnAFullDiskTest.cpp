// Starts of the real server on a nearly full disk: a step that cannot be written stops the start
// (exit 255, a critical line naming the database and the step), never a signal, and leaves every
// database whole: each step and its version mark written together or not at all.
//
// The disks are file systems of the tests' own (tests/support/SmallDisk.h), not SQLite's page
// limit: a full disk fails where SQLite writes its log and maps its shared-memory index, and the
// index's failure only shows on a file system whose blocks are smaller than a page.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Log.h"
#include "hub/stores/Databases.h"
#include "hub/stores/MainDbMigration.h"
#include "hub/stores/SchemaVersion.h"
#include "media/ConferenceStatistics.h"
#include "security/Fail2Ban.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/StartTestSupport.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zvtest::SmallDisk;

constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;

std::string One(const std::string& path, const std::string& sql)
{
    std::string out = zvtest::Sqlite(path, sql);
    return out.substr(0, out.find('\n'));
}

std::string Schema(const std::string& path)
{
    return zvtest::Sqlite(path, "select type, name, sql from sqlite_master order by type, name");
}

// Each schema the start makes, whole, as made on another disk.
struct WholeSchemas {
    zvtest::TempDir dir;
    std::string storage, history, records, statistics, security;
    WholeSchemas()
    {
        const auto at = [&](const char* name) { return (dir / name).string(); };
        EXPECT_TRUE(Processor::EnsureStorageDatabase(at("storage.db")));
        EXPECT_TRUE(Processor::EnsureHistoryDatabase(at("history.db")));
        EXPECT_TRUE(Processor::EnsureRecordsDatabase(at("records.db")));
        Processor::ConferenceStatistics stats(Common::SystemLog(), Common::ErrorLog());
        EXPECT_TRUE(stats.Open(at("stats.db")));
        Security::Fail2Ban bans;
        EXPECT_TRUE(bans.Start(at("security.db"), true));
        storage = Schema(at("storage.db"));
        history = Schema(at("history.db"));
        records = Schema(at("records.db"));
        statistics = Schema(at("stats.db"));
        security = Schema(at("security.db"));
    }
};

// The data folder on a small ext4 disk (1 KiB blocks) filled to leave 0 to 512 KiB: whichever
// step meets the full disk, the start refuses with a critical line and exit 255 (a start that
// listens, or a signal, fails the test), and every database is whole: main.db exactly as the
// base tables migrated to the version it holds, each other file with its whole schema and this
// release's mark, or with nothing. Given room again, the folder starts.
TEST(StartOnAFullDisk, ANearlyFullDiskStopsTheStartWithItsReasonAndEveryDatabaseWhole)
{
    if (SmallDisk::RerunFirst(SmallDisk::Kind::ext4, 10min))
        return;
    zvtest::ServerRun server;
    const fs::path db = server.dir() / "db";
    SmallDisk disk(db, 2 * kMiB, SmallDisk::Kind::ext4);
    ASSERT_TRUE(disk.mounted());
    const std::string main = (db / "main.db").string();
    const WholeSchemas whole;
    const std::string generation = std::to_string(Processor::Stores::kSchemaGeneration);

    for (const std::uint64_t kib : {0, 8, 16, 24, 32, 48, 64, 96, 128, 192, 256, 320, 384, 448, 512}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB free");
        // A fresh folder each time: the installation's main.db and nothing else.
        for (const auto& e : fs::directory_iterator(db))
            if (e.path().filename() != "lost+found")
                fs::remove_all(e.path());
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb(main));
        ASSERT_TRUE(disk.FillTo(kib * kKiB));
        zvtest::RefusedStart(server);
        disk.Unfill();

        // main.db holds whole steps only: it is what the base tables migrated to its version are.
        const std::string version = Processor::ReadMainDbVersion(main);
        zvtest::TempDir ref;
        const std::string reference = (ref / "main.db").string();
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb(reference));
        ASSERT_EQ(Processor::UpdateDatabase(reference, version).to, version);
        EXPECT_EQ(Schema(main), Schema(reference)) << version;
        EXPECT_EQ(zvtest::Sqlite(main, "select key, value from enterprise order by key"),
                  zvtest::Sqlite(reference, "select key, value from enterprise order by key"))
            << version;
        // The other files: the whole schema with its mark, or nothing.
        for (const auto& [name, schema] : {std::pair<const char*, const std::string&>{"storage.db", whole.storage},
                                           {"history.db", whole.history},
                                           {"records.db", whole.records},
                                           {"stats.db", whole.statistics},
                                           {"security.db", whole.security}}) {
            const std::string path = (db / name).string();
            if (!fs::exists(path))
                continue;
            const std::string mark = One(path, "pragma user_version");
            if (mark == "0")
                EXPECT_EQ(Schema(path), "") << name;
            else
                EXPECT_TRUE(mark == generation && Schema(path) == schema) << name << " marked " << mark;
        }
    }

    // With room, the folder the last start left goes on from there.
    const std::size_t from = server.Log().size();
    server.Launch();
    ASSERT_TRUE(server.WaitLog("The service is ready", 1, 60s)) << server.Log().substr(from);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(Processor::ReadMainDbVersion(main), Processor::MainDbLatestVersion);
}

// A history.db of the previous release (no founder column, unmarked) on a disk too full for its
// migration: the start refuses, and the file is as it was, neither marked nor half migrated; with
// the room the refusal names free (to within the few pages the disk's filling leaves), the next
// start migrates it.
TEST(StartOnAFullDisk, AHistoryMigrationThatMeetsAFullDiskLeavesTheFileAsItWas)
{
    if (SmallDisk::RerunFirst(SmallDisk::Kind::tmpfs, 10min))
        return;
    zvtest::ServerRun server;
    ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb((server.dir() / "db" / "main.db").string()));
    // The previous release's history: its own statements, 20,000 messages of one conference it
    // noted the founder of, larger than SQLite keeps in memory during a transaction.
    const std::string old = (server.dir() / "old-history.db").string();
    zvtest::Sqlite(old,
                   "pragma journal_mode=wal;"
                   "CREATE TABLE IF NOT EXISTS \"call_stats\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT "
                   "UNIQUE,\"conference_tag\" TEXT NOT NULL,\"client_id\" INTEGER NOT NULL,\"time_start\" INTEGER "
                   "NOT NULL,\"time_end\" INTEGER);"
                   "create table messages (id integer primary key, guid text, dt integer, type integer, author_id "
                   "integer, sender_id integer, subscriber_id integer, conference_tag text, text_value text, "
                   "call_duration integer, call_result integer, data_preview text, data_url text, status integer, "
                   "modify_dt integer not null default 0);"
                   "create index messages_guid_idx on messages(guid);"
                   "create index messages_conference_page_idx on messages(conference_tag, dt, guid, status, type);"
                   "create table conference_chats (conference_tag text not null primary key, founder_id integer not "
                   "null);"
                   "insert into conference_chats values ('team', 1);"
                   "with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
                   "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
                   "text_value, status) select 'm-' || i, 1000 + i, 1, 2, 2, 0, 'team', hex(randomblob(100)), 3 from "
                   "n;");
    const fs::path disk_path = server.dir() / "history";
    SmallDisk disk(disk_path, 24 * kMiB);
    ASSERT_TRUE(disk.mounted());
    const std::string history = (disk_path / "history.db").string();
    server.ini()["Db"]["HistoryDb"] = history;
    const std::string columns = zvtest::Sqlite(old, "select name from pragma_table_info('messages')");
    // The migration works on a copy beside the file: without room for the copy and what its
    // migration grows (twice as much again), the start stops before it writes anything, also with room
    // for the copy and a quarter more (the room in whole pages: a tmpfs hands out its space by the
    // page).
    const std::uint64_t copy_kib = fs::file_size(old) / kKiB;
    const std::uint64_t room_for_copy = (copy_kib + copy_kib / 4 + 64) / 4 * 4;
    std::uint64_t asked_kib = 0;

    for (const std::uint64_t kib : {std::uint64_t{32}, std::uint64_t{128}, std::uint64_t{512}, std::uint64_t{2048},
                                    room_for_copy}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB free");
        disk.Unfill();
        fs::remove(history);
        fs::copy_file(old, history);
        ASSERT_TRUE(disk.FillTo(kib * kKiB));
        const std::string log = zvtest::RefusedStart(server);
        const bool no_room = log.find("[critical] Can't start: the upgrade of the databases needs ") != std::string::npos &&
                             log.find("on the disk of \"" + disk_path.string() + "\"") != std::string::npos;
        EXPECT_TRUE(no_room) << log;
        const std::size_t needs = log.find("the upgrade of the databases needs ");
        if (needs != std::string::npos)
            asked_kib = std::stoull(log.substr(needs + std::string("the upgrade of the databases needs ").size()));
        disk.Unfill();
        EXPECT_EQ(One(history, "pragma user_version"), "0");
        EXPECT_EQ(zvtest::Sqlite(history, "select name from pragma_table_info('messages')"), columns);
        EXPECT_EQ(One(history, "select count(*) from messages"), "20000");
    }

    // The room the refusal named is what the upgrade takes.
    ASSERT_GT(asked_kib, room_for_copy);
    disk.Unfill();
    fs::remove(history);
    fs::copy_file(old, history);
    ASSERT_TRUE(disk.FillTo((asked_kib + 64) * kKiB));
    server.Launch();
    ASSERT_TRUE(server.WaitLog("The service is ready", 1, 60s)) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(One(history, "pragma user_version"), std::to_string(Processor::Stores::kSchemaGeneration));
    EXPECT_EQ(One(history, "select count(*) from messages where conference_founder = 1"), "20000");
}

}  // namespace
