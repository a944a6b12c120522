// The credential checks' line with a real pool: the addresses' turns at the threads.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "Server/Http/CheckLine.h"
#include "tests/support/WaitFor.h"

namespace {

// Two threads, one of them for an address at a time: a busy address's checks wait while another
// address's check runs beside them.
TEST(FrontShares, AnAddressRunsItsShareOfTheCredentialThreadsAndTheOthersTakeTurns)
{
    Common::WorkerPool pool(2, 64);
    check_line line(pool, 64, 1);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> busy_running{0}, busy_max{0}, other_done{0};
    const auto busy = [&] {
        const int now = ++busy_running;
        for (int seen = busy_max.load(); now > seen && !busy_max.compare_exchange_weak(seen, now);) {
        }
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        --busy_running;
    };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(line.try_post("198.51.100.1", busy));
    ASSERT_TRUE(line.try_post("192.0.2.1", [&] { ++other_done; }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return other_done.load() == 1; }));
    EXPECT_EQ(busy_running.load(), 1);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(zvtest::WaitFor([&] { return busy_running.load() == 0; }));
    EXPECT_EQ(busy_max.load(), 1);
    line.stop();
    pool.stop();
}

}  // namespace
