#include "webrtc/rtc/SentPackets.h"

#include "media/transport/Packet.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace rtc {

namespace {

// A stream of a few hundred kilobits a second fits its second in these; faster ones grow them.
constexpr size_t kFirstEntries = 64;
constexpr size_t kFirstStorage = 64 * 1024;

// The histories of the streams the calling thread's tracks send, by SSRC.
std::unordered_map<uint32_t, std::weak_ptr<SentPackets>>& ThreadHistories()
{
    thread_local std::unordered_map<uint32_t, std::weak_ptr<SentPackets>> histories;
    return histories;
}

}  // namespace

std::shared_ptr<SentPackets> SentPackets::ForStream(uint32_t ssrc)
{
    auto& histories = ThreadHistories();
    if (const auto found = histories.find(ssrc); found != histories.end())
        if (auto held = found->second.lock())
            return held;
    // The streams nobody holds any longer go with it.
    std::erase_if(histories, [](const auto& h) { return h.second.expired(); });
    auto made = std::make_shared<SentPackets>();
    histories[ssrc] = made;
    return made;
}

SentPackets::SentPackets() = default;
SentPackets::~SentPackets() = default;

const SentPackets::Entry* SentPackets::lookup(uint16_t sequence, uint32_t timestamp, size_t size,
                                              bool anyPacket) const
{
    const uint64_t from = std::max(first_, runFirst_);
    if (from == last_)
        return nullptr;
    // Later than the newest: a packet not sent yet (the usual case of a packet being added).
    if (static_cast<uint16_t>(newest_ - sequence) >= 0x8000)
        return nullptr;
    const auto matches = [&](const Entry& e) {
        return e.sequence == sequence && (anyPacket || (e.timestamp == timestamp && e.size == size));
    };
    const uint16_t back = static_cast<uint16_t>(entry(last_ - 1).sequence - sequence);
    if (back < last_ - from && matches(entry(last_ - 1 - back)))
        return &entry(last_ - 1 - back);
    for (uint64_t i = last_; i-- > from;)
        if (matches(entry(i)))
            return &entry(i);
    return nullptr;
}

void SentPackets::follow(uint16_t sequence, uint32_t timestamp)
{
    const uint16_t back = static_cast<uint16_t>(newest_ - sequence);
    if (started_ && back >= 0x8000) {
        // After the newest: the run goes on (a jump ahead leaves the numbers kept before it
        // behind, where the new sender does not come).
        newest_ = sequence;
        newestTimestamp_ = timestamp;
        return;
    }
    if (started_ && back < kMostPackets && static_cast<uint32_t>(newestTimestamp_ - timestamp) <= kLateTicks)
        return;  // late, or the newest again
    started_ = true;
    runFirst_ = last_;
    newest_ = sequence;
    newestTimestamp_ = timestamp;
}

void SentPackets::dropOldest()
{
    ++first_;
    if (first_ == last_)
        tail_ = head_ = 0;  // empty: the next packet starts at the ring's start
    else
        tail_ = entry(first_).offset;
}

bool SentPackets::fits(size_t size) const
{
    if (storageSize_ == 0)
        return false;
    const size_t at = head_ % storageSize_;
    const uint64_t start = at + size > storageSize_ ? head_ + (storageSize_ - at) : head_;
    return start + size - tail_ <= storageSize_;
}

void SentPackets::grow(size_t size)
{
    size_t bigger = std::max(kFirstStorage, storageSize_ * 2);
    while (bigger < size)
        bigger *= 2;
    // The packets kept move to the new ring's start, one after the other.
    std::unique_ptr<std::byte[]> moved(new std::byte[bigger]);
    uint64_t offset = 0;
    for (uint64_t i = first_; i < last_; ++i) {
        Entry& e = entry(i);
        std::memcpy(moved.get() + offset, storage_.get() + e.offset % storageSize_, e.size);
        e.offset = offset;
        offset += e.size;
    }
    storage_ = std::move(moved);
    storageSize_ = bigger;
    tail_ = 0;
    head_ = offset;
}

void SentPackets::add(const std::byte* data, size_t size, Clock::time_point now)
{
    if (size < 12 || size > kMaxPacketSize)
        return;
    const uint16_t sequence = Transport::ReadBE16(data + 2);
    const uint32_t timestamp = Transport::ReadBE32(data + 4);
    if (lookup(sequence, timestamp, size, false))
        return;
    follow(sequence, timestamp);
    while (first_ != last_ && now - entry(first_).sent >= kKeep)
        dropOldest();
    if (last_ - first_ == kMostPackets)
        dropOldest();
    if (last_ - first_ == entryCount_) {
        const size_t count = std::max(kFirstEntries, entryCount_ * 2);
        std::unique_ptr<Entry[]> moved(new Entry[count]);
        for (uint64_t i = first_; i < last_; ++i)
            moved[i & (count - 1)] = entry(i);
        entries_ = std::move(moved);
        entryCount_ = count;
    }
    while (!fits(size)) {
        if (storageSize_ < kMostBytes)
            grow(size);
        else
            dropOldest();
    }
    uint64_t start = head_;
    if (start % storageSize_ + size > storageSize_)
        start += storageSize_ - start % storageSize_;
    std::memcpy(storage_.get() + start % storageSize_, data, size);
    head_ = start + size;
    if (first_ == last_)
        tail_ = start;
    entry(last_++) = Entry{start, static_cast<uint32_t>(size), timestamp, sequence, now};
}

std::span<const std::byte> SentPackets::find(uint16_t sequence, Clock::time_point now) const
{
    const Entry* e = lookup(sequence, 0, 0, true);
    if (!e || now - e->sent >= kKeep)
        return {};
    return {storage_.get() + e->offset % storageSize_, e->size};
}

}  // namespace rtc
