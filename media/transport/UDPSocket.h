#pragma once
// One bound UDP socket. Started with Start, it has its own blocking receive thread and hands every
// datagram to the receiver on that thread; opened with Open, it has no thread and its owner polls
// the descriptor and takes datagrams with Receive. Sends may come from any thread in both cases.
#include "media/transport/Address.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct mmsghdr;
struct msghdr;

namespace spdlog {
class logger;
}

namespace Transport {

// Sets the message's control data so that the datagram leaves from `source`, which must be of
// the destination's family: a socket bound to any address then answers from the address the
// peer reached. `control` (aligned for cmsghdr) must hold at least kSourceControlSize bytes.
constexpr std::size_t kSourceControlSize = 64;
void SetSendSource(msghdr& message, char* control, const Address& source);

// Asks the scheduler for a short slice for the calling thread (one of normal policy): it then gets
// the processor as soon as it wakes instead of after the running task's slice (up to a few
// milliseconds on a busy host). For threads that wake often and run briefly, like a receive
// thread, which gives up nothing by it. Kernels without custom slices ignore it.
void AskShortSchedulerSlice();

class UDPSocket {
public:
    // Called on the receive thread for every non-empty datagram: its bytes (valid until the end
    // of the batch it came in), length, sender and this socket's bound port.
    using Receiver =
        std::function<void(const uint8_t* data, uint16_t len, const Address& from, uint16_t local_port)>;

    // Where Open binds.
    struct Binding {
        // With an empty host: IPv4 binds 0.0.0.0, IPv6 binds :: dual stack.
        Address::Type type = Address::IPv4;
        // A numeric IPv4 or IPv6 address to bind instead (its family wins over type).
        std::string host;
        // With an empty host: 127.0.0.1 or ::1 only.
        bool loopback = false;
        // Port 0 asks the system for one. A range (begin not 0, begin <= end) takes its first free
        // port, searched from a random start.
        uint16_t port_begin = 0;
        uint16_t port_end = 0;
        // For a socket bound to every address: Receive tells the local address each datagram
        // arrived on, and SendFrom can answer from it.
        bool local_addresses = false;
    };

    // A socket whose owner receives (Open and Receive).
    UDPSocket();
    explicit UDPSocket(Receiver receiver);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Before Start: how many datagrams one receive call may take (default 1), and a handler run
    // on the receive thread after each batch was handed to the receiver. The datagrams of a batch
    // stay valid until that handler returns, so a receiver may queue sends and the handler flush
    // them with SendMany.
    void SetReceiveBatch(unsigned count);
    void SetBatchEnd(std::function<void()> handler);
    // Before Start: the system's reports that a datagram sent to `to` found nothing there (an ICMP
    // destination or port unreachable), with the start of that datagram's payload as the report
    // quotes it (`quoted_len` bytes, at most kQuotedSize; 0 when it quotes none), handed over on
    // the receive thread as they come (or, when a send met the report first, after the receive
    // thread's batch). Anyone may send such a report: a "port unreachable" is handed over only
    // when it came from the host it names (where the system tells who sent it), and one about a
    // loopback address only from a loopback address. A send that meets the report of an earlier
    // datagram's error is made again.
    static constexpr size_t kQuotedSize = 64;
    using Unreachable = std::function<void(const Address& to, const uint8_t* quoted, size_t quoted_len)>;
    void SetUnreachable(Unreachable handler);
    // Before Start: under steady traffic (the previous batch came moments ago) the receive thread
    // hands on what woke it at once and then takes datagrams once per `window` microseconds (at
    // most 1000), so that many low-rate streams still leave in batches and none waits longer than
    // a window; a quiet window returns it to waking per datagram (0, the default: always does).
    void SetCoalescing(unsigned window_us);

    // Type IPv4 binds 0.0.0.0, IPv6 binds :: dual stack; with loopback only 127.0.0.1 or ::1 (for
    // sockets that talk to the translators from inside the server). Port 0 asks for an ephemeral
    // port. Failures are logged; the socket then stays stopped and Start may be tried again.
    void Start(Address::Type type, uint16_t port, bool loopback = false);
    // Binds without a receive thread. False, with the reason in error, when the socket cannot be
    // made or no port can be bound; nothing is logged.
    bool Open(const Binding& binding, std::string* error);
    // Closes the socket and joins the receive thread. Never call it from the receiver itself.
    void Stop();

    // An opened socket: the next waiting datagram, without blocking. Its size, or -1 when none
    // waits. local (when given) receives the address it arrived on.
    int Receive(uint8_t* buffer, size_t capacity, Address& from, Address* local);

    void Send(const uint8_t* data, uint16_t len, const Address& to);
    // Sends one datagram without blocking, from `from` when the socket was opened with
    // local_addresses and `from` is a local address of the same family; false when it could not
    // be sent. Nothing is logged.
    bool SendFrom(const uint8_t* data, size_t len, const Address& to, const Address* from);
    // Sends prepared datagrams (msg_name, msg_namelen, msg_iov, msg_iovlen set) with as few system
    // calls as possible; a failed datagram is logged like a failed Send and the rest go on.
    void SendMany(mmsghdr* messages, unsigned count);
    // For sends made outside this class: the descriptor, held open (Stop waits for it) until
    // ReleaseDescriptor; -1, with nothing held, when the socket is not running.
    int HoldDescriptor() noexcept;
    void ReleaseDescriptor() noexcept;
    // Logs a datagram to `to` that failed with `error` (for sends made outside this class).
    void LogSendError(int error, const Address& to);

    bool Runned() const noexcept { return running_.load(std::memory_order_acquire); }
    uint16_t GetBindedPort() const noexcept { return port_.load(std::memory_order_relaxed); }
    int GetSocketNumber() const noexcept { return fd_.load(std::memory_order_relaxed); }
    // The bound address (unset before a successful Start or Open).
    const Address& LocalAddress() const noexcept { return local_; }
    // The host addresses a peer can reach this socket on: the bound one, or for a socket bound to
    // every address those of the interfaces that are up (loopback only when nothing else is).
    std::vector<std::string> HostAddresses() const;

private:
    class SendGuard;
    struct Failure;
    int Bind(const Binding& binding, Failure& failure);
    void run();
    // Receive thread: hands the unreachable destinations the socket's error queue holds over.
    void TakeErrors(int fd);

    Receiver receiver_;
    std::function<void()> batch_end_;
    Unreachable unreachable_;
    unsigned batch_ = 1;
    unsigned coalesce_us_ = 0;
    bool local_addresses_ = false;
    Address local_;
    std::atomic<int> fd_{0};
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> running_{false};
    std::atomic<int> sending_{0};  // sends in progress; Stop closes the descriptor after them
    // A send met (and so took) the report of an ICMP error: the receive thread reads the error
    // queue after its batch.
    std::atomic<bool> errors_waiting_{false};
    std::thread thread_;
    std::shared_ptr<spdlog::logger> system_log_;
    std::shared_ptr<spdlog::logger> error_log_;
};

}  // namespace Transport
