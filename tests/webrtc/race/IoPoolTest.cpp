// The I/O pool: sources go to the thread that serves the fewest, and the pool takes more threads
// (up to half the cores) when every thread already serves many.
#include "media/transport/UDPSocket.h"
#include "webrtc/rtc/IoThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

TEST(IoPool, SpreadsSourcesOverItsThreadsAndGrowsWithThemUpToHalfTheCores)
{
    constexpr size_t kSources = 300;
    constexpr size_t kPerThread = 128;  // sources a thread takes before the pool grows
    const size_t cores = std::thread::hardware_concurrency();
    const size_t least = std::clamp<size_t>(cores / 4, 1, 4);
    const size_t most = std::clamp<size_t>(cores / 2, least, 8);
    EXPECT_EQ(rtc::IoThread::PoolSize(), least);

    Transport::UDPSocket::Binding where;
    where.loopback = true;
    std::string error;
    std::vector<std::shared_ptr<rtc::SocketReader>> readers;
    std::map<rtc::IoThread*, size_t> served;
    for (size_t i = 0; i < kSources; ++i) {
        auto socket = std::make_shared<Transport::UDPSocket>();
        ASSERT_TRUE(socket->Open(where, &error)) << error;
        rtc::IoThread& io = rtc::IoThread::Pick();
        ++served[&io];
        readers.push_back(rtc::SocketReader::Start(io, socket, [](const uint8_t*, size_t, const Transport::Address&) {}));
    }
    const size_t wanted = std::min(most, std::max(least, (kSources + kPerThread - 1) / kPerThread));
    EXPECT_EQ(rtc::IoThread::PoolSize(), wanted);
    EXPECT_EQ(served.size(), wanted);
    size_t busiest = 0;
    for (const auto& [io, count] : served)
        busiest = std::max(busiest, count);
    if (wanted < most)
        EXPECT_LE(busiest, kPerThread);
    else
        EXPECT_LE(busiest, (kSources + wanted - 1) / wanted + 1);
    for (auto& r : readers)
        r->stop();
    // Each thread lets go of its stopped readers at the end of its turn; one more turn on each, and
    // this test drops the last of them, not a thread while the process already exits.
    for (const auto& [io, count] : served)
        io->runAndWait([] {});
}

// What a task holds goes before runAndWait returns: a caller that ends the process next (its
// loggers with it) never meets an I/O thread still dropping the last reference to a connection.
TEST(IoPool, WhatATaskHoldsIsGoneWhenRunAndWaitReturns)
{
    struct Held {
        explicit Held(std::atomic<bool>& gone) : gone(gone) {}
        ~Held()
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gone = true;
        }
        std::atomic<bool>& gone;
    };
    std::atomic<bool> gone{false};
    auto held = std::make_shared<Held>(gone);
    rtc::IoThread::Pick().runAndWait([held = std::move(held)] {});
    EXPECT_TRUE(gone.load());
}
