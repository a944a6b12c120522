/*
 * Runs the main database migration on real SQLite files and compares what comes out with text read
 * back from them. Before each test the fixture makes a fresh database at the base version; a test
 * then adds rows with plain SQL, calls UpdateDatabase and looks at its result, the stored data and
 * the captured log. Passing a version as the second argument ends the run there, which lets a test
 * alter the data between two steps and then migrate the rest. Loops over cases build one database
 * per case, because a migrated or damaged file cannot serve the next one.
 */
#include "hub/stores/MainDbMigration.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "foundation/Db.h"
#include "hub/stores/Databases.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/TempDir.h"

using namespace zvtest;

namespace {

// Users, conferences and memberships as an old installation holds them.
const char* const kBaseRows =
    "insert into clients (id, name, login, password, number, email, time_limit, creation_time) values"
    " (1, 'Anna', 'anna', 'pw1', 101, 'a@example.org', 0, 1500000000),"
    " (2, 'Boris', 'boris', 'pw2', 102, '', 0, 1500000000),"
    " (3, 'Vera', 'vera', 'pw3', 103, '', 0, 1500000000);"
    "insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values"
    " (1, 'c1', 'One', '', 1, 1, 0, 1500000000), (2, 'c2', 'Two', '', 2, 1, 0, 1500000000);"
    "insert into conference_clients (conference_id, client_id) values (1, 3), (1, 1), (1, 2), (2, 2), (2, 3);";

// Member order matters here: path is built from dir in its initializer, so dir has to be declared
// above it.
class MainDbMigrationTest : public ::testing::Test {
protected:
    // The ASSERT in the helper leaves only the helper, but googletest skips the test body after a
    // fatal failure in SetUp, so no test goes on with a half-made file.
    void SetUp() override { MakeBaseMainDb(path); }

    // Reads the version from the file again, so a test can tell what was stored from what
    // UpdateDatabase returned.
    std::string Version() { return Processor::ReadMainDbVersion(path); }
    std::string Golden() { return ReadFile(SourceDir() / "tests/hub/data/main-schema.golden"); }
    // Statement failures other than existing objects.
    size_t StatementErrors() { return log.Count("Statement failed"); }

    // Lines pile up over the whole test. A test that expects a message to be absent after a second
    // run must call Clear first.
    LogCapture log;
    TempDir dir;
    std::string path = (dir / "main.db").string();
};

TEST_F(MainDbMigrationTest, BaseDatabaseReachesTheLatestVersionInOneRun)
{
    // The rows go in before the migration, so every step meets data and not just empty tables.
    Sqlite(path, kBaseRows);
    const auto result = Processor::UpdateDatabase(path);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.from, "1.4.180428");
    EXPECT_EQ(result.to, "3.0.261219");
    EXPECT_EQ(Version(), "3.0.261219");
    // One detection line and one update line are expected for the whole run, however many steps
    // lie between the two versions.
    EXPECT_EQ(log.Count("Main database version detected (path: " + path + ", version: 1.4.180428)"), 1u);
    EXPECT_EQ(log.Count("Main database updated (path: " + path + ", from: 1.4.180428, to: 3.0.261219)"), 1u);
    EXPECT_EQ(StatementErrors(), 0u) << Dump(log.Lines());
    EXPECT_TRUE(log.Errors().empty()) << Dump(log.Errors());

    // The schema is compared as text, so a step that alters a table, or creates objects in another
    // order, also needs a new golden file.
    EXPECT_EQ(Sqlite(path, ".schema"), Golden());

    // Enterprise keys of the steps, with the bitrate raised from the old default.
    EXPECT_EQ(Sqlite(path, "select key, ifnull(value, 'NULL') from enterprise where rowid > 7 order by rowid"),
              "max_output_bitrate|4096\ninstall_sended|0\nusers_sort_type|0\ntcp_media_port|8779\n"
              "reduced_framerate|10\nallow_register_on_client|1\nid_range_updated|0\n"
              "show_number_on_contact_list|0\nrecord_enabled|NULL\nrecord_path|\nrecord_mp3|NULL\nuse_ipv6|1\n");
    // Ranks follow the row order within each conference.
    EXPECT_EQ(Sqlite(path, "select conference_id, client_id, rank from conference_clients order by id"),
              "1|3|1\n1|1|2\n1|2|3\n2|2|1\n2|3|2\n");
    // The main group (grants null) and one personal group per user.
    EXPECT_EQ(Sqlite(path, "select id, parent_id, tag, name, ifnull(grants, 'NULL'), owner_id from groups order by id"),
              "1|0|main|Основная группа|NULL|0\n2|0|Anna|anna|2|1\n3|0|Boris|boris|2|2\n4|0|Vera|vera|2|3\n");
    // Each user is in the main group, id 1, and in a personal group. As the main group took the
    // first id, personal ids are one higher than the user's: user 3 has group 4.
    EXPECT_EQ(Sqlite(path, "select client_id, group_id from client_groups order by client_id, group_id"),
              "1|1\n1|2\n2|1\n2|3\n3|1\n3|4\n");
    // kBaseRows sets none of type, group_id and last_seen. Group 1 is the main group, not the
    // personal one.
    EXPECT_EQ(Sqlite(path, "select id, type, group_id, last_seen from clients order by id"), "1|1|1|0\n2|1|1|0\n3|1|1|0\n");
}

TEST_F(MainDbMigrationTest, RunningAgainChangesNothing)
{
    Sqlite(path, kBaseRows);
    ASSERT_EQ(Processor::UpdateDatabase(path).to, "3.0.261219");
    // The dump holds schema and rows, so a step that ran twice and added a row again would show up
    // here.
    const std::string before = Sqlite(path, ".dump");
    // Without this the first run's update message would still be there and fail the last check.
    log.Clear();

    const auto again = Processor::UpdateDatabase(path);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.from, again.to);
    EXPECT_EQ(Sqlite(path, ".dump"), before);
    EXPECT_TRUE(log.Has("Main database is up to date (path: " + path + ", version: 3.0.261219)"));
    EXPECT_FALSE(log.Has("Main database updated"));
}

TEST_F(MainDbMigrationTest, ContinuesFromAnIntermediateVersion)
{
    Sqlite(path, kBaseRows);
    // Stops at a version in the middle, leaving a file such as an installation of that age would
    // have.
    const auto first = Processor::UpdateDatabase(path, "2.0.2259");
    EXPECT_EQ(first.to, "2.0.2259");
    EXPECT_EQ(Version(), "2.0.2259");
    EXPECT_TRUE(log.Has("Main database updated (path: " + path + ", from: 1.4.180428, to: 2.0.2259)"));

    // Another installation migrated straight through; both must end up the same, rows included.
    TempDir other;
    const std::string straight = (other / "main.db").string();
    MakeBaseMainDb(straight);
    Sqlite(straight, kBaseRows);
    Processor::UpdateDatabase(straight);

    log.Clear();
    const auto rest = Processor::UpdateDatabase(path);
    EXPECT_EQ(rest.from, "2.0.2259");
    EXPECT_EQ(rest.to, "3.0.261219");
    EXPECT_TRUE(log.Has("Main database updated (path: " + path + ", from: 2.0.2259, to: 3.0.261219)"));
    // The two files are made in separate runs, so a step that stored the current time or a random
    // value could make this comparison fail.
    EXPECT_EQ(Sqlite(path, ".dump"), Sqlite(straight, ".dump"));
}

TEST_F(MainDbMigrationTest, VersionOfTheOtherBranchJoinsAtItsStep)
{
    Processor::UpdateDatabase(path, "2.1.24404");
    // Only the version text changes: the tables are still those of 2.1.24404. The run must find a
    // step that accepts this version and carry on from there to the same final schema.
    Sqlite(path, "update db_version set db_version = '2.1.241024'");
    const auto result = Processor::UpdateDatabase(path);
    EXPECT_EQ(result.from, "2.1.241024");
    EXPECT_EQ(result.to, "3.0.261219");
    EXPECT_EQ(Sqlite(path, ".schema"), Golden());
    // Exactly one row shows that the key was neither skipped nor added twice on this way in.
    EXPECT_EQ(Sqlite(path, "select count(*) from enterprise where key = 'use_ipv6'"), "1\n");
}

TEST_F(MainDbMigrationTest, UnknownVersionsAreLeftAlone)
{
    struct Case {
        const char* name;
        const char* prepare;  // SQL run on the base database
        // An empty value, a missing row and a missing table are all reported as <empty>.
        const char* shown;    // version in the warning
    };
    const Case cases[] = {
        {"newer", "update db_version set db_version = '9.9.999999'", "9.9.999999"},
        {"empty text", "update db_version set db_version = ''", "<empty>"},
        {"no row", "delete from db_version", "<empty>"},
        {"no table", "drop table db_version", "<empty>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        const std::string db = (d / "main.db").string();
        MakeBaseMainDb(db);
        Sqlite(db, c.prepare);
        const std::string before = Sqlite(db, ".dump");
        log.Clear();
        // Finding no path is not a failure: ok stays true, and a caller can tell only from equal
        // versions and the warning.
        const auto result = Processor::UpdateDatabase(db);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.from, result.to);
        EXPECT_EQ(Sqlite(db, ".dump"), before);
        const auto warnings = log.Find("Main database was not updated: no migration path matched (path: " + db +
                                       ", version: " + c.shown + ", latest_known: 3.0.261219)");
        // Must be an ASSERT, as the next lines index the first element.
        ASSERT_EQ(warnings.size(), 1u) << Dump(log.Lines());
        // The message has warning level but goes through the logger named Error.
        EXPECT_EQ(warnings[0].logger, "Error");
        EXPECT_EQ(warnings[0].level, spdlog::level::warn);
    }
}

// What a newer release wrote, by its version's numbers in turn; what is no such version is not newer.
TEST(MainDbVersion, NewerIsComparedNumberByNumber)
{
    const std::string latest(Processor::MainDbLatestVersion);
    // The latest version is 3.0.261219. "3.1" is newer although shorter, since 1 beats 0 at the
    // second number, while "2.9.999999" already loses at the first. "4.0.x" starts with a higher
    // number and is still refused, so the whole text has to be well formed.
    const std::pair<std::string, bool> cases[] = {
        {latest, false},         {latest + ".1", true}, {"9.0.0", true},      {"3.1", true},
        {"3.0.99999999", true},  {"2.9.999999", false}, {"1.4.180428", false}, {"", false},
        {"3..1", false},         {"3.0.", false},       {"v4", false},         {"4.0.x", false},
    };
    for (const auto& [version, newer] : cases)
        EXPECT_EQ(Processor::MainDbVersionIsNewer(version), newer) << version;
}

TEST_F(MainDbMigrationTest, BitrateChangesOnlyFromTheExactOldDefault)
{
    // The value with a trailing space shows that the text is matched exactly, not as a number.
    for (const char* value : {"2048 ", "3000", "2048"}) {
        SCOPED_TRACE(value);
        TempDir d;
        const std::string db = (d / "main.db").string();
        MakeBaseMainDb(db);
        // The bitrate is raised by a step after this version, so the value written next is the one
        // that step sees.
        Processor::UpdateDatabase(db, "2.2.241013");
        Sqlite(db, std::string("update enterprise set value = '") + value + "' where key = 'max_output_bitrate'");
        Processor::UpdateDatabase(db);
        // The std::string is needed for the comparison: with two char pointers == would compare
        // addresses.
        const std::string expected = std::string(value) == "2048" ? "4096" : value;
        EXPECT_EQ(Sqlite(db, "select value from enterprise where key = 'max_output_bitrate'"), expected + "\n");
    }
}

TEST_F(MainDbMigrationTest, MembershipsKeepUsersOfANullGrantsMainGroupAndDropRepeats)
{
    Sqlite(path, kBaseRows);
    Processor::UpdateDatabase(path, "1.5.210422");
    // A deleted user gets no membership; a repeated pair left by an old import is cleaned up.
    Sqlite(path, "update clients set deleted = 1 where id = 3");
    Processor::UpdateDatabase(path, "2.0.230304");
    // One repeat of an existing pair, then one row with a zero user and one with a zero group.
    Sqlite(path, "insert into client_groups (client_id, group_id) values (1, 1), (0, 1), (2, 0)");
    Processor::UpdateDatabase(path);
    // In id order: pair 1|1 is there once, both rows with a zero are gone, and user 3, deleted
    // before the memberships were made, has none.
    EXPECT_EQ(Sqlite(path, "select client_id, group_id from client_groups order by id"), "1|1\n2|1\n1|2\n2|3\n");
}

TEST_F(MainDbMigrationTest, FailingStatementsAreLoggedAndTheStepGoesOn)
{
    // A column that already exists is expected when a step runs again; a missing table is not.
    Sqlite(path, "alter table clients add grants integer; drop table conference_clients;");
    const auto result = Processor::UpdateDatabase(path);
    // Failed statements do not clear ok; the next test shows what does.
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.to, "3.0.261219");

    const auto errors = log.Errors();
    // With no errors at all the loop below would pass without checking anything.
    ASSERT_FALSE(errors.empty());
    for (const auto& e : errors) {
        EXPECT_EQ(e.logger, "Error");
        EXPECT_NE(e.text.find("no such table: conference_clients"), std::string::npos) << e.text;
        EXPECT_EQ(e.text.find("duplicate column"), std::string::npos) << e.text;
    }
    // The version in the message is the one the failing step leads to, here the first after the
    // base.
    EXPECT_TRUE(log.Has("UpdateDatabase :: Statement failed (path: " + path +
                        ", to: 1.4.180528, statement: alter table conference_clients add rank integer;, error: "));
    EXPECT_TRUE(log.Has("duplicate column name: grants"));  // still visible at debug level
    // The step after the failures still ran.
    EXPECT_EQ(Sqlite(path, "select count(*) from enterprise where key = 'max_output_bitrate'"), "1\n");
}

TEST_F(MainDbMigrationTest, AStepThatCannotBeCommittedStopsTheRun)
{
    // Another connection holds a write lock for the whole run: nothing of the first step can be
    // written, so it must not count as done.
    db::connection con(db::dbms::sqlite, path);
    db::transaction lock(con);
    ASSERT_EQ(lock.start(), 0);
    db::query q(con);
    ASSERT_EQ(q.prepare("insert into enterprise (key, value) values ('x', 'y')"), 0);
    // Preparing only compiles the insert; running it makes the open transaction take SQLite's
    // write lock, so this has to come before UpdateDatabase.
    q.step();

    const auto result = Processor::UpdateDatabase(path);
    EXPECT_FALSE(result.ok);
    // The result names the last version that was committed, here still the starting one.
    EXPECT_EQ(result.to, "1.4.180428");
    EXPECT_TRUE(log.Has("UpdateDatabase :: Step not committed"));
    // Ends the lock before the version is read from the file, and drops the inserted row.
    lock.rollback();
    EXPECT_EQ(Version(), "1.4.180428");
}

}  // namespace
