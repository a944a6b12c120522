#pragma once
// SRTP and SRTCP protection (RFC 3711) with keys from a DTLS-SRTP handshake (RFC 5764). What is
// sent goes through the transport's own SrtpSender on OpenSSL (no allocation and no lock per
// packet); what is received goes through libsrtp2. Packets are processed in place.
#include "webrtc/rtc/Common.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rtc {

class SrtpSession {
public:
    enum class Profile { Aes128CmSha1_80, AeadAes128Gcm };

    // Room that protection adds at the end of a packet; buffers must have it free.
    static constexpr size_t kMaxOverhead = 160;

    // The profile of a DTLS-SRTP protection profile name (SRTP_AES128_CM_SHA1_80, SRTP_AEAD_AES_128_GCM).
    static std::optional<Profile> ProfileFromName(std::string_view name);
    // The use_srtp profile list this build can serve, most preferred first.
    static std::string SupportedProfileNames();
    // Bytes of DTLS keying material the profile needs: two keys and two salts.
    static size_t KeyingMaterialSize(Profile profile);

    // `server` selects which half of the keying material protects what we send. Throws
    // std::runtime_error when libsrtp2 or OpenSSL refuses the keys.
    SrtpSession(Profile profile, const std::byte* keyingMaterial, size_t size, bool server);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    Profile profile() const { return profile_; }

    // Sending: `size` grows by the trailer; `capacity` is the buffer's size. Calls in one
    // direction must not overlap; sending and receiving may run on different threads.
    bool protectRtp(std::byte* packet, size_t& size, size_t capacity);
    bool protectRtcp(std::byte* packet, size_t& size, size_t capacity);
    // Receiving: false for a packet that fails authentication or replay checks.
    bool unprotectRtp(std::byte* packet, size_t& size);
    bool unprotectRtcp(std::byte* packet, size_t& size);

    // Appends the memory protectRtp reads (for callers that fetch it ahead).
    void sendState(MemorySpans& out) const;

private:
    struct Impl;
    Profile profile_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rtc
