#pragma once
// The one UDP socket of a peer connection: bound on a port of the configured range, non-blocking,
// and for a wildcard bind able to tell and choose the local address of each datagram.
#include "webrtc/rtc/impl/SocketAddress.h"

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rtc::impl {

class UdpSocket {
public:
    // Binds `address` (empty: every IPv4 address) on the first free port of [begin, end], searched
    // from a random start; a range starting at 0 lets the system choose. Null and `error` on failure.
    static std::unique_ptr<UdpSocket> Bind(const std::string& address, uint16_t begin, uint16_t end, std::string& error);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    int fd() const { return fd_; }
    uint16_t port() const { return local_.port(); }
    const SocketAddress& local() const { return local_; }
    bool wildcard() const { return wildcard_; }

    // One waiting datagram: its size, or -1 when none is waiting. `to` is the local address it
    // arrived on.
    ssize_t receive(std::byte* buffer, size_t capacity, SocketAddress& from, SocketAddress& to);
    // Sends from `from` when the socket is bound to every address and it is given.
    bool sendTo(const std::byte* data, size_t size, const SocketAddress& to, const SocketAddress* from);

    // The host addresses to announce as candidates.
    std::vector<std::string> hostAddresses() const;

private:
    UdpSocket() = default;
    int fd_ = -1;
    SocketAddress local_;
    bool wildcard_ = false;
};

}  // namespace rtc::impl
