#pragma once
// Orders the moments a session changes hands against the commands that act through sessions.
//
// A command holds a pass while it reads a conference's sessions and writes to them, or enters its
// own session into a conference or the relay. A reconnecting client's take-over (the record and
// the conference place move to the new session) and the start of a session's final removal hold
// the gate shut. So a command sees a session either before such a change or after it, never while
// it happens: the old session of a take-over is still registered (stale: what is written to it is
// kept for the new one), and a session whose removal has begun is known as such.
//
// A pass is never taken twice on one thread, nor the gate shut by a pass holder.
#include <mutex>
#include <shared_mutex>

#include "foundation/BriefSharedMutex.h"

namespace Processor {

class HandoverGate {
public:
    [[nodiscard]] std::shared_lock<Common::BriefSharedMutex> Pass() { return std::shared_lock(mutex_); }
    [[nodiscard]] std::unique_lock<Common::BriefSharedMutex> Shut() { return std::unique_lock(mutex_); }

private:
    Common::BriefSharedMutex mutex_;
};

}  // namespace Processor
