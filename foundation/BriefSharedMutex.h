#pragma once
// A reader-writer lock for state that every holder keeps for a moment only (a registry's lookups
// and updates). A thread that finds it taken tries again for a few microseconds before it sleeps:
// sleeping on a lock that frees a microsecond later costs a wake-up, and on a busy machine the
// woken thread may wait for a processor far longer than the lock was ever held. A holder that
// keeps it longer, or was itself preempted, is waited for asleep, as with any mutex.
#include <chrono>
#include <shared_mutex>

#include "foundation/SpinPause.h"

namespace Common {

class BriefSharedMutex {
public:
    void lock() { Acquire([this] { return mutex_.try_lock(); }, [this] { mutex_.lock(); }); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

    void lock_shared() { Acquire([this] { return mutex_.try_lock_shared(); }, [this] { mutex_.lock_shared(); }); }
    bool try_lock_shared() { return mutex_.try_lock_shared(); }
    void unlock_shared() { mutex_.unlock_shared(); }

private:
    // How long a thread tries before it sleeps: a few times the longest hold expected.
    static constexpr auto kTrying = std::chrono::microseconds(20);

    template <class Try, class Wait>
    static void Acquire(Try try_once, Wait wait)
    {
        if (try_once())
            return;
        const auto until = std::chrono::steady_clock::now() + kTrying;
        do {
            for (int i = 0; i < 16; ++i)
                SpinPause();
            if (try_once())
                return;
        } while (std::chrono::steady_clock::now() < until);
        wait();
    }

    std::shared_mutex mutex_;
};

}  // namespace Common
