#pragma once
// The packets of one RTP stream sent lately, kept for retransmission: those of the last second (a
// NACK for an older one comes too late to help), at most kMostPackets of them, in storage sized by
// the bytes actually sent. The storage grows (doubling) while a stream's second does not fit, and
// is then reused: a stream at a steady rate stores its packets without allocating.
//
// Tracks of one I/O thread that send the same stream (the subscribers of one publisher) share one
// history: the first to send a packet stores it, the others find it there. A history belongs to
// the thread that took it (ForStream) and is used on that thread only, so it needs no lock.
//
// A new sender under the same SSRC (a publisher that offered again or reconnected) starts at
// numbers and timestamps of its own. The history follows the sender's numbering across such a
// jump: the packets kept until then are another run's, which nothing finds any longer, though a
// number may come again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace rtc {

class SentPackets {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kKeep = std::chrono::seconds(1);
    static constexpr size_t kMostPackets = 1024;
    static constexpr size_t kMostBytes = size_t(4) << 20;
    static constexpr size_t kMaxPacketSize = 2048;
    // A packet before the newest is a late one of the same run when it is at most kMostPackets
    // numbers and this many timestamp ticks behind it (about three seconds of video at 90 kHz,
    // five of audio at 48 kHz); anything else before the newest starts a new run.
    static constexpr uint32_t kLateTicks = uint32_t(1) << 18;

    // The calling thread's history of the stream `ssrc`, made when the thread holds none; it lives
    // as long as someone holds it.
    static std::shared_ptr<SentPackets> ForStream(uint32_t ssrc);

    SentPackets();
    ~SentPackets();
    SentPackets(const SentPackets&) = delete;
    SentPackets& operator=(const SentPackets&) = delete;

    // Keeps a copy of an RTP packet sent at `now`, unless the history holds it already (a packet
    // of the same sequence number, timestamp and size, whatever its payload type). Packets
    // older than kKeep, and the oldest beyond the bounds, are let go first.
    void add(const std::byte* data, size_t size, Clock::time_point now);
    // The packet of the current run kept with this sequence number, sent within kKeep of `now`;
    // empty when there is none.
    std::span<const std::byte> find(uint16_t sequence, Clock::time_point now) const;
    // The highest sequence number of the current run (0 before the first packet).
    uint16_t newestSequence() const { return newest_; }

    size_t packets() const { return static_cast<size_t>(last_ - first_); }
    size_t storageBytes() const { return storageSize_; }

private:
    struct Entry {
        uint64_t offset = 0;  // where its bytes start, counted over the storage's whole use
        uint32_t size = 0;
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        Clock::time_point sent;
    };

    // The entry of the current run holding this packet, or null; starts where consecutive numbers
    // would put it.
    const Entry* lookup(uint16_t sequence, uint32_t timestamp, size_t size, bool anyPacket) const;
    // Moves the newest on, or starts a new run (below).
    void follow(uint16_t sequence, uint32_t timestamp);
    Entry& entry(uint64_t i) const { return entries_[i & (entryCount_ - 1)]; }
    void dropOldest();
    bool fits(size_t size) const;
    void grow(size_t size);

    // Entries first_ .. last_ - 1 (in the order they were added) in a ring of entryCount_ slots;
    // their bytes lie between tail_ and head_ in a ring of storageSize_ bytes. A packet never
    // wraps: one that would is written from the ring's start.
    std::unique_ptr<Entry[]> entries_;
    size_t entryCount_ = 0;
    uint64_t first_ = 0, last_ = 0;
    std::unique_ptr<std::byte[]> storage_;
    size_t storageSize_ = 0;
    uint64_t tail_ = 0, head_ = 0;
    // The current run: its entries are runFirst_ .. last_ - 1 (those still kept); its highest
    // sequence number and that packet's timestamp.
    uint64_t runFirst_ = 0;
    bool started_ = false;
    uint16_t newest_ = 0;
    uint32_t newestTimestamp_ = 0;
};

}  // namespace rtc
