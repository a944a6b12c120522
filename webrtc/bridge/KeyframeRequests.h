#pragma once
// Keyframe requests of the bridge: one bounded queue in which a peer has at most one pending
// request per direction, and the per-publisher rate limit. Times are steady-clock milliseconds
// passed in by the caller.
#include "media/transport/KeyframeLimit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace RTC {

enum class KeyframeTarget { Publisher = 0, Subscriber = 1 };

inline constexpr size_t kKeyframeQueueLimit = 1024;
inline constexpr int64_t kKeyframeRequestIntervalMs = Transport::kKeyframeRequestIntervalMs;
inline constexpr int64_t kKeyframeRetryAfterMs = 900;

// The rate limit of one publisher, whoever asks and why (a new subscriber too: the keyframe
// asked for within the interval reaches it as well, and its gate asks again if it got none):
// true when a request may go now, which then is recorded in `last`.
inline bool claim_keyframe_request(std::atomic<int64_t>& last, int64_t now)
{
    return Transport::ClaimKeyframeRequest(last, now);
}

// A publisher that was asked for a keyframe and sent none: whether to ask again now (one caller
// wins when several packets race).
inline bool claim_keyframe_retry(int64_t last_keyframe, int64_t last_request, std::atomic<int64_t>& last_retry,
                                 int64_t now)
{
    if (last_keyframe >= last_request || now - last_request < kKeyframeRetryAfterMs)
        return false;
    int64_t retry = last_retry.load();
    return now - retry >= kKeyframeRetryAfterMs && last_retry.compare_exchange_strong(retry, now);
}

// A video subscriber whose keyframe gate stays closed while the translator's packets come: its
// browser, which gets nothing, asks for nothing, so the bridge asks again on its behalf. The first
// time kKeyframeRetryAfterMs after the last request, then after twice the wait before, up to
// kGateAskLongestMs: a publisher that does not answer is not asked by hundreds of subscribers a
// second. Kept and used on the binding's I/O thread only.
inline constexpr int64_t kGateAskLongestMs = 8 * kKeyframeRetryAfterMs;

struct GateAsks {
    int64_t asked_ms = 0;
    int64_t wait_ms = kKeyframeRetryAfterMs;
    uint32_t again = 0;  // times asked again since the last request

    // A request went out at `now` (the subscriber's first, or one after its gate closed again).
    void asked(int64_t now)
    {
        asked_ms = now;
        wait_ms = kKeyframeRetryAfterMs;
        again = 0;
    }
    // At a packet the closed gate held: whether to ask again now (then counted as asked).
    bool due(int64_t now)
    {
        if (now - asked_ms < wait_ms)
            return false;
        asked_ms = now;
        wait_ms = std::min(wait_ms * 2, kGateAskLongestMs);
        ++again;
        return true;
    }
};

template <typename Peer>
struct KeyframeRequest {
    KeyframeTarget target = KeyframeTarget::Publisher;
    std::shared_ptr<Peer> peer;
    std::string reason;
    uint32_t receiver_ssrc = 0;
    uint32_t last_recv_seq = 0;

    static KeyframeRequest ForPublisher(const std::shared_ptr<Peer>& peer, std::string_view reason,
                                        uint32_t receiver_ssrc, uint32_t last_recv_seq)
    {
        return {KeyframeTarget::Publisher, peer, std::string(reason), receiver_ssrc, last_recv_seq};
    }
    static KeyframeRequest ForSubscriber(const std::shared_ptr<Peer>& peer, std::string_view reason)
    {
        return {KeyframeTarget::Subscriber, peer, std::string(reason), 0, 0};
    }
};

template <typename Peer>
class KeyframeRequestQueue {
public:
    using Request = KeyframeRequest<Peer>;

    // Never waits for the worker. A request for a peer and target already queued replaces the
    // queued one's data in place; past the limit the oldest request is discarded.
    void Push(Request request)
    {
        if (!request.peer)
            return;
        {
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
            for (auto& queued : queue_)
                if (queued.target == request.target && queued.peer == request.peer) {
                    queued = std::move(request);
                    return;
                }
            if (queue_.size() >= kKeyframeQueueLimit)
                queue_.pop_front();
            queue_.push_back(std::move(request));
        }
        cv_.notify_one();
    }

    // The next request; waits for one. None once stopped.
    std::optional<Request> Pop()
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty())
            return std::nullopt;
        Request r = std::move(queue_.front());
        queue_.pop_front();
        return r;
    }

    // Drops what is queued and refuses everything later.
    void Stop()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            queue_.clear();
        }
        cv_.notify_all();
    }

    size_t Size() const
    {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Request> queue_;
    bool stop_ = false;
};

}  // namespace RTC
