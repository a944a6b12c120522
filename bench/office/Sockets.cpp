/*
 * Runs a crowd of client WebSockets from chosen source addresses on one thread, and puts a block
 * of IPv6 addresses on the loopback for them to use. Each address keeps one slot, which the loop
 * moves from connecting through the upgrade to open and back to idle whenever its connection ends.
 * The slots belong to that thread alone; other threads follow it through the atomic counters and
 * stop it with a flag. The address block must be added before a crowd connects from it and outlive
 * that crowd, since its destructor removes the addresses.
 */
#include "bench/office/Sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include "tests/Server/WsClient.h"
#include "tests/support/Process.h"

namespace office {

// --- SocketCrowd ---

struct SocketCrowd::Slot {
    // Idle is the only state without a descriptor. Connecting and Upgrading both count towards the
    // limit on connections being opened.
    enum class State { Idle, Connecting, Upgrading, Open };
    State state = State::Idle;
    bool answered = false;     // its first upgrade was answered
    int fd = -1;
    Clock::time_point next{};  // Idle: when to connect again; Open: when to send the message again
    std::string in, out;       // what came and is not yet taken; what waits to be sent
};

namespace {

// A non-blocking TCP connection from `from` (IPv4 or IPv6) to the loopback's port; -1 on failure.
int ConnectFrom(const std::string& from, int port)
{
    // Only an IPv6 address contains a colon, so the text itself selects the family.
    const bool v6 = from.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage source{}, target{};
    // Stays 0 when the address does not parse, and the check below then fails before binding.
    socklen_t size = 0;
    if (v6) {
        auto& s = reinterpret_cast<sockaddr_in6&>(source);
        auto& t = reinterpret_cast<sockaddr_in6&>(target);
        s.sin6_family = t.sin6_family = AF_INET6;
        t.sin6_addr = in6addr_loopback;
        t.sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof(sockaddr_in6);
        if (::inet_pton(AF_INET6, from.c_str(), &s.sin6_addr) != 1)
            size = 0;
    } else {
        auto& s = reinterpret_cast<sockaddr_in&>(source);
        auto& t = reinterpret_cast<sockaddr_in&>(target);
        s.sin_family = t.sin_family = AF_INET;
        t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        t.sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof(sockaddr_in);
        if (::inet_pton(AF_INET, from.c_str(), &s.sin_addr) != 1)
            size = 0;
    }
    // The source port was left at zero, so the kernel picks one and the same address can serve
    // many sockets. EINPROGRESS is the normal result of a non-blocking connect; its outcome is
    // read later, once the socket turns writable.
    if (size == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&source), size) != 0
        || (::connect(fd, reinterpret_cast<sockaddr*>(&target), size) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The thread starts inside the initializer list. This works because thread_ is the last member
// declared: the counters, the tally and the stop flag exist before Run() touches them.
SocketCrowd::SocketCrowd(int port, std::vector<std::string> from, Options options)
    : port_(port), from_(std::move(from)), options_(std::move(options)), thread_([this] { Run(); })
{
}

SocketCrowd::~SocketCrowd()
{
    // Run() notices the flag after its current pass, and its poll waits 5 ms at most. The join has
    // to finish before the members the thread uses are destroyed.
    stop_ = true;
    thread_.join();
}

bool SocketCrowd::WaitOpen(size_t count, Clock::time_point deadline) const
{
    // open_ can fall again as sockets close, so the result holds only for the moment it is read.
    while (open_ < count && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return open_ >= count;
}

bool SocketCrowd::WaitAnswered(Clock::time_point deadline) const
{
    // Each slot counts once and is never taken back. A slot whose TCP connection keeps failing
    // never counts, so the wait then lasts until the deadline.
    while (answered_ < from_.size() && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    return answered_ >= from_.size();
}

void SocketCrowd::Run()
{
    std::mt19937 random{std::random_device{}()};
    const std::string upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_)
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n\r\n";
    // One masked frame of the message, sent again and again (a server takes any mask).
    const std::string frame = options_.message.empty() ? std::string()
                                                       : zvtest::MaskedFrame(0x1, true, options_.message, random);
    std::vector<Slot> slots(from_.size());
    size_t connecting = 0;
    // Its first upgrade was answered: 101, a refusal, or the connection's end.
    auto answered = [&](Slot& s) {
        if (!s.answered) {
            s.answered = true;
            ++answered_;
        }
    };
    // The counters are adjusted from the old state before the slot is reset. Only `answered`
    // survives the reset, or a reconnecting slot would be counted twice.
    auto end = [&](Slot& s, const std::string& kind, Clock::duration pause) {
        if (s.state == Slot::State::Upgrading)
            answered(s);
        if (s.state == Slot::State::Open)
            --open_;
        if (s.state == Slot::State::Connecting || s.state == Slot::State::Upgrading)
            --connecting;
        ::close(s.fd);
        const bool was_answered = s.answered;
        s = Slot{};
        s.answered = was_answered;
        s.next = Clock::now() + pause;
        events_.Add(kind);
    };
    // Sends what waits; false when the connection failed.
    auto flush = [](Slot& s) {
        // A full socket buffer is no failure: the unsent rest stays in `out` until poll reports
        // room. MSG_NOSIGNAL keeps a closed peer from killing the process with SIGPIPE.
        while (!s.out.empty()) {
            const ssize_t n = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK;
            s.out.erase(0, static_cast<size_t>(n));
        }
        return true;
    };
    std::vector<pollfd> fds;
    std::vector<size_t> polled;
    while (!stop_) {
        const auto now = Clock::now();
        fds.clear();
        polled.clear();
        for (size_t i = 0; i < slots.size(); ++i) {
            Slot& s = slots[i];
            if (s.state == Slot::State::Idle && now >= s.next && connecting < options_.connecting_at_once) {
                s.fd = ConnectFrom(from_[i], port_);
                // The slot is still Idle with nothing to close or uncount, so `end` is not used
                // here.
                if (s.fd < 0) {
                    s.next = now + options_.retry;
                    events_.Add("connection failed");
                    continue;
                }
                s.state = Slot::State::Connecting;
                ++connecting;
            }
            // With a pace and a 100-byte frame, another is queued only while fewer than 400 bytes
            // wait, so the backlog stays below 500.
            if (s.state == Slot::State::Open && !frame.empty() && now >= s.next) {
                // At most a few frames behind the pace: a socket the server does not read waits.
                // Without a pace, a batch whenever the last one left.
                if (options_.every == Clock::duration{} ? s.out.empty() : s.out.size() < 4 * frame.size())
                    for (int k = options_.every == Clock::duration{} ? 64 : 1; k > 0; --k)
                        s.out += frame;
                // Counted from now, not from the previous due time, so a late pass causes no burst
                // to catch up.
                s.next = now + options_.every;
                if (!flush(s)) {
                    end(s, "connection failed", options_.retry);
                    continue;
                }
            }
            if (s.state == Slot::State::Idle)
                continue;
            // A finished connect shows as writable. Later, POLLOUT is asked for only while data
            // waits; otherwise poll would return at once on every pass.
            const short events = s.state == Slot::State::Connecting
                ? POLLOUT
                : static_cast<short>(POLLIN | (s.out.empty() ? 0 : POLLOUT));
            fds.push_back({s.fd, events, 0});
            // Idle slots are skipped, so this maps an index in `fds` back to its slot.
            polled.push_back(i);
        }
        // The timeout bounds how late due messages, retries and the stop flag are noticed when no
        // socket stirs.
        const int ready = ::poll(fds.data(), fds.size(), 5);
        if (ready <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0)
                continue;
            Slot& s = slots[polled[k]];
            if (s.state == Slot::State::Connecting) {
                // SO_ERROR holds the result of the non-blocking connect. On success the code falls
                // through and sends the upgrade in the same pass.
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0) {
                    end(s, "connection failed", options_.retry);
                    continue;
                }
                s.state = Slot::State::Upgrading;
                s.out = upgrade;
            }
            if ((fds[k].revents & POLLOUT) != 0 && !flush(s)) {
                end(s, "connection failed", options_.retry);
                continue;
            }
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            char chunk[4096];
            // One read per socket and pass, so a busy one cannot hold up the rest; what remains
            // makes the next poll report it again.
            const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                const bool open = s.state == Slot::State::Open;
                end(s, open ? "closed: " + CloseKind(std::nullopt) : "closed before the upgrade's answer",
                    open ? Clock::duration{} : options_.retry);
                continue;
            }
            if (n < 0)
                continue;
            s.in.append(chunk, static_cast<size_t>(n));
            if (s.state == Slot::State::Upgrading) {
                const size_t head = s.in.find("\r\n\r\n");
                if (head == std::string::npos)
                    continue;
                // The status follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 503 ..."
                // gives 503. An answer too short to hold one gives 0 and counts as refused.
                const int status = s.in.size() > 12 ? std::atoi(s.in.c_str() + 9) : 0;
                if (status != 101) {
                    end(s, "upgrade answered " + std::to_string(status), options_.retry);
                    continue;
                }
                answered(s);
                // Bytes after the blank line are kept, as the server's first frames may arrive
                // together with its answer.
                s.in.erase(0, head + 4);
                s.state = Slot::State::Open;
                s.next = Clock::now();
                --connecting;
                ++open_;
                events_.Add("upgraded");
            }
            std::uint8_t opcode = 0;
            bool fin = false;
            std::string payload;
            bool closed = false;
            // Data frames are taken and dropped. After a close frame the slot has been reset and
            // its descriptor closed, so `closed` must end the loop and skip the flush.
            while (!closed && zvtest::TakeFrame(s.in, opcode, fin, payload)) {
                if (opcode == 0x9) {
                    s.out += zvtest::MaskedFrame(0xA, true, payload, random);
                } else if (opcode == 0x8) {
                    // No pause: the slot may connect again on the very next pass.
                    end(s, "closed: " + CloseKind(payload), {});
                    closed = true;
                }
            }
            if (!closed && !flush(s))
                end(s, "connection failed", options_.retry);
        }
    }
    for (Slot& s : slots)
        if (s.fd >= 0)
            ::close(s.fd);
    open_ = 0;
}

// --- LoopbackBlock ---

namespace {

std::string Ip()
{
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"})
        if (std::filesystem::exists(p))
            return p;
    return "ip";
}

}  // namespace

// The low 16 bits of the process id fit one address group: process 70000 (0x11170) gets block
// 1170.
LoopbackBlock::LoopbackBlock(int count) : block_(static_cast<unsigned>(::getpid()) & 0xFFFFu)
{
    char text[64];
    for (int i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "fd00:b0:%x:%x::1", block_, static_cast<unsigned>(i));
        addresses_.emplace_back(text);
    }
    const auto added = zvtest::Run({Ip(), "-6", "-batch", "-"}, Batch("add"), std::chrono::seconds(120));
    // Set even when the command failed, since a batch that stops midway leaves its earlier
    // addresses behind for the destructor to remove.
    added_ = true;
    if (added.exit_code != 0)
        error_ = "the addresses were not added to the loopback interface (root is needed): " + added.err.substr(0, 300);
}

LoopbackBlock::~LoopbackBlock()
{
    // With -force, `ip` goes on past addresses that are already gone instead of stopping at the
    // first.
    if (added_)
        zvtest::Run({Ip(), "-6", "-force", "-batch", "-"}, Batch("del"), std::chrono::seconds(120));
}

std::string LoopbackBlock::Batch(const char* verb) const
{
    std::string lines;
    const bool add = std::strcmp(verb, "add") == 0;
    // One line per address lets a single `ip` process handle thousands. `nodad` skips duplicate
    // detection, so an address can be bound at once.
    for (const auto& a : addresses_)
        lines += std::string("addr ") + verb + " " + a + "/128 dev lo"
            + (add ? " nodad valid_lft 3600 preferred_lft 3600\n" : "\n");
    return lines;
}

// `bits` should be 48 or more; a shorter prefix would leave the block's digits in the host part.
std::string LoopbackBlock::Prefix(int bits) const
{
    char text[64];
    std::snprintf(text, sizeof text, "fd00:b0:%x::/%d", block_, bits);
    return text;
}

}  // namespace office
