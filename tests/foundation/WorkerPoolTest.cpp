// The bounded worker pool: jobs run on its threads, a full queue refuses at once, a throwing job
// leaves its thread working, and stop waits for the running job and lets go of every other.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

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
