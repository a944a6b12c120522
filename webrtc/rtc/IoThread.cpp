#include "webrtc/rtc/IoThread.h"

#include "media/transport/UDPSocket.h"
#include "webrtc/rtc/SendRing.h"
#include "webrtc/rtc/impl/Log.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rtc {

namespace {

thread_local bool tInPool = false;
// Timers are coarse: those due within this much of each other run in one pass, instead of a wake
// for each of hundreds of connections.
constexpr auto kTimerSlack = std::chrono::milliseconds(5);
// Sources whose timers run in one turn of the loop. More that are due wait for the next turn,
// after the datagrams that came meanwhile: a pass over hundreds of connections' reports must not
// hold up the packets on their way out.
constexpr unsigned kTimersPerTurn = 16;

// Sources per thread before the pool takes another thread: a media connection brings two (its
// own socket and its binding), and each of a thread's connections adds to how long a packet sent
// to all of them waits for the last copy.
constexpr size_t kSourcesPerThread = 128;
constexpr size_t kMostThreads = 8;

struct Pool {
    Pool()
        // A few threads to start with: the packet paths are short, and a thread that has more to
        // do takes more datagrams per wake. More come as connections do, up to half the cores.
        : least(std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 1, 4)),
          most(std::clamp<size_t>(std::thread::hardware_concurrency() / 2, least, kMostThreads))
    {
        for (size_t i = 0; i < least; ++i)
            threads[i] = std::make_unique<IoThread>();
        count.store(least);
    }
    const size_t least;
    const size_t most;
    std::mutex mutex;  // picking and growing
    std::unique_ptr<IoThread> threads[kMostThreads];
    std::atomic<size_t> count{0};
};

Pool& ThePool()
{
    static Pool pool;
    return pool;
}

}  // namespace

IoSource::~IoSource() = default;
HandedOver::~HandedOver() = default;

void HandedOver::prefetch() const {}

namespace {

// Prefetches the `lines` cache lines from `address` on (which may reach past the object there:
// a prefetch never faults, and the addresses are computed as numbers).
void Prefetch(const void* address, unsigned lines)
{
    const auto first = reinterpret_cast<uintptr_t>(address);
    for (unsigned i = 0; i < lines; ++i)
        __builtin_prefetch(reinterpret_cast<const void*>(first + 64 * uintptr_t(i)));
}

}  // namespace

IoSource::Clock::time_point IoSource::timers(IoThread&, Clock::time_point)
{
    return Clock::time_point::max();
}

struct IoThread::Receive {
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_storage sources[kBatch];
    alignas(cmsghdr) char control[kBatch][128];
    std::unique_ptr<std::byte[]> buffers{new std::byte[kBatch * kReceiveSize]};
};

struct IoThread::Send {
    Transport::UDPSocket* socket = nullptr;  // of the slot handed out last
    unsigned count = 0;
    // The datagrams of many sockets leave in one call through the ring; without one, each run of
    // one socket's datagrams leaves in one call.
    std::unique_ptr<SendRing> ring;
    Transport::UDPSocket* sockets[kBatch];
    int fds[kBatch];
    msghdr* headers[kBatch];
    unsigned held[kBatch];  // the message each ring entry sends
    int results[kBatch];
    mmsghdr messages[kBatch];
    iovec vectors[kBatch];
    sockaddr_storage targets[kBatch];
    alignas(cmsghdr) char control[kBatch][Transport::kSourceControlSize];
    alignas(16) std::byte buffers[kBatch][kSendSlot];
};

// Datagrams other threads handed over, in order: the producers copy into a slot under the mutex,
// the thread handles the slots up to the tail it saw without it and frees them afterwards.
struct IoThread::Inbox {
    // Room for a few packets of a publisher with hundreds of subscribers per thread, so that a
    // thread that falls a little behind still takes them in memory (8 MB, made when first used).
    static constexpr size_t kSlots = 4096;
    // A long hand-over (one packet for hundreds of bindings) wakes the thread on its way.
    static constexpr unsigned kWakeEvery = 64;
    struct Slot {
        std::shared_ptr<HandedOver> target;
        size_t size = 0;
        alignas(16) std::byte data[kSendSlot];
    };
    std::mutex mutex;
    std::unique_ptr<Slot[]> slots;  // made on the first hand-over
    std::vector<uint32_t> order;    // the thread's: the slots of one run, by target
    uint64_t head = 0;              // the first slot not handled yet
    uint64_t tail = 0;              // the next free slot
    unsigned sinceWake = 0;
    std::atomic<bool> pending{false};  // queued since the last wake
};

IoThread& IoThread::Pick()
{
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    const size_t count = pool.count.load();
    IoThread* best = pool.threads[0].get();
    for (size_t i = 1; i < count; ++i)
        if (pool.threads[i]->load() < best->load())
            best = pool.threads[i].get();
    if (best->load() >= kSourcesPerThread && count < pool.most) {
        pool.threads[count] = std::make_unique<IoThread>();
        best = pool.threads[count].get();
        pool.count.store(count + 1);
    }
    best->promised_.fetch_add(1);
    return *best;
}

size_t IoThread::load() const
{
    return sources_.load(std::memory_order_relaxed) + promised_.load(std::memory_order_relaxed);
}

bool IoThread::InPool()
{
    return tInPool;
}

size_t IoThread::PoolSize()
{
    return ThePool().count.load();
}

IoThread::IoThread()
    : receive_(std::make_unique<Receive>()),
      received_(kBatch),
      send_(std::make_unique<Send>()),
      inbox_(std::make_unique<Inbox>())
{
    std::memset(receive_->messages, 0, sizeof receive_->messages);
    for (unsigned i = 0; i < kBatch; ++i) {
        receive_->vectors[i] = {receive_->buffers.get() + i * kReceiveSize, kReceiveSize};
        receive_->messages[i].msg_hdr.msg_name = &receive_->sources[i];
        receive_->messages[i].msg_hdr.msg_iov = &receive_->vectors[i];
        receive_->messages[i].msg_hdr.msg_iovlen = 1;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wakeFd_ < 0)
        throw std::runtime_error("the I/O thread cannot make its epoll or event descriptor");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = nullptr;  // the wake descriptor
    epoll_ctl(epoll_, EPOLL_CTL_ADD, wakeFd_, &e);
    thread_ = std::thread([this] { run(); });
    std::lock_guard lock(taskMutex_);  // published to the thread through its first task
    id_ = thread_.get_id();
}

IoThread::~IoThread()
{
    stop_.store(true);
    wake();
    thread_.join();
    runTasks();  // what came too late for the thread: no caller of runAndWait is left waiting
    entries_.clear();
    ::close(epoll_);
    ::close(wakeFd_);
}

void IoThread::wake()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void IoThread::post(std::function<void()> task)
{
    bool wakeNow = false;
    {
        std::lock_guard lock(taskMutex_);
        tasks_.push_back(std::move(task));
        wakeNow = !woken_;
        woken_ = true;
    }
    if (wakeNow)
        wake();
}

void IoThread::runAndWait(std::function<void()> task)
{
    if (isCurrent() || InPool() || stop_.load()) {
        post(std::move(task));
        return;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    post([done, task = std::move(task)]() mutable {
        struct Signal {
            Done& d;
            ~Signal()
            {
                std::lock_guard lock(d.mutex);
                d.done = true;
                d.cv.notify_all();
            }
        } signal{*done};
        // What the task holds (the last reference to a connection, say) goes before the caller
        // goes on: the caller may be ending the process, its loggers with it.
        struct Release {
            std::function<void()>& task;
            ~Release() { task = nullptr; }
        } release{task};
        task();
    });
    std::unique_lock lock(done->mutex);
    done->cv.wait(lock, [&] { return done->done; });
}

void IoThread::attach(int fd, std::shared_ptr<IoSource> source)
{
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = source.get();
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0)
        impl::Log(LogLevel::Error, "I/O thread cannot watch descriptor {}: {}", fd, std::strerror(errno));
    source->attached_ = true;
    pushTimer(*source);
    entries_.push_back({std::move(source), fd});
    sources_.fetch_add(1, std::memory_order_relaxed);
    // The source a caller of Pick meant to bring (or, for one that never came, a later one).
    for (size_t p = promised_.load(); p && !promised_.compare_exchange_weak(p, p - 1);) {
    }
}

void IoThread::detach(IoSource& source)
{
    if (!source.attached_)
        return;
    source.attached_ = false;
    for (auto& e : entries_)
        if (e.source.get() == &source) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, e.fd, nullptr);
            break;
        }
    detached_ = true;
}

void IoThread::schedule(IoSource& source, Clock::time_point due)
{
    if (due == source.due_)
        return;  // already in the heap, if attached
    source.due_ = due;
    if (source.attached_)
        pushTimer(source);
}

void IoThread::pushTimer(IoSource& source)
{
    if (source.due_ == Clock::time_point::max())
        return;
    // Stale entries are dropped once they outnumber the live ones, so the heap stays in its
    // capacity.
    if (timers_.size() >= 2 * entries_.size() + 64)
        dropStaleTimers();
    timers_.push_back({source.due_, &source});
    std::push_heap(timers_.begin(), timers_.end(), Later{});
    nextTimers_ = std::min(nextTimers_, source.due_);
}

void IoThread::dropStaleTimers()
{
    std::erase_if(timers_, [](const Timer& t) { return !t.source->attached_ || t.source->due_ != t.due; });
    std::make_heap(timers_.begin(), timers_.end(), Later{});
}

void IoThread::run()
{
    tInPool = true;
    send_->ring = SendRing::Open(kBatch);
    epoll_event events[256];
    while (!stop_.load()) {
        int timeout = -1;
        if (nextTimers_ != Clock::time_point::max()) {
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTimers_ - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 1000));
        }
        const int n = epoll_wait(epoll_, events, 256, timeout);
        for (int i = 0; i < n; ++i) {
            auto* source = static_cast<IoSource*>(events[i].data.ptr);
            if (!source) {
                uint64_t value;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &value, sizeof value);
                continue;
            }
            if (!source->attached_)
                continue;  // detached earlier in this round
            try {
                source->readable(*this);
            } catch (const std::exception& e) {
                impl::Log(LogLevel::Error, "I/O thread: a receive path failed: {}", e.what());
            }
            flush();
        }
        runTasks();
        runInbox();
        runTimers(Clock::now());
        collect();
    }
}

void IoThread::runTasks()
{
    {
        std::lock_guard lock(taskMutex_);
        running_.swap(tasks_);
        woken_ = false;
    }
    for (auto& task : running_) {
        try {
            task();
        } catch (const std::exception& e) {
            impl::Log(LogLevel::Error, "I/O thread: a task failed: {}", e.what());
        } catch (...) {
            impl::Log(LogLevel::Error, "I/O thread: a task failed");
        }
        flush();
    }
    running_.clear();
}

void IoThread::runTimers(Clock::time_point now)
{
    if (now < nextTimers_)
        return;
    unsigned ran = 0;
    while (!timers_.empty() && timers_.front().due <= now && ran < kTimersPerTurn) {
        std::pop_heap(timers_.begin(), timers_.end(), Later{});
        const Timer t = timers_.back();
        timers_.pop_back();
        IoSource& s = *t.source;
        if (!s.attached_ || s.due_ != t.due)
            continue;
        ++ran;
        Clock::time_point due = now + kTimerSlack;  // a timer that failed is tried again
        try {
            due = s.timers(*this, now);
        } catch (const std::exception& e) {
            impl::Log(LogLevel::Error, "I/O thread: a timer failed: {}", e.what());
        }
        flush();
        // Not again in this pass, however soon it asks: the next pass is a slack away at the least.
        s.due_ = std::max(due, now + kTimerSlack);
        if (s.attached_)
            pushTimer(s);
    }
    if (timers_.empty())
        nextTimers_ = Clock::time_point::max();
    else if (ran == kTimersPerTurn && timers_.front().due <= now)
        nextTimers_ = now;  // the rest in the next turn
    else
        nextTimers_ = std::max(timers_.front().due, now + kTimerSlack);
}

void IoThread::collect()
{
    if (!detached_)
        return;
    detached_ = false;
    std::vector<Entry> gone;
    auto keep = std::partition(entries_.begin(), entries_.end(), [](const Entry& e) { return e.source->attached_; });
    std::move(keep, entries_.end(), std::back_inserter(gone));
    entries_.erase(keep, entries_.end());
    dropStaleTimers();  // before the sources go: the heap holds no owner of them
    sources_.fetch_sub(gone.size(), std::memory_order_relaxed);
    gone.clear();  // destructors may post or attach: entries_ is consistent again
}

size_t IoThread::receive(const Transport::UDPSocket& socket, bool localAddresses)
{
    Receive& r = *receive_;
    for (unsigned i = 0; i < kBatch; ++i) {
        msghdr& h = r.messages[i].msg_hdr;
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_control = localAddresses ? r.control[i] : nullptr;
        h.msg_controllen = localAddresses ? sizeof r.control[i] : 0;
        h.msg_flags = 0;
    }
    int got;
    do {
        got = ::recvmmsg(socket.GetSocketNumber(), r.messages, kBatch, MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return 0;
    const Transport::Address& own = socket.LocalAddress();
    for (int i = 0; i < got; ++i) {
        Datagram& d = received_[i];
        d.data = static_cast<std::byte*>(r.vectors[i].iov_base);
        d.size = r.messages[i].msg_len;
        d.from = Transport::Address(&r.sources[i]);
        d.local = own;
        if (!localAddresses)
            continue;
        msghdr& h = r.messages[i].msg_hdr;
        sockaddr_storage arrived{};
        std::memcpy(&arrived, own.SockAddr(), own.SockAddrLen());
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && arrived.ss_family == AF_INET) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                reinterpret_cast<sockaddr_in*>(&arrived)->sin_addr = info.ipi_addr;
                d.local = Transport::Address(&arrived);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && arrived.ss_family == AF_INET6) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                reinterpret_cast<sockaddr_in6*>(&arrived)->sin6_addr = info.ipi6_addr;
                d.local = Transport::Address(&arrived);
            }
        }
    }
    return static_cast<size_t>(got);
}

std::byte* IoThread::sendSlot(Transport::UDPSocket& socket, size_t size)
{
    if (size > kSendSlot)
        return nullptr;
    Send& s = *send_;
    if (s.count == kBatch)
        flush();
    s.socket = &socket;
    return s.buffers[s.count];
}

void IoThread::commitSend(size_t size, const Transport::Address& to, const Transport::Address* from)
{
    Send& s = *send_;
    const unsigned i = s.count++;
    s.sockets[i] = s.socket;
    std::memcpy(&s.targets[i], to.SockAddr(), to.SockAddrLen());
    s.vectors[i] = {s.buffers[i], size};
    msghdr& h = s.messages[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &s.targets[i];
    h.msg_namelen = to.SockAddrLen();
    h.msg_iov = &s.vectors[i];
    h.msg_iovlen = 1;
    const Transport::Address& own = s.socket->LocalAddress();
    if (!from || !own.IsAny() || from->GetType() != to.GetType() || from->GetType() != own.GetType())
        return;
    // A socket bound to any address answers from the address the peer reached.
    Transport::SetSendSource(h, s.control[i], *from);
}

void IoThread::flush()
{
    Send& s = *send_;
    const unsigned count = s.count;
    s.count = 0;
    s.socket = nullptr;
    if (!count)
        return;
    if (s.ring) {
        // Each descriptor is held open for the call, so that a socket stopped meanwhile is never
        // closed (and its number reused) under its datagrams; a stopped socket's are dropped.
        unsigned n = 0;
        for (unsigned i = 0; i < count; ++i) {
            const int fd = s.sockets[i]->HoldDescriptor();
            if (fd < 0)
                continue;
            s.fds[n] = fd;
            s.headers[n] = &s.messages[i].msg_hdr;
            s.held[n++] = i;
        }
        const bool sent = n == 0 || s.ring->send(s.fds, s.headers, n, s.results);
        for (unsigned k = 0; k < n; ++k) {
            Transport::UDPSocket& socket = *s.sockets[s.held[k]];
            if (sent && s.results[k] < 0)
                socket.LogSendError(-s.results[k], Transport::Address(static_cast<const sockaddr_storage*>(
                                                       s.headers[k]->msg_name)));
            socket.ReleaseDescriptor();
        }
        if (sent)
            return;
        impl::Log(LogLevel::Warning, "I/O thread: the send ring failed, datagrams leave one socket at a time");
        s.ring.reset();
    }
    for (unsigned first = 0, i = 1; i <= count; ++i)
        if (i == count || s.sockets[i] != s.sockets[first]) {
            s.sockets[first]->SendMany(s.messages + first, i - first);
            first = i;
        }
}

IoThread::Taken IoThread::handOver(std::shared_ptr<HandedOver> target, const std::byte* data, size_t size)
{
    if (size > kSendSlot || stop_.load(std::memory_order_relaxed))
        return Taken::Refused;
    Inbox& in = *inbox_;
    bool wakeNow = false;
    {
        std::lock_guard lock(in.mutex);
        if (!in.slots) {
            in.slots.reset(new Inbox::Slot[Inbox::kSlots]);
            in.order.reserve(Inbox::kSlots);
        }
        if (in.tail - in.head == Inbox::kSlots)
            return Taken::Full;
        Inbox::Slot& slot = in.slots[in.tail % Inbox::kSlots];
        slot.target = std::move(target);
        slot.size = size;
        std::memcpy(slot.data, data, size);
        ++in.tail;
        if (++in.sinceWake == Inbox::kWakeEvery) {
            in.sinceWake = 0;
            wakeNow = true;
        }
    }
    in.pending.store(true, std::memory_order_release);
    if (wakeNow)
        wake();
    return Taken::Yes;
}

void IoThread::wakeInbox()
{
    if (inbox_->pending.exchange(false, std::memory_order_acq_rel))
        wake();
}

void IoThread::runInbox()
{
    Inbox& in = *inbox_;
    uint64_t head = 0, tail = 0;
    {
        std::lock_guard lock(in.mutex);
        head = in.head;
        tail = in.tail;
        in.sinceWake = 0;
    }
    if (head == tail)
        return;
    // A thread that fell behind holds several datagrams per target: taken together, each
    // target's (in their order) leave in one send batch, which is how it catches up.
    auto& order = in.order;
    order.resize(static_cast<size_t>(tail - head));
    for (uint32_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto slot = [&](uint32_t i) -> Inbox::Slot& { return in.slots[(head + i) % Inbox::kSlots]; };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const HandedOver* x = slot(a).target.get();
        const HandedOver* y = slot(b).target.get();
        return x != y ? std::less<>()(x, y) : a < b;
    });
    // Hundreds of targets in turn: each one's state is cold. It is fetched ahead in two steps,
    // the target itself two datagrams ahead and what it points to (fetched from the target, now
    // at hand) one ahead, so that the handling of one overlaps the fetching of the next.
    for (size_t k = 0; k < order.size(); ++k) {
        if (k + 2 < order.size())
            Prefetch(slot(order[k + 2]).target.get(), 8);
        // The next datagram was written on another core: its lines are fetched while this one
        // is handled.
        if (k + 1 < order.size()) {
            const Inbox::Slot& next = slot(order[k + 1]);
            Prefetch(next.data, unsigned((next.size + 63) / 64));
            next.target->prefetch();
        }
        Inbox::Slot& s = slot(order[k]);
        const std::shared_ptr<HandedOver> target = std::move(s.target);
        try {
            target->handedOver(*this, s.data, s.size);
        } catch (const std::exception& e) {
            impl::Log(LogLevel::Error, "I/O thread: a handed-over datagram failed: {}", e.what());
        }
    }
    flush();
    std::lock_guard lock(in.mutex);
    in.head = tail;
}

// --- SocketReader --------------------------------------------------------------------------

void SocketReader::begin(const Transport::Address* localSender)
{
    auto self = shared_from_this();
    if (localSender && localSender->IsSet()) {
        localSender_ = *localSender;
        Transport::LocalDelivery::Register(socket_->LocalAddress(), *localSender, self);
    }
    io_.post([self] {
        if (!self->stopped_)
            self->io_.attach(self->socket_->GetSocketNumber(), self);
    });
}

void SocketReader::prefetchAlso(const MemorySpans& spans)
{
    static_assert(kPrefetchedLines <= 64, "a span's lines less one fit in the six bits below a line's address");
    size_t i = 0;
    for (const MemorySpan& s : spans) {
        if (i == kPrefetched)
            break;
        if (!s.address || !s.bytes)
            continue;
        const auto first = reinterpret_cast<uintptr_t>(s.address) & ~uintptr_t(63);
        const uintptr_t end = reinterpret_cast<uintptr_t>(s.address) + s.bytes;
        const uintptr_t lines = std::min<uintptr_t>((end - first + 63) / 64, kPrefetchedLines);
        prefetched_[i++].store(first | (lines - 1), std::memory_order_relaxed);
    }
    for (; i < kPrefetched; ++i)
        prefetched_[i].store(0, std::memory_order_relaxed);
}

void SocketReader::prefetch() const
{
    if (receiverState_)
        Prefetch(receiverState_, 2);
    for (const auto& a : prefetched_) {
        const uintptr_t span = a.load(std::memory_order_relaxed);
        if (!span)
            break;
        Prefetch(reinterpret_cast<const void*>(span & ~uintptr_t(63)), unsigned(span & 63) + 1);
    }
}

SocketReader::SocketReader(IoThread& io, std::shared_ptr<Transport::UDPSocket> socket, Receiver receiver)
    : io_(io), socket_(std::move(socket)), receiver_(std::move(receiver))
{
}

SocketReader::~SocketReader()
{
    if (open_.load() && localSender_.IsSet())
        Transport::LocalDelivery::Unregister(socket_->LocalAddress(), this);
}

void SocketReader::readable(IoThread& io)
{
    const size_t n = io.receive(*socket_, false);
    for (size_t i = 0; i < n && !stopped_; ++i) {
        const Datagram& d = io.received(i);
        if (d.size)
            receiver_(reinterpret_cast<uint8_t*>(d.data), d.size, d.from);
    }
}

SocketReader::Taken SocketReader::Deliver(const uint8_t* data, size_t size)
{
    if (!open_.load(std::memory_order_acquire))
        return Taken::Refused;
    return io_.handOver(shared_from_this(), reinterpret_cast<const std::byte*>(data), size);
}

void SocketReader::Flush()
{
    io_.wakeInbox();
}

void SocketReader::handedOver(IoThread&, std::byte* data, size_t size)
{
    if (!stopped_ && size)
        receiver_(reinterpret_cast<uint8_t*>(data), size, localSender_);
}

void SocketReader::stop()
{
    if (open_.exchange(false) && localSender_.IsSet())
        Transport::LocalDelivery::Unregister(socket_->LocalAddress(), this);
    io_.runAndWait([self = shared_from_this()] {
        if (self->stopped_)
            return;
        self->stopped_ = true;
        self->io_.detach(*self);
        self->socket_->Stop();
    });
}

}  // namespace rtc
