#pragma once
// The calls that are ringing: which calling session invited which user, so that an answer reaches
// only a caller who really called the one answering. An entry lives until the caller cancels or
// the ringing time runs out.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace Processor {

class PendingCalls {
public:
    using Clock = std::chrono::steady_clock;

    explicit PendingCalls(std::chrono::seconds ttl = std::chrono::seconds(600)) : ttl_(ttl) {}

    void Add(std::int64_t caller_id, std::int32_t caller_connection_id, std::int64_t callee_id, Clock::time_point now);
    void Cancel(std::int64_t caller_id, std::int32_t caller_connection_id, std::int64_t callee_id);
    bool IsPending(std::int64_t caller_id, std::int32_t caller_connection_id, std::int64_t callee_id,
                   Clock::time_point now) const;
    std::size_t size() const;

private:
    struct Key {
        std::int64_t caller_id;
        std::int32_t caller_connection_id;
        std::int64_t callee_id;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept
        {
            std::size_t h = std::hash<std::int64_t>{}(k.caller_id);
            h = h * 31 + std::hash<std::int32_t>{}(k.caller_connection_id);
            return h * 31 + std::hash<std::int64_t>{}(k.callee_id);
        }
    };

    std::chrono::seconds ttl_;
    mutable std::mutex mutex_;
    std::unordered_map<Key, Clock::time_point, KeyHash> calls_;  // when each one started ringing
};

}  // namespace Processor
