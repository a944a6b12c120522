#include "hub/WorkTimer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "notify/PushNotificationSender.h"

namespace mt {

timer::timer(std::function<void()> callback, std::int32_t period_ms, std::function<void()> woken)
    : callback_(std::move(callback)), woken_(std::move(woken)), period_ms_(period_ms)
{
}

std::function<void()> timer::waker() const
{
    return [weak = std::weak_ptr<wait_state>(wait_)] {
        if (const auto state = weak.lock()) {
            {
                std::lock_guard lock(state->mutex);
                state->woken = true;
            }
            state->wake.notify_all();
        }
    };
}

timer::~timer()
{
    stop();
}

void timer::start(std::int32_t period_ms)
{
    if (running())
        return;
    period_ms_ = period_ms;
    running_.store(true, std::memory_order_release);
    thread_ = std::thread([this] { run(); });
}

void timer::stop()
{
    {
        // Under the wait mutex, so the thread cannot miss the wake-up between its check and its wait.
        std::lock_guard lock(wait_->mutex);
        if (!running_.exchange(false, std::memory_order_acq_rel))
            return;
    }
    wait_->wake.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void timer::run()
{
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    while (running()) {
        const auto started = clock::now();
        if (started >= next) {
            {
                // The call does what a wake-up asked for as well.
                std::lock_guard lock(wait_->mutex);
                wait_->woken = false;
            }
            callback_();
            // The period runs from the start of one call to the start of the next; an overrun does
            // not accumulate.
            next = std::max(started + std::chrono::milliseconds(period_ms_), clock::now());
        }
        bool woken = false;
        {
            std::unique_lock lock(wait_->mutex);
            wait_->wake.wait_until(lock, next, [this] { return !running() || wait_->woken; });
            woken = std::exchange(wait_->woken, false);
        }
        if (woken && running() && woken_)
            woken_();
    }
}

}  // namespace mt

namespace Processor {

namespace {

// Shared by every work timer of the process, so a hub restart does not start them over. Only
// timer threads touch them, one at a time (the old hub's thread is joined before a new one runs).
std::atomic<std::uint16_t> g_cleanup_ticks{0};
std::atomic<std::uint16_t> g_schedule_ticks{0};

}  // namespace

WorkTimer::WorkTimer(Jobs jobs, ClientContainer& clients, ConferenceContainer& conferences,
                     std::shared_ptr<spdlog::logger> system_log, std::shared_ptr<spdlog::logger> error_log,
                     WallClock now)
    : mt::timer([this] { onTimer(); }, kPeriodMs, [this] { AnnounceBoundDevices(); }),
      jobs_(std::move(jobs)),
      clients_(clients),
      conferences_(conferences),
      error_log_(std::move(error_log)),
      now_(now ? std::move(now) : WallClock([] { return std::time(nullptr); })),
      schedules_(clients, conferences, jobs_.main_db_path, jobs_.push, std::move(system_log),
                 [this] { return static_cast<std::int64_t>(now_()); })
{
}

WorkTimer::~WorkTimer()
{
    // The thread uses the members: it must be gone before they are.
    Stop();
}

void WorkTimer::Start()
{
    start(kPeriodMs);
}

void WorkTimer::Stop()
{
    stop();
}

void WorkTimer::AnnounceBoundDevices()
{
    try {
        if (jobs_.announce_bound_devices)
            jobs_.announce_bound_devices();
    } catch (const std::exception& e) {
        error_log_->warn("WorkTimer::onTimer ignored exception: {}", e.what());
    }
}

void WorkTimer::onTimer()
{
    AnnounceBoundDevices();
    try {
        // Each counter is reset only after its step succeeded, so a step that threw runs again
        // on the next tick.
        if (g_cleanup_ticks.fetch_add(1, std::memory_order_relaxed) >= kCleanupEvery - 1) {
            CleanupStaleSessions();
            RetryCallStatsCloses();
            g_cleanup_ticks.store(0, std::memory_order_relaxed);
        }
        if (g_schedule_ticks.fetch_add(1, std::memory_order_relaxed) >= kScheduleEvery - 1) {
            ScheduledWork();
            g_schedule_ticks.store(0, std::memory_order_relaxed);
        }
    } catch (const std::exception& e) {
        error_log_->warn("WorkTimer::onTimer ignored exception: {}", e.what());
    } catch (...) {
        error_log_->warn("WorkTimer::onTimer ignored unknown exception");
    }
    // Every 4th tick (once a second): the last-seen times of the notices since the last store.
    try {
        if (++last_seen_ticks_ >= kLastSeenEvery) {
            last_seen_ticks_ = 0;
            StoreLastSeen();
        }
    } catch (const std::exception& e) {
        error_log_->warn("WorkTimer::onTimer ignored exception: {}", e.what());
    }
}

void WorkTimer::CleanupStaleSessions()
{
    jobs_.sweep_stale_sessions();
}

void WorkTimer::RetryCallStatsCloses()
{
    if (jobs_.retry_call_stats_closes)
        jobs_.retry_call_stats_closes();
}

void WorkTimer::StoreLastSeen()
{
    jobs_.store_last_seen();
}

void WorkTimer::ScheduledWork()
{
    CheckUpdates();
    CheckTimeSchedules();
    CheckAutoConnects();
}

void WorkTimer::CheckUpdates()
{
    const std::time_t now = now_();
    if (now - last_update_check_ <= kUpdateCheckEvery)
        return;
    // Set first: a check that fails is not retried before the hour is over.
    last_update_check_ = now;
    try {
        jobs_.check_updates();
    } catch (const std::exception& e) {
        error_log_->warn("WorkTimer::CheckUpdates skipped: {}", e.what());
    } catch (...) {
        error_log_->warn("WorkTimer::CheckUpdates skipped: unknown exception");
    }
}

void WorkTimer::CheckTimeSchedules()
{
    schedules_.CheckTimeSchedules();
}

void WorkTimer::CheckAutoConnects()
{
    schedules_.CheckAutoConnects();
}

}  // namespace Processor
