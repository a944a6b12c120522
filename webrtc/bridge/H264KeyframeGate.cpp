/*
 * Recognises RTP payloads that begin an H264 IDR picture and holds a video stream back until one
 * arrives. While shut, the gate buffers packets of a single timestamp; the packet flagged as
 * starting an IDR releases them together, in order, and opens it. From then on Push lets
 * everything through until Reset shuts it again.
 */
#include "webrtc/bridge/H264KeyframeGate.h"

namespace RTC {

namespace {
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kNalFuB = 29;
}  // namespace

bool H264PayloadStartsIdr(const uint8_t* payload, size_t size)
{
    if (!payload || size == 0)
        return false;
    const uint8_t type = payload[0] & 0x1F;
    if (type == kNalIdr)
        return true;
    if (type == kNalStapA) {
        if (size < 3)
            return false;
        bool idr = false;
        size_t pos = 1;
        for (;;) {
            const size_t unit = (size_t(payload[pos]) << 8) | payload[pos + 1];
            if (unit == 0 || pos + 2 + unit > size)
                return false;
            if ((payload[pos + 2] & 0x1F) == kNalIdr)
                idr = true;
            pos += 2 + unit;
            // The units must fill the payload exactly. Bytes 24, 0, 2, 0x65, 0x88 end at 5 of 5
            // and count as an IDR; one stray byte more gives false.
            if (pos + 2 > size)
                return idr && pos == size;
        }
    }
    // The mask keeps the start bit and the type: 0x85 matches, while 0x05, a later fragment, does
    // not.
    if ((type == kNalFuA && size >= 3) || (type == kNalFuB && size >= 5))
        return (payload[1] & 0x9F) == (0x80 | kNalIdr);
    return false;
}

void H264KeyframeGate::ClearBuffer()
{
    buffer_.clear();
    buffered_bytes_ = 0;
}

H264KeyframeGate::Result H264KeyframeGate::Push(uint32_t timestamp, const uint8_t* data, size_t size, bool starts_idr)
{
    Result result;
    if (IsOpen()) {
        result.status = Status::PassThrough;
        return result;
    }
    std::lock_guard lock(mutex_);
    // Asked again under the lock, as another thread may have opened the gate since the first
    // check.
    if (IsOpen()) {
        result.status = Status::PassThrough;
        return result;
    }
    if (size == 0 || !data || max_packets_ == 0 || size > max_bytes_) {
        result.dropped_packets = buffer_.size() + (size != 0 && data ? 1 : 0);
        ClearBuffer();
        collecting_ = false;
        return result;
    }
    if (!collecting_ || timestamp_ != timestamp) {
        result.dropped_packets += buffer_.size();
        ClearBuffer();
        timestamp_ = timestamp;
        collecting_ = true;
    }
    // Only the older packets go; the new one is still stored. With a limit of 3, the fourth packet
    // drops three and stays alone.
    if (buffer_.size() >= max_packets_ || buffered_bytes_ + size > max_bytes_) {
        result.dropped_packets += buffer_.size();
        ClearBuffer();
    }
    buffer_.emplace_back(data, data + size);
    buffered_bytes_ += size;
    if (starts_idr) {
        result.status = Status::Opened;
        result.packets = std::move(buffer_);
        buffer_ = {};
        buffered_bytes_ = 0;
        collecting_ = false;
        open_.store(true, std::memory_order_release);
    }
    return result;
}

void H264KeyframeGate::Reset()
{
    std::lock_guard lock(mutex_);
    open_.store(false, std::memory_order_release);
    ClearBuffer();
    collecting_ = false;
}

}  // namespace RTC
