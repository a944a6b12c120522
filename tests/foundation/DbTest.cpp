#include "foundation/Db.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

using zvtest::TempDir;

namespace {

// What the sqlite3 command-line tool reads from the file.
std::string Cli(const std::string& path, const std::string& sql)
{
    const auto r = zvtest::Run({"sqlite3", path, sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

int Exec(db::connection& con, const std::string& sql)
{
    db::query q(con);
    if (int rc = q.prepare(sql); rc != db::result::ok)
        return rc;
    q.step();
    return q.last_result();
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db::connection con(db::dbms::sqlite, path);
        ASSERT_TRUE(con.is_ok());
        ASSERT_EQ(Exec(con, "create table t(a integer, b integer, c real, d text, e)"), db::result::done);
    }

    TempDir dir;
    std::string path = (dir / "test.db").string();
};

TEST_F(DbTest, BindsByZeroBasedIndexAndReadsColumns)
{
    db::connection con(db::dbms::sqlite, path);
    ASSERT_EQ(con.get_dbms(), db::dbms::sqlite);
    ASSERT_EQ(con.get_result(), 0);
    const int64_t when = int64_t{1} << 40;  // a time far past 32 bits
    {
        db::query q(con);
        ASSERT_EQ(q.prepare("insert into t(a, b, c, d, e) values(?, ?, ?, ?, ?)"), db::result::ok);
        EXPECT_EQ(q.set(0, -7), 0);
        EXPECT_EQ(q.set(1, when), 0);  // int64_t binds as 64-bit
        EXPECT_EQ(q.set(2, 2.5), 0);
        EXPECT_EQ(q.set(3, std::string("text")), 0);
        EXPECT_EQ(q.set_null(4), 0);
        EXPECT_FALSE(q.step());
        EXPECT_EQ(q.last_result(), db::result::done);

        // The same statement again with new values.
        EXPECT_EQ(q.reset(), 0);
        q.set(0, uint32_t{4294967295u});  // unsigned 32-bit keeps its value
        q.set(1, static_cast<time_t>(1700000000));
        q.set(2, 0.0);
        q.set(3, "a\0b");  // a C string: up to its NUL
        q.set(4, std::string_view("x\0y", 3));
        EXPECT_FALSE(q.step());
        EXPECT_EQ(q.last_result(), db::result::done);
    }
    EXPECT_EQ(Cli(path, "select a, b, c, d, e is null, length(cast(e as blob)) from t order by rowid"),
              "-7|1099511627776|2.5|text|1|\n4294967295|1700000000|0.0|a|0|3\n");

    db::query q(con);
    ASSERT_EQ(q.prepare("select a, b, c, d, e from t order by rowid"), 0);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.last_result(), db::result::row);
    EXPECT_EQ(q.get_int32(0), -7);
    EXPECT_EQ(q.get_int64(1), when);
    EXPECT_EQ(q.get_double(2), 2.5);
    EXPECT_EQ(q.get_string(3), "text");
    EXPECT_TRUE(q.get_null(4));
    EXPECT_FALSE(q.get_null(3));
    EXPECT_EQ(q.get_string(4), "");  // NULL
    EXPECT_EQ(q.get_int32(4), 0);
    EXPECT_EQ(q.get_string(0), "-7");  // integers as their decimal text
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.get_int64(0), 4294967295LL);
    EXPECT_EQ(q.get_string(4), "x");  // a text with an embedded NUL: the part before it
    EXPECT_FALSE(q.step());
    EXPECT_EQ(q.last_result(), db::result::done);
    EXPECT_EQ(q.close(), 0);
    EXPECT_EQ(q.close(), 0);
}

TEST_F(DbTest, LastResultTellsFailureFromDone)
{
    db::connection con(db::dbms::sqlite, path);
    ASSERT_EQ(Exec(con, "create table u(id integer primary key, name text unique)"), db::result::done);
    db::query q(con);
    ASSERT_EQ(q.prepare("insert into u(name) values(?)"), 0);
    q.set(0, "alice");
    EXPECT_FALSE(q.step());
    EXPECT_EQ(q.last_result(), db::result::done);
    q.reset();
    EXPECT_FALSE(q.step());  // the same name again
    EXPECT_EQ(q.last_result(), 19);  // constraint violation
    EXPECT_NE(std::string(con.get_error_message()).find("UNIQUE"), std::string::npos);

    // A statement that does not compile: prepare says so, step fails without a row.
    db::query bad(con);
    EXPECT_NE(bad.prepare("selec nothing"), 0);
    EXPECT_FALSE(bad.step());
    EXPECT_NE(bad.last_result(), db::result::done);
    EXPECT_NE(bad.last_result(), db::result::row);
    // Binding past the placeholders fails with SQLite's range error.
    q.reset();
    EXPECT_EQ(q.set(5, 1), 25);
}

TEST_F(DbTest, TransactionsRollBackUnlessCommitted)
{
    {
        db::connection con(db::dbms::sqlite, path);
        db::transaction tr(con);
        EXPECT_EQ(tr.start(), 0);
        EXPECT_EQ(Exec(con, "insert into t(a) values(1)"), db::result::done);
        // Destroyed without commit.
    }
    EXPECT_EQ(Cli(path, "select count(*) from t"), "0\n");
    {
        db::connection con(db::dbms::sqlite, path);
        db::transaction tr(con);
        EXPECT_EQ(tr.start(), 0);
        EXPECT_EQ(Exec(con, "insert into t(a) values(2)"), db::result::done);
        EXPECT_EQ(tr.commit(), 0);
    }
    EXPECT_EQ(Cli(path, "select group_concat(a) from t"), "2\n");
    {
        db::connection con(db::dbms::sqlite, path);
        db::transaction tr(con);
        tr.start();
        Exec(con, "insert into t(a) values(3)");
        EXPECT_EQ(tr.rollback(), 0);
    }
    EXPECT_EQ(Cli(path, "select group_concat(a) from t"), "2\n");
    {
        // A transaction object that was never started executes nothing, not even a rollback of
        // the transaction the connection has open.
        db::connection con(db::dbms::sqlite, path);
        EXPECT_EQ(Exec(con, "begin"), db::result::done);
        EXPECT_EQ(Exec(con, "insert into t(a) values(4)"), db::result::done);
        { db::transaction idle(con); }
        EXPECT_EQ(Exec(con, "commit"), db::result::done);
    }
    EXPECT_EQ(Cli(path, "select group_concat(a) from t"), "2,4\n");
}

TEST_F(DbTest, BusyTimeoutThenBusy)
{
    db::connection a(db::dbms::sqlite, path);
    db::connection b(db::dbms::sqlite, path);
    ASSERT_EQ(Exec(a, "begin immediate"), db::result::done);
    ASSERT_EQ(Exec(a, "insert into t(a) values(1)"), db::result::done);

    db::query w(b);
    ASSERT_EQ(w.prepare("insert into t(a) values(2)"), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(w.step());  // waits out the timeout, then gives up
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(450));
    EXPECT_EQ(w.last_result(), db::result::busy);

    ASSERT_EQ(Exec(a, "commit"), db::result::done);
    w.reset();
    EXPECT_FALSE(w.step());
    EXPECT_EQ(w.last_result(), db::result::done);
    EXPECT_EQ(Cli(path, "select group_concat(a) from t"), "1,2\n");
}

TEST(Db, OpenFailureAndOtherKinds)
{
    TempDir dir;
    db::connection missing(db::dbms::sqlite, (dir / "no" / "such.db").string());
    EXPECT_FALSE(missing.is_ok());
    EXPECT_EQ(missing.get_result(), 14);  // cannot open
    EXPECT_STRNE(missing.get_error_message(), "");

    db::connection none(db::dbms::none, (dir / "x.db").string());
    EXPECT_FALSE(none.is_ok());
    EXPECT_EQ(none.get_result(), 1);
    EXPECT_STREQ(none.get_error_message(), "");
    EXPECT_EQ(none.get_dbms(), db::dbms::none);
    db::query q(none);
    EXPECT_EQ(q.prepare("select 1"), 1);
    EXPECT_EQ(q.set(0, 1), 1);
    EXPECT_EQ(q.set(0, 1LL), 1);
    EXPECT_EQ(q.set(0, 1.0), 1);
    EXPECT_EQ(q.set(0, "x"), 1);
    EXPECT_EQ(q.set_null(0), 1);
    EXPECT_FALSE(q.step());
    EXPECT_EQ(q.reset(), 1);
    EXPECT_EQ(q.get_int64(0), 0);
    EXPECT_EQ(q.get_string(0), "");
    db::transaction tr(none);
    EXPECT_EQ(tr.start(), 1);
    EXPECT_EQ(tr.commit(), 1);
    EXPECT_EQ(tr.rollback(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.db"));
}

TEST_F(DbTest, AWriterWaitsForALockReleasedWithinTheTimeout)
{
    db::connection a(db::dbms::sqlite, path);
    db::connection b(db::dbms::sqlite, path);
    ASSERT_EQ(Exec(a, "begin immediate"), db::result::done);
    ASSERT_EQ(Exec(a, "insert into t(a) values(1)"), db::result::done);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Exec(a, "commit");
    });
    EXPECT_EQ(Exec(b, "insert into t(a) values(2)"), db::result::done);
    holder.join();
    EXPECT_EQ(Cli(path, "select group_concat(a) from t"), "1,2\n");
}

// Closed connections leave their handles for the next ones; what a new connection sees must not
// depend on that.
TEST_F(DbTest, ANewConnectionSeesTheFileAsItIsNowAndNoLeftoverTransaction)
{
    {
        db::connection con(db::dbms::sqlite, path);
        ASSERT_EQ(Exec(con, "insert into t(a) values(1)"), db::result::done);
        // Left open when the connection closes: it is rolled back, not handed on.
        ASSERT_EQ(Exec(con, "begin immediate"), db::result::done);
        ASSERT_EQ(Exec(con, "insert into t(a) values(2)"), db::result::done);
    }
    {
        db::connection con(db::dbms::sqlite, path);
        db::query q(con);
        ASSERT_EQ(q.prepare("select group_concat(a) from t"), db::result::ok);
        ASSERT_TRUE(q.step());
        EXPECT_EQ(q.get_string(0), "1");
        q.close();
        // Not inside the other connection's transaction: a commit here has nothing to commit.
        EXPECT_EQ(Exec(con, "commit"), 1);  // SQLITE_ERROR
    }
    // The file replaced by another one under the same name.
    std::filesystem::remove(path);
    Cli(path, "create table other(x); insert into other values(42);");
    db::connection con(db::dbms::sqlite, path);
    db::query q(con);
    ASSERT_EQ(q.prepare("select x from other"), db::result::ok);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.get_int32(0), 42);
}

// Statements are kept for the next query of the same text on the same file: one taken up again
// has no bindings left, sees rows and columns added since by anyone, and one still held by a
// query is not shared with another.
TEST_F(DbTest, AKeptStatementStartsAfreshAndSeesTheFileAsItIsNow)
{
    const std::string insert = "insert into t(a, b) values(?, ?)";
    // The row count and the sum of b, through the one text every connection here uses.
    const auto totals = [](db::connection& con) {
        db::query q(con);
        EXPECT_EQ(q.prepare("select count(*), sum(b) from t"), db::result::ok);
        EXPECT_TRUE(q.step());
        return std::pair{q.get_int32(0), q.get_int32(1)};
    };
    {
        db::connection con(db::dbms::sqlite, path);
        db::query q(con);
        ASSERT_EQ(q.prepare(insert), db::result::ok);
        q.set(0, 1);
        q.set(1, 10);
        q.step();
        ASSERT_EQ(q.last_result(), db::result::done);
        EXPECT_EQ(totals(con), std::pair(1, 10));
    }
    {
        db::connection con(db::dbms::sqlite, path);
        db::query q(con);
        ASSERT_EQ(q.prepare(insert), db::result::ok);
        q.set(0, 2);  // b not bound this time: NULL, not the 10 of before
        q.step();
        ASSERT_EQ(q.last_result(), db::result::done);
        // The same text twice at once: two statements, each with its own rows.
        db::query read(con);
        ASSERT_EQ(read.prepare("select a from t order by a"), db::result::ok);
        ASSERT_TRUE(read.step());
        db::query again(con);
        ASSERT_EQ(again.prepare("select a from t order by a"), db::result::ok);
        ASSERT_TRUE(again.step());
        ASSERT_TRUE(again.step());
        EXPECT_EQ(again.get_int32(0), 2);
        EXPECT_EQ(read.get_int32(0), 1);
        EXPECT_EQ(totals(con), std::pair(2, 10));
    }
    Cli(path, "alter table t add column f integer; insert into t(a, b, f) values(3, 5, 7);");
    db::connection con(db::dbms::sqlite, path);
    EXPECT_EQ(totals(con), std::pair(3, 15));
    db::query star(con);
    ASSERT_EQ(star.prepare("select * from t where a = 3"), db::result::ok);
    ASSERT_TRUE(star.step());
    EXPECT_EQ(star.get_int32(5), 7);
}

// A process that makes many databases in passing does not keep them all open.
TEST_F(DbTest, ClosedConnectionsOfManyFilesKeepFewFilesOpen)
{
    const auto open_files = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto before = open_files();
    for (int i = 0; i < 150; ++i) {
        const std::string file = (dir / ("many-" + std::to_string(i) + ".db")).string();
        Cli(file, "create table t(a)");
        db::connection con(db::dbms::sqlite, file);
        ASSERT_EQ(Exec(con, "insert into t values(1)"), db::result::done);
    }
    EXPECT_LT(open_files() - before, 100);
}

}  // namespace
