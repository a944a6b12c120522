// The upgrade of the folder's databases (hub/stores/FolderUpgrade.h) on real SQLite files, cut short
// by a kill -9 at each step that reaches the disk, of the upgrade and then again of its undoing: the
// next start's recovery leaves every file as the release before left it (the same rows, its own
// schema version), or, once the upgrade was committed, as this release made it; and never a copy, a
// kept file or a journal beside them.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "foundation/Log.h"
#include "hub/stores/FolderUpgrade.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Processor::Stores::FolderUpgrade;

// What a file holds, read from a copy of it (and of its log) made elsewhere, so that the reading
// folds no log into the file itself: its rows and schema, and its schema version. "" for a file
// that is not there or is empty, as either release finds one it makes anew.
std::string Content(const fs::path& file)
{
    std::error_code ec;
    if (!fs::exists(file, ec) || fs::file_size(file, ec) == 0)
        return "";
    zvtest::TempDir aside;
    const fs::path copy = aside / file.filename();
    fs::copy_file(file, copy);
    if (fs::exists(file.string() + "-wal", ec))
        fs::copy_file(file.string() + "-wal", copy.string() + "-wal");
    const auto r = zvtest::Run({"sqlite3", copy.string(), "pragma user_version", ".dump"});
    EXPECT_EQ(r.exit_code, 0) << file << ": " << r.err;
    return r.out;
}

// What is left in the folder that no release's file is: copies, kept files, journals.
std::vector<std::string> Leftovers(const fs::path& dir)
{
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        for (const char* mark : {".next", ".previous", ".upgrade"})
            if (name.find(mark) != std::string::npos)
                left.push_back(name);
    }
    return left;
}

// Runs `work` in a child process, which the observer given to it kills (SIGKILL) at the step of
// number `kill_at` (counted from 1; 0: none). The steps the child passed.
int InChild(int kill_at, const std::function<bool(FolderUpgrade::Observer)>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int passed = 0;
        const bool ok = work([&](const std::string&) {
            ++passed;
            (void)!::write(fds[1], "x", 1);
            if (passed == kill_at)
                ::raise(SIGKILL);
        });
        ::_exit(ok ? 0 : 3);
    }
    ::close(fds[1]);
    int passed = 0;
    char c;
    while (::read(fds[0], &c, 1) == 1)
        ++passed;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << kill_at;
    return passed;
}

// Runs one statement list on the database at `path` (in a child process: no test assertions).
bool Exec(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    return sqlite3_close(db) == SQLITE_OK && ok;
}

// A folder of databases as an older release left it: main.db in write-ahead-log mode with a row its
// killed process never folded into the file (it is in the log only), history.db with a rollback
// journal, and no records.db yet.
void MakeOlderFolder(const fs::path& dir)
{
    const std::string main = (dir / "main.db").string();
    zvtest::Sqlite(main, "pragma journal_mode=wal; create table clients (id integer primary key, login text); "
                         "insert into clients (login) values ('anna'), ('boris'); pragma user_version = 1;");
    const pid_t pid = ::fork();
    if (pid == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(main.c_str(), &db);
        sqlite3_exec(db, "pragma wal_autocheckpoint = 0; insert into clients (login) values ('vera');", nullptr,
                     nullptr, nullptr);
        ::_exit(0);  // no close: the row stays in the log
    }
    ::waitpid(pid, nullptr, 0);
    ASSERT_GT(fs::file_size(main + "-wal"), 0u);
    zvtest::Sqlite((dir / "history.db").string(), "create table messages (id integer primary key, text_value "
                                                  "text); insert into messages (text_value) values ('hello'); "
                                                  "pragma user_version = 1;");
}

const char* const kFiles[] = {"main.db", "history.db", "records.db"};

// The upgrade as a start makes it, up to its commit: the copies migrated (a table more and this
// release's version; records.db made anew), put in place, committed.
bool Upgrade(const fs::path& dir, FolderUpgrade::Observer observer)
{
    const auto at = [&](const char* name) { return (dir / name).string(); };
    FolderUpgrade up(FolderUpgrade::JournalPath(at("main.db")), Common::SystemLog(), Common::ErrorLog(),
                     std::move(observer));
    if (!up.Copy({{"main", at("main.db")}, {"history", at("history.db")}, {"records", at("records.db")}}))
        return false;
    for (const char* name : kFiles)
        if (!Exec(FolderUpgrade::CopyOf(at(name)), "create table if not exists upgraded (x); pragma user_version = 2;"))
            return false;
    return up.PutInPlace() && up.Commit();
}

// The next start's recovery.
bool Recover(const fs::path& dir, FolderUpgrade::Observer observer = {})
{
    const std::string main = (dir / "main.db").string();
    FolderUpgrade up(FolderUpgrade::JournalPath(main), Common::SystemLog(), Common::ErrorLog(), std::move(observer));
    return up.Recover();
}

TEST(FolderUpgrade, AnUpgradeOrItsUndoingKilledAtAnyStepEndsAsOneReleaseOrTheOther)
{
    zvtest::LogCapture log;
    zvtest::TempDir original;
    ASSERT_NO_FATAL_FAILURE(MakeOlderFolder(original.path()));
    std::map<std::string, std::string> before;
    for (const char* name : kFiles)
        before[name] = Content(original / name);
    ASSERT_NE(before["main.db"].find("'vera'"), std::string::npos);

    // The whole upgrade once, to count its steps; the last is the commit.
    int steps = 0;
    {
        zvtest::TempDir dir;
        fs::copy(original.path(), dir.path());
        ASSERT_TRUE(Upgrade(dir.path(), [&](const std::string&) { ++steps; }));
    }
    ASSERT_GE(steps, 6);

    zvtest::TempDir dir;
    for (int kill_at = 1; kill_at <= steps + 1; ++kill_at) {
        // What the kill left is undone by a start killed at each step of the undoing in turn, and
        // then by one let end.
        for (int undo_kill_at = 1;; ++undo_kill_at) {
            SCOPED_TRACE("upgrade killed at step " + std::to_string(kill_at) + " of " + std::to_string(steps) +
                         ", its undoing at step " + std::to_string(undo_kill_at));
            fs::remove_all(dir.path());
            fs::copy(original.path(), dir.path());
            // After each kill every file is whole, the older release's or this one's: the older
            // release starts on the folder or refuses it by a version it does not know, and this
            // one undoes what is left.
            const auto whole = [&] {
                for (const char* name : kFiles) {
                    const std::string now = Content(dir / name);
                    EXPECT_TRUE(now == before[name] || (now.substr(0, 2) == "2\n" &&
                                                        now.find("upgraded") != std::string::npos))
                        << name << ":\n"
                        << now;
                }
            };
            InChild(kill_at, [&](FolderUpgrade::Observer o) { return Upgrade(dir.path(), std::move(o)); });
            whole();
            const int undone = InChild(undo_kill_at, [&](FolderUpgrade::Observer o) { return Recover(dir.path(), std::move(o)); });
            whole();
            ASSERT_TRUE(Recover(dir.path())) << zvtest::Dump(log.Lines());
            EXPECT_EQ(Leftovers(dir.path()), std::vector<std::string>{});
            // Killed once the journal noted the commit (the step before its removal), the upgrade
            // stands; before, the folder is the older release's again.
            const bool committed = kill_at >= steps - 1;
            for (const char* name : kFiles) {
                const std::string now = Content(dir / name);
                if (committed)
                    EXPECT_EQ(now.substr(0, 2), "2\n") << name;
                else
                    EXPECT_EQ(now, before[name]) << name;
            }
            // The row the older release's killed process left in its log is there either way.
            EXPECT_NE(Content(dir / "main.db").find("'vera'"), std::string::npos);
            if (undone < undo_kill_at)
                break;
        }
    }
}

}  // namespace

namespace {

struct Owned {
    unsigned mode;
    uid_t owner;
    gid_t group;
    bool operator==(const Owned&) const = default;
};

Owned OwnedOf(const fs::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

std::ostream& operator<<(std::ostream& out, const Owned& o)
{
    return out << std::oct << o.mode << std::dec << " " << o.owner << ":" << o.group;
}

}  // namespace

// The files an upgrade puts in place keep what the operator set, under any umask: each its mode,
// owner and group (the server runs as root here, on files of other users), a file made anew those
// of main.db; a database named by a symbolic link stays a link, its real file upgraded beside
// itself; and a folder whose name is in no character set.
TEST(FolderUpgrade, TheFilesPutInPlaceKeepTheirModeOwnerGroupAndLinks)
{
    ASSERT_EQ(::geteuid(), 0u) << "the owners are given by root";
    zvtest::LogCapture log;
    for (const mode_t mask : {022, 027}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const mode_t before_mask = ::umask(mask);
        zvtest::TempDir top;
        const fs::path dir = top / "data-\xff\xfe-folder";
        const fs::path elsewhere = top / "real";
        fs::create_directories(dir);
        fs::create_directories(elsewhere);
        ASSERT_NO_FATAL_FAILURE(MakeOlderFolder(dir));
        // history.db lives elsewhere, named by a link in the data folder.
        fs::rename(dir / "history.db", elsewhere / "history.db");
        fs::create_symlink("../real/history.db", dir / "history.db");
        ASSERT_EQ(::chmod((dir / "main.db").c_str(), 0600), 0);
        ASSERT_EQ(::chown((dir / "main.db").c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod((elsewhere / "history.db").c_str(), 0604), 0);
        ASSERT_EQ(::chown((elsewhere / "history.db").c_str(), 1234, 4321), 0);

        ASSERT_TRUE(Upgrade(dir, {})) << zvtest::Dump(log.Lines());
        EXPECT_EQ(OwnedOf(dir / "main.db"), (Owned{0600, 65534, 65534}));
        EXPECT_EQ(OwnedOf(elsewhere / "history.db"), (Owned{0604, 1234, 4321}));
        EXPECT_EQ(OwnedOf(dir / "records.db"), (Owned{0600, 65534, 65534}));
        EXPECT_TRUE(fs::is_symlink(dir / "history.db"));
        EXPECT_EQ(fs::read_symlink(dir / "history.db"), "../real/history.db");
        EXPECT_NE(Content(elsewhere / "history.db").find("upgraded"), std::string::npos);
        EXPECT_NE(Content(dir / "main.db").find("'vera'"), std::string::npos);
        EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});
        EXPECT_EQ(Leftovers(elsewhere), std::vector<std::string>{});
        ::umask(before_mask);
    }
}

// The names of copies and kept files that are the operator's (a backup named main.db.previous, a
// file named like a copy) are never removed: an ordinary start leaves them, and an upgrade refuses
// to begin while one is in its way, writing nothing.
TEST(FolderUpgrade, FilesOfTheOperatorsUnderItsNamesAreLeftAsTheyAre)
{
    zvtest::LogCapture log;
    zvtest::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeOlderFolder(dir.path()));
    // In the order the upgrade looks at them.
    const std::vector<std::pair<std::string, std::string>> theirs = {{"main.db.previous", "the operator's backup"},
                                                       {"history.db.next", "the operator's notes"}};
    for (const auto& [name, text] : theirs)
        zvtest::WriteFile(dir / name, text);
    std::map<std::string, std::string> before;
    for (const char* name : kFiles)
        before[name] = Content(dir / name);

    for (const auto& [name, text] : theirs) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Recover(dir.path()));
        EXPECT_FALSE(Upgrade(dir.path(), {}));
        EXPECT_NE(zvtest::Dump(log.Lines()).find("\"" + (dir / name).string() + "\" is in the way"), std::string::npos)
            << zvtest::Dump(log.Lines());
        EXPECT_TRUE(Recover(dir.path()));
        for (const auto& [other, other_text] : theirs)
            if (fs::exists(dir / other)) {
                EXPECT_EQ(zvtest::ReadFile(dir / other), other_text) << other;
            }
        for (const char* file : kFiles)
            EXPECT_EQ(Content(dir / file), before[file]) << file;
        EXPECT_FALSE(fs::exists(FolderUpgrade::JournalPath((dir / "main.db").string())));
        // Moved away by the operator.
        fs::rename(dir / name, dir / (name + ".moved"));
    }
    // Then the upgrade goes ahead, and leaves nothing of its own.
    ASSERT_TRUE(Upgrade(dir.path(), {})) << zvtest::Dump(log.Lines());
    std::vector<std::string> left = Leftovers(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"history.db.next.moved", "main.db.previous.moved"}));
}
