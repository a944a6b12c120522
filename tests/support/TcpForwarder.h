#pragma once
// A TCP forwarder that puts a client on another loopback address than the server's: it listens on
// `host` (one of 127.0.0.2 and up) and opens each accepted connection's twin to the server from a
// socket bound to `host`, so that the server sees the client there. For clients that cannot bind
// their own sockets (a browser).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zvtest {

class TcpForwarder {
public:
    // Forwards connections to `host`:port() to 127.0.0.1:`target_port`.
    TcpForwarder(std::string host, int target_port);
    // Closes the listener and every connection, and joins the threads.
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder&) = delete;
    TcpForwarder& operator=(const TcpForwarder&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }

private:
    void Accept();
    void Pump(int client, int server);

    std::string host_;
    int target_port_;
    int listener_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};  // a pipe whose read end every thread polls; closing the write end stops them
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

}  // namespace zvtest
