/*
 * Converts between a sockaddr_storage, which holds addresses and ports in network byte order, and
 * the text and host-order numbers the callers use. The family field picks which sockaddr layout
 * the storage is read through, so each accessor checks it before the cast. Parse fills that field
 * together with the length, and the accessors depend on it.
 */
#include "webrtc/rtc/impl/SocketAddress.h"

#include <arpa/inet.h>
#include <cstring>

namespace rtc::impl {

uint16_t SocketAddress::port() const
{
    if (family() == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    if (family() == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
    // Also the result for an empty address, whose family is zero.
    return 0;
}

std::string SocketAddress::host() const
{
    // Stays an empty string for any other family, so toString gives ":0" for an empty address.
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
    else if (family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
    return text;
}

std::string SocketAddress::toString() const
{
    if (family() == AF_INET6)
        return "[" + host() + "]:" + std::to_string(port());
    return host() + ":" + std::to_string(port());
}

// Compares fields, not raw storage, so the scope id and flow label of IPv6 take no part. An empty
// address equals nothing, not even another empty one.
bool SocketAddress::operator==(const SocketAddress& other) const
{
    if (family() != other.family())
        return false;
    if (family() == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
        auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (family() == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
        auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
        return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return false;
}

std::optional<SocketAddress> SocketAddress::Parse(const std::string& host, uint16_t port)
{
    SocketAddress a;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        a.length = sizeof(sockaddr_in);
        return a;
    }
    // Zeroes the storage again, so flow label and scope id are 0 in the IPv6 result.
    a = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        a.length = sizeof(sockaddr_in6);
        return a;
    }
    return std::nullopt;
}

}  // namespace rtc::impl
