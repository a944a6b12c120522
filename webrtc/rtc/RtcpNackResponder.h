#pragma once
// Keeps the last packets a track sent in a ring and sends them again when the receiver asks with
// a generic NACK (RFC 4585 section 6.2.1). The ring's storage is one block reserved up front (the
// system backs its pages as they are first written): storing a packet never allocates.
#include "webrtc/rtc/MediaHandler.h"

#include <atomic>
#include <memory>
#include <vector>

namespace rtc {

class RtcpNackResponder : public MediaHandler {
public:
    static constexpr size_t kDefaultMaxStoredPacketCount = 512;
    static constexpr size_t kMaxPacketSize = 2048;

    explicit RtcpNackResponder(size_t maxStoredPacketCount = kDefaultMaxStoredPacketCount);

    void incoming(const std::byte* data, size_t size, bool rtcp, Output& out) override;
    void outgoing(const std::byte* data, size_t size, bool rtcp) override;

    uint64_t retransmitted() const;

private:
    struct Slot {
        bool used = false;
        uint16_t sequence = 0;
        uint32_t ssrc = 0;
        size_t size = 0;
        std::byte* packet = nullptr;  // kMaxPacketSize bytes of storage_
    };

    std::vector<Slot> ring_;
    std::unique_ptr<std::byte[]> storage_;
    std::atomic<uint64_t> retransmitted_{0};
};

}  // namespace rtc
