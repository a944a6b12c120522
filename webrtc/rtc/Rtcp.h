#pragma once
// RTP and RTCP wire helpers (RFC 3550, RFC 4585): header fields, a bounds-checked walk over a
// compound RTCP packet, and writers for the reports and feedback the media handlers send.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rtc {

namespace rtcp {
constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kGoodbye = 203;
constexpr uint8_t kApp = 204;
constexpr uint8_t kTransportFeedback = 205;  // RTPFB: FMT 1 generic NACK
constexpr uint8_t kPayloadFeedback = 206;    // PSFB: FMT 1 PLI, FMT 4 FIR
}  // namespace rtcp

uint16_t ReadBe16(const std::byte* p);
uint32_t ReadBe32(const std::byte* p);
void WriteBe16(std::byte* p, uint16_t v);
void WriteBe32(std::byte* p, uint32_t v);

// RFC 5761 section 4: RTCP when the second byte is 192..223 (packet types 64..95 with marker).
bool IsRtcp(const std::byte* data, size_t size);

// The fixed RTP header fields; parse() checks version 2 and that CSRCs, the extension and the
// padding fit.
struct RtpHeader {
    bool padding = false;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    size_t headerSize = 0;   // with CSRCs and extension
    size_t paddingSize = 0;  // trailing padding bytes
    bool parse(const std::byte* data, size_t size);
    size_t payloadSize(size_t packetSize) const { return packetSize - headerSize - paddingSize; }
};

// One packet of a compound RTCP packet.
struct RtcpPacket {
    uint8_t count = 0;  // RC, SC or FMT
    uint8_t type = 0;
    const std::byte* data = nullptr;  // from its header
    size_t size = 0;                  // with header, without padding beyond its length
    uint32_t senderSsrc() const { return size >= 8 ? ReadBe32(data + 4) : 0; }
};

// Walks a compound packet; stops at the first malformed packet.
class RtcpReader {
public:
    RtcpReader(const std::byte* data, size_t size) : data_(data), size_(size) {}
    bool next(RtcpPacket& packet);
    bool malformed() const { return malformed_; }

private:
    const std::byte* data_;
    size_t size_;
    size_t pos_ = 0;
    bool malformed_ = false;
};

// Calls `f(sequence)` for every sequence number a generic NACK packet asks for.
template <typename F>
void ForEachNackedSequence(const RtcpPacket& nack, F&& f)
{
    for (size_t pos = 12; pos + 4 <= nack.size; pos += 4) {
        uint16_t pid = ReadBe16(nack.data + pos);
        uint16_t blp = ReadBe16(nack.data + pos + 2);
        f(pid);
        for (int bit = 0; bit < 16; ++bit)
            if (blp & (1u << bit))
                f(static_cast<uint16_t>(pid + bit + 1));
    }
}

// The media source SSRC of a feedback packet (RTPFB or PSFB), 0 when too short.
uint32_t FeedbackMediaSsrc(const RtcpPacket& packet);

// Writers; each returns the bytes written, 0 when `capacity` is too small.
struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;
    uint32_t highestSequence = 0;  // extended
    uint32_t jitter = 0;
    uint32_t lastSr = 0;
    uint32_t delaySinceLastSr = 0;
};
size_t WriteSenderReport(std::byte* out, size_t capacity, uint32_t ssrc, uint64_t ntp, uint32_t rtpTimestamp,
                         uint32_t packets, uint32_t octets);
size_t WriteReceiverReport(std::byte* out, size_t capacity, uint32_t ssrc, const ReportBlock* block);
size_t WriteSdesCname(std::byte* out, size_t capacity, uint32_t ssrc, std::string_view cname);
size_t WritePli(std::byte* out, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc);
size_t WriteNack(std::byte* out, size_t capacity, uint32_t senderSsrc, uint32_t mediaSsrc, uint16_t pid, uint16_t blp);

}  // namespace rtc
