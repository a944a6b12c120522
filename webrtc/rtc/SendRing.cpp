#include "webrtc/rtc/SendRing.h"

#include <linux/io_uring.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace rtc {

namespace {

int Setup(unsigned entries, io_uring_params& params)
{
    return static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
}

int Enter(int fd, unsigned submit, unsigned wait)
{
    return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, wait, IORING_ENTER_GETEVENTS, nullptr, 0));
}

// One mapping of the kernel's shared memory.
struct Mapping {
    void* address = MAP_FAILED;
    size_t size = 0;
    bool map(int fd, size_t bytes, off_t offset)
    {
        size = bytes;
        address = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, offset);
        return address != MAP_FAILED;
    }
    ~Mapping()
    {
        if (address != MAP_FAILED)
            ::munmap(address, size);
    }
    template <typename T> T* at(uint32_t offset) const
    {
        return reinterpret_cast<T*>(static_cast<char*>(address) + offset);
    }
};

// Indices shared with the kernel: ours are written with release, the kernel's read with acquire.
uint32_t Acquire(const uint32_t* p) { return std::atomic_ref<const uint32_t>(*p).load(std::memory_order_acquire); }
void Release(uint32_t* p, uint32_t v) { std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_release); }

}  // namespace

struct SendRing::Ring {
    int fd = -1;
    unsigned entries = 0;
    bool broken = false;  // entries were left unsubmitted: they must never go out later
    Mapping rings;  // submission and completion rings (one mapping when the kernel shares them)
    Mapping completion_only;
    Mapping entries_map;
    uint32_t* sq_tail = nullptr;
    uint32_t sq_mask = 0;
    uint32_t* sq_array = nullptr;
    io_uring_sqe* sqes = nullptr;
    uint32_t* cq_head = nullptr;
    const uint32_t* cq_tail = nullptr;
    uint32_t cq_mask = 0;
    const io_uring_cqe* cqes = nullptr;

    ~Ring()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool open(unsigned wanted)
    {
        io_uring_params params{};
        // A failed send must not hold back the ones queued after it; one thread submits, and the
        // kernel need not interrupt it for completions (they are all taken in the same call).
        params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
        fd = Setup(wanted, params);
        if (fd < 0) {
            params = {};
            params.flags = IORING_SETUP_SUBMIT_ALL;
            fd = Setup(wanted, params);
        }
        if (fd < 0)
            return false;
        const size_t sq_bytes = params.sq_off.array + params.sq_entries * sizeof(uint32_t);
        const size_t cq_bytes = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
        const bool shared = params.features & IORING_FEAT_SINGLE_MMAP;
        if (!rings.map(fd, shared && cq_bytes > sq_bytes ? cq_bytes : sq_bytes, IORING_OFF_SQ_RING))
            return false;
        const Mapping* cq = &rings;
        if (!shared) {
            if (!completion_only.map(fd, cq_bytes, IORING_OFF_CQ_RING))
                return false;
            cq = &completion_only;
        }
        if (!entries_map.map(fd, params.sq_entries * sizeof(io_uring_sqe), IORING_OFF_SQES))
            return false;
        entries = params.sq_entries;
        sq_tail = rings.at<uint32_t>(params.sq_off.tail);
        sq_mask = *rings.at<uint32_t>(params.sq_off.ring_mask);
        sq_array = rings.at<uint32_t>(params.sq_off.array);
        sqes = static_cast<io_uring_sqe*>(entries_map.address);
        cq_head = cq->at<uint32_t>(params.cq_off.head);
        cq_tail = cq->at<uint32_t>(params.cq_off.tail);
        cq_mask = *cq->at<uint32_t>(params.cq_off.ring_mask);
        cqes = cq->at<io_uring_cqe>(params.cq_off.cqes);
        return sendsMessages();
    }

    // Asked once: a ring that cannot send messages is no use.
    bool sendsMessages() const
    {
        constexpr unsigned kOps = 256;
        const size_t bytes = sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op);
        auto* probe = static_cast<io_uring_probe*>(std::calloc(1, bytes));
        if (!probe)
            return false;
        const bool ok = ::syscall(__NR_io_uring_register, fd, IORING_REGISTER_PROBE, probe, kOps) == 0 &&
                        probe->last_op >= IORING_OP_SENDMSG &&
                        (probe->ops[IORING_OP_SENDMSG].flags & IO_URING_OP_SUPPORTED);
        std::free(probe);
        return ok;
    }
};

std::unique_ptr<SendRing> SendRing::Open(unsigned entries)
{
    auto r = std::make_unique<Ring>();
    if (!r->open(entries))
        return nullptr;
    return std::unique_ptr<SendRing>(new SendRing(std::move(r)));
}

SendRing::SendRing(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}

SendRing::~SendRing() = default;

bool SendRing::send(const int* fds, msghdr* const* messages, unsigned count, int* results)
{
    Ring& r = *ring_;
    if (r.broken)
        return false;
    // The submission ring is empty between calls (every entry is consumed by the call below), so
    // the first `queued` slots from the tail are free.
    const unsigned queued = count < r.entries ? count : r.entries;
    uint32_t tail = *r.sq_tail;
    for (unsigned i = 0; i < queued; ++i, ++tail) {
        const uint32_t slot = tail & r.sq_mask;
        io_uring_sqe& sqe = r.sqes[slot];
        sqe = {};
        sqe.opcode = IORING_OP_SENDMSG;
        sqe.fd = fds[i];
        sqe.addr = reinterpret_cast<uintptr_t>(messages[i]);
        sqe.len = 1;
        sqe.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
        sqe.user_data = i;
        r.sq_array[slot] = slot;
        results[i] = -EINPROGRESS;
    }
    for (unsigned i = queued; i < count; ++i)
        results[i] = -ENOBUFS;
    Release(r.sq_tail, tail);

    int submitted;
    do {
        submitted = Enter(r.fd, queued, queued);
    } while (submitted < 0 && errno == EINTR);
    if (submitted < 0)
        return false;
    // Sends the kernel did not take stay queued; they are reported failed, and the ring is not
    // used again so that they never leave later from reused buffers.
    if (static_cast<unsigned>(submitted) < queued)
        r.broken = true;
    // Every send completes in the call above (none waits: they do not block); waiting for the
    // rest only guards against a kernel that finishes one later, since the buffers are reused as
    // soon as this returns.
    unsigned done = 0;
    uint32_t head = *r.cq_head;
    while (done < static_cast<unsigned>(submitted)) {
        const uint32_t available = Acquire(r.cq_tail);
        if (head == available) {
            if (Enter(r.fd, 0, 1) < 0 && errno != EINTR)
                break;
            continue;
        }
        for (; head != available; ++head, ++done) {
            const io_uring_cqe& cqe = r.cqes[head & r.cq_mask];
            if (cqe.user_data < count)
                results[cqe.user_data] = cqe.res;
        }
        Release(r.cq_head, head);
    }
    for (unsigned i = 0; i < queued; ++i)
        if (results[i] == -EINPROGRESS)
            results[i] = -EIO;
    return true;
}

}  // namespace rtc
