#include "media/transport/UDPSocket.h"

#include "foundation/Log.h"
#include "media/transport/Packet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/errqueue.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace Transport {

namespace {

constexpr int kBufferSize = 1048576;
constexpr int kLowDelay = 0x10;
constexpr unsigned kMaxBatch = 64;
// The slice AskShortSchedulerSlice asks for (nanoseconds): the shortest the scheduler grants.
constexpr uint64_t kShortSliceNs = 100000;
}  // namespace

// Counts a send in progress so that Stop never closes (and the system never reuses) the
// descriptor under it. Both sides use sequentially consistent order: either the sender sees the
// cleared running flag, or Stop sees the sender's count.
class UDPSocket::SendGuard {
public:
    explicit SendGuard(UDPSocket& socket) : socket_(socket)
    {
        socket_.sending_.fetch_add(1);
        ok_ = socket_.running_.load();
    }
    ~SendGuard() { socket_.sending_.fetch_sub(1); }
    explicit operator bool() const { return ok_; }

private:
    UDPSocket& socket_;
    bool ok_;
};

void SetSendSource(msghdr& message, char* control, const Address& source)
{
    std::memset(control, 0, kSourceControlSize);
    message.msg_control = control;
    if (source.GetType() == Address::IPv4) {
        message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = source.V4().sin_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
        message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = source.V6().sin6_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
}

UDPSocket::UDPSocket() : UDPSocket(Receiver()) {}

UDPSocket::UDPSocket(Receiver receiver)
    : receiver_(std::move(receiver)), system_log_(Common::SystemLog()), error_log_(Common::ErrorLog())
{
}

UDPSocket::~UDPSocket()
{
    Stop();
}

void UDPSocket::SetReceiveBatch(unsigned count)
{
    batch_ = count == 0 ? 1 : (count > kMaxBatch ? kMaxBatch : count);
}

void UDPSocket::SetBatchEnd(std::function<void()> handler)
{
    batch_end_ = std::move(handler);
}

void UDPSocket::SetUnreachable(Unreachable handler)
{
    unreachable_ = std::move(handler);
}

void UDPSocket::SetCoalescing(unsigned window_us)
{
    coalesce_us_ = window_us > 1000 ? 1000 : window_us;
}

void AskShortSchedulerSlice()
{
    // The layout the kernel takes (linux/sched/types.h), which the C library does not wrap.
    struct Attributes {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime;
        uint64_t deadline;
        uint64_t period;
    } attributes{};
    attributes.size = sizeof attributes;
    attributes.policy = SCHED_OTHER;
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    attributes.nice = errno == 0 ? nice : 0;
    attributes.runtime = kShortSliceNs;
    // Kernels without custom slices ignore the runtime of a normal thread: nothing changes there.
    ::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

namespace {

// What a socket that takes the system's reports of unreachable destinations (IP_RECVERR) may be
// answered by a send or a receive once such a report came.
bool IsDeliveryError(int error)
{
    return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN ||
           error == ENETDOWN || error == EMSGSIZE || error == EPROTO;
}

// An address of the loopback network (127.0.0.0/8, ::1, or an IPv4 one in its mapped form).
bool IsLoopbackHost(const Address& a)
{
    if (a.GetType() == Address::IPv4)
        return (ntohl(a.V4().sin_addr.s_addr) >> 24) == 127;
    if (a.GetType() != Address::IPv6)
        return false;
    const in6_addr& v6 = a.V6().sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

// A message that takes one datagram into `vector`, its source into `source` and, when `control`
// is given, its control data there.
msghdr MessageInto(sockaddr_storage& source, iovec& vector, char* control, size_t control_size)
{
    msghdr message{};
    message.msg_name = &source;
    message.msg_namelen = sizeof source;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = control ? control_size : 0;
    return message;
}

int64_t MonotonicNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

// Where binding stopped, for the caller to report in its own words.
struct UDPSocket::Failure {
    enum Step { kNone, kHost, kSocket, kDualStack, kBind, kGetSockName, kReceiveBuffer, kSendBuffer };
    Step step = kNone;
    int error = 0;
    int fd = -1;
    bool v6 = false;
    int tos_error = 0;  // the low-delay mark could not be set (not a failure)
};

// Makes, binds and sets up the descriptor; on failure closes what it opened. Returns the
// descriptor, or -1.
int UDPSocket::Bind(const Binding& binding, Failure& failure)
{
    Address base;
    if (!binding.host.empty())
        base = Address::Parse(binding.host, 0);
    else if (binding.type == Address::IPv6)
        base = Address::Parse(binding.loopback ? "::1" : "::", 0);
    else
        base = Address::Parse(binding.loopback ? "127.0.0.1" : "0.0.0.0", 0);
    failure.v6 = binding.type == Address::IPv6;
    if (!base.IsSet()) {
        failure.step = Failure::kHost;
        return -1;
    }
    const bool v6 = base.GetType() == Address::IPv6;
    failure.v6 = v6;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure.step = Failure::kSocket;
        failure.error = errno;
        return -1;
    }
    failure.fd = fd;
    // A failed step closes what it opened, so the object stays stopped and can be started again.
    auto fail = [&](Failure::Step step) {
        failure.step = step;
        failure.error = errno;
        ::close(fd);
        return -1;
    };

    int on = 1;
    int off = 0;
    if (v6 && binding.host.empty() && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
        return fail(Failure::kDualStack);
    if (binding.local_addresses && base.IsAny()) {
        if (v6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        else
            ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }

    auto bindPort = [&](uint16_t port) {
        Address a = base;
        a.SetPort(port);
        return ::bind(fd, a.SockAddr(), a.SockAddrLen()) == 0;
    };
    bool bound = false;
    if (binding.port_begin == 0 || binding.port_begin > binding.port_end) {
        bound = bindPort(binding.port_begin > binding.port_end ? 0 : binding.port_begin);
    } else {
        const uint32_t count = uint32_t{binding.port_end} - binding.port_begin + 1;
        std::random_device random;
        const uint32_t first = std::uniform_int_distribution<uint32_t>(0, count - 1)(random);
        for (uint32_t i = 0; i < count && !bound; ++i)
            bound = bindPort(static_cast<uint16_t>(binding.port_begin + (first + i) % count));
    }
    if (!bound)
        return fail(Failure::kBind);

    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
        return fail(Failure::kGetSockName);
    local_ = Address(&local);
    port_.store(local_.getPort());

    int size = kBufferSize;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        return fail(Failure::kReceiveBuffer);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        return fail(Failure::kSendBuffer);
    int tos = kLowDelay;
    if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0)
        failure.tos_error = errno;
    if (v6)  // IPv6 peers carry the same mark in the traffic class
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    local_addresses_ = binding.local_addresses && base.IsAny();
    return fd;
}

void UDPSocket::Start(Address::Type type, uint16_t port, bool loopback)
{
    if (running_.load())
        return;
    Binding binding;
    binding.type = type;
    binding.loopback = loopback;
    binding.port_begin = binding.port_end = port;
    Failure f;
    const int fd = Bind(binding, f);
    if (fd < 0) {
        const uint16_t bound = port_.load();
        switch (f.step) {
        case Failure::kHost:
        case Failure::kSocket:
            if (f.v6)
                error_log_->critical("UDPSocket[null] IPv6 Start() error: {0}, port: {1}", f.error, port);
            else
                error_log_->critical("UDPSocket[null] IPv4 Start() error: {0}, port: {1}", f.error, port);
            break;
        case Failure::kDualStack:
            error_log_->critical("UDPSocket[{0}] Start() IPv6 IPV6_V6ONLY set error: {1}, port: {2}", f.fd, f.error,
                                 port);
            break;
        case Failure::kBind:
            if (f.v6)
                error_log_->critical("UDPSocket[{0}] Start() IPv6 bind error: {1}, port: {2}", f.fd, f.error, port);
            else
                error_log_->critical("UDPSocket[{0}] Start() IPv4 bind error: {1}, port: {2}", f.fd, f.error, port);
            break;
        case Failure::kGetSockName:
            error_log_->critical("UDPSocket[{0}] Start() getsockname error: {1}, port: {2}", f.fd, f.error, port);
            break;
        case Failure::kReceiveBuffer:
            error_log_->critical("UDPSocket[{0}] Start() SO_RCVBUF setting error: {1}, port: {2}", f.fd, f.error,
                                 bound);
            break;
        case Failure::kSendBuffer:
            error_log_->critical("UDPSocket[{0}] Start() SO_SNDBUF setting error: {1}, port: {2}", f.fd, f.error,
                                 bound);
            break;
        case Failure::kNone: break;
        }
        port_.store(0);
        local_ = Address();
        return;
    }
    const uint16_t bound_port = port_.load();
    if (f.tos_error)
        error_log_->warn("UDPSocket[{0}] Start() IP_TOS setting error: {1}, port: {2}", fd, f.tos_error, bound_port);
    if (unreachable_) {
        // The system's reports of unreachable destinations are queued for the receive thread. A
        // dual-stack socket takes them for its IPv4 peers too.
        int on = 1;
        bool queued = ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
        if (local_.GetType() == Address::IPv6)
            queued = ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on) == 0 && queued;
        if (!queued)
            error_log_->warn("UDPSocket[{0}] Start() IP_RECVERR setting error: {1}, port: {2}", fd, errno,
                             bound_port);
    }

    fd_.store(fd);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    system_log_->info("UDPSocket[{0}] started, port: {1}", fd, bound_port);
}

bool UDPSocket::Open(const Binding& binding, std::string* error)
{
    if (running_.load()) {
        if (error)
            *error = "the socket is already open";
        return false;
    }
    Failure f;
    const int fd = Bind(binding, f);
    if (fd < 0) {
        if (error) {
            const std::string host = binding.host.empty() ? (f.v6 ? "::" : "0.0.0.0") : binding.host;
            switch (f.step) {
            case Failure::kHost: *error = "bind address is not a numeric IP address: " + binding.host; break;
            case Failure::kBind:
                if (binding.port_begin != 0 && binding.port_begin <= binding.port_end)
                    *error = "no free UDP port in " + std::to_string(binding.port_begin) + "-" +
                             std::to_string(binding.port_end) + " on " + host;
                else
                    *error = "cannot bind a UDP port on " + host + ": " + std::strerror(f.error);
                break;
            default: *error = std::string("UDP socket set-up failed: ") + std::strerror(f.error); break;
            }
        }
        port_.store(0);
        local_ = Address();
        return false;
    }
    fd_.store(fd);
    running_.store(true);
    return true;
}

void UDPSocket::Stop()
{
    if (!running_.exchange(false))
        return;
    const int fd = fd_.load();
    const bool started = thread_.joinable();
    // Shutting the socket down wakes the blocked receive; the descriptor is closed only once no
    // thread can use it any more.
    ::shutdown(fd, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    while (sending_.load() != 0)
        std::this_thread::yield();
    ::close(fd);
    if (started)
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
        param.sched_priority = sched_get_priority_max(policy);
        pthread_setschedparam(pthread_self(), policy, &param);
    }
    if (policy == SCHED_OTHER)
        AskShortSchedulerSlice();

    // One allocation for the thread's life; a datagram costs no allocation.
    const unsigned batch = batch_;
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

    // Under steady traffic the thread stops waking for every datagram: it forwards what woke it at
    // once, then wakes once per window, on a periodic timer armed when the traffic became steady, and
    // takes everything that came meanwhile in one call. A datagram thus waits at most one window
    // (plus the wake-up), and each wake-up carries a batch; a wake-up re-arms no timer. Steady means
    // the thread blocked less than half a window for a batch; a window that brings fewer than two
    // datagrams ends it (and stops the timer).
    const int64_t window_ns = int64_t(coalesce_us_) * 1000;
    const int timer = window_ns > 0 ? ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) : -1;
    auto setTimer = [timer](int64_t period_ns) {
        itimerspec period{};
        period.it_interval = {time_t(period_ns / 1000000000), long(period_ns % 1000000000)};
        period.it_value = period.it_interval;
        ::timerfd_settime(timer, 0, &period, nullptr);
    };
    bool paced = false;
    bool backlog = false;  // a full batch was taken: the next one is taken without waiting for the timer
    int64_t drained = 0;   // when the last batch was taken on a wake-up
    while (running_.load(std::memory_order_relaxed)) {
        for (unsigned i = 0; i < batch; ++i)
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        int got;
        int error = 0;
        if (paced) {
            if (!backlog) {
                uint64_t expirations;
                while (::read(timer, &expirations, sizeof expirations) < 0 && errno == EINTR) {
                }
            }
            got = ::recvmmsg(fd, messages.data(), batch, MSG_DONTWAIT, nullptr);
            error = got < 0 ? errno : 0;
            paced = got >= 2;
            if (!paced) {
                setTimer(0);
                drained = MonotonicNs();
            }
            if (error == EAGAIN || error == EWOULDBLOCK)
                continue;  // a quiet window: block for the next datagram
        } else {
            got = ::recvmmsg(fd, messages.data(), batch, MSG_WAITFORONE, nullptr);
            error = got < 0 ? errno : 0;
            if (timer >= 0 && got > 0) {
                const int64_t now = MonotonicNs();
                paced = now - drained < window_ns / 2;
                drained = now;
                if (paced)
                    setTimer(window_ns);
            }
        }
        if (got <= 0) {
            // What the system learned of a destination (an ICMP error) is reported before the
            // datagrams waiting behind it.
            if (unreachable_ && IsDeliveryError(error)) {
                TakeErrors(fd);
                continue;
            }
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
        // A send took the report of an ICMP error; the error queue still holds what it was about.
        if (unreachable_ && errors_waiting_.load(std::memory_order_relaxed) && errors_waiting_.exchange(false))
            TakeErrors(fd);
        // A full batch means more is waiting: take it at once.
        backlog = paced && unsigned(got) == batch;
    }
    if (timer >= 0)
        ::close(timer);
}

void UDPSocket::TakeErrors(int fd)
{
    for (;;) {
        sockaddr_storage destination{};
        uint8_t head[kQuotedSize];  // the start of the datagram that failed, as the report quotes it
        iovec vector{head, sizeof head};
        alignas(cmsghdr) char control[256];
        msghdr message = MessageInto(destination, vector, control, sizeof control);
        ssize_t quoted;
        do {
            quoted = ::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT);
        } while (quoted < 0 && errno == EINTR);
        if (quoted < 0)
            return;
        if (message.msg_namelen == 0)
            continue;
        const Address to(&destination);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (!((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) ||
                  (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR)) ||
                c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err)))
                continue;
            sock_extended_err e;
            std::memcpy(&e, CMSG_DATA(c), sizeof e);
            // Destination unreachable, but for "fragmentation needed" (path MTU discovery).
            const bool icmp = e.ee_origin == SO_EE_ORIGIN_ICMP;
            const bool icmp6 = e.ee_origin == SO_EE_ORIGIN_ICMP6;
            if (!((icmp && e.ee_type == 3 && e.ee_code != 4) || (icmp6 && e.ee_type == 1)))
                continue;
            // Who sent the report (SO_EE_OFFENDER), where the system tells.
            sockaddr_storage offender_storage{};
            const size_t offender_size = std::min<size_t>(
                c->cmsg_len - CMSG_LEN(sizeof(sock_extended_err)), sizeof(sockaddr_in6));
            std::memcpy(&offender_storage, CMSG_DATA(c) + sizeof(sock_extended_err), offender_size);
            const Address offender(&offender_storage);
            if (offender.IsSet() && IsLoopbackHost(to) && !IsLoopbackHost(offender))
                continue;  // a report about a loopback address comes from this host alone
            // The port unreachable: only the host that has no such port says so.
            const bool port_unreachable = (icmp && e.ee_code == 3) || (icmp6 && e.ee_code == 4);
            if (port_unreachable && offender.IsSet() && !(IPAddress::Of(offender) == IPAddress::Of(to)))
                continue;
            unreachable_(to, head, static_cast<size_t>(std::min<ssize_t>(quoted, sizeof head)));
        }
    }
}

int UDPSocket::Receive(uint8_t* buffer, size_t capacity, Address& from, Address* local)
{
    sockaddr_storage source;
    iovec vector{buffer, capacity};
    alignas(cmsghdr) char control[128];
    msghdr message = MessageInto(source, vector, local_addresses_ ? control : nullptr, sizeof control);
    const int fd = fd_.load(std::memory_order_relaxed);
    ssize_t n;
    do {
        n = ::recvmsg(fd, &message, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    from = Address(&source);
    if (!local)
        return static_cast<int>(n);
    *local = local_;
    if (!local_addresses_)
        return static_cast<int>(n);
    sockaddr_storage arrived{};
    std::memcpy(&arrived, local_.SockAddr(), local_.SockAddrLen());
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && arrived.ss_family == AF_INET) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            reinterpret_cast<sockaddr_in*>(&arrived)->sin_addr = info.ipi_addr;
            *local = Address(&arrived);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && arrived.ss_family == AF_INET6) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            reinterpret_cast<sockaddr_in6*>(&arrived)->sin6_addr = info.ipi6_addr;
            *local = Address(&arrived);
        }
    }
    return static_cast<int>(n);
}

bool UDPSocket::SendFrom(const uint8_t* data, size_t len, const Address& to, const Address* from)
{
    if (!to.IsSet())
        return false;
    SendGuard guard(*this);
    if (!guard)
        return false;
    iovec vector{const_cast<uint8_t*>(data), len};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.SockAddr());
    message.msg_namelen = to.SockAddrLen();
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[kSourceControlSize];
    if (local_addresses_ && from && from->GetType() == to.GetType() && from->GetType() == local_.GetType())
        SetSendSource(message, control, *from);
    const int fd = fd_.load(std::memory_order_relaxed);
    ssize_t n;
    do {
        n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(len);
}

std::vector<std::string> UDPSocket::HostAddresses() const
{
    if (!local_.IsSet())
        return {};
    if (!local_.IsAny())
        return {local_.Host()};
    const int family = local_.GetType() == Address::IPv6 ? AF_INET6 : AF_INET;
    std::vector<std::string> addresses;
    std::vector<std::string> loopback;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || i->ifa_addr->sa_family != family)
                continue;
            sockaddr_storage storage{};
            std::memcpy(&storage, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            const Address a(&storage);
            if (family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&a.V6().sin6_addr))
                continue;
            std::string host = a.Host();
            auto& target = (i->ifa_flags & IFF_LOOPBACK) ? loopback : addresses;
            if (std::find(target.begin(), target.end(), host) == target.end())
                target.push_back(std::move(host));
        }
        ::freeifaddrs(list);
    }
    // Loopback only when it is all there is (a host, or a network namespace, without interfaces).
    return addresses.empty() ? loopback : addresses;
}

void UDPSocket::Send(const uint8_t* data, uint16_t len, const Address& to)
{
    if (!to.IsSet())
        return;
    SendGuard guard(*this);
    if (!guard)
        return;
    const int fd = fd_.load(std::memory_order_relaxed);
    if (::sendto(fd, data, len, MSG_NOSIGNAL, to.SockAddr(), to.SockAddrLen()) >= 0)
        return;
    int error = errno;
    if (unreachable_ && IsDeliveryError(error)) {
        // The report of an earlier datagram's ICMP error, not this one's: sent again, it goes.
        errors_waiting_.store(true);
        if (::sendto(fd, data, len, MSG_NOSIGNAL, to.SockAddr(), to.SockAddrLen()) >= 0)
            return;
        error = errno;
    }
    LogSendError(error, to);
}

int UDPSocket::HoldDescriptor() noexcept
{
    sending_.fetch_add(1);
    if (running_.load())
        return fd_.load(std::memory_order_relaxed);
    sending_.fetch_sub(1);
    return -1;
}

void UDPSocket::ReleaseDescriptor() noexcept
{
    sending_.fetch_sub(1);
}

void UDPSocket::SendMany(mmsghdr* messages, unsigned count)
{
    SendGuard guard(*this);
    if (!guard)
        return;
    const int fd = fd_.load(std::memory_order_relaxed);
    unsigned done = 0;
    bool retried = false;
    while (done < count) {
        const int sent = ::sendmmsg(fd, messages + done, count - done, MSG_NOSIGNAL);
        if (sent > 0) {
            // Cut short: the datagram after the last one sent failed, its error lost (perhaps
            // the report of an ICMP error, which the next call no longer meets).
            if (unreachable_ && unsigned(sent) < count - done)
                errors_waiting_.store(true, std::memory_order_relaxed);
            done += static_cast<unsigned>(sent);
            retried = false;
            continue;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (unreachable_ && IsDeliveryError(error) && !retried) {
            // The report of an earlier datagram's ICMP error: this one goes when sent again.
            errors_waiting_.store(true, std::memory_order_relaxed);
            retried = true;
            continue;
        }
        retried = false;
        // The datagram at `done` failed: report it and go on with the next one.
        sockaddr_storage target{};
        const msghdr& failed = messages[done].msg_hdr;
        std::memcpy(&target, failed.msg_name, std::min<size_t>(failed.msg_namelen, sizeof target));
        LogSendError(error, Address(&target));
        ++done;
    }
}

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
