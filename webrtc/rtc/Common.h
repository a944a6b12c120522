#pragma once
// Types shared by the transport's public headers.
#include <cstddef>
#include <vector>

namespace rtc {

// One datagram's worth of bytes: an RTP or RTCP packet handed to or from a track.
using binary = std::vector<std::byte>;

// Memory a packet path reads, named so that a caller serving many connections in turn can fetch
// it ahead. Only the address and size are of use: nothing is read through them.
struct MemorySpan {
    const void* address = nullptr;
    size_t bytes = 0;
};
using MemorySpans = std::vector<MemorySpan>;

}  // namespace rtc
