// Databases in write-ahead-log mode opened, written and closed on many threads at once: while one
// thread allocates its log's index, others open and close files of their own. The allocation uses
// only the index's own descriptor and never looks at another thread's, and every database keeps
// what was written to it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/Db.h"
#include "tests/support/TempDir.h"

namespace {

int Exec(db::connection& con, const std::string& sql)
{
    db::query q(con);
    if (const int rc = q.prepare(sql); rc != db::result::ok)
        return rc;
    q.step();
    return q.last_result();
}

long long Count(const std::string& path)
{
    db::connection con(db::dbms::sqlite, path);
    db::query q(con);
    if (q.prepare("select count(*) from t") != db::result::ok || !q.step())
        return -1;
    return q.get_int64(0);
}

TEST(DatabaseIndexRace, LogsOpenedOnManyThreadsAtOnceEachAllocateTheirOwnIndex)
{
    constexpr int kThreads = 8;
    constexpr int kDatabasesEach = 12;
    zvtest::TempDir dir;
    std::vector<std::thread> threads;
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kDatabasesEach; ++i) {
                const std::string path = (dir / ("t" + std::to_string(t) + "-" + std::to_string(i) + ".db")).string();
                db::connection con(db::dbms::sqlite, path);
                if (!con.is_ok() || Exec(con, "pragma journal_mode=wal") != db::result::row ||
                    Exec(con, "create table t(a integer)") != db::result::done ||
                    Exec(con, "insert into t(a) values (1), (2), (3)") != db::result::done)
                    ++failures[t];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        for (int i = 0; i < kDatabasesEach; ++i)
            EXPECT_EQ(Count((dir / ("t" + std::to_string(t) + "-" + std::to_string(i) + ".db")).string()), 3);
    }
}

}  // namespace
