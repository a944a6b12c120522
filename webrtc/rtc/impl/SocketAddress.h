#pragma once
// An IPv4 or IPv6 UDP endpoint as the socket calls take it.
#include <cstdint>
#include <optional>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>

namespace rtc::impl {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    bool empty() const { return length == 0; }
    int family() const { return storage.ss_family; }
    uint16_t port() const;
    std::string host() const;
    std::string toString() const;  // host:port, [host]:port for IPv6
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }

    // Family, address and port equal; cheap enough for every datagram.
    bool operator==(const SocketAddress& other) const;

    // A numeric IPv4 or IPv6 address and a port; nullopt for anything else.
    static std::optional<SocketAddress> Parse(const std::string& host, uint16_t port);
};

}  // namespace rtc::impl
