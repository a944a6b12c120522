// The send ring: datagrams for several sockets leave in one call, each from its own socket, and
// one that fails does not hold back the others.
#include "webrtc/rtc/SendRing.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <linux/io_uring.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Socket {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    Socket()
    {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t len = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
        timeval wait{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Socket() { close(fd); }
    // The next datagram's text and the port it came from ("" when none came).
    std::pair<std::string, uint16_t> receive() const
    {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        return {n > 0 ? std::string(buf, size_t(n)) : std::string(), ntohs(from.sin_port)};
    }
};

struct Message {
    std::string text;
    iovec vector{};
    msghdr header{};
    Message(std::string t, sockaddr_in& to) : text(std::move(t))
    {
        vector = {text.data(), text.size()};
        header.msg_name = &to;
        header.msg_namelen = sizeof to;
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
    }
};

// A kernel built without the ring, or a sandbox that filters it out, refuses to set one up.
bool ForbiddenBySystem()
{
    io_uring_params params{};
    const long fd = syscall(__NR_io_uring_setup, 1, &params);
    if (fd >= 0) {
        close(static_cast<int>(fd));
        return false;
    }
    return errno == ENOSYS || errno == EPERM;
}

}  // namespace

TEST(SendRing, DatagramsOfSeveralSocketsLeaveInOneCallAndAFailureHoldsNoneBack)
{
    auto ring = rtc::SendRing::Open(8);
    if (!ring && ForbiddenBySystem())
        GTEST_SKIP() << "this system forbids the kernel's submission ring; the I/O threads send one socket at a time";
    ASSERT_NE(ring, nullptr) << "the kernel's submission ring is not available";
    Socket a, b, x, y;
    std::vector<Message> messages;
    messages.reserve(5);
    messages.emplace_back("one", x.address);
    messages.emplace_back("two", y.address);
    messages.emplace_back("lost", x.address);               // on a descriptor that is not open
    messages.emplace_back(std::string(70000, 'z'), y.address);  // larger than a datagram can be
    messages.emplace_back("three", x.address);
    const int fds[] = {a.fd, b.fd, -1, a.fd, b.fd};
    msghdr* headers[5];
    for (size_t i = 0; i < 5; ++i)
        headers[i] = &messages[i].header;
    int results[5] = {};
    ASSERT_TRUE(ring->send(fds, headers, 5, results));

    EXPECT_EQ(results[0], 3);
    EXPECT_EQ(results[1], 3);
    EXPECT_EQ(results[2], -EBADF);
    EXPECT_EQ(results[3], -EMSGSIZE);
    EXPECT_EQ(results[4], 5);
    const uint16_t portA = ntohs(a.address.sin_port), portB = ntohs(b.address.sin_port);
    EXPECT_EQ(x.receive(), std::make_pair(std::string("one"), portA));
    EXPECT_EQ(x.receive(), std::make_pair(std::string("three"), portB));
    EXPECT_EQ(y.receive(), std::make_pair(std::string("two"), portB));

    // The ring is used again and again by its thread: the next call finds it empty.
    int again = 0;
    msghdr* first = headers[0];
    ASSERT_TRUE(ring->send(&a.fd, &first, 1, &again));
    EXPECT_EQ(again, 3);
    EXPECT_EQ(x.receive().first, "one");
}
