#pragma once
// The hub's periodic work: one thread that ticks every 250 ms. Every 5th tick sweeps the command
// sessions that stayed stale past their grace; every 33rd tick runs the scheduled work; every
// 4th tick stores the users' last-seen times.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <thread>

#include "hub/conference/ScheduledConnections.h"

namespace spdlog {
class logger;
}

namespace mt {

// A thread that calls its callback once per period, measured from the start of one call to the
// start of the next; a call that overruns the period is followed by the next one at once. Woken
// (waker()) between two calls, it calls `woken` at once, the period unchanged.
class timer {
public:
    explicit timer(std::function<void()> callback, std::int32_t period_ms = 1000,
                   std::function<void()> woken = {});
    ~timer();
    timer(const timer&) = delete;
    timer& operator=(const timer&) = delete;
    // What wakes the thread for `woken`, from any thread; it may outlive the timer (it then does
    // nothing).
    std::function<void()> waker() const;

protected:
    // Nothing when already running.
    void start(std::int32_t period_ms);
    // Returns once the thread has ended; a stop interrupts the wait between two calls.
    void stop();
    bool running() const { return running_.load(std::memory_order_acquire); }

private:
    void run();

    // The wait between calls, shared with the wakers.
    struct wait_state {
        std::mutex mutex;
        std::condition_variable wake;
        bool woken = false;
    };

    std::atomic<bool> running_{false};
    std::thread thread_;
    std::function<void()> callback_;
    std::function<void()> woken_;
    std::int32_t period_ms_;
    const std::shared_ptr<wait_state> wait_ = std::make_shared<wait_state>();
};

}  // namespace mt

namespace Processor {

class ClientContainer;
class ConferenceContainer;
class PushNotificationSender;

class WorkTimer : public mt::timer {
public:
    // Unix time in seconds for the scheduled work (tests pass their own).
    using WallClock = std::function<std::time_t()>;

    static constexpr std::int32_t kPeriodMs = 250;
    static constexpr std::uint16_t kCleanupEvery = 5;    // ticks
    static constexpr std::uint16_t kScheduleEvery = 33;  // ticks
    static constexpr std::uint16_t kLastSeenEvery = 4;   // ticks
    static constexpr std::time_t kUpdateCheckEvery = 3600;  // seconds, at most

    // What the ticks run of the hub's areas.
    struct Jobs {
        // Removes the command sessions that stayed stale past their grace.
        std::function<void()> sweep_stale_sessions;
        // Stores the last-seen notices since the last store.
        std::function<void()> store_last_seen;
        // The hub's update check.
        std::function<void()> check_updates;
        // Where main.db is (known once the hub runs).
        std::function<std::string()> main_db_path;
        // May be absent: invitations then go only to live sessions.
        PushNotificationSender* push = nullptr;
        // The call statistics' ends that could not be written yet (may be absent).
        std::function<void()> retry_call_stats_closes;
        // Every tick, and at once when woken (AnnounceSoon): the new devices whose media began
        // flowing are announced to their viewers.
        std::function<void()> announce_bound_devices;
    };

    WorkTimer(Jobs jobs, ClientContainer& clients, ConferenceContainer& conferences,
              std::shared_ptr<spdlog::logger> system_log, std::shared_ptr<spdlog::logger> error_log, WallClock now = {});
    ~WorkTimer();

    void Start();
    // Returns once no tick can run any more.
    void Stop();
    // From any thread (a translator's): a device's media began flowing; its viewers are told
    // without waiting for the next tick. May outlive the timer.
    std::function<void()> AnnounceSoon() const { return waker(); }

    // One tick; the timer thread calls it every 250 ms, tests call it directly. Exceptions are
    // logged and contained: the step that threw runs again on the next tick.
    void onTimer();

private:
    // Every tick, and when woken: the devices whose media began flowing are announced.
    void AnnounceBoundDevices();
    // Every 5th tick: removal of expired stale command sessions.
    void CleanupStaleSessions();
    // Every 33rd tick: update check, time schedules and auto-connect conferences.
    void ScheduledWork();
    // Every 5th tick, with the stale sessions: the call statistics' ends written again.
    void RetryCallStatsCloses();
    // Every 4th tick: clients.last_seen of the notices since the last store (one transaction a
    // second keeps the database free for the logons' reads).
    void StoreLastSeen();
    // The hub's update check, at most once an hour.
    void CheckUpdates();
    // Invitations of the members of scheduled meetings and of auto-connect conferences.
    void CheckTimeSchedules();
    void CheckAutoConnects();

    Jobs jobs_;
    [[maybe_unused]] ClientContainer& clients_;
    [[maybe_unused]] ConferenceContainer& conferences_;
    std::shared_ptr<spdlog::logger> error_log_;
    [[maybe_unused]] WallClock now_;
    // The scheduled work keeps its state here (touched only by the timer thread).
    std::time_t last_update_check_ = 0;
    std::uint16_t last_seen_ticks_ = 0;
    ScheduledConnections schedules_;
};

}  // namespace Processor
