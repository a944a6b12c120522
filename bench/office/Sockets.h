#pragma once
// Thousands of WebSockets that never log on, all on one thread of their own: one per entry of a
// list of source addresses (IPv4 or IPv6, the same address as often as it is listed), connected
// and upgraded without blocking, the server's pings answered, and each opened again as soon as the
// server closes it or refuses its upgrade; each may stream a text message. And a block
// of IPv6 addresses on the loopback interface for them to come from.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/office/Office.h"

namespace office {

class SocketCrowd {
public:
    struct Options {
        std::string message;               // sent on every open socket each `every` ("": none)
        Clock::duration every = 10ms;      // 0: as fast as the server reads them
        Clock::duration retry = 200ms;     // after a refused upgrade or a connection that failed
        size_t connecting_at_once = 64;    // connections being opened at one time, at most
    };
    // To 127.0.0.1:port from IPv4 addresses, to [::1]:port from IPv6 ones.
    SocketCrowd(int port, std::vector<std::string> from, Options options);
    ~SocketCrowd();
    SocketCrowd(const SocketCrowd&) = delete;
    SocketCrowd& operator=(const SocketCrowd&) = delete;

    // Upgraded and open now.
    size_t Open() const { return open_; }
    // Waits until `count` are open or the deadline passes; whether they are.
    bool WaitOpen(size_t count, Clock::time_point deadline) const;
    // Waits until every socket's first upgrade was answered (101 or a refusal) or the deadline
    // passes; whether they were.
    bool WaitAnswered(Clock::time_point deadline) const;
    // What happened so far: "upgraded", "upgrade answered 503", "closed: 1006 (no close frame)",
    // "connection failed", ...
    const Tally& events() const { return events_; }

private:
    struct Slot;
    void Run();

    int port_;
    std::vector<std::string> from_;
    Options options_;
    Tally events_;
    std::atomic<size_t> open_{0}, answered_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// IPv6 addresses fd00:b0:<block>:<i>::1 for i < count, each in a /64 of its own (the first 4,096
// fill the /52 fd00:b0:<block>::/52, all within the /48 fd00:b0:<block>::/48; the block comes from
// the process id, so parallel runs do not collide), on the loopback interface for as long as the
// object lives (and an hour at most, should the process die first). Needs root and `ip`.
class LoopbackBlock {
public:
    explicit LoopbackBlock(int count);
    ~LoopbackBlock();
    LoopbackBlock(const LoopbackBlock&) = delete;
    LoopbackBlock& operator=(const LoopbackBlock&) = delete;
    // Empty when they were all added; else why not.
    const std::string& error() const { return error_; }
    const std::vector<std::string>& addresses() const { return addresses_; }
    // "fd00:b0:1a2b::/52"
    std::string Prefix(int bits) const;

private:
    std::string Batch(const char* verb) const;
    unsigned block_;
    std::vector<std::string> addresses_;
    std::string error_;
    bool added_ = false;
};

}  // namespace office
