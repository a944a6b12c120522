#pragma once
// The transport's I/O threads: a small pool, sized to the machine, each thread one epoll loop
// that serves many peer connections and datagram sockets. A source stays on the thread it was
// attached to, so its packet paths, timers and callbacks never run on two threads at once and
// need no lock. Datagrams are read in batches (recvmmsg) and sent in batches from buffers the
// thread owns, those of many sockets in one system call (SendRing): the packet paths allocate
// nothing. Other threads of the process may
// hand a thread datagrams in memory (its inbox) instead of sending them over loopback.
#include "media/transport/Address.h"
#include "media/transport/LocalDelivery.h"
#include "webrtc/rtc/Common.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct mmsghdr;

namespace Transport {
class UDPSocket;
}

namespace rtc {

class IoThread;

// What an I/O thread serves. Every call comes on the thread the source is attached to.
class IoSource {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~IoSource();
    // The descriptor can be read.
    virtual void readable(IoThread& io) = 0;
    // Runs the timers due at `now`; returns when to be called next.
    virtual Clock::time_point timers(IoThread& io, Clock::time_point now);

protected:
    // When the timers are due next (on the I/O thread).
    Clock::time_point due() const { return due_; }

private:
    friend class IoThread;
    bool attached_ = false;
    Clock::time_point due_ = Clock::time_point::max();
};

// Takes datagrams handed to an I/O thread's inbox, on that thread.
class HandedOver {
public:
    virtual ~HandedOver();
    // `data` is writable and valid until the call returns.
    virtual void handedOver(IoThread& io, std::byte* data, size_t size) = 0;
    // Called shortly before the target's next datagram, while those before it are handled:
    // starts fetching the memory that handedOver will read. It issues prefetches only, it reads
    // no more of the target's state than it must to know their addresses.
    virtual void prefetch() const;
};

// One datagram of a receive batch: valid until the next receive on the same thread.
struct Datagram {
    std::byte* data = nullptr;
    size_t size = 0;
    Transport::Address from;
    Transport::Address local;  // where it arrived (the socket's own address unless bound to any)
};

class IoThread {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kBatch = 32;
    static constexpr size_t kReceiveSize = 65536;
    static constexpr size_t kSendSlot = 2048;

    // The pool's threads are made on first use and live until the process ends. Pick gives the
    // thread with the fewest sources (counting those picked for and not attached yet); the pool
    // grows by a thread, up to half the cores, when every thread already serves many.
    static IoThread& Pick();
    // Whether the caller runs on one of the pool's threads.
    static bool InPool();
    static size_t PoolSize();

    IoThread();
    ~IoThread();
    IoThread(const IoThread&) = delete;
    IoThread& operator=(const IoThread&) = delete;

    bool isCurrent() const { return std::this_thread::get_id() == id_; }
    // Runs `task` on this thread after the tasks posted before it.
    void post(std::function<void()> task);
    // Runs `task` on this thread and returns once it ran. Called on a pool thread it is only
    // posted: two threads waiting for each other would never wake.
    void runAndWait(std::function<void()> task);

    // The rest on this thread only.
    void attach(int fd, std::shared_ptr<IoSource> source);
    // No further calls; the source is released at the end of the current round.
    void detach(IoSource& source);
    // The next timers call of an attached source.
    void schedule(IoSource& source, Clock::time_point due);

    // Reads the datagrams waiting on `socket` (at most kBatch) without blocking; they stay valid
    // until the next call. `localAddresses`: the socket is bound to any address and tells, per
    // datagram, where it arrived.
    size_t receive(const Transport::UDPSocket& socket, bool localAddresses);
    Datagram& received(size_t i) { return received_[i]; }

    // A buffer of kSendSlot bytes for the next datagram to `socket`; a full batch goes out first.
    // Null when the batch cannot take `size` bytes: the caller sends directly.
    std::byte* sendSlot(Transport::UDPSocket& socket, size_t size);
    // Queues the datagram written into the last slot; `from` picks the local address for a
    // socket bound to any address.
    void commitSend(size_t size, const Transport::Address& to, const Transport::Address* from);
    // Sends what is queued.
    void flush();

    // From any thread: queues a copy of a datagram for `target`, handled on this thread in order.
    // Full when the inbox has no room now; Refused when the datagram does not fit a slot or the
    // thread is stopping. The thread is woken by wakeInbox, or once enough is queued.
    using Taken = Transport::LocalReceiver::Taken;
    Taken handOver(std::shared_ptr<HandedOver> target, const std::byte* data, size_t size);
    void wakeInbox();

private:
    struct Entry {
        std::shared_ptr<IoSource> source;
        int fd;
    };
    // A source's timers, due then: kept in a min-heap. An entry whose source was rescheduled or
    // detached meanwhile is stale and skipped.
    struct Timer {
        Clock::time_point due;
        IoSource* source;
    };
    struct Later {
        bool operator()(const Timer& a, const Timer& b) const { return a.due > b.due; }
    };
    struct Send;
    struct Receive;
    struct Inbox;

    size_t load() const;
    void run();
    void wake();
    void runTasks();
    void runTimers(Clock::time_point now);
    void pushTimer(IoSource& source);
    void dropStaleTimers();
    void collect();
    void runInbox();

    std::thread thread_;
    std::thread::id id_;
    int epoll_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> sources_{0};   // attached
    std::atomic<size_t> promised_{0};  // picked for, not attached yet

    std::mutex taskMutex_;
    std::vector<std::function<void()>> tasks_;
    bool woken_ = false;  // taskMutex_: a wake is pending

    // Thread-owned state.
    std::vector<std::function<void()>> running_;
    std::vector<Entry> entries_;
    std::vector<Timer> timers_;
    bool detached_ = false;
    Clock::time_point nextTimers_ = Clock::time_point::max();
    std::unique_ptr<Receive> receive_;
    std::vector<Datagram> received_;
    std::unique_ptr<Send> send_;
    std::unique_ptr<Inbox> inbox_;
};

// A UDP socket an I/O thread reads: every datagram goes to the receiver on that thread, in
// batches. Stop ends it: no receiver call after it returns (from a pool thread: after the
// current round) and the socket is closed on the I/O thread.
//
// Started with a `localSender` (a socket of this process), the reader also takes that sender's
// datagrams in memory (Transport::LocalDelivery) through the I/O thread's inbox: the receiver
// gets them as if they had come through the socket, from `localSender`.
class SocketReader final : public IoSource,
                           public HandedOver,
                           public Transport::LocalReceiver,
                           public std::enable_shared_from_this<SocketReader> {
public:
    // `data` is writable (the receiver may rewrite the datagram in place) until the call returns.
    using Receiver = std::function<void(uint8_t* data, size_t size, const Transport::Address& from)>;

    template <typename F>
    static std::shared_ptr<SocketReader> Start(IoThread& io, std::shared_ptr<Transport::UDPSocket> socket, F&& receiver,
                                               const Transport::Address* localSender = nullptr)
    {
        auto reader = std::make_shared<SocketReader>(io, std::move(socket), Receiver(std::forward<F>(receiver)));
        // Where the receiver's own state lives, fetched ahead with the rest (null for a receiver
        // passed as a Receiver already: then it is not).
        reader->receiverState_ = reader->receiver_.template target<std::decay_t<F>>();
        reader->begin(localSender);
        return reader;
    }
    SocketReader(IoThread& io, std::shared_ptr<Transport::UDPSocket> socket, Receiver receiver);
    ~SocketReader() override;
    void readable(IoThread& io) override;
    void handedOver(IoThread& io, std::byte* data, size_t size) override;
    void prefetch() const override;
    Taken Deliver(const uint8_t* data, size_t size) override;
    void Flush() override;
    const void* Queue() const override { return &io_; }  // the thread's inbox
    void stop();

    // Memory the receiver reads for every datagram (its owner's state, say): fetched ahead of
    // the handed-over datagrams, with the receiver's own. Replaces the spans given before; at
    // most kPrefetched spans, each up to kPrefetchedLines cache lines (the rest is left out).
    // Only addresses are kept and nothing is read through them, so they may outlive what they
    // point to. From any thread.
    static constexpr size_t kPrefetched = 24;
    static constexpr size_t kPrefetchedLines = 16;
    void prefetchAlso(const MemorySpans& spans);

private:
    void begin(const Transport::Address* localSender);

    IoThread& io_;
    std::shared_ptr<Transport::UDPSocket> socket_;
    Receiver receiver_;
    const void* receiverState_ = nullptr;  // fixed before the reader is shared
    // A span's first line's address, with its number of lines less one in the low bits.
    std::atomic<uintptr_t> prefetched_[kPrefetched] = {};
    Transport::Address localSender_;  // fixed before the reader is shared
    std::atomic<bool> open_{true};    // deliveries are taken
    bool stopped_ = false;            // I/O thread
};

}  // namespace rtc
