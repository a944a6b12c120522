// The bounded worker pool: jobs run on its threads, a full queue refuses at once, a throwing job
// leaves its thread working, and stop waits for the running job and lets go of every other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/WorkerPool.h"

using Common::WorkerPool;

namespace {

// A job that holds its thread until released.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::promise<void> entered;
};

}  // namespace

TEST(WorkerPool, FullQueueRefusesAtOnceAndTheRestRun)
{
    WorkerPool pool(1, 2);
    EXPECT_EQ(pool.threads(), 1);
    Gate gate;
    auto entered = gate.entered.get_future();
    ASSERT_TRUE(pool.try_post([&gate] {
        gate.entered.set_value();
        gate.opened.wait();
    }));
    entered.wait();  // the worker holds the first job; the queue is empty again

    std::atomic<int> ran{0};
    auto counted = std::make_unique<int>(1);  // move-only jobs are accepted
    EXPECT_TRUE(pool.try_post([&ran, p = std::move(counted)] { ran += *p; }));
    EXPECT_TRUE(pool.try_post([&ran] { ++ran; }));
    bool refused_ran = false;
    EXPECT_FALSE(pool.try_post([&refused_ran] { refused_ran = true; }));

    gate.open.set_value();
    std::promise<void> last;
    auto done = last.get_future();
    while (!pool.try_post([&last] { last.set_value(); }))
        std::this_thread::yield();
    done.wait();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(refused_ran);
}

TEST(WorkerPool, ThrowingJobKeepsTheThreadAndStopReleasesEveryJob)
{
    WorkerPool pool(0, 4);  // raised to one thread
    EXPECT_EQ(pool.threads(), 1);
    ASSERT_TRUE(pool.try_post([] { throw std::runtime_error("job failed"); }));
    std::promise<void> after;
    auto ran = after.get_future();
    ASSERT_TRUE(pool.try_post([&after] { after.set_value(); }));
    ran.wait();

    Gate gate;
    auto entered = gate.entered.get_future();
    ASSERT_TRUE(pool.try_post([&gate] {
        gate.entered.set_value();
        gate.opened.wait();
    }));
    entered.wait();
    auto owned = std::make_shared<int>(7);
    ASSERT_TRUE(pool.try_post([owned] {}));
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.open.set_value();
    });
    pool.stop();  // waits for the running job; the waiting one is run or dropped, never kept
    opener.join();
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_FALSE(pool.try_post([] {}));
}

// Jobs come from several threads at once, in bursts and with pauses around the time a thread
// watches the queue before it sleeps: every one runs, none waits for a later job to wake a thread.
TEST(WorkerPool, JobsPostedWhileAThreadWatchesOrSleepsAllRun)
{
    WorkerPool pool(3, 100000);
    constexpr int kProducers = 4;
    constexpr int kJobs = 4000;
    std::atomic<int> ran{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&pool, &ran, p] {
            for (int i = 0; i < kJobs; ++i) {
                ASSERT_TRUE(pool.try_post([&ran] { ran.fetch_add(1); }));
                // Pauses from none to a few times the watch, differing between the producers.
                if ((i + p) % 7 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + p * 11) % 200));
            }
        });
    for (auto& t : producers)
        t.join();
    // Single jobs, each the last for a while: each runs without another job behind it to wake a
    // thread, whether it came while a thread watched the queue or after it fell asleep.
    for (int i = 0; i < 200; ++i) {
        std::promise<void> single;
        auto done = single.get_future();
        ASSERT_TRUE(pool.try_post([&single] { single.set_value(); }));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << i;
        std::this_thread::sleep_for(std::chrono::microseconds(i % 120));
    }
    for (int i = 0; i < 500 && ran.load() < kProducers * kJobs; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ran.load(), kProducers * kJobs);
}
