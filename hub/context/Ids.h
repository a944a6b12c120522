#pragma once
// The draw of the hub's identifier counters (HubContext::ids).
#include <atomic>
#include <cstdint>

namespace Processor {

// Draws the next value of one of the hub's identifier counters: `first` to `end` - 1, starting
// over at `first`; safe when several threads draw at the wrap.
inline std::uint32_t DrawId(std::atomic<std::uint32_t>& counter, std::uint32_t first = 1000,
                            std::uint32_t end = 2000000000)
{
    std::uint32_t current = counter.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint32_t value = current >= end ? first : current;
        if (counter.compare_exchange_weak(current, value + 1, std::memory_order_relaxed))
            return value;
    }
}

// Temporary conferences take their ids from a band of their own at the top of the signed 32-bit
// range (they are numbers on the wire like any other conference id). Stored conferences never
// take an id from it (their table's next id skips it), so a temporary conference's id never names
// a stored conference, now or later.
struct TemporaryConferenceIds {
    static constexpr std::uint32_t first = 2000000000;
    static constexpr std::uint32_t last = 2147483647;
};

}  // namespace Processor
