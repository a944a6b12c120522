#pragma once
// Types shared by the transport's public headers.
#include <cstddef>
#include <vector>

namespace rtc {

// One datagram's worth of bytes: an RTP or RTCP packet handed to or from a track.
using binary = std::vector<std::byte>;

}  // namespace rtc
