#pragma once
// The sending half of SRTP and SRTCP (RFC 3711, and RFC 7714 for AES-GCM), on OpenSSL.
// Session keys are derived once from the master key and salt; the cipher context and the HMAC
// states are made once and reused, so protecting a packet allocates nothing and takes no lock.
// Each SSRC keeps its own rollover counter, estimated from the highest sequence number sent, so a
// retransmitted packet gets the index it had the first time; each SSRC sending RTCP counts its own
// SRTCP index.
#include "webrtc/rtc/SrtpSession.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace rtc {

class SrtpSender {
public:
    // `masterKey` is 16 bytes; `masterSalt` 14 bytes (AES-CM) or 12 (AES-GCM). Throws
    // std::runtime_error when OpenSSL cannot set the ciphers up.
    SrtpSender(SrtpSession::Profile profile, const unsigned char* masterKey, const unsigned char* masterSalt);
    ~SrtpSender();
    SrtpSender(const SrtpSender&) = delete;
    SrtpSender& operator=(const SrtpSender&) = delete;

    // Bytes protection adds to a packet.
    size_t overhead() const;

    // Encrypts the payload in place and appends the tag: `size` grows by overhead(). False, with
    // the packet untouched, for a malformed header or too small a `capacity`.
    bool protect(std::byte* packet, size_t& size, size_t capacity);

    // Bytes protection adds to an RTCP packet.
    size_t rtcpOverhead() const;
    // The same for a (compound) RTCP packet: everything after the first 8 bytes is encrypted.
    bool protectRtcp(std::byte* packet, size_t& size, size_t capacity);

    // Appends the memory protect reads: the streams, the keys and the cipher's state.
    void sendState(MemorySpans& out) const;

private:
    struct Crypto;
    struct Stream {
        uint32_t ssrc = 0;
        uint32_t roc = 0;       // rollover counter of the highest index sent
        uint16_t highest = 0;   // sequence number of the highest index sent
    };
    struct RtcpStream {
        uint32_t ssrc = 0;
        uint32_t next = 0;  // SRTCP index of the next packet
    };

    Stream& stream(uint32_t ssrc, uint16_t seq);
    // The rollover counter of `seq` sent on `s`, advancing the highest index; false when the
    // packet lies before the stream's first index.
    static bool Index(Stream& s, uint16_t seq, uint32_t& roc);

    SrtpSession::Profile profile_;
    std::unique_ptr<Crypto> crypto_;
    std::vector<Stream> streams_;
    std::vector<RtcpStream> rtcpStreams_;
};

}  // namespace rtc
