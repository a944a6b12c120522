// The first start of this release on the data folder the release before it left
// (tests/Server/data/previous-release), stopped at a later step: whatever stops it (a file that is
// read-only or locked by another process, a step that fails once the upgraded files are in place, a
// kill -9 in the middle of a long upgrade), every file is left as the release before reads it (a
// schema version it knows, the same schema and rows), and once the fault is lifted this release
// starts on the folder and loses nothing.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hub/stores/MainDbMigration.h"
#include "hub/stores/SchemaVersion.h"
#include "integration/IntegrationStore.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/StartTestSupport.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/SqliteFile.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInMountNamespace = "ZV_TEST_UPGRADE_IN_MOUNT_NAMESPACE";

// The name the log lines give a file's database.
std::string Kind(const std::string& file)
{
    if (file == "stats.db")
        return "statistics";
    return file.substr(0, file.find('.'));
}

// A server of this release on the release before's folder, with the partner integration on.
struct OlderFolder {
    explicit OlderFolder(int messages = 20, int tags = 4, bool make = true) : messages(messages), tags(tags)
    {
        server.env()["ZV_INTEGRATION_ENABLED"] = "1";
        if (make)
            Make();
    }
    // The folder made anew: what was in it goes.
    void Make()
    {
        for (const auto& e : fs::directory_iterator(db))
            if (e.path().filename() != "lost+found" && e.path().filename() != ".filler")
                fs::remove_all(e.path());
        EXPECT_NO_FATAL_FAILURE(zvtest::MakePreviousReleaseFolder(db, messages, tags));
        before = zvtest::FolderContent(db);
        counts = zvtest::RowCounts(db);
    }

    std::string path(const std::string& file) const { return (db / file).string(); }

    // Every file is as the release before left it: a version it reads, the same schema and rows.
    void ExpectAsBefore(bool leftovers_allowed = false) const
    {
        for (const std::string& file : zvtest::FolderFiles())
            EXPECT_TRUE(zvtest::PreviousRelease::Reads(db / file))
                << file << " at " << zvtest::PreviousRelease::Version(db / file);
        EXPECT_EQ(zvtest::FolderContent(db), before);
        if (!leftovers_allowed) {
            EXPECT_EQ(zvtest::UpgradeLeftovers(db), std::vector<std::string>{});
        }
    }

    // This release starts on the folder: every file at this release's version, no row lost (a table
    // may have more: the new one-time passes note themselves done), and the messages written
    // without a founder in the stored conference's tag have its founder.
    void ExpectStartsAndKeepsAll()
    {
        const std::size_t ready = zvtest::Count(server.Log(), "The service is ready");
        server.Launch();
        ASSERT_TRUE(server.WaitLog("The service is ready", ready + 1, 120s)) << server.Log();
        ExpectStartedAndKeptAll();
    }
    void ExpectStartedAndKeptAll()
    {
        EXPECT_EQ(server.Stop(), 0);
        EXPECT_EQ(zvtest::PreviousRelease::Version(db / "main.db"), Processor::MainDbLatestVersion);
        for (const std::string& file : zvtest::FolderFiles()) {
            const auto known = file == "main.db"          ? -1
                               : file == "integration.db" ? Integration::SchemaVersion()
                                                          : Processor::Stores::kSchemaGeneration;
            if (known >= 0) {
                EXPECT_EQ(zvtest::PreviousRelease::Version(db / file), std::to_string(known)) << file;
            }
        }
        const auto now = zvtest::RowCounts(db);
        for (const auto& [table, count] : counts) {
            const auto it = now.find(table);
            EXPECT_GE(it == now.end() ? 0 : it->second, count) << table;
        }
        EXPECT_EQ(zvtest::Sqlite(path("history.db"), "select count(*) from messages where conference_tag = 'team' and "
                                                     "conference_founder = 1"),
                  std::to_string(messages) + "\n");
        EXPECT_EQ(zvtest::UpgradeLeftovers(db), std::vector<std::string>{});
    }

    zvtest::ServerRun server;
    const fs::path db = server.dir() / "db";
    int messages, tags;
    std::map<std::string, std::string> before;
    std::map<std::string, int> counts;
};

// A file read-only, or locked by another process (main.db also for readers), or a step that fails
// after the upgraded files went in place (the start-up load: a table it reads is away): the start
// stops (255, a critical line naming the database and the step) with every file as the release
// before left it, and starts once the fault is lifted.
TEST(FirstStartOfThisRelease, StoppedAtALaterStepItLeavesEveryFileAsTheReleaseBeforeReadsIt)
{
    if (zvtest::RerunInMountNamespaceFirst(kInMountNamespace, std::chrono::minutes(15)))
        return;
    using Held = std::shared_ptr<void>;
    struct Fault {
        std::string name;
        std::function<Held(OlderFolder&)> apply;  // lifted when what it returns goes
        std::string reason;
    };
    const std::string checked = " (step: the check of the database files before the start writes any)";
    std::vector<Fault> faults;
    for (const std::string& file : zvtest::FolderFiles()) {
        const std::string named = "Can't start: the " + Kind(file) + " database \"";
        faults.push_back({file + " read-only",
                          [file](OlderFolder& f) { return Held(std::make_shared<zvtest::ReadOnlyFile>(f.path(file))); },
                          "\" is read-only" + checked});
        faults.push_back({file + " locked",
                          [file](OlderFolder& f) {
                              return Held(std::make_shared<zvtest::ForeignWriter>(f.path(file), f.server.dir() / "fifo"));
                          },
                          "\" is locked by another process" + checked});
    }
    faults.push_back({"main.db locked for readers too",
                      [](OlderFolder& f) {
                          return Held(std::make_shared<zvtest::ForeignWriter>(
                              f.path("main.db"), f.server.dir() / "fifo",
                              "pragma locking_mode = exclusive; begin exclusive; select count(*) from clients;"));
                      },
                      "\" is locked by another process" + checked});
    faults.push_back({"the start-up load fails once the upgraded files are in place",
                      [](OlderFolder& f) {
                          const std::string main = f.path("main.db");
                          zvtest::Sqlite(main, "alter table conference_clients rename to conference_clients_away");
                          return Held(nullptr, [main](void*) {
                              zvtest::Sqlite(main, "alter table conference_clients_away rename to conference_clients");
                          });
                      },
                      "Can't start: the start-up load (main database) failed"});

    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        OlderFolder folder;
        {
            const Held held = fault.apply(folder);
            const std::string log = zvtest::RefusedStart(folder.server);
            EXPECT_NE(log.find(fault.reason), std::string::npos) << log;
        }
        folder.ExpectAsBefore();
        folder.ExpectStartsAndKeepsAll();
    }
}

// A kill -9 while the first start upgrades a long history: the files are as the release before
// left them (the migration works on copies beside them), and the next start of this release drops
// the copies, upgrades the folder and loses nothing.
TEST(FirstStartOfThisRelease, AKillInTheMiddleOfALongUpgradeLeavesEveryFileAsTheReleaseBeforeReadsIt)
{
    // Both lines come before the history's migration, the long part: the first start's first
    // database, and its main database.
    for (const std::string at : {"Storage database is ready", "Main database updated (path: "}) {
        SCOPED_TRACE("killed at: " + at);
        // 200,000 messages of the conference and 20,000 temporary conferences' tags without a
        // founder noted.
        OlderFolder folder(200000, 20000);
        folder.server.Launch();
        ASSERT_TRUE(folder.server.WaitLog(at, 1, 120s)) << folder.server.Log();
        folder.server.process().Signal(SIGKILL);
        EXPECT_EQ(folder.server.process().Wait(10s), std::optional<int>(-1));
        const std::string log = folder.server.Log();
        ASSERT_EQ(log.find("The upgraded databases are in place"), std::string::npos)
            << "killed only after the upgrade went in place:\n"
            << log;
        // The copies and the journal are left beside the files; the release before reads none of them.
        EXPECT_FALSE(zvtest::UpgradeLeftovers(folder.db).empty());
        folder.ExpectAsBefore(true);

        folder.ExpectStartsAndKeepsAll();
        EXPECT_NE(folder.server.Log().find("was cut short while it upgraded the databases"), std::string::npos);
    }
}

// The release before's folder on a nearly full disk (ext4 with 1 KiB blocks, the kind a small disk
// gets): the first start of this release either starts, or stops (255, a critical line, never a
// signal) with every file as the release before left it; given room, it starts and loses nothing.
TEST(FirstStartOfThisRelease, OnANearlyFullDiskItStartsOrLeavesEveryFileAsTheReleaseBeforeReadsIt)
{
    if (zvtest::SmallDisk::RerunFirst(zvtest::SmallDisk::Kind::ext4, std::chrono::minutes(15)))
        return;
    OlderFolder folder(200, 20, false);
    zvtest::SmallDisk disk(folder.db, 6 * 1024 * 1024, zvtest::SmallDisk::Kind::ext4);
    ASSERT_TRUE(disk.mounted());
    int stopped = 0;
    for (const std::uint64_t kib : {0, 64, 160, 256, 512, 704, 768, 800, 832, 896}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB free");
        disk.Unfill();
        folder.Make();
        ASSERT_TRUE(disk.FillTo(kib * 1024));
        const std::size_t from = folder.server.Log().size();
        folder.server.Launch();
        std::optional<int> code;
        bool ready = false;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (!code && !ready && std::chrono::steady_clock::now() < deadline) {
            code = folder.server.process().Wait(50ms);
            ready = folder.server.Log().find("The service is ready", from) != std::string::npos;
        }
        const std::string log = folder.server.Log().substr(from);
        if (ready) {
            disk.Unfill();
            folder.ExpectStartedAndKeptAll();
            continue;
        }
        ++stopped;
        EXPECT_EQ(code, std::optional<int>(255)) << "-1: a signal\n" << log;
        EXPECT_NE(log.find("[critical]"), std::string::npos) << log;
        disk.Unfill();
        folder.ExpectAsBefore();
    }
    EXPECT_GT(stopped, 0);
    disk.Unfill();
    folder.Make();
    folder.ExpectStartsAndKeepsAll();
}

}  // namespace
