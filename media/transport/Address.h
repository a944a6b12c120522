#pragma once
// Network endpoints of the media plane: Address is one IPv4 or IPv6 socket address, compared per
// packet; IPAddress is a host alone (no port), used to tie an SSRC to the session that owns it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Transport {

class Address {
public:
    enum Type : int { Unset = 0, IPv4 = 1, IPv6 = 2 };

    Address() noexcept;
    // Resolves host (a name or a numeric address); IPv4 wins for names that have both. An
    // unresolvable host leaves an IPv4 address of zeros, to which sends fail.
    Address(std::string_view host, uint16_t port);
    // From an address the system returned: AF_INET6 gives IPv6, AF_INET IPv4, anything else Unset.
    explicit Address(const sockaddr_storage* address) noexcept;
    // A numeric IPv4 or IPv6 host (brackets allowed) and a port, without asking any resolver;
    // unset for anything else.
    static Address Parse(std::string_view host, uint16_t port) noexcept;

    Type GetType() const noexcept { return type_; }
    bool IsSet() const noexcept { return type_ != Unset; }
    // Numeric host, ":" and port (IPv6 without brackets); empty when unset.
    std::string toString() const;
    uint16_t getPort() const noexcept;
    void SetPort(uint16_t port) noexcept;
    // The numeric host alone; empty when unset.
    std::string Host() const;
    // 0.0.0.0 or ::, the address of a socket bound to every local address.
    bool IsAny() const noexcept;

    // Same type and the same whole socket address; two unset addresses are not equal.
    bool operator==(const Address& other) const noexcept;
    bool operator!=(const Address& other) const noexcept { return !(*this == other); }

    // The socket address to hand to sendto/sendmmsg (null when unset).
    const sockaddr* SockAddr() const noexcept;
    socklen_t SockAddrLen() const noexcept;
    const sockaddr_in& V4() const noexcept { return v4_; }
    const sockaddr_in6& V6() const noexcept { return v6_; }

    size_t Hash() const noexcept;

private:
    Type type_;
    sockaddr_in v4_;
    sockaddr_in6 v6_;
};

struct AddressHash {
    size_t operator()(const Address& a) const noexcept { return a.Hash(); }
};

// A host address without port. IPv4 is kept in its IPv4-mapped IPv6 form, so a peer seen by a
// dual-stack socket (::ffff:a.b.c.d) matches the same peer written as a.b.c.d.
class IPAddress {
public:
    IPAddress() noexcept = default;
    // A numeric IPv4 or IPv6 address (brackets allowed); unset for anything else, names included.
    static IPAddress Parse(std::string_view text) noexcept;
    static IPAddress Of(const Address& address) noexcept;

    bool IsSet() const noexcept { return set_; }
    // An IPv4 host (kept in its mapped form); false for unset and for real IPv6 hosts.
    bool IsV4() const noexcept;
    // True when the address is set and is the host of a (any port). An unset IPAddress matches
    // nothing.
    bool Matches(const Address& a) const noexcept;
    bool operator==(const IPAddress& other) const noexcept;
    size_t Hash() const noexcept;
    std::string toString() const;

private:
    bool set_ = false;
    uint8_t bytes_[16] = {};
};

struct IPAddressHash {
    size_t operator()(const IPAddress& a) const noexcept { return a.Hash(); }
};

}  // namespace Transport
