/*
 * Keeps one time per user in a map that Record fills and Store empties into AccountStore, the
 * destructor making one last attempt.
 */
#include "hub/logon/LastSeen.h"

#include <spdlog/spdlog.h>

#include "hub/stores/AccountStore.h"

namespace Processor {

LastSeenRecorder::LastSeenRecorder(const std::string& main_db_path, std::shared_ptr<spdlog::logger> error_log)
    : main_db_path_(main_db_path), error_log_(std::move(error_log))
{
}

LastSeenRecorder::~LastSeenRecorder()
{
    Store();
}

void LastSeenRecorder::Record(std::int64_t client_id, std::int64_t unix_time)
{
    std::lock_guard lock(mutex_);
    // A new user starts at 0; with 100 pending, a late 90 changes nothing.
    std::int64_t& t = pending_[client_id];
    if (unix_time > t)
        t = unix_time;
}

std::size_t LastSeenRecorder::Pending() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool LastSeenRecorder::Store()
{
    std::unordered_map<std::int64_t, std::int64_t> batch;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole map leaves an empty one, so Record need not wait for the database.
        batch.swap(pending_);
    }
    // An empty path discards the batch and counts as success.
    if (batch.empty() || main_db_path_.empty())
        return true;

    Stores::WriteError failure;
    const bool ok = AccountStore(main_db_path_).StoreLastSeen(batch, failure);
    if (!ok)
        error_log_->warn("LastSeenRecorder :: Can't store last-seen times, retrying (users: {0}, error: {1})",
                                 batch.size(), failure.message);
    if (!ok) {
        std::lock_guard lock(mutex_);
        // Record may have run since the swap, so the batch is merged by maximum, not swapped back.
        for (const auto& [id, t] : batch) {
            std::int64_t& pending = pending_[id];
            if (t > pending)
                pending = t;
        }
    }
    return ok;
}

}  // namespace Processor
