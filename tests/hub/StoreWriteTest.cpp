// The stores' one way of writing: every step or none, the failed step named, later steps skipped;
// and their one way of reading rows, where a failed statement is reported, never taken for the
// end of the rows.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Db.h"
#include "hub/stores/BlobStore.h"
#include "hub/stores/ConferenceListStore.h"
#include "hub/stores/Databases.h"
#include "hub/stores/RecordingStore.h"
#include "hub/stores/Write.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

using namespace zvtest;
using Processor::Stores::Write;

namespace {

class StoreWrite : public ::testing::Test {
protected:
    void SetUp() override { Sqlite(path_, "create table t (id integer primary key, v text not null);"); }

    TempDir dir_;
    std::string path_ = (dir_ / "w.db").string();
};

TEST_F(StoreWrite, CommitsEveryStepAndKeepsTheInsertedIds)
{
    db::connection con(db::dbms::sqlite, path_);
    Write w(con);
    std::int64_t a = 0, b = 0;
    EXPECT_TRUE(w.Insert("first", "insert into t (v) values (?)", {"a"}, a));
    EXPECT_TRUE(w.Insert("second", "insert into t (v) values (?)", {"b"}, b));
    EXPECT_TRUE(w.Step("rename", "update t set v = ? where id = ?", {"c", static_cast<long long>(a)}));
    ASSERT_TRUE(w.Commit());
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(w.last_id(), b);
    EXPECT_EQ(Sqlite(path_, "select id || v from t order by id"), std::to_string(a) + "c\n" + std::to_string(b) + "b\n");
}

TEST_F(StoreWrite, AFailedStepSkipsTheRestNamesItselfAndLeavesNothing)
{
    db::connection con(db::dbms::sqlite, path_);
    {
        Write w(con);
        std::int64_t id = 0;
        EXPECT_TRUE(w.Insert("first", "insert into t (v) values (?)", {"a"}, id));
        EXPECT_FALSE(w.Step("null", "insert into t (v) values (?)", {nullptr}));
        EXPECT_FALSE(w.Step("later", "insert into t (v) values ('z')"));
        EXPECT_FALSE(w.Commit());
        EXPECT_EQ(w.failure().step, "null");
        EXPECT_NE(w.failure().message.find("NOT NULL"), std::string::npos) << w.failure().message;
    }
    EXPECT_EQ(Sqlite(path_, "select count(*) from t"), "0\n");
    // The connection is usable again: the failed write was rolled back.
    Write again(con);
    EXPECT_TRUE(again.Step("one", "insert into t (v) values ('x')"));
    EXPECT_TRUE(again.Commit());
    EXPECT_EQ(Sqlite(path_, "select v from t"), "x\n");
}

// A change that meets no row fails the write: nothing before it is kept, and the failure says that
// it changed nothing rather than that the statement failed.
TEST_F(StoreWrite, AChangeOfNoRowFailsTheWrite)
{
    Sqlite(path_, "insert into t (id, v) values (1, 'a')");
    db::connection con(db::dbms::sqlite, path_);
    {
        Write w(con);
        EXPECT_TRUE(w.Change("rename", "update t set v = 'b' where id = 1"));
        EXPECT_TRUE(w.Step("add", "insert into t (v) values ('c')"));
        EXPECT_FALSE(w.Change("rename missing", "update t set v = 'x' where id = ?", {9LL}));
        EXPECT_FALSE(w.Commit());
        EXPECT_EQ(w.failure().step, "rename missing");
        EXPECT_TRUE(w.failure().unchanged);
    }
    EXPECT_EQ(Sqlite(path_, "select id || v from t"), "1a\n");
    Write w(con);
    EXPECT_FALSE(w.Change("broken", "update nowhere set v = 1"));
    EXPECT_FALSE(w.failure().unchanged);
}

TEST_F(StoreWrite, AnUnopenableDatabaseFailsAtBegin)
{
    db::connection con(db::dbms::sqlite, (dir_ / "missing" / "x.db").string());
    Write w(con);
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.Step("any", "insert into t (v) values ('x')"));
    EXPECT_FALSE(w.Commit());
    EXPECT_EQ(w.failure().step, "begin");
}

// A main database with one conference, its schedule row and its member.
class ConferenceListRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeCurrentMainDb(path_);
        Sqlite(path_, "insert into clients (id, login, name) values (7, 'ann', 'Ann');"
                      "insert into conferences (id, tag, name, founder_id) values (3, 'c3', 'C', 7);"
                      "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) "
                      "values (3, 100, 0, 60);"
                      "insert into conference_clients (conference_id, client_id, grants) values (3, 7, 0);");
    }

    TempDir dir_;
    std::string path_ = (dir_ / "main.db").string();
};

// The reads that stopped, by name.
std::vector<std::string> Failed(const Processor::ConferenceListRows& rows)
{
    std::vector<std::string> names;
    for (const auto& f : rows.failures)
        names.push_back(f.read);
    return names;
}

// Each read runs whatever the others did: the one that stops is named, the others keep their rows.
TEST_F(ConferenceListRead, AReadThatStopsIsNamedAndTheOthersKeepTheirRows)
{
    const auto whole = Processor::LoadConferenceListRows(path_, true);
    EXPECT_TRUE(whole.failures.empty());
    ASSERT_EQ(whole.conferences.size(), 1u);
    EXPECT_EQ(whole.schedules.at(3).size(), 1u);
    EXPECT_EQ(whole.members.at(3).size(), 1u);

    {
        // Another connection holds the database locked: no statement gets past the busy timeout.
        db::connection holder(db::dbms::sqlite, path_);
        db::query mode(holder), lock(holder);
        ASSERT_EQ(mode.prepare("pragma locking_mode = exclusive"), db::result::ok);
        mode.step();
        ASSERT_EQ(lock.prepare("begin exclusive"), db::result::ok);
        lock.step();
        ASSERT_EQ(lock.last_result(), db::result::done);
        const auto locked = Processor::LoadConferenceListRows(path_, true);
        EXPECT_EQ(Failed(locked), (std::vector<std::string>{"conferences", "schedules", "members"}));
        EXPECT_TRUE(locked.conferences.empty());
        EXPECT_NE(locked.failures[0].error.find("locked"), std::string::npos) << locked.failures[0].error;
    }

    // The schedule rows cannot be read: the conference and its member are still there.
    Sqlite(path_, "alter table conference_scheduler rename to schedule_rows;"
                  "create view conference_scheduler as select id, json('unreadable') as conference_id, "
                  "schedule_time, weak_days, time_limit from schedule_rows;");
    auto part = Processor::LoadConferenceListRows(path_, true);
    EXPECT_EQ(Failed(part), std::vector<std::string>{"schedules"});
    EXPECT_EQ(part.failures[0].error, "malformed JSON");
    EXPECT_EQ(part.conferences.size(), 1u);
    EXPECT_TRUE(part.schedules.empty());
    EXPECT_EQ(part.members.at(3).size(), 1u);

    // Nor can the members; without them nothing is missing.
    Sqlite(path_, "drop table conference_clients;");
    part = Processor::LoadConferenceListRows(path_, true);
    EXPECT_EQ(Failed(part), (std::vector<std::string>{"schedules", "members"}));
    EXPECT_EQ(part.conferences.size(), 1u);
    EXPECT_EQ(Failed(Processor::LoadConferenceListRows(path_, false)), std::vector<std::string>{"schedules"});
}

TEST(StoreReadFigures, AnUnreadableTableIsReportedNotCountedAsEmpty)
{
    // What the figure read (objects, recordings); nullopt when the store reported a failure.
    using Read = std::function<std::optional<long long>(const std::string& path, std::string& error)>;
    struct Case {
        const char* name;
        bool (*make)(const std::string& path);
        const char* sql;  // one row, so that the figure is not 0 by chance
        const char* table;
        Read read;
    };
    const Case cases[] = {
        {"storage counts", Processor::EnsureStorageDatabase,
         "insert into blobs (id, object_key) values ('b1', 'k1');", "blobs",
         [](const std::string& path, std::string& error) -> std::optional<long long> {
             std::vector<std::pair<const char*, long long>> counts;
             if (!Processor::BlobStore(path, "").Counts(counts, error))
                 return std::nullopt;
             return counts.at(0).second;  // objects_total
         }},
        {"recordings archive", Processor::EnsureRecordsDatabase,
         "insert into recordings (id, conference_tag) values ('r1', 'c1');", "recordings",
         [](const std::string& path, std::string& error) -> std::optional<long long> {
             std::vector<Processor::RecordingRow> rows;
             if (!Processor::RecordingStore(path).Latest(500, rows, error))
                 return std::nullopt;
             return static_cast<long long>(rows.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = (dir / "figures.db").string();
        ASSERT_TRUE(c.make(path));
        Sqlite(path, c.sql);
        std::string error;
        EXPECT_EQ(c.read(path, error), 1) << error;
        DamageTable(path, c.table);
        error.clear();
        EXPECT_EQ(c.read(path, error), std::nullopt);
        EXPECT_NE(error.find("malformed"), std::string::npos) << error;
    }
}

}  // namespace
