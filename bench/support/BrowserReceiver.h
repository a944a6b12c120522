#pragma once
// The browsers' side of a media benchmark: their datagrams read on a few epoll threads (each
// browser stands for a machine of its own, so one thread serving hundreds of them in turn must not
// add its queue to their latency). Counted per browser from the RTP header, which SRTP leaves in the
// clear: packets, the latency of each (the publisher stamps its send time into the timestamp
// field, in microseconds), packets that came after a later one of the stream (reordered), and how
// many browsers have had media at all, and of each sequence number how many copies arrived (read
// after Stop). Only packets of the payload type given count.
#include "media/transport/Packet.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

namespace zvbench {

inline uint32_t NowUs()
{
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct BrowserReceiver {
    explicit BrowserReceiver(uint8_t payload_type = 96) : payload_type(payload_type) {}

    const uint8_t payload_type;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> reordered{0};  // came after a packet with a later sequence number
    std::atomic<size_t> reached{0};
    std::mutex mutex;
    std::vector<uint32_t> latencies;
    std::vector<uint64_t> by_sequence = std::vector<uint64_t>(65536);  // mutex: copies per sequence number
    double cpu = 0;  // mutex
    std::vector<std::thread> threads;

    void Start(const std::vector<int>& all)
    {
        const size_t count = std::clamp<size_t>(all.size() / 100, 1, 4);
        for (size_t t = 0; t < count; ++t) {
            std::vector<int> fds;
            for (size_t i = t; i < all.size(); i += count)
                fds.push_back(all[i]);
            threads.emplace_back([this, fds] { Serve(fds); });
        }
    }

    void Serve(const std::vector<int>& fds)
    {
        int ep = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < fds.size(); ++i) {
            epoll_event e{EPOLLIN, {.u64 = i}};
            epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
        }
        std::vector<uint8_t> seen(fds.size(), 0);
        std::vector<uint16_t> highest(fds.size(), 0);  // per browser, the latest sequence number so far
        std::vector<epoll_event> events(256);
        // Up to 32 datagrams per call: these threads stand for the browsers, so they should not be
        // what limits the figures.
        constexpr unsigned kBatch = 32;
        std::vector<uint8_t> bufs(kBatch * 2048);
        mmsghdr messages[kBatch];
        iovec vectors[kBatch];
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {bufs.data() + i * 2048, 2048};
            messages[i].msg_hdr = msghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        std::vector<uint32_t> local;
        local.reserve(1 << 20);
        std::vector<uint32_t> copies(65536);
        while (!stop) {
            int n = epoll_wait(ep, events.data(), int(events.size()), 50);
            for (int i = 0; i < n; ++i)
                for (;;) {
                    const size_t browser = size_t(events[i].data.u64);
                    const int got = recvmmsg(fds[browser], messages, kBatch, MSG_DONTWAIT, nullptr);
                    if (got <= 0)
                        break;
                    const uint32_t now = NowUs();
                    for (int m = 0; m < got; ++m) {
                        const uint8_t* buf = bufs.data() + size_t(m) * 2048;
                        const size_t r = messages[m].msg_len;
                        if (r < 12 || Transport::IsRTCP(buf, r) || (buf[1] & 0x7F) != payload_type)
                            continue;
                        ++packets;
                        const uint16_t seq = Transport::ReadBE16(buf + 2);
                        if (!seen[browser]++) {
                            ++reached;
                        } else if (int16_t(uint16_t(seq - highest[browser])) <= 0) {
                            ++reordered;
                        }
                        if (seen[browser] == 1 || int16_t(uint16_t(seq - highest[browser])) > 0)
                            highest[browser] = seq;
                        seen[browser] = 2;  // stays non-zero
                        ++copies[seq];
                        local.push_back(now - Transport::ReadBE32(buf + 4));
                    }
                }
        }
        close(ep);
        std::lock_guard lock(mutex);
        cpu += ThreadCpuSeconds();
        latencies.insert(latencies.end(), local.begin(), local.end());
        for (size_t i = 0; i < copies.size(); ++i)
            by_sequence[i] += copies[i];
    }

    // After Stop: the copies of the `count` sequence numbers from `first` on that arrived.
    uint64_t Delivered(uint16_t first, uint16_t count)
    {
        std::lock_guard lock(mutex);
        uint64_t sum = 0;
        for (uint16_t i = 0; i < count; ++i)
            sum += by_sequence[uint16_t(first + i)];
        return sum;
    }

    void Stop()
    {
        stop = true;
        for (auto& t : threads)
            t.join();
        threads.clear();
    }
    ~BrowserReceiver() { Stop(); }
};

}  // namespace zvbench
