// The reader-writer lock that tries briefly before it sleeps: writers exclude everyone, readers
// share, and a thread that found it held past its trying time sleeps and gets it once it is free.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "foundation/BriefSharedMutex.h"

using Common::BriefSharedMutex;

TEST(BriefSharedMutex, WritersExcludeEveryoneAndReadersSeeWholeChanges)
{
    BriefSharedMutex mutex;
    long first = 0, second = 0;  // changed together under the lock
    std::atomic<bool> torn{false};
    constexpr int kWriters = 4, kReaders = 2, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::unique_lock lock(mutex);
                ++first;
                ++second;
            }
        });
    for (int r = 0; r < kReaders; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                std::shared_lock lock(mutex);
                if (first != second)
                    torn = true;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(first, long(kWriters) * kRounds);
}

TEST(BriefSharedMutex, AWaiterSleepsThroughALongHoldAndGetsTheLockAfter)
{
    BriefSharedMutex mutex;
    std::atomic<int> got{0};
    std::unique_lock held(mutex);
    EXPECT_FALSE(mutex.try_lock_shared());
    std::thread reader([&] {
        std::shared_lock lock(mutex);
        ++got;
    });
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        ++got;
    });
    // Far past the trying time: both wait asleep, neither got in.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got.load(), 0);
    held.unlock();
    reader.join();
    writer.join();
    EXPECT_EQ(got.load(), 2);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}
