// Many sessions joining at once each write their call statistics row into one history.db, while
// other writers (chat messages whose disk is slow) hold the file longer: every writer waits for its
// turn and no join loses its row. Each writer waits on its own budget: one ahead of it giving up
// does not make it fail, and behind a holder that never lets go it gives up when its own time ends.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Db.h"
#include "foundation/ServerConfig.h"
#include "hub/conference/AttendanceRecords.h"
#include "hub/context/HubContext.h"
#include "hub/stores/ChatHistoryStore.h"
#include "hub/stores/Databases.h"
#include "hub/stores/Write.h"
#include "media/ConferenceStatistics.h"
#include "state/ClientContainer.h"
#include "tests/hub/FakeSession.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// history.db in a folder of its own.
struct History {
    History() { EXPECT_TRUE(Processor::EnsureHistoryDatabase(path)); }
    zvtest::TempDir dir;
    const std::string path = (dir / "history.db").string();
};

// A write transaction of this process that holds the file until the object goes (rolled back).
struct HeldFile {
    explicit HeldFile(const std::string& path) : con(db::dbms::sqlite, path), write(con) {}
    db::connection con;
    Processor::Stores::Write write;
};

// One writer of a call statistics row on a connection of its own: when it asks to begin (after the
// others started), with the history writers' longer budget or a plain connection's; when the begin
// answered, and how its write ended.
struct Attempt {
    Attempt() = default;
    Attempt(milliseconds asks_at, bool chat = false) : asks_at(asks_at), chat(chat) {}

    milliseconds asks_at{0};
    bool chat = false;
    Clock::time_point asked, answered;
    bool ok = false;
    Processor::Stores::WriteError error;
};

// `asking`, when given, is set as the writer asks.
void WriteRow(const std::string& path, Attempt& a, std::atomic<bool>* asking = nullptr)
{
    db::connection con(db::dbms::sqlite, path);
    if (a.chat)
        Processor::ConfigureHistoryConnection(con);
    a.asked = Clock::now();
    if (asking != nullptr)
        asking->store(true);
    Processor::Stores::Write w(con);
    a.answered = Clock::now();
    w.Step("insert", "insert into call_stats (conference_tag, client_id, time_start) values ('x', 1, 1)");
    a.ok = w.Commit(a.error);
}

// Starts one thread per attempt, each at its time from when the first asked, and each only once
// the one before it has asked (opening a connection can take a while on a loaded machine, and the
// order of asking is what the tests are about); returns once the last has asked.
std::vector<std::thread> StartWriters(const std::string& path, std::vector<Attempt>& attempts)
{
    std::vector<std::thread> threads;
    for (Attempt& a : attempts) {
        if (&a != &attempts.front())
            std::this_thread::sleep_until(attempts.front().asked + a.asks_at);
        std::atomic<bool> asking{false};
        threads.emplace_back([&path, &a, &asking] { WriteRow(path, a, &asking); });
        while (!asking.load())
            std::this_thread::yield();
    }
    return threads;
}

void ExpectGaveUp(const Attempt& a, milliseconds budget)
{
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error.step, "begin");
    EXPECT_EQ(a.error.code, db::result::busy);
    EXPECT_EQ(a.error.message, "database is locked");
    EXPECT_GE(a.answered - a.asked, budget);
}

// A transaction holds history.db for about 700 ms. The first writer in line runs out of its 500 ms
// while the file is still held and gives up; two writers that joined shortly before go on waiting on
// their own budgets and both begin once the lock is free.
TEST(CallStatsRace, WritersBehindOneThatGivesUpWaitOnTheirOwnBudget)
{
    History history;
    auto holder = std::make_unique<HeldFile>(history.path);
    ASSERT_TRUE(holder->write.ok());
    std::this_thread::sleep_for(milliseconds(100));

    // The later two ask just before the first one's budget runs out.
    std::vector<Attempt> attempts{{milliseconds(0)}, {milliseconds(450)}, {milliseconds(470)}};
    std::vector<std::thread> threads = StartWriters(history.path, attempts);
    threads[0].join();
    // The lock is freed a moment after the first gave up.
    std::this_thread::sleep_for(milliseconds(100));
    const Clock::time_point freed = Clock::now();
    holder.reset();
    for (auto& th : threads)
        if (th.joinable())
            th.join();

    ExpectGaveUp(attempts[0], milliseconds(500));
    for (const Attempt* a : {&attempts[1], &attempts[2]}) {
        EXPECT_TRUE(a->ok) << a->error.step << ": " << a->error.message;
        EXPECT_GE(a->answered, freed);
    }
    EXPECT_EQ(zvtest::Sqlite(history.path, "select count(*) from call_stats;"), "2\n");
}

// An operator's sqlite3 holds history.db and never lets go: every writer gives up at the end of its
// own budget counted from when it asked, none earlier, whatever the ones ahead of it do: the
// plain writers' 500 ms end long before the 5 s of the chat writer at the head of the line,
// and a chat writer behind them keeps its 5 s. Once the holder is gone, the next writer gets the
// file.
TEST(CallStatsRace, WritersBehindOneThatNeverGetsTheLockEachGiveUpAtTheEndOfTheirOwnBudget)
{
    History history;
    auto holder = std::make_unique<zvtest::ForeignWriter>(history.path, history.dir / "holder.fifo");
    ASSERT_TRUE(holder->Holds());

    // Chat and statistics writers, asking in this order while the first waits.
    std::vector<Attempt> attempts{
        {milliseconds(0), true}, {milliseconds(20), false}, {milliseconds(40), true}, {milliseconds(300), false}};
    for (auto& th : StartWriters(history.path, attempts))
        th.join();

    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.chat ? "chat writer" : "plain writer");
        ExpectGaveUp(a, milliseconds(a.chat ? 5000 : 500));
        // A plain writer does not wait for the chat writer at the head of the line.
        if (!a.chat) {
            EXPECT_LT(a.answered, attempts[0].answered);
        }
    }

    holder.reset();
    Attempt next;
    WriteRow(history.path, next);
    EXPECT_TRUE(next.ok) << next.error.step << ": " << next.error.message;
}

// Chat writers wait in line for their whole 5 s like any other writer: one that has waited past the
// plain writers' 500 ms keeps its place ahead of one that came later, and each begins as the
// one before it is done.
TEST(CallStatsRace, ChatWritersKeepTheirPlaceInLineForTheirWholeBudget)
{
    History history;
    auto holder = std::make_unique<HeldFile>(history.path);
    ASSERT_TRUE(holder->write.ok());

    std::vector<Attempt> attempts{{milliseconds(0), true}, {milliseconds(20), true}, {milliseconds(600), true}};
    std::vector<std::thread> threads = StartWriters(history.path, attempts);
    std::this_thread::sleep_for(milliseconds(50));
    holder.reset();
    for (auto& th : threads)
        th.join();

    for (const Attempt& a : attempts)
        EXPECT_TRUE(a.ok) << a.error.step << ": " << a.error.message;
    EXPECT_LT(attempts[0].answered, attempts[1].answered);
    EXPECT_LT(attempts[1].answered, attempts[2].answered);
}

// The hub's statistics of one participant, on a history.db that an operator's sqlite3 may hold.
struct Attendance {
    Attendance()
    {
        ctx.db.history = history.path;
        session = hubtest::NewSession();
        ctx.clients.AddClient(session, Proto::MemberType::Ordinary, "carol", "C", 7, {}, 0, 0, 0, "key", "", "inst");
    }
    std::string Row() const
    {
        return zvtest::Sqlite(history.path, "select client_id, time_end is null from call_stats;");
    }

    History history;
    zvtest::LogCapture log;
    Processor::HubContext ctx{Common::ServerConfig::Read()};
    Processor::ConferenceStatistics stats{ctx.system_log, ctx.error_log};  // not opened: no attendance
    Processor::AttendanceRecords attendance{ctx, stats};
    SessionPtr session;
};

// history.db held for two seconds, a stall the chat's writers ride out: a join in it waits and
// keeps its row.
TEST(CallStatsRace, AJoinInAStallTheChatRidesOutKeepsItsRow)
{
    Attendance a;
    auto holder = std::make_unique<zvtest::ForeignWriter>(a.history.path, a.history.dir / "holder.fifo");
    ASSERT_TRUE(holder->Holds());
    std::thread join([&] { a.attendance.StartCallStats(a.session, "room", 1, 7, 1000); });
    std::this_thread::sleep_for(milliseconds(2000));
    holder.reset();
    join.join();

    EXPECT_GT(a.ctx.clients.GetStatId(a.session), 0) << zvtest::Dump(a.log.Find("call statistics not saved"));
    EXPECT_EQ(a.Row(), "7|1\n");
}

// A leave whose end cannot be written while history.db stays held is logged, and the end (the time
// of the leave, not of the retry) is written once the file is free again.
TEST(CallStatsRace, AnEndThatCannotBeWrittenIsLoggedAndWrittenLater)
{
    Attendance a;
    a.attendance.StartCallStats(a.session, "room", 1, 7, 1000);
    ASSERT_GT(a.ctx.clients.GetStatId(a.session), 0);
    const auto left = std::time(nullptr);
    {
        zvtest::ForeignWriter holder(a.history.path, a.history.dir / "holder.fifo");
        ASSERT_TRUE(holder.Holds());
        a.attendance.FinishCallStats(a.session);
        EXPECT_EQ(a.log.Find("call statistics not closed").size(), 1u);
        a.attendance.RetryCallStatsCloses();  // still held: kept for the next try
        EXPECT_EQ(a.Row(), "7|1\n");
    }
    const auto before_retry = std::time(nullptr);
    a.attendance.RetryCallStatsCloses();
    EXPECT_EQ(a.Row(), "7|0\n");
    const long long end = std::stoll(zvtest::Sqlite(a.history.path, "select time_end from call_stats;"));
    EXPECT_GE(end, left);
    EXPECT_LT(end, before_retry);
    a.attendance.RetryCallStatsCloses();  // nothing left
    EXPECT_EQ(a.log.Find("call statistics not closed").size(), 1u);
}

}  // namespace
