#pragma once
// One bound UDP socket with its own blocking receive thread. Datagrams are handed to the receiver
// on that thread; sends may come from any thread.
#include "media/Address.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

struct mmsghdr;

namespace spdlog {
class logger;
}

namespace Transport {

class UDPSocket {
public:
    // Called on the receive thread for every non-empty datagram: its bytes (valid until the end
    // of the batch it came in), length, sender and this socket's bound port.
    using Receiver =
        std::function<void(const uint8_t* data, uint16_t len, const Address& from, uint16_t local_port)>;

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

    // Type IPv4 binds 0.0.0.0, IPv6 binds :: dual stack; with loopback only 127.0.0.1 or ::1 (for
    // sockets that talk to the translators from inside the server). Port 0 asks for an ephemeral
    // port. Failures are logged; the socket then stays stopped and Start may be tried again.
    void Start(Address::Type type, uint16_t port, bool loopback = false);
    // Closes the socket and joins the receive thread. Never call it from the receiver itself.
    void Stop();

    void Send(const uint8_t* data, uint16_t len, const Address& to);
    // Sends prepared datagrams (msg_name, msg_namelen, msg_iov, msg_iovlen set) with as few system
    // calls as possible; a failed datagram is logged like a failed Send and the rest go on.
    void SendMany(mmsghdr* messages, unsigned count);

    bool Runned() const noexcept { return running_.load(std::memory_order_acquire); }
    uint16_t GetBindedPort() const noexcept { return port_.load(std::memory_order_relaxed); }
    int GetSocketNumber() const noexcept { return fd_.load(std::memory_order_relaxed); }

private:
    class SendGuard;
    void run();
    void LogSendError(int error, const Address& to);

    Receiver receiver_;
    std::function<void()> batch_end_;
    unsigned batch_ = 1;
    std::atomic<int> fd_{0};
    std::atomic<uint16_t> port_{0};
    std::atomic<bool> running_{false};
    std::atomic<int> sending_{0};  // sends in progress; Stop closes the descriptor after them
    std::thread thread_;
    std::shared_ptr<spdlog::logger> system_log_;
    std::shared_ptr<spdlog::logger> error_log_;
};

}  // namespace Transport
