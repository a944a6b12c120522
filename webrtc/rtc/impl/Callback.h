#pragma once
// A user callback that may be replaced or cleared from any thread, also from inside itself, while
// the transport's thread calls it. Calling moves the function out and back (no allocation) and
// runs it without holding the lock, so a replacement made during a call is kept and the running
// function stays alive until it returns. One thread calls a given callback at a time.
#include "webrtc/rtc/impl/Log.h"

#include <exception>
#include <functional>
#include <mutex>
#include <utility>

namespace rtc::impl {

template <typename... Args>
class SyncCallback {
public:
    void set(std::function<void(Args...)> f)
    {
        std::lock_guard lock(mutex_);
        fn_ = std::move(f);
        ++generation_;
    }

    explicit operator bool() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(fn_);
    }

    // True when a callback ran. Exceptions from it are logged and swallowed: they must not
    // unwind into the transport's threads.
    bool call(Args... args)
    {
        std::function<void(Args...)> running;
        unsigned long generation = 0;
        {
            std::lock_guard lock(mutex_);
            if (!fn_)
                return false;
            running = std::move(fn_);
            fn_ = nullptr;
            generation = generation_;
        }
        try {
            running(std::forward<Args>(args)...);
        } catch (const std::exception& e) {
            Log(LogLevel::Error, "callback failed: {}", e.what());
        } catch (...) {
            Log(LogLevel::Error, "callback failed with an unknown exception");
        }
        {
            std::lock_guard lock(mutex_);
            if (generation_ != generation)
                return true;  // replaced meanwhile: the old function goes, outside the lock
            fn_ = std::move(running);
        }
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::function<void(Args...)> fn_;
    unsigned long generation_ = 0;
};

}  // namespace rtc::impl
