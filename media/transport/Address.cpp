/*
 * Turns host names, literals and kernel socket addresses into one value that socket calls can use,
 * and reduces such a value to a bare IP for comparison without the port. Address keeps separate
 * IPv4 and IPv6 structures in network byte order, and its type tag decides which one every
 * accessor reads; an unset tag gives empty text, port 0 and a null socket address. IPAddress
 * stores 16 bytes, with IPv4 in the mapped IPv6 form, so both spellings of one IPv4 host compare
 * equal there, while Address keeps them apart by type.
 */
#include "media/transport/Address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace Transport {

namespace {

// The template keeps the concrete structure type, so sizeof passes the exact length for its
// family. The numeric flags keep getnameinfo from doing a reverse lookup. IPv6 text gets no
// brackets: ::1 with port 5000 gives "::1:5000".
template <typename SockAddr>
std::string toStr(const SockAddr& address)
{
    char host[1025];
    char service[32];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host,
                    service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    std::string text(host);
    text += ':';
    text += service;
    return text;
}

const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

// Both structures are zeroed in full, padding included, because comparison and hashing read their
// raw bytes.
Address::Address() noexcept : type_(Unset)
{
    std::memset(&v4_, 0, sizeof v4_);
    std::memset(&v6_, 0, sizeof v6_);
}

// Resolves through getaddrinfo, so it can block on a name lookup; Parse is the variant for
// literals only.
Address::Address(std::string_view host, uint16_t port) : Address()
{
    type_ = IPv4;
    v4_.sin_family = AF_INET;
    const std::string name(host);  // getaddrinfo needs a terminated string
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* result = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0)
        return;
    bool have_v4 = false;
    bool have_v6 = false;
    // Each match overwrites the previous one of its family, so the last entry of each family is
    // kept.
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen <= sizeof v4_) {
            std::memset(&v4_, 0, sizeof v4_);
            std::memcpy(&v4_, ai->ai_addr, ai->ai_addrlen);
            v4_.sin_port = htons(port);
            have_v4 = true;
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen <= sizeof v6_) {
            std::memset(&v6_, 0, sizeof v6_);
            std::memcpy(&v6_, ai->ai_addr, ai->ai_addrlen);
            v6_.sin6_port = htons(port);
            have_v6 = true;
        }
    }
    freeaddrinfo(result);
    if (have_v6 && !have_v4) {
        type_ = IPv6;
        std::memset(&v4_, 0, sizeof v4_);
    } else if (have_v4) {
        std::memset(&v6_, 0, sizeof v6_);
    }
}

// A null pointer or a family other than IPv4 and IPv6 leaves the address unset. The port comes
// along in the copied structure, already in network order.
Address::Address(const sockaddr_storage* address) noexcept : Address()
{
    if (!address)
        return;
    if (address->ss_family == AF_INET6) {
        type_ = IPv6;
        std::memcpy(&v6_, address, sizeof v6_);
    } else if (address->ss_family == AF_INET) {
        type_ = IPv4;
        std::memcpy(&v4_, address, sizeof v4_);
    }
}

// Accepts numeric literals only and never does a lookup. Anything else returns an unset address,
// which callers can tell by its type.
Address Address::Parse(std::string_view host, uint16_t port) noexcept
{
    Address a;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // The view need not be terminated, as inet_pton requires, so it is copied here. The size check
    // is strict to leave room for the final zero; brackets, as in "[::1]", are already gone by
    // then.
    char buffer[INET6_ADDRSTRLEN];
    if (host.empty() || host.size() >= sizeof buffer)
        return a;
    std::memcpy(buffer, host.data(), host.size());
    buffer[host.size()] = 0;
    if (inet_pton(AF_INET, buffer, &a.v4_.sin_addr) == 1) {
        a.type_ = IPv4;
        a.v4_.sin_family = AF_INET;
        a.v4_.sin_port = htons(port);
    } else if (inet_pton(AF_INET6, buffer, &a.v6_.sin6_addr) == 1) {
        a.type_ = IPv6;
        a.v6_.sin6_family = AF_INET6;
        a.v6_.sin6_port = htons(port);
    }
    return a;
}

std::string Address::toString() const
{
    switch (type_) {
    case IPv4: return toStr(v4_);
    case IPv6: return toStr(v6_);
    default: return {};
    }
}

// An unset address falls to the IPv6 branch and yields 0, since that structure was zeroed at
// construction.
uint16_t Address::getPort() const noexcept
{
    return ntohs(type_ == IPv4 ? v4_.sin_port : v6_.sin6_port);
}

void Address::SetPort(uint16_t port) noexcept
{
    if (type_ == IPv4)
        v4_.sin_port = htons(port);
    else if (type_ == IPv6)
        v6_.sin6_port = htons(port);
}

std::string Address::Host() const
{
    char buffer[INET6_ADDRSTRLEN];
    if (type_ == IPv4)
        return inet_ntop(AF_INET, &v4_.sin_addr, buffer, sizeof buffer) ? buffer : "";
    if (type_ == IPv6)
        return inet_ntop(AF_INET6, &v6_.sin6_addr, buffer, sizeof buffer) ? buffer : "";
    return {};
}

bool Address::IsAny() const noexcept
{
    if (type_ == IPv4)
        return v4_.sin_addr.s_addr == htonl(INADDR_ANY);
    if (type_ == IPv6)
        return IN6_IS_ADDR_UNSPECIFIED(&v6_.sin6_addr);
    return false;
}

// Compares the whole structure, so the port counts, and for IPv6 the flow and scope fields too. An
// unset address equals nothing, not even itself, so it can't be found again as a key in a hash
// container.
bool Address::operator==(const Address& other) const noexcept
{
    if (type_ != other.type_)
        return false;
    switch (type_) {
    case IPv4: return std::memcmp(&v4_, &other.v4_, sizeof v4_) == 0;
    case IPv6: return std::memcmp(&v6_, &other.v6_, sizeof v6_) == 0;
    default: return false;
    }
}

// The pointer leads into this object, so it is valid only while the Address lives. Pass it
// together with SockAddrLen, which picks its size by the same type.
const sockaddr* Address::SockAddr() const noexcept
{
    switch (type_) {
    case IPv4: return reinterpret_cast<const sockaddr*>(&v4_);
    case IPv6: return reinterpret_cast<const sockaddr*>(&v6_);
    default: return nullptr;
    }
}

socklen_t Address::SockAddrLen() const noexcept
{
    switch (type_) {
    case IPv4: return sizeof v4_;
    case IPv6: return sizeof v6_;
    default: return 0;
    }
}

size_t Address::Hash() const noexcept
{
    // FNV-1a over the meaningful socket address; addresses are compared whole, so hash them whole.
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (type_ == IPv4) {
        p = reinterpret_cast<const uint8_t*>(&v4_);
        n = sizeof v4_;
    } else if (type_ == IPv6) {
        p = reinterpret_cast<const uint8_t*>(&v6_);
        n = sizeof v6_;
    }
    // The type is mixed into the seed, so an unset address, which has no bytes to hash, still gets
    // a defined value.
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(type_);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
}

bool IPAddress::IsV4() const noexcept
{
    return set_ && std::memcmp(bytes_, kMappedPrefix, sizeof kMappedPrefix) == 0;
}

IPAddress IPAddress::Parse(std::string_view text) noexcept
{
    IPAddress ip;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    char buffer[INET6_ADDRSTRLEN];
    if (text.empty() || text.size() >= sizeof buffer)
        return ip;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, buffer, &v4) == 1) {
        std::memcpy(ip.bytes_, kMappedPrefix, 12);
        std::memcpy(ip.bytes_ + 12, &v4, 4);
        ip.set_ = true;
    } else if (inet_pton(AF_INET6, buffer, &v6) == 1) {
        std::memcpy(ip.bytes_, &v6, 16);
        ip.set_ = true;
    }
    return ip;
}

// Drops the port, so all sockets of one host give the same value. An unset Address gives an unset
// result.
IPAddress IPAddress::Of(const Address& address) noexcept
{
    IPAddress ip;
    if (address.GetType() == Address::IPv4) {
        std::memcpy(ip.bytes_, kMappedPrefix, 12);
        std::memcpy(ip.bytes_ + 12, &address.V4().sin_addr, 4);
        ip.set_ = true;
    } else if (address.GetType() == Address::IPv6) {
        std::memcpy(ip.bytes_, &address.V6().sin6_addr, 16);
        ip.set_ = true;
    }
    return ip;
}

// Compares against the socket address without building an IPAddress first, and ignores the port.
// An IPv4 peer matches only if the stored bytes carry the mapped prefix; a mapped IPv6 peer
// matches the same stored value through the 16-byte comparison. Unset on either side never
// matches.
bool IPAddress::Matches(const Address& a) const noexcept
{
    if (!set_)
        return false;
    if (a.GetType() == Address::IPv4)
        return std::memcmp(bytes_, kMappedPrefix, 12) == 0 &&
               std::memcmp(bytes_ + 12, &a.V4().sin_addr, 4) == 0;
    if (a.GetType() == Address::IPv6)
        return std::memcmp(bytes_, &a.V6().sin6_addr, 16) == 0;
    return false;
}

bool IPAddress::operator==(const IPAddress& other) const noexcept
{
    return set_ == other.set_ && std::memcmp(bytes_, other.bytes_, 16) == 0;
}

// The set flag is left out, which can at most cause a collision: values that compare equal have
// equal bytes and so equal hashes.
size_t IPAddress::Hash() const noexcept
{
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes_)
        h = (h ^ b) * 1099511628211ull;
    return static_cast<size_t>(h);
}

std::string IPAddress::toString() const
{
    if (!set_)
        return {};
    char buffer[INET6_ADDRSTRLEN];
    if (std::memcmp(bytes_, kMappedPrefix, 12) == 0)
        return inet_ntop(AF_INET, bytes_ + 12, buffer, sizeof buffer) ? buffer : "";
    return inet_ntop(AF_INET6, bytes_, buffer, sizeof buffer) ? buffer : "";
}

}  // namespace Transport
