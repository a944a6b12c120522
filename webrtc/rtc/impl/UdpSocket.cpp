/*
 * Opens a non-blocking UDP socket, moves single datagrams through it and lists the addresses a
 * peer could reach it on. Bind settles the local address and whether it is a wildcard, and the
 * other methods rely on both. With a wildcard bind, packet-info control messages carry the local
 * address: receive reads it from them and sendTo can write it back, so a reply can leave from the
 * address the request came to.
 */
#include "webrtc/rtc/impl/UdpSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <random>
#include <unistd.h>

namespace rtc::impl {

namespace {

// 1 MiB, asked for in each direction; the system may grant less, and Bind goes on regardless.
constexpr int kBufferSize = 1 << 20;

}  // namespace

std::unique_ptr<UdpSocket> UdpSocket::Bind(const std::string& address, uint16_t begin, uint16_t end, std::string& error)
{
    std::string host = address.empty() ? "0.0.0.0" : address;
    auto base = SocketAddress::Parse(host, 0);
    if (!base) {
        error = "bind address is not a numeric IP address: " + address;
        return nullptr;
    }
    // The constructor is private, hence plain new. From here the object owns the descriptor, so
    // each early return closes it.
    std::unique_ptr<UdpSocket> s(new UdpSocket());
    s->fd_ = socket(base->family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    int on = 1;
    int size = kBufferSize;
    setsockopt(s->fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(s->fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (base->family() == AF_INET) {
        s->wildcard_ = reinterpret_cast<sockaddr_in*>(&base->storage)->sin_addr.s_addr == htonl(INADDR_ANY);
        setsockopt(s->fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    } else {
        s->wildcard_ = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&base->storage)->sin6_addr);
        setsockopt(s->fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    }

    // A failed bind leaves the socket unbound, so the same descriptor and its options serve for
    // the next port.
    auto tryPort = [&](uint16_t port) {
        SocketAddress a = *base;
        if (a.family() == AF_INET)
            reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
        return bind(s->fd_, a.get(), a.length) == 0;
    };
    bool bound = false;
    // An inverted range is treated like one starting at 0: port 0 lets the system pick.
    if (begin == 0 || begin > end) {
        bound = tryPort(0);
    } else {
        // Walks the range once, wrapping at its end: for 5000-5003, count is 4, and a start of 2
        // tries 5002, 5003, 5000, 5001. 32 bits keep start + i from overflowing on wide ranges.
        uint32_t count = uint32_t{end} - begin + 1;
        std::random_device rd;
        uint32_t start = std::uniform_int_distribution<uint32_t>(0, count - 1)(rd);
        for (uint32_t i = 0; i < count && !bound; ++i)
            bound = tryPort(static_cast<uint16_t>(begin + (start + i) % count));
    }
    if (!bound) {
        error = "no free UDP port in " + std::to_string(begin) + "-" + std::to_string(end) + " on " + host;
        return nullptr;
    }
    // getsockname reads the length as the room available and writes back the real size. This is
    // how a port chosen by the system becomes known.
    s->local_.length = sizeof s->local_.storage;
    getsockname(s->fd_, s->local_.get(), &s->local_.length);
    return s;
}

UdpSocket::~UdpSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// An empty datagram returns 0, so callers must test for a negative result, not for zero. On -1,
// `to` is left untouched.
ssize_t UdpSocket::receive(std::byte* buffer, size_t capacity, SocketAddress& from, SocketAddress& to)
{
    iovec iov{buffer, capacity};
    alignas(cmsghdr) char control[128];
    msghdr msg{};
    msg.msg_name = &from.storage;
    msg.msg_namelen = sizeof from.storage;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    from.length = msg.msg_namelen;
    // Port and family come from the bound address; for a wildcard bind only the IP address is
    // replaced below.
    to = local_;
    if (wildcard_) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                // Copied out because control data need not be aligned for the struct.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                reinterpret_cast<sockaddr_in*>(&to.storage)->sin_addr = info.ipi_addr;
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                reinterpret_cast<sockaddr_in6*>(&to.storage)->sin6_addr = info.ipi6_addr;
            }
        }
    }
    return n;
}

// True only when the system took the whole datagram. Nothing is queued or retried here, so a full
// send buffer gives false.
bool UdpSocket::sendTo(const std::byte* data, size_t size, const SocketAddress& to, const SocketAddress* from)
{
    iovec iov{const_cast<std::byte*>(data), size};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to.get());
    msg.msg_namelen = to.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[64] = {};
    // A mismatched family falls back to the system's choice of source address, as does a missing
    // `from`.
    if (wildcard_ && from && from->family() == to.family() && from->family() == local_.family()) {
        msg.msg_control = control;
        cmsghdr* c = nullptr;
        if (to.family() == AF_INET) {
            // Must be set before CMSG_FIRSTHDR, which returns null when the length has no room for
            // a header.
            msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
            c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // On sending, ipi_spec_dst is the source address; the interface index stays 0, leaving
            // the interface to routing.
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&from->storage)->sin_addr;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        } else {
            msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
            c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo info{};
            info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(&from->storage)->sin6_addr;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
    }
    ssize_t n;
    do {
        n = sendmsg(fd_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(size);
}

// A specific bind yields just its own address. A wildcard bind yields addresses of its own family
// from interfaces that are up, and an empty list if they cannot be read.
std::vector<std::string> UdpSocket::hostAddresses() const
{
    if (!wildcard_)
        return {local_.host()};
    std::vector<std::string> addresses;
    std::vector<std::string> loopback;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            // An interface without an address has a null ifa_addr, so that test comes first.
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || i->ifa_addr->sa_family != local_.family())
                continue;
            SocketAddress a;
            a.length = local_.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            std::memcpy(&a.storage, i->ifa_addr, a.length);
            // Link-local addresses need a scope id to be used, and the text from host() carries
            // none.
            if (a.family() == AF_INET6 &&
                IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_addr))
                continue;
            std::string host = a.host();
            auto& target = (i->ifa_flags & IFF_LOOPBACK) ? loopback : addresses;
            // The same address can appear on several interfaces but is listed once.
            if (std::find(target.begin(), target.end(), host) == target.end())
                target.push_back(host);
        }
        freeifaddrs(list);
    }
    // Loopback only when it is all there is (a host, or a network namespace, without interfaces).
    return addresses.empty() ? loopback : addresses;
}

}  // namespace rtc::impl
