#pragma once
// The rate limit of keyframe requests, shared by the relay (the requests of an author's receivers,
// all of them together) and the WebRTC bridge (the requests to a publishing browser, whoever asks):
// a publisher is asked at most once per interval, its own; the others are dropped, since the one
// keyframe serves every receiver. Times are steady-clock milliseconds passed in by the caller.
#include <atomic>
#include <cstdint>

namespace Transport {

inline constexpr int64_t kKeyframeRequestIntervalMs = 700;

// Whether a request after the one that went at `last` may go at `now`.
inline bool KeyframeRequestDue(int64_t last, int64_t now, int64_t interval = kKeyframeRequestIntervalMs) noexcept
{
    return now - last >= interval;
}

// For one publisher kept under its owner's lock: true when a request may go now, which then is
// recorded in `last`.
inline bool ClaimKeyframeRequest(int64_t& last, int64_t now, int64_t interval = kKeyframeRequestIntervalMs) noexcept
{
    if (!KeyframeRequestDue(last, now, interval))
        return false;
    last = now;
    return true;
}

// The same for one shared between threads: one caller wins when several race.
inline bool ClaimKeyframeRequest(std::atomic<int64_t>& last, int64_t now,
                                 int64_t interval = kKeyframeRequestIntervalMs) noexcept
{
    int64_t seen = last.load();
    while (KeyframeRequestDue(seen, now, interval))
        if (last.compare_exchange_weak(seen, now))
            return true;
    return false;
}

}  // namespace Transport
