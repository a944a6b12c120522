#pragma once
// The draw of the hub's identifier counters (HubContext::ids).
#include <atomic>
#include <cstdint>

namespace Processor {

// Draws the next value of one of the hub's identifier counters: 1000 to 1999999999, starting
// over at 1000; safe when several threads draw at the wrap.
inline std::uint32_t DrawId(std::atomic<std::uint32_t>& counter)
{
    constexpr std::uint32_t first = 1000;
    constexpr std::uint32_t end = 2000000000;
    std::uint32_t current = counter.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t value = current >= end ? first : current;
        if (counter.compare_exchange_weak(current, value + 1, std::memory_order_relaxed))
            return value;
    }
}

}  // namespace Processor
