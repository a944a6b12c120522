/*
 * Keeps the time each call began under caller, caller's connection and callee, with one mutex
 * around every access. Callers pass in the time, so expiry is judged by their clock reading.
 */
#include "hub/conference/PendingCalls.h"

namespace Processor {

void PendingCalls::Add(std::int64_t caller_id, std::int32_t caller_connection_id, std::int64_t callee_id,
                       Clock::time_point now)
{
    std::lock_guard lock(mutex_);
    // Each new call sweeps out the expired ones, as no timer does.
    for (auto it = calls_.begin(); it != calls_.end();) {
        if (now - it->second >= ttl_)
            it = calls_.erase(it);
        else
            ++it;
    }
    // Calling again restarts the ringing time.
    calls_[Key{caller_id, caller_connection_id, callee_id}] = now;
}

void PendingCalls::Cancel(std::int64_t caller_id, std::int32_t caller_connection_id, std::int64_t callee_id)
{
    std::lock_guard lock(mutex_);
    calls_.erase(Key{caller_id, caller_connection_id, callee_id});
}

bool PendingCalls::IsPending(std::int64_t caller_id, std::int32_t caller_connection_id, std::int64_t callee_id,
                             Clock::time_point now) const
{
    std::lock_guard lock(mutex_);
    auto it = calls_.find(Key{caller_id, caller_connection_id, callee_id});
    // With 600 seconds, a call aged 599 is pending and one aged 600 is not, even while still
    // stored.
    return it != calls_.end() && now - it->second < ttl_;
}

std::size_t PendingCalls::size() const
{
    std::lock_guard lock(mutex_);
    return calls_.size();
}

}  // namespace Processor
