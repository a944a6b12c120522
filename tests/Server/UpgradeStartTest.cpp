// The first start of this release on the data folder the release before it left
// (tests/Server/data/previous-release), stopped at a later step: whatever stops it (a file that is
// read-only or locked by another process, a step that fails once the upgraded files are in place, a
// kill -9 in the middle of a long upgrade), every file is left as the release before reads it (a
// schema version it knows, the same schema and rows), and once the fault is lifted this release
// starts on the folder and loses nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

    // As the release before last left it: only main.db and integration.db at an older schema
    // version, the others at this release's generation but without what this release's start
    // adds to them (the history's new tables, the one-time pass's mark in storage.db).
    void OnlyMainAndIntegrationOlder()
    {
        for (const std::string& file : zvtest::FolderFiles())
            if (file != "main.db" && file != "integration.db")
                zvtest::Sqlite(path(file), "pragma user_version = " + std::to_string(Processor::Stores::kSchemaGeneration));
        before = zvtest::FolderContent(db);
        counts = zvtest::RowCounts(db);
    }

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

void Noted(OlderFolder& folder);

// `count` messages more, each linking one of 16 stored files (their owner's, anna's), in turn in
// the conference and one-to-one to boris, for the one-time pass over what messages share.
void AddLinkingMessages(OlderFolder& folder, int count)
{
    const std::string uuid = "'00000000-0000-4000-8000-0000000000' || printf('%02d', k)";
    zvtest::Sqlite(folder.path("storage.db"),
                   "with recursive i(k) as (select 0 union all select k + 1 from i where k < 15) insert into blobs (id, "
                   "owner_id, scope, object_key, size, state) select " + uuid +
                       ", 1, case when k % 2 = 0 then 'conference:team' else 'direct:1:2' end, 'objects/l-' || k, 5, "
                       "1 from i");
    zvtest::Sqlite(folder.path("history.db"),
                   "with recursive i(k) as (select 1 union all select k + 1 from i where k < " + std::to_string(count) +
                       ") insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
                       "text_value, status, conference_founder) select 'l-' || k, 5000 + k, 1, 1, 1, case when k % 2 "
                       "= 0 then 0 else 2 end, case when k % 2 = 0 then 'team' else '' end, 'see /api/storage/blobs/' "
                       "|| " + std::string("'00000000-0000-4000-8000-0000000000' || printf('%02d', k % 16)") +
                       ", 3, case when k % 2 = 0 then 1 else 0 end from i");
    Noted(folder);
}

// The folder as it is now is what a start must keep (its conference's messages among it).
void Noted(OlderFolder& folder)
{
    folder.before = zvtest::FolderContent(folder.db);
    folder.counts = zvtest::RowCounts(folder.db);
    folder.messages = std::stoi(
        zvtest::Sqlite(folder.path("history.db"), "select count(*) from messages where conference_tag = 'team'"));
}

// What the one-time pass noted: the shares, and the marks of the passes done.
std::string PassResult(const OlderFolder& folder)
{
    return zvtest::Sqlite(folder.path("history.db"), "select blob_id, message_id from message_shares order by 2, 1") +
           zvtest::Sqlite(folder.path("storage.db"), "select key from storage_meta order by key");
}

// The messages the pass reads after the message `after`.
int LinkingAfter(const OlderFolder& folder, long long after)
{
    return std::stoi(zvtest::Sqlite(folder.path("history.db"),
                                    "select count(*) from messages where id > " + std::to_string(after) +
                                        " and text_value like '%/api/storage/blobs/%'"));
}

// Starts the server, kills it (-9) once the one-time pass noted its first checkpoint, before the
// pass ends; the last message of the checkpoints it logged.
long long KillAtTheFirstCheckpoint(OlderFolder& folder)
{
    const std::string checkpoint = "Storage attachment shares pass checkpoint (after message: ";
    const std::size_t from = folder.server.Log().size();
    folder.server.Launch();
    EXPECT_TRUE(folder.server.WaitLog(checkpoint, zvtest::Count(folder.server.Log(), checkpoint) + 1, 120s))
        << folder.server.Log();
    folder.server.process().Signal(SIGKILL);
    EXPECT_EQ(folder.server.process().Wait(10s), std::optional<int>(-1));
    const std::string log = folder.server.Log().substr(from);
    EXPECT_EQ(log.find("Storage attachment shares noted"), std::string::npos) << "killed only after the pass:\n" << log;
    const std::size_t last = log.rfind(checkpoint);
    return last == std::string::npos ? 0 : std::stoll(log.substr(last + checkpoint.size()));
}

// The messages the pass of the last start read, as it logged them.
int ScannedByTheLastPass(const OlderFolder& folder)
{
    const std::string log = folder.server.Log();
    const std::string noted = "Storage attachment shares noted (messages_scanned: ";
    const std::size_t at = log.rfind(noted);
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + noted.size()));
}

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

// A call of the first start's last steps fails with EIO, on a folder where only main.db and
// integration.db are at an older version: the journal's note that the upgrade is committed, or the
// sync of the data folder once the copies are made. The start stops (255), and every file is as the
// release before left it, those the start wrote without migrating them too (the history's new
// tables, the one-time pass's mark), so that release serves the folder as it did, and this
// release's next start makes the upgrade and the pass anew.
TEST(FirstStartOfThisRelease, AFailedStepLeavesEveryFileAsTheReleaseBeforeReadsIt)
{
    struct Fault {
        std::string name, calls, suffix, at, reason;
    };
    // The renames of the journal into place: copying, switching, committed (the third call: a
    // removal, in a build that ends the upgrade by removing the journal). The data folder's syncs:
    // the journal's, then the copies'.
    const Fault faults[] = {
        {"the journal's last write", "rename,unlink", ".upgrade", "3", "the journal of the databases' upgrade"},
        {"the data folder's sync after the copies", "fsync", "/db", "2", "cannot be synced"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        OlderFolder folder;
        folder.OnlyMainAndIntegrationOlder();
        auto& env = folder.server.env();
        env["LD_PRELOAD"] = zvtest::FailCallsLibrary();
        env["ZV_FAIL_CALLS"] = fault.calls;
        env["ZV_FAIL_SUFFIX"] = fault.suffix;
        env["ZV_FAIL_AT"] = fault.at;
        const std::string log = zvtest::RefusedStart(folder.server);
        EXPECT_NE(log.find(fault.reason), std::string::npos) << log;
        EXPECT_NE(log.find("every file is as the release before left it"), std::string::npos) << log;
        // Each file's schema version, schema and rows as they were (the files at this release's
        // generation are the release before last's: ExpectAsBefore's versions are not theirs).
        EXPECT_EQ(zvtest::FolderContent(folder.db), folder.before);
        EXPECT_EQ(zvtest::UpgradeLeftovers(folder.db), std::vector<std::string>{});
        env.erase("LD_PRELOAD");
        folder.ExpectStartsAndKeepsAll();
    }
}

// The first start run as root on a folder another user owns, its files readable by their owner
// only (or by a group of the operator's), history.db a symbolic link to a file elsewhere: every file
// keeps its mode, owner and group, the link stays a link and its real file is upgraded.
TEST(FirstStartOfThisRelease, EveryFileKeepsItsModeOwnerGroupAndLink)
{
    ASSERT_EQ(::geteuid(), 0u) << "the first start is run as root";
    OlderFolder folder;
    const fs::path elsewhere = folder.server.dir() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(folder.db / "history.db", elsewhere / "history.db");
    fs::create_symlink(elsewhere / "history.db", folder.db / "history.db");
    std::map<std::string, std::pair<unsigned, gid_t>> set;
    for (const std::string& file : zvtest::FolderFiles()) {
        const unsigned mode = file == "stats.db" ? 0640 : 0600;
        const gid_t group = file == "stats.db" ? 4321 : 65534;
        ASSERT_EQ(::chmod(folder.path(file).c_str(), mode), 0);
        ASSERT_EQ(::chown(folder.path(file).c_str(), 65534, group), 0);
        set[file] = {mode, group};
    }
    ASSERT_EQ(::chown(folder.db.c_str(), 65534, 65534), 0);
    folder.ExpectStartsAndKeepsAll();
    EXPECT_TRUE(fs::is_symlink(folder.db / "history.db"));
    EXPECT_EQ(fs::read_symlink(folder.db / "history.db"), elsewhere / "history.db");
    for (const auto& [file, want] : set) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.path(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, want.first) << file;
        EXPECT_EQ(st.st_uid, 65534u) << file;
        EXPECT_EQ(st.st_gid, want.second) << file;
    }
    EXPECT_EQ(zvtest::UpgradeLeftovers(elsewhere), std::vector<std::string>{});

    // The operator's own backup under a kept file's name outlives an ordinary start.
    zvtest::WriteFile(folder.db / "main.db.previous", "the operator's backup");
    folder.server.Launch();
    ASSERT_TRUE(folder.server.WaitLog("The service is ready", 2, 120s)) << folder.server.Log();
    EXPECT_EQ(folder.server.Stop(), 0);
    EXPECT_EQ(zvtest::ReadFile(folder.db / "main.db.previous"), "the operator's backup");
}

// A second server started on the folder a first one serves is refused (255, with the reason)
// before it writes anything there; the first serves on.
TEST(FirstStartOfThisRelease, ASecondServerOnTheSameFolderIsRefusedBeforeItWritesAnything)
{
    OlderFolder folder;
    folder.server.Launch();
    ASSERT_TRUE(folder.server.WaitLog("The service is ready", 1, 120s)) << folder.server.Log();
    const auto names = [&] {
        std::vector<std::string> all;
        for (const auto& e : fs::directory_iterator(folder.db))
            all.push_back(e.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    };
    const std::vector<std::string> serving = names();
    zvtest::ServerRun second;
    second.env() = folder.server.env();
    second.ini()["Db"] = folder.server.ini()["Db"];
    const std::string log = zvtest::RefusedStart(second);
    EXPECT_NE(log.find("another server is using the data folder \"" + fs::canonical(folder.db).string() + "\""),
              std::string::npos)
        << log;
    EXPECT_EQ(names(), serving);
    EXPECT_EQ(folder.server.Log().find("[critical]"), std::string::npos) << folder.server.Log();
    folder.ExpectStartedAndKeptAll();
}

// A kill -9 while the first start's one-time pass notes what a long history's messages share:
// the next start goes on with the upgraded files in place and takes the pass up after its last
// checkpoint, reading none of the messages before it again, and ends as a start never killed does.
// Where the folder is no longer as the killed start left it (the operator put the release
// before's files back and that release wrote to them), the upgrade is undone and made over from
// the start. And the pass over files already this release's (its marks gone) goes on after a kill
// the same way.
TEST(FirstStartOfThisRelease, AKillDuringTheOneTimePassCostsOnlyTheWorkSinceItsLastCheckpoint)
{
    constexpr int kLinking = 40000;
    OlderFolder folder;
    AddLinkingMessages(folder, kLinking);
    const int linking = LinkingAfter(folder, 0);
    // The same folder, started once and never killed.
    OlderFolder whole(20, 4, false);
    for (const std::string& file : zvtest::FolderFiles())
        fs::copy_file(folder.db / file, whole.db / file);
    Noted(whole);
    whole.ExpectStartsAndKeepsAll();
    ASSERT_EQ(ScannedByTheLastPass(whole), linking) << whole.server.Log();
    const std::string expected = PassResult(whole);
    ASSERT_NE(expected.find("message_shares_v1"), std::string::npos) << expected;

    {
        SCOPED_TRACE("killed during the first start's pass");
        const long long checkpoint = KillAtTheFirstCheckpoint(folder);
        ASSERT_GT(checkpoint, 0);
        const std::size_t from = folder.server.Log().size();
        folder.ExpectStartsAndKeepsAll();
        const std::string log = folder.server.Log().substr(from);
        EXPECT_NE(log.find("this start goes on with them"), std::string::npos) << log;
        const std::string resumes = "Storage attachment shares pass resumes after message ";
        const std::size_t at = log.rfind(resumes);
        ASSERT_NE(at, std::string::npos) << log;
        const long long after = std::stoll(log.substr(at + resumes.size()));
        EXPECT_GE(after, checkpoint);
        EXPECT_EQ(ScannedByTheLastPass(folder), LinkingAfter(folder, after));
        EXPECT_LT(ScannedByTheLastPass(folder), linking);
        EXPECT_EQ(PassResult(folder), expected);
    }
    {
        SCOPED_TRACE("the release before's files put back and written by it after the kill");
        folder.Make();
        AddLinkingMessages(folder, kLinking);
        KillAtTheFirstCheckpoint(folder);
        for (const std::string& file : zvtest::FolderFiles()) {
            for (const char* beside : {"-wal", "-shm"})
                fs::remove(folder.db / (file + beside));
            fs::rename(folder.db / (file + ".previous"), folder.db / file);
        }
        ASSERT_EQ(zvtest::FolderContent(folder.db), folder.before);
        zvtest::Sqlite(folder.path("history.db"),
                       "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
                       "text_value, status, conference_founder) values ('late', 90000, 1, 1, 1, 0, 'team', 'see "
                       "/api/storage/blobs/00000000-0000-4000-8000-000000000000', 3, 1)");
        Noted(folder);
        const std::size_t from = folder.server.Log().size();
        folder.ExpectStartsAndKeepsAll();
        const std::string log = folder.server.Log().substr(from);
        EXPECT_NE(log.find("no longer as it left them: the upgrade is undone first"), std::string::npos) << log;
        EXPECT_EQ(log.find("Storage attachment shares pass resumes"), std::string::npos) << log;
        EXPECT_EQ(ScannedByTheLastPass(folder), linking + 1);
        EXPECT_EQ(zvtest::Sqlite(folder.path("history.db"), "select count(*) from message_shares s join messages m on "
                                                            "m.id = s.message_id where m.guid = 'late'"),
                  "1\n");
    }
    {
        SCOPED_TRACE("killed during the pass over files already this release's");
        zvtest::Sqlite(whole.path("storage.db"), "delete from storage_meta where key like 'message_shares%'");
        zvtest::Sqlite(whole.path("history.db"), "delete from message_shares");
        Noted(whole);
        const long long checkpoint = KillAtTheFirstCheckpoint(whole);
        ASSERT_GT(checkpoint, 0);
        const std::size_t from = whole.server.Log().size();
        whole.ExpectStartsAndKeepsAll();
        const std::string log = whole.server.Log().substr(from);
        EXPECT_NE(log.find("Storage attachment shares pass resumes after message "), std::string::npos) << log;
        EXPECT_LT(ScannedByTheLastPass(whole), linking);
        EXPECT_EQ(PassResult(whole), expected);
    }
}

}  // namespace
