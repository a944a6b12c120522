#pragma once
// Holds back a receiver's H264 RTP until an IDR picture starts: while closed it keeps only the
// packets of the current RTP timestamp (one access unit) and releases them, in arrival order,
// with the packet that starts an IDR. Once open it costs one atomic load per packet.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace RTC {

// Whether an RTP payload (RFC 6184) starts an IDR picture: an IDR slice, a STAP-A that holds one
// and is well formed, or the first FU-A/FU-B fragment of one.
bool H264PayloadStartsIdr(const uint8_t* payload, size_t size);

class H264KeyframeGate {
public:
    enum class Status { Held = 0, Opened = 1, PassThrough = 2 };
    struct Result {
        Status status = Status::Held;
        size_t dropped_packets = 0;
        std::vector<std::vector<uint8_t>> packets;  // with Opened: send these, in order
    };

    H264KeyframeGate(size_t max_packets, size_t max_bytes) : max_packets_(max_packets), max_bytes_(max_bytes) {}
    H264KeyframeGate(const H264KeyframeGate&) = delete;
    H264KeyframeGate& operator=(const H264KeyframeGate&) = delete;

    bool IsOpen() const { return open_.load(std::memory_order_acquire); }
    // One whole RTP packet; starts_idr is H264PayloadStartsIdr of its payload.
    Result Push(uint32_t timestamp, const uint8_t* data, size_t size, bool starts_idr);
    // Closes the gate and forgets what it held.
    void Reset();

private:
    void ClearBuffer();

    const size_t max_packets_;
    const size_t max_bytes_;
    std::atomic<bool> open_{false};
    std::mutex mutex_;
    bool collecting_ = false;
    uint32_t timestamp_ = 0;
    size_t buffered_bytes_ = 0;
    std::vector<std::vector<uint8_t>> buffer_;
};

}  // namespace RTC
