// An I/O thread's timers: many sources due at once run over several turns of the loop, with the
// datagrams that came meanwhile handled in between; a source detached meanwhile is never called;
// one that always asks to be called at once is called once a pass, not in a loop.
#include "webrtc/rtc/IoThread.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Timed final : rtc::IoSource {
    std::function<void(rtc::IoThread&)> fire;
    bool again = false;  // asks to be called again at the time it was called for
    std::atomic<int> calls{0};
    int fd = eventfd(0, EFD_CLOEXEC);  // never readable: only the timers call in
    ~Timed() override { ::close(fd); }
    void readable(rtc::IoThread&) override {}
    Clock::time_point timers(rtc::IoThread& io, Clock::time_point now) override
    {
        ++calls;
        if (fire)
            fire(io);
        return again ? now : Clock::time_point::max();
    }
};

struct Inbox final : rtc::HandedOver {
    std::function<void()> handled;
    void handedOver(rtc::IoThread&, std::byte*, size_t) override { handled(); }
};

}  // namespace

TEST(IoTimers, ManyDueAtOnceRunOverSeveralTurnsAndADetachedSourceIsNeverCalled)
{
    constexpr int kSources = 100;
    rtc::IoThread io;
    std::atomic<int> fired{0}, doomedCalls{0};
    std::atomic<int> firedBeforeDatagram{-1};
    auto inbox = std::make_shared<Inbox>();
    inbox->handled = [&] { firedBeforeDatagram = fired.load(); };
    std::vector<std::shared_ptr<Timed>> sources;
    for (int i = 0; i < kSources; ++i)
        sources.push_back(std::make_shared<Timed>());
    // Due a little after the others, and detached (its last owner gone) by the first timer to run.
    auto doomed = std::make_shared<Timed>();
    doomed->fire = [&](rtc::IoThread&) { ++doomedCalls; };
    // The first timer to run also hands the thread a datagram.
    std::atomic<bool> first{true};
    for (auto& source : sources)
        source->fire = [&](rtc::IoThread& thread) {
            ++fired;
            if (!first.exchange(false))
                return;
            const std::byte datagram[8]{};
            EXPECT_EQ(thread.handOver(inbox, datagram, sizeof datagram), rtc::IoThread::Taken::Yes);
            thread.detach(*doomed);
            doomed.reset();
        };
    io.runAndWait([&] {
        const auto now = rtc::IoSource::Clock::now();
        io.attach(doomed->fd, doomed);
        io.schedule(*doomed, now + 20ms);
        for (auto& source : sources) {
            io.attach(source->fd, source);
            io.schedule(*source, now);
        }
    });
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (fired < kSources && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(60ms);  // past the detached source's time
    io.runAndWait([] {});

    EXPECT_EQ(fired.load(), kSources);
    for (auto& source : sources)
        EXPECT_EQ(source->calls.load(), 1);
    EXPECT_EQ(doomedCalls.load(), 0);
    // The datagram did not wait for every timer that was due with it.
    EXPECT_GE(firedBeforeDatagram.load(), 1);
    EXPECT_LT(firedBeforeDatagram.load(), kSources / 2);
}

TEST(IoTimers, ASourceAlwaysDueRunsOncePerPass)
{
    rtc::IoThread io;
    auto eager = std::make_shared<Timed>();
    eager->again = true;
    io.runAndWait([&] {
        io.attach(eager->fd, eager);
        io.schedule(*eager, rtc::IoSource::Clock::now());
    });
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);
    io.runAndWait([&] { io.detach(*eager); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Passes are 5 ms apart at the least.
    EXPECT_GE(eager->calls.load(), 1);
    EXPECT_LE(eager->calls.load(), elapsed / 5ms + 2);
}
