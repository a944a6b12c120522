#pragma once
// RTCP (RFC 3550 section 6, RFC 4585). Between clients and translators only the APP packet
// (section 6.7) travels: name 1 asks the author of a stream for a key frame, name 5 is the
// reachability test the translators echo. Towards browsers the WebRTC transport walks compound
// packets and writes reports and feedback.
#include "media/transport/Packet.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Transport {

namespace RTCP {
inline constexpr uint8_t kSenderReport = 200;
inline constexpr uint8_t kReceiverReport = 201;
inline constexpr uint8_t kSourceDescription = 202;
inline constexpr uint8_t kGoodbye = 203;
inline constexpr uint8_t kApp = 204;
inline constexpr uint8_t kTransportFeedback = 205;  // RTPFB: FMT 1 generic NACK
inline constexpr uint8_t kPayloadFeedback = 206;    // PSFB: FMT 1 PLI, FMT 4 FIR
}  // namespace RTCP

class RTCPPacket : public IPacket {
public:
    static constexpr uint8_t kApp = RTCP::kApp;
    static constexpr uint32_t kKeyFrameRequest = 1;
    static constexpr uint32_t kUdpTest = 5;

    struct Item {
        uint32_t name = 0;  // the four name bytes as one big-endian number
        uint32_t ssrc = 0;
        uint8_t data[8] = {};
    };

    RTCPPacket() = default;

    // A header whose length field is below 2 parses whatever its type; a longer packet parses
    // only as APP. Fails when the length field promises more than len.
    bool Parse(const uint8_t* data, uint32_t len) override;
    // One APP item (packet type 204, length 1) gives 16 bytes; anything else a bare 4-byte header.
    bool Serialize(uint8_t* out, uint32_t* len) const override;
    int GetType() const override { return kRTCP; }

    uint8_t version = 2;
    bool padding = false;
    uint8_t count = 0;  // item count or APP subtype, 5 bits
    uint8_t packet_type = 200;
    // After Parse: the header's length field (32-bit words minus one). Before Serialize: the
    // number of APP items to write, 0 or 1.
    uint16_t length = 0;
    Item item;
};

// The relay's check of an RTCP datagram it may pass on: version 2, APP, a length word of at least
// 2 that the datagram covers. Only the first packet of a compound datagram is looked at.
bool CheckRTCPApp(const uint8_t* data, uint32_t len) noexcept;

// One packet of a compound RTCP datagram, read in place.
struct RTCPBlock {
    uint8_t count = 0;  // RC, SC or FMT
    uint8_t type = 0;
    const uint8_t* data = nullptr;  // from its header
    size_t size = 0;                // with header, as its length field says
    uint32_t SenderSSRC() const noexcept { return size >= 8 ? ReadBE32(data + 4) : 0; }
};

// Walks a compound packet; stops at the first malformed packet.
class RTCPReader {
public:
    RTCPReader(const uint8_t* data, size_t size) noexcept : data_(data), size_(data ? size : 0) {}
    RTCPReader(const std::byte* data, size_t size) noexcept : RTCPReader(Octets(data), size) {}
    bool Next(RTCPBlock& block) noexcept;
    bool Malformed() const noexcept { return malformed_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool malformed_ = false;
};

// The media source SSRC of a feedback packet (RTPFB or PSFB), 0 when too short.
inline uint32_t FeedbackMediaSSRC(const RTCPBlock& block) noexcept
{
    return block.size >= 12 ? ReadBE32(block.data + 8) : 0;
}

// Calls f(sequence) for every sequence number a generic NACK asks for.
template <typename F>
void ForEachNackedSequence(const RTCPBlock& nack, F&& f)
{
    for (size_t pos = 12; pos + 4 <= nack.size; pos += 4) {
        const uint16_t pid = ReadBE16(nack.data + pos);
        const uint16_t blp = ReadBE16(nack.data + pos + 2);
        f(pid);
        for (int bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit))
                f(static_cast<uint16_t>(pid + bit + 1));
    }
}

// Writers of the reports and feedback a WebRTC peer sends; each returns the bytes written, 0 when
// capacity is too small.
struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fraction_lost = 0;
    int32_t cumulative_lost = 0;
    uint32_t highest_sequence = 0;  // extended
    uint32_t jitter = 0;
    uint32_t last_sr = 0;
    uint32_t delay_since_last_sr = 0;
};
size_t WriteSenderReport(uint8_t* out, size_t capacity, uint32_t ssrc, uint64_t ntp, uint32_t rtp_timestamp,
                         uint32_t packets, uint32_t octets) noexcept;
size_t WriteReceiverReport(uint8_t* out, size_t capacity, uint32_t ssrc, const ReportBlock* block) noexcept;
size_t WriteSdesCname(uint8_t* out, size_t capacity, uint32_t ssrc, std::string_view cname) noexcept;
size_t WritePli(uint8_t* out, size_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc) noexcept;
size_t WriteNack(uint8_t* out, size_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t pid,
                 uint16_t blp) noexcept;

// The writers for buffers typed as std::byte.
inline size_t WriteReceiverReport(std::byte* out, size_t capacity, uint32_t ssrc, const ReportBlock* block) noexcept
{
    return WriteReceiverReport(Octets(out), capacity, ssrc, block);
}

inline size_t WritePli(std::byte* out, size_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc) noexcept
{
    return WritePli(Octets(out), capacity, sender_ssrc, media_ssrc);
}

inline size_t WriteNack(std::byte* out, size_t capacity, uint32_t sender_ssrc, uint32_t media_ssrc, uint16_t pid,
                        uint16_t blp) noexcept
{
    return WriteNack(Octets(out), capacity, sender_ssrc, media_ssrc, pid, blp);
}

}  // namespace Transport
