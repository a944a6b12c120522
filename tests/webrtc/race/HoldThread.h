#pragma once
// Keeps an I/O thread busy with a task until released: what is handed to it meanwhile waits in
// its inbox.
#include "webrtc/rtc/IoThread.h"

#include <future>

namespace rtctest {

// Returns once the thread runs the task; setting the promise returned lets the thread go on.
inline std::promise<void> HoldThread(rtc::IoThread& io)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    io.post([&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();
    return release;
}

}  // namespace rtctest
