// Many sessions joining at once each write their call statistics row into one history.db, while
// other writers (chat messages whose disk is slow) hold the file longer: every writer waits for its
// turn and no join loses its row. Writers behind one that never lets go give up together instead
// of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Db.h"
#include "foundation/ServerConfig.h"
#include "hub/conference/AttendanceRecords.h"
#include "hub/context/HubContext.h"
#include "hub/stores/Databases.h"
#include "hub/stores/Write.h"
#include "media/ConferenceStatistics.h"
#include "state/ClientContainer.h"
#include "tests/hub/FakeSession.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

namespace {

using Processor::SessionPtr;

// One chat message written in a transaction that holds the file for `hold`, as a slow disk would.
bool SlowWrite(const std::string& path, int n, std::chrono::milliseconds hold)
{
    db::connection con(db::dbms::sqlite, path);
    Processor::Stores::Write w(con);
    const std::string guid = "slow-" + std::to_string(n);
    w.Step("message", "insert into messages (guid, dt) values (?, ?)", {guid, static_cast<long long>(n)});
    std::this_thread::sleep_for(hold);
    return w.Commit();
}

TEST(CallStatsRace, SessionsJoiningAtOnceEachGetTheirRow)
{
    constexpr int kJoiners = 48;
    constexpr int kJoinsEach = 20;
    constexpr int kSlowWriters = 4;
    constexpr int kSlowWritesEach = 10;

    zvtest::TempDir dir;
    zvtest::LogCapture log;
    Processor::HubContext ctx{Common::ServerConfig::Read()};
    ctx.db.history = (dir / "history.db").string();
    ASSERT_TRUE(Processor::EnsureHistoryDatabase(ctx.db.history));
    Processor::ConferenceStatistics stats(ctx.system_log, ctx.error_log);  // not opened: no attendance
    Processor::AttendanceRecords attendance(ctx, stats);

    // Each joiner is one user whose sessions join and leave one after the other.
    std::vector<std::vector<SessionPtr>> sessions(kJoiners);
    for (int t = 0; t < kJoiners; ++t)
        for (int i = 0; i < kJoinsEach; ++i) {
            SessionPtr s = hubtest::NewSession();
            ctx.clients.AddClient(s, Proto::MemberType::Ordinary, "user" + std::to_string(t), "U", 100 + t, {}, 0, 0,
                                  0, "key", "", "inst" + std::to_string(i));
            sessions[t].push_back(std::move(s));
        }

    std::atomic<bool> go{false};
    std::atomic<int> slow_ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSlowWriters; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kSlowWritesEach; ++i)
                slow_ok += SlowWrite(ctx.db.history, t * kSlowWritesEach + i, std::chrono::milliseconds(20));
        });
    for (int t = 0; t < kJoiners; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (const SessionPtr& s : sessions[t])
                attendance.StartCallStats(s, "room", 1, 100 + t, 1000 + t);
        });
    go = true;
    for (auto& th : threads)
        th.join();

    EXPECT_EQ(slow_ok.load(), kSlowWriters * kSlowWritesEach);
    std::set<std::int32_t> ids;
    int missing = 0;
    for (const auto& of_user : sessions)
        for (const SessionPtr& s : of_user) {
            const std::int32_t id = ctx.clients.GetStatId(s);
            if (id < 1)
                ++missing;
            else
                ids.insert(id);
        }
    EXPECT_EQ(missing, 0) << zvtest::Dump(log.Find("call statistics not saved"));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kJoiners * kJoinsEach));
    EXPECT_EQ(zvtest::Sqlite(ctx.db.history, "select count(*) from call_stats where conference_tag = 'room';"),
              std::to_string(kJoiners * kJoinsEach) + "\n");
}

TEST(CallStatsRace, WritersBehindOneThatNeverGetsTheLockGiveUpTogether)
{
    constexpr int kWriters = 8;
    zvtest::TempDir dir;
    const std::string path = (dir / "history.db").string();
    ASSERT_TRUE(Processor::EnsureHistoryDatabase(path));
    db::connection holder(db::dbms::sqlite, path);
    ASSERT_EQ(holder.begin_write(), db::result::ok);

    std::vector<Processor::Stores::WriteError> errors(kWriters);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t)
        threads.emplace_back([&, t] {
            db::connection con(db::dbms::sqlite, path);
            Processor::Stores::Write w(con);
            w.Step("insert", "insert into call_stats (conference_tag, client_id, time_start) values ('x', 1, 1)");
            w.Commit(errors[t]);
        });
    for (auto& th : threads)
        th.join();
    for (const auto& e : errors) {
        EXPECT_EQ(e.step, "begin");
        EXPECT_EQ(e.code, db::result::busy);
        EXPECT_EQ(e.message, "database is locked");
    }

    // Once the holder is done, the next writer gets the file at once.
    db::query rollback(holder);
    ASSERT_EQ(rollback.prepare("rollback"), db::result::ok);
    rollback.step();
    db::connection con(db::dbms::sqlite, path);
    Processor::Stores::Write w(con);
    w.Step("insert", "insert into call_stats (conference_tag, client_id, time_start) values ('x', 1, 1)");
    EXPECT_TRUE(w.Commit()) << w.failed_step() << ": " << w.error();
}

}  // namespace
