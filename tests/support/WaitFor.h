#pragma once
// Waiting on a condition instead of sleeping a fixed time: polls `condition` every `step` until it
// holds or `timeout` passes (checked once more at the deadline).
#include <chrono>
#include <thread>

namespace zvtest {

template <typename F>
bool WaitFor(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5),
             std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}  // namespace zvtest
