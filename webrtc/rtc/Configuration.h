#pragma once
// Network settings of a peer connection. There are no ICE servers: the transport is an ICE-lite
// endpoint on a host address.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace rtc {

struct Configuration {
    // Local address to bind (IPv4 or IPv6 literal); unset or empty: every IPv4 address.
    std::optional<std::string> bindAddress;
    // The UDP port is the first free one of this range, searched from a random start; without a
    // range (a begin of 0) it is one the system hands out, from its range for outgoing traffic, so
    // that the ports other programs of the host expect to bind (and the ranges set for other
    // purposes) stay theirs.
    uint16_t portRangeBegin = 0;
    uint16_t portRangeEnd = 0;
    // Without a valid connectivity check for this long the connection fails (RFC 7675); a third
    // of it marks the connection disconnected.
    std::chrono::milliseconds iceConsentTimeout{30000};
    // A connection whose media is not up (connectivity checks and the DTLS handshake done) this
    // long after its answer fails: one that never connects holds its socket no longer.
    std::chrono::milliseconds connectTimeout{10000};
};

}  // namespace rtc
