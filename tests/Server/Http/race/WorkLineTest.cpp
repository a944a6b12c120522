// The line in front of a worker pool, with a real pool: the addresses' turns at the threads, the
// shares of an address and of an account, and what an address may hold waiting.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Server/Http/WorkLine.h"
#include "tests/support/WaitFor.h"

namespace {

// Jobs that wait until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Wait()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void Open()
    {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

// How many jobs of a kind run at once, and the most that ever did.
struct Tally {
    std::atomic<int> running{0}, most{0}, done{0};
    void Enter()
    {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
    }
    void Leave()
    {
        --running;
        ++done;
    }
};

// Two threads, one of them for an address at a time: a busy address's checks wait while another
// address's check runs beside them.
TEST(FrontShares, AnAddressRunsItsShareOfTheCredentialThreadsAndTheOthersTakeTurns)
{
    Common::WorkerPool pool(2, 64);
    work_line line(pool, 64, 1);
    Gate gate;
    Tally busy;
    std::atomic<int> other_done{0};
    const auto held = [&] {
        busy.Enter();
        gate.Wait();
        busy.Leave();
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(line.try_post("198.51.100.1", "", held));
    ASSERT_TRUE(line.try_post("192.0.2.1", "", [&] { ++other_done; }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return other_done.load() == 1; }));
    EXPECT_EQ(busy.running.load(), 1);
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return busy.done.load() == 4; }));
    EXPECT_EQ(busy.most.load(), 1);
    line.stop();
    pool.stop();
}

// One account's blocking commands from two addresses, each address within its share of two
// threads: together they run on one thread, the account's share, and an address whose next job is
// the account's steps aside; another user's commands, from a third address, run beside them.
// Unlimited by account, the account would hold all three threads.
TEST(FrontShares, AnAccountRunsItsShareOfTheWorkersFromEveryAddress)
{
    Common::WorkerPool pool(3, 64);
    work_line line(pool, 64, 2, 1);
    EXPECT_EQ(line.per_address(), 2u);
    EXPECT_EQ(line.per_user(), 1u);
    Gate gate;
    Tally mallory;
    std::atomic<int> bob_done{0};
    const auto held = [&] {
        mallory.Enter();
        gate.Wait();
        mallory.Leave();
    };
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(line.try_post("198.51.100.1", "mallory", held));
        ASSERT_TRUE(line.try_post("198.51.100.2", "mallory", held));
    }
    // A job of another account behind the account's, on the address that steps aside: in its turn.
    std::atomic<int> behind{0};
    ASSERT_TRUE(line.try_post("198.51.100.2", "trent", [&] { ++behind; }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return mallory.running.load() == 1; }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(line.try_post("192.0.2.1", "bob", [&] { ++bob_done; }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return bob_done.load() == 3; }));
    EXPECT_EQ(mallory.running.load(), 1);
    EXPECT_EQ(behind.load(), 0);
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return mallory.done.load() == 8 && behind.load() == 1; }));
    EXPECT_EQ(mallory.most.load(), 1);
    line.stop();
    pool.stop();
}

// One thread: the addresses take turns job by job, so the next address's job runs after the one
// running, ahead of the busy address's others; sessions of no account run within the address's
// share alone.
TEST(FrontShares, TheNextAddressRunsNextAheadOfTheBusyAddresssOtherJobs)
{
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 64, 1, 1);
    Gate gate;
    std::mutex m;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] {
        gate.Wait();
        note("busy-1");
    }));
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { note("busy-2"); }));
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { note("busy-3"); }));
    ASSERT_TRUE(line.try_post("192.0.2.1", "carol", [&] { note("carol"); }));
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] {
        std::lock_guard lock(m);
        return order.size() == 4;
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"busy-1", "carol", "busy-2", "busy-3"}));
    line.stop();
    pool.stop();
}

// A line of eight places: one address holds at most four waiting, the next is refused while
// another address finds room; the whole line full refuses every address. What waited runs once
// the thread is free, and nothing waits after stop().
TEST(FrontShares, AnAddressHoldsAtMostHalfOfTheLinesPlaces)
{
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 8, 1);
    EXPECT_EQ(line.address_limit(), 4u);
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] {
        gate.Wait();
        ++ran;
    }));
    // The first has left the line for the thread: four more of the address wait.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(line.try_post("198.51.100.1", "", [&] { ++ran; })) << i;
    EXPECT_FALSE(line.try_post("198.51.100.1", "", [&] { ++ran; }));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(line.try_post("192.0.2." + std::to_string(i + 1), "", [&] { ++ran; })) << i;
    EXPECT_FALSE(line.try_post("203.0.113.1", "", [&] { ++ran; }));
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return ran.load() == 9; }));
    line.stop();
    EXPECT_FALSE(line.try_post("203.0.113.1", "", [&] { ++ran; }));
    pool.stop();
}

}  // namespace
