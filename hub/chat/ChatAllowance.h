#pragma once
// The chat bytes each user may have stored over time: a budget of `per_hour` bytes that fills
// again at that pace (a user who wrote nothing for an hour has all of it). A batch that finds too
// little left is refused whole. Safe to use from any thread.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <ratio>
#include <unordered_map>

namespace Processor {

class ChatAllowance {
public:
    using Clock = std::chrono::steady_clock;

    // Takes `bytes` of the user's budget; false (nothing taken) when less is left. A bound of 0:
    // no bound.
    bool Take(std::int64_t user, std::uint64_t bytes, std::uint64_t per_hour, Clock::time_point now = Clock::now())
    {
        if (per_hour == 0)
            return true;
        std::lock_guard lock(mutex_);
        if (left_.size() >= kSweepAt)
            Sweep(per_hour, now);
        auto [it, added] = left_.try_emplace(user, Budget{static_cast<double>(per_hour), now});
        Budget& b = it->second;
        if (!added)
            Refill(b, per_hour, now);
        if (static_cast<double>(bytes) > b.bytes)
            return false;
        b.bytes -= static_cast<double>(bytes);
        return true;
    }

    // Gives taken bytes back (the batch was not stored after all).
    void GiveBack(std::int64_t user, std::uint64_t bytes, std::uint64_t per_hour)
    {
        if (per_hour == 0)
            return;
        std::lock_guard lock(mutex_);
        const auto it = left_.find(user);
        if (it == left_.end())
            return;
        it->second.bytes = std::min(static_cast<double>(per_hour), it->second.bytes + static_cast<double>(bytes));
    }

private:
    struct Budget {
        double bytes;  // left
        Clock::time_point at;  // when it was last filled
    };
    static constexpr std::size_t kSweepAt = 4096;

    static void Refill(Budget& b, std::uint64_t per_hour, Clock::time_point now)
    {
        const double hours = std::chrono::duration<double, std::ratio<3600>>(now - b.at).count();
        if (hours > 0)
            b.bytes = std::min(static_cast<double>(per_hour), b.bytes + hours * static_cast<double>(per_hour));
        b.at = now;
    }

    // Users whose budget is whole again are forgotten.
    void Sweep(std::uint64_t per_hour, Clock::time_point now)
    {
        for (auto it = left_.begin(); it != left_.end();) {
            Refill(it->second, per_hour, now);
            it = it->second.bytes >= static_cast<double>(per_hour) ? left_.erase(it) : std::next(it);
        }
    }

    std::mutex mutex_;
    std::unordered_map<std::int64_t, Budget> left_;
};

}  // namespace Processor
