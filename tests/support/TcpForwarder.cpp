/*
 * Relays bytes both ways between accepted clients and a server on 127.0.0.1. The constructor opens
 * the stop pipe and the listener before it starts the accept thread, and that thread starts one
 * pump thread for each connection it manages to pair. Nothing is ever written to or read from the
 * pipe, so once its write end is closed it stays signalled for all the threads at once.
 */
#include "tests/support/TcpForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zvtest {

namespace {

sockaddr_in Address(const std::string& host, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
        throw std::runtime_error("TcpForwarder: not an IPv4 address: " + host);
    return a;
}

bool SendAll(int fd, const char* data, size_t size)
{
    // send may take only part of the data: if it takes 40000 of 65536 bytes, the next round sends
    // the remaining 25536.
    while (size > 0) {
        // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE, which would
        // end the whole test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

TcpForwarder::TcpForwarder(std::string host, int target_port) : host_(std::move(host)), target_port_(target_port)
{
    if (::pipe(stop_) != 0)
        throw std::runtime_error("TcpForwarder: pipe");
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads the choice back into `a`.
    sockaddr_in a = Address(host_, 0);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("TcpForwarder: cannot listen on " + host_);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
}

TcpForwarder::~TcpForwarder()
{
    ::close(stop_[1]);
    // The acceptor is joined first because it adds to pumps_, which must not grow during the loop
    // below.
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto& t : pumps_)
        t.join();
    ::close(listener_);
    ::close(stop_[0]);
}

void TcpForwarder::Accept()
{
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // Closing the write end shows up as POLLHUP, not POLLIN, hence the test for any event.
        if (::poll(p, 2, -1) < 0 || p[1].revents != 0)
            return;
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0)
            continue;
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = Address(host_, 0), to = Address("127.0.0.1", target_port_);
        if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(client);
            if (server >= 0)
                ::close(server);
            continue;
        }
        pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
}

void TcpForwarder::Pump(int client, int server)
{
    char buf[65536];
    for (bool open = true; open;) {
        pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0 || p[2].revents != 0)
            break;
        // Slots 0 and 1 are each other's destination: what is read from p[0], the client, goes to
        // p[1], the server. End of stream or an error on either side ends both.
        for (int i = 0; i < 2 && open; ++i) {
            if (p[i].revents == 0)
                continue;
            const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            open = n > 0 && SendAll(p[1 - i].fd, buf, static_cast<size_t>(n));
        }
    }
    ::close(client);
    ::close(server);
}

}  // namespace zvtest
