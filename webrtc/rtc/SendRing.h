#pragma once
// Datagrams for many sockets in one system call: a small submission ring of the kernel's
// asynchronous I/O interface, used by one thread. Each send is tried at once without blocking
// (a full socket buffer fails it, as a non-blocking sendmsg would), so every send has finished
// when the call returns and its buffers are free again.
#include <cstddef>
#include <memory>

struct msghdr;

namespace rtc {

class SendRing {
public:
    // Null when the system offers no such ring (too old a kernel, or the interface is disabled
    // or filtered): the caller sends with its own system calls.
    static std::unique_ptr<SendRing> Open(unsigned entries);
    ~SendRing();
    SendRing(const SendRing&) = delete;
    SendRing& operator=(const SendRing&) = delete;

    // Sends messages[i] on fds[i] for i < count (at most the ring's entries); results[i] is the
    // number of bytes sent or a negative errno. False when the ring itself failed and nothing was
    // sent: it is of no further use.
    bool send(const int* fds, msghdr* const* messages, unsigned count, int* results);

private:
    struct Ring;
    explicit SendRing(std::unique_ptr<Ring> ring);
    std::unique_ptr<Ring> ring_;
};

}  // namespace rtc
