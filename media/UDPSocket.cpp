/*
 * Opens a datagram socket, reads it in batches on a dedicated thread and sends from the caller's
 * thread. Start prepares the descriptor completely before it publishes fd_, port_ and running_ and
 * launches run, which hands datagrams to the receiver until running_ is cleared. Stop undoes this
 * in a fixed order: clear the flag, shut down, join, wait for the sends counted in sending_,
 * close. The batch size and batch handler are plain members that the thread reads without a lock,
 * hence set before Start.
 */
#include "media/UDPSocket.h"

#include "foundation/Log.h"
#include "media/Packet.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace Transport {

namespace {

constexpr int kBufferSize = 1048576;
constexpr int kLowDelay = 0x10;
constexpr unsigned kMaxBatch = 64;

}  // namespace

// Counts a send in progress so that Stop never closes (and the system never reuses) the
// descriptor under it. Both sides use sequentially consistent order: either the sender sees the
// cleared running flag, or Stop sees the sender's count.
class UDPSocket::SendGuard {
public:
    explicit SendGuard(UDPSocket& socket) : socket_(socket)
    {
        // The count goes up before the flag is read. The other way round, Stop could clear the
        // flag and find no sends between the two steps, then close the descriptor this send is
        // about to use. The destructor takes the count back for refused sends too.
        socket_.sending_.fetch_add(1);
        ok_ = socket_.running_.load();
    }
    ~SendGuard() { socket_.sending_.fetch_sub(1); }
    explicit operator bool() const { return ok_; }

private:
    UDPSocket& socket_;
    bool ok_;
};

UDPSocket::UDPSocket(Receiver receiver)
    : receiver_(std::move(receiver)), system_log_(Common::SystemLog()), error_log_(Common::ErrorLog())
{
}

// Since Stop joins the receive thread, the object must not be destroyed from the receiver or the
// batch handler.
UDPSocket::~UDPSocket()
{
    Stop();
}

void UDPSocket::SetReceiveBatch(unsigned count)
{
    // 0 becomes 1, 100 becomes 64 and 16 stays. The thread reads the value once, when it starts,
    // and sizes its buffers by it.
    batch_ = count == 0 ? 1 : (count > kMaxBatch ? kMaxBatch : count);
}

void UDPSocket::SetBatchEnd(std::function<void()> handler)
{
    batch_end_ = std::move(handler);
}

void UDPSocket::Start(Address::Type type, uint16_t port, bool loopback)
{
    if (running_.load())
        return;
    const bool v6 = type == Address::IPv6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (v6)
            error_log_->critical("UDPSocket[null] IPv6 Start() error: {0}, port: {1}", errno, port);
        else
            error_log_->critical("UDPSocket[null] IPv4 Start() error: {0}, port: {1}", errno, port);
        return;
    }
    // A failed start closes what it opened, so the object stays stopped and can be started again.
    auto fail = [fd] { ::close(fd); };

    if (!v6) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        any.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            error_log_->critical("UDPSocket[{0}] Start() IPv4 bind error: {1}, port: {2}", fd, errno, port);
            return fail();
        }
    } else {
        // Off lets IPv4 peers reach the IPv6 socket, as ::ffff:a.b.c.d addresses. Linux accepts
        // this change only before bind.
        int off = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            error_log_->critical("UDPSocket[{0}] Start() IPv6 IPV6_V6ONLY set error: {1}, port: {2}", fd,
                                 errno, port);
            return fail();
        }
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(port);
        any.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            error_log_->critical("UDPSocket[{0}] Start() IPv6 bind error: {1}, port: {2}", fd, errno, port);
            return fail();
        }
    }

    // With port 0 the system picks the port, so the real one is read back for the logs, the
    // receiver and GetBindedPort.
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
        error_log_->critical("UDPSocket[{0}] Start() getsockname error: {1}, port: {2}", fd, errno, port);
        return fail();
    }
    const uint16_t bound_port = Address(&bound).getPort();

    // Linux silently caps these sizes at its own limits, so success does not prove that the full
    // 1048576 bytes were granted.
    int size = kBufferSize;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        error_log_->critical("UDPSocket[{0}] Start() SO_RCVBUF setting error: {1}, port: {2}", fd, errno,
                             bound_port);
        return fail();
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        error_log_->critical("UDPSocket[{0}] Start() SO_SNDBUF setting error: {1}, port: {2}", fd, errno,
                             bound_port);
        return fail();
    }
    int tos = kLowDelay;
    if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
        error_log_->warn("UDPSocket[{0}] Start() IP_TOS setting error: {1}, port: {2}", fd, errno, bound_port);
    if (v6)  // IPv6 peers carry the same mark in the traffic class
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);

    // running_ comes after fd_ and port_, so a send that sees it set also sees a valid descriptor.
    // It comes before the thread, whose loop would otherwise find it false and end at once.
    fd_.store(fd);
    port_.store(bound_port);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    system_log_->info("UDPSocket[{0}] started, port: {1}", fd, bound_port);
}

void UDPSocket::Stop()
{
    // The exchange lets one caller do the teardown. A second concurrent caller returns at once,
    // possibly before the socket is closed.
    if (!running_.exchange(false))
        return;
    const int fd = fd_.load();
    // Shutting the socket down wakes the blocked receive; the descriptor is closed only once no
    // thread can use it any more.
    ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    // New senders may still raise the count briefly, but they find the flag cleared and leave, so
    // this waits only for sends already under way.
    while (sending_.load() != 0)
        std::this_thread::yield();
    ::close(fd);
    system_log_->info("UDPSocket[{0}] ended, port: {1}", fd, port_.load());
    fd_.store(0);
}

void UDPSocket::run()
{
    const uint16_t port = port_.load();
    const int fd = fd_.load();
    const std::string name = "udp:" + std::to_string(port);
    pthread_setname_np(pthread_self(), name.c_str());
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) {
        // Raises the priority only within the policy the thread already has; under Linux's default
        // policy the maximum is 0, so nothing changes. A failure is ignored, as receiving works
        // without it.
        param.sched_priority = sched_get_priority_max(policy);
        pthread_setschedparam(pthread_self(), policy, &param);
    }

    // One allocation for the thread's life; a datagram costs no allocation.
    const unsigned batch = batch_;
    // One block cut into equal slots, with slot i starting at i * kMaxDatagram. The headers below
    // keep pointers into these vectors, so none of them may be resized afterwards.
    std::vector<uint8_t> buffers(size_t(batch) * kMaxDatagram);
    std::vector<mmsghdr> messages(batch);
    std::vector<iovec> vectors(batch);
    std::vector<sockaddr_storage> sources(batch);
    for (unsigned i = 0; i < batch; ++i) {
        vectors[i].iov_base = buffers.data() + size_t(i) * kMaxDatagram;
        vectors[i].iov_len = kMaxDatagram;
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &sources[i];
    }

    while (running_.load(std::memory_order_relaxed)) {
        // The kernel overwrites msg_namelen with the length of the address it stored, so the full
        // capacity is restored before each call.
        for (unsigned i = 0; i < batch; ++i)
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        // Blocks for the first datagram, then takes only what is already queued: with a batch of
        // 64 and 3 waiting it returns 3, so a full batch is never waited for.
        const int got = ::recvmmsg(fd, messages.data(), batch, MSG_WAITFORONE, nullptr);
        if (got <= 0) {
            const int error = got < 0 ? errno : 0;
            // Interruptions, connection resets and errors during Stop are not logged; in each case
            // the loop condition decides whether to go on.
            if (error != 0 && error != EINTR && error != ECONNRESET && running_.load())
                error_log_->critical("UDPSocket[{0}] recvfrom() error: {1}", fd, error);
            continue;
        }
        for (int i = 0; i < got; ++i) {
            const unsigned len = messages[i].msg_len;
            if (len == 0)
                continue;
            const Address from(&sources[i]);
            receiver_(static_cast<const uint8_t*>(vectors[i].iov_base), static_cast<uint16_t>(len), from, port);
        }
        if (batch_end_)
            batch_end_();
    }
}

void UDPSocket::Send(const uint8_t* data, uint16_t len, const Address& to)
{
    if (!to.IsSet())
        return;
    SendGuard guard(*this);
    if (!guard)
        return;
    // A relaxed load is enough, because the guard has already read running_, which Start sets
    // after fd_.
    if (::sendto(fd_.load(std::memory_order_relaxed), data, len, MSG_NOSIGNAL, to.SockAddr(), to.SockAddrLen()) < 0)
        LogSendError(errno, to);
}

void UDPSocket::SendMany(mmsghdr* messages, unsigned count)
{
    SendGuard guard(*this);
    if (!guard)
        return;
    const int fd = fd_.load(std::memory_order_relaxed);
    unsigned done = 0;
    // sendmmsg returns an error only when the first datagram it is given fails. If number 2 of 5
    // fails, the first call returns 2, the next starts at 2 and fails, that one is logged and
    // skipped, and 3 and 4 follow. Apart from EINTR retries each pass moves done forward.
    while (done < count) {
        const int sent = ::sendmmsg(fd, messages + done, count - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<unsigned>(sent);
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        // The datagram at `done` failed: report it and go on with the next one.
        sockaddr_storage target{};
        const msghdr& failed = messages[done].msg_hdr;
        std::memcpy(&target, failed.msg_name, std::min<size_t>(failed.msg_namelen, sizeof target));
        LogSendError(error, Address(&target));
        ++done;
    }
}

// The error comes in as a value because the calls made here may change errno before it is logged.
void UDPSocket::LogSendError(int error, const Address& to)
{
    if (!running_.load())
        return;  // stopping: the socket was shut down under the send
    const int fd = fd_.load(std::memory_order_relaxed);
    if (to.GetType() == Address::IPv6)
        error_log_->critical("UDPSocket[{0}] Send() IPv6 error: {1}, receiver: {2}, socket port: {3}", fd, error,
                             to.toString(), port_.load());
    else
        error_log_->critical("UDPSocket[{0}] Send() IPv4 error: {1}, receiver: {2}, socket port: {3}", fd, error,
                             to.toString(), port_.load());
}

}  // namespace Transport
