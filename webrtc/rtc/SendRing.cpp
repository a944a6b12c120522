#include "webrtc/rtc/SendRing.h"

#include <liburing.h>

#include <cerrno>
#include <sys/socket.h>

namespace rtc {

struct SendRing::Ring {
    io_uring ring{};
    unsigned entries = 0;
    ~Ring() { io_uring_queue_exit(&ring); }
};

std::unique_ptr<SendRing> SendRing::Open(unsigned entries)
{
    auto r = std::make_unique<Ring>();
    // A failed send must not hold back the ones queued after it; one thread submits, and the
    // kernel need not interrupt it for completions (they are all taken in the same call).
    const unsigned preferred = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN;
    if (io_uring_queue_init(entries, &r->ring, preferred) != 0 &&
        io_uring_queue_init(entries, &r->ring, IORING_SETUP_SUBMIT_ALL) != 0)
        return nullptr;
    r->entries = r->ring.sq.ring_entries;
    // Probed once: a ring that cannot send is no use.
    io_uring_probe* probe = io_uring_get_probe_ring(&r->ring);
    const bool sends = probe && io_uring_opcode_supported(probe, IORING_OP_SENDMSG);
    if (probe)
        io_uring_free_probe(probe);
    if (!sends)
        return nullptr;
    return std::unique_ptr<SendRing>(new SendRing(std::move(r)));
}

SendRing::SendRing(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}

SendRing::~SendRing() = default;

bool SendRing::send(const int* fds, msghdr* const* messages, unsigned count, int* results)
{
    io_uring& ring = ring_->ring;
    unsigned queued = 0;
    for (unsigned i = 0; i < count && i < ring_->entries; ++i) {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        if (!sqe)
            break;
        io_uring_prep_sendmsg(sqe, fds[i], messages[i], MSG_DONTWAIT | MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, i);
        results[i] = -EINPROGRESS;
        ++queued;
    }
    for (unsigned i = queued; i < count; ++i)
        results[i] = -ENOBUFS;
    unsigned done = 0;
    int submitted;
    do {
        submitted = io_uring_submit_and_wait(&ring, queued);
    } while (submitted == -EINTR);
    if (submitted < 0)
        return false;
    // Every send completes in the call above; waiting for the rest only guards against a kernel
    // that finishes one later, since the buffers are reused as soon as this returns.
    while (done < static_cast<unsigned>(submitted)) {
        io_uring_cqe* cqe = nullptr;
        const int error = io_uring_wait_cqe(&ring, &cqe);
        if (error == -EINTR)
            continue;
        if (error != 0 || !cqe)
            break;
        const auto i = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
        if (i < count)
            results[i] = cqe->res;
        io_uring_cqe_seen(&ring, cqe);
        ++done;
    }
    for (unsigned i = 0; i < queued; ++i)
        if (results[i] == -EINPROGRESS)
            results[i] = -EIO;
    return true;
}

}  // namespace rtc
