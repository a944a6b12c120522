// The stores' one way of writing: every step or none, the failed step named, later steps skipped.
#include <gtest/gtest.h>

#include "foundation/Db.h"
#include "hub/stores/Write.h"
#include "tests/hub/MainDbFixture.h"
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

TEST_F(StoreWrite, AnUnopenableDatabaseFailsAtBegin)
{
    db::connection con(db::dbms::sqlite, (dir_ / "missing" / "x.db").string());
    Write w(con);
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.Step("any", "insert into t (v) values ('x')"));
    EXPECT_FALSE(w.Commit());
    EXPECT_EQ(w.failure().step, "begin");
}

}  // namespace
