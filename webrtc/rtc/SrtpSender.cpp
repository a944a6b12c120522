#include "webrtc/rtc/SrtpSender.h"

#include "foundation/Hmac.h"

#include "media/transport/Packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>
#include <stdexcept>

namespace rtc {

namespace {

constexpr size_t kKeyLength = 16;
constexpr size_t kCmSaltLength = 14;
constexpr size_t kGcmSaltLength = 12;
constexpr size_t kAuthKeyLength = 20;  // HMAC-SHA1
constexpr size_t kCmTagLength = 10;    // HMAC-SHA1 truncated to 80 bits
constexpr size_t kGcmTagLength = 16;

// Labels of the session keys derived from the master key: SRTP's, then SRTCP's.
enum class Label : uint8_t { Encryption = 0, Authentication = 1, Salt = 2 };
constexpr uint8_t kRtcpLabels = 3;

using Transport::ReadBE16;
using Transport::ReadBE32;
using Transport::WriteBE32;

void Xor32(unsigned char* p, uint32_t v)
{
    p[0] ^= static_cast<unsigned char>(v >> 24);
    p[1] ^= static_cast<unsigned char>(v >> 16);
    p[2] ^= static_cast<unsigned char>(v >> 8);
    p[3] ^= static_cast<unsigned char>(v);
}

void Xor16(unsigned char* p, uint16_t v)
{
    p[0] ^= static_cast<unsigned char>(v >> 8);
    p[1] ^= static_cast<unsigned char>(v);
}

struct CipherContext {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
};

// The key derivation's pseudo-random function: AES in counter mode under the master key, started
// at (master salt XOR label at the key-derivation index 0) shifted left by 16 bits. A salt
// shorter than 14 bytes is padded with zeros on the right.
void Derive(const unsigned char* masterKey, const unsigned char* salt14, uint8_t label, unsigned char* out, size_t size)
{
    unsigned char iv[16] = {};
    std::memcpy(iv, salt14, kCmSaltLength);
    iv[7] ^= label;
    CipherContext c;
    std::memset(out, 0, size);
    int len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ctr(), nullptr, masterKey, iv) != 1 ||
        EVP_EncryptUpdate(c.ctx, out, &len, out, static_cast<int>(size)) != 1)
        throw std::runtime_error("SRTP key derivation failed");
}

}  // namespace

// The session keys of one direction's packets (RTP or RTCP), ready for use.
struct SessionKeys {
    CipherContext cipher;
    std::optional<Common::HmacSha1Key> mac;  // AES-CM profile
    unsigned char salt[kCmSaltLength] = {};

    // `labels` is 0 for SRTP's keys, kRtcpLabels for SRTCP's.
    SessionKeys(bool gcm, const unsigned char* masterKey, const unsigned char* salt14, uint8_t labels)
    {
        unsigned char key[kKeyLength];
        unsigned char auth[kAuthKeyLength];
        Derive(masterKey, salt14, labels + uint8_t(Label::Encryption), key, sizeof key);
        Derive(masterKey, salt14, labels + uint8_t(Label::Salt), salt, gcm ? kGcmSaltLength : kCmSaltLength);
        const bool ok = cipher.ctx && EVP_EncryptInit_ex(cipher.ctx, gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr(),
                                                         nullptr, key, nullptr) == 1;
        OPENSSL_cleanse(key, sizeof key);
        if (!ok)
            throw std::runtime_error("SRTP cipher set-up failed");
        if (gcm)
            return;
        Derive(masterKey, salt14, labels + uint8_t(Label::Authentication), auth, sizeof auth);
        mac.emplace(auth, sizeof auth);
        OPENSSL_cleanse(auth, sizeof auth);
    }
    ~SessionKeys() { OPENSSL_cleanse(salt, sizeof salt); }
    SessionKeys(const SessionKeys&) = delete;
    SessionKeys& operator=(const SessionKeys&) = delete;

    // The 80-bit tag: HMAC-SHA1 of `size` bytes at `data` followed by `suffix` (4 bytes, if any).
    void tag(const unsigned char* data, size_t size, const unsigned char* suffix, unsigned char* out) const
    {
        unsigned char digest[Common::HmacSha1Key::kSize];
        mac->sign(data, size, suffix, suffix ? 4 : 0, digest);
        std::memcpy(out, digest, kCmTagLength);
    }

    // AES-CM: encrypts `size` bytes in place from the 16-byte counter block `iv`.
    bool encrypt(const unsigned char* iv, unsigned char* data, int size)
    {
        int len = 0;
        return EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, nullptr, iv) == 1 &&
               (size == 0 || EVP_EncryptUpdate(cipher.ctx, data, &len, data, size) == 1);
    }

    // AES-GCM: encrypts `size` bytes in place with the 12-byte `iv`, authenticating `aad` (up to
    // two pieces) too; writes the 16-byte tag to `tagOut`.
    bool seal(const unsigned char* iv, const unsigned char* aad, int aadSize, const unsigned char* aad2, int aad2Size,
              unsigned char* data, int size, unsigned char* tagOut)
    {
        EVP_CIPHER_CTX* ctx = cipher.ctx;
        int len = 0;
        return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
               EVP_EncryptUpdate(ctx, nullptr, &len, aad, aadSize) == 1 &&
               (aad2Size == 0 || EVP_EncryptUpdate(ctx, nullptr, &len, aad2, aad2Size) == 1) &&
               (size == 0 || EVP_EncryptUpdate(ctx, data, &len, data, size) == 1) &&
               EVP_EncryptFinal_ex(ctx, data + size, &len) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kGcmTagLength), tagOut) == 1;
    }
};

struct SrtpSender::Crypto {
    SessionKeys rtp;
    SessionKeys rtcp;
    Crypto(bool gcm, const unsigned char* masterKey, const unsigned char* salt14)
        : rtp(gcm, masterKey, salt14, 0), rtcp(gcm, masterKey, salt14, kRtcpLabels)
    {
    }
};

SrtpSender::SrtpSender(SrtpSession::Profile profile, const unsigned char* masterKey, const unsigned char* masterSalt)
    : profile_(profile)
{
    // A 12-byte salt is padded with zeros for the key derivation.
    const bool gcm = profile == SrtpSession::Profile::AeadAes128Gcm;
    unsigned char salt14[kCmSaltLength] = {};
    std::memcpy(salt14, masterSalt, gcm ? kGcmSaltLength : kCmSaltLength);
    try {
        crypto_ = std::make_unique<Crypto>(gcm, masterKey, salt14);
    } catch (...) {
        OPENSSL_cleanse(salt14, sizeof salt14);
        throw;
    }
    OPENSSL_cleanse(salt14, sizeof salt14);
    streams_.reserve(4);
    rtcpStreams_.reserve(2);
}

SrtpSender::~SrtpSender() = default;

size_t SrtpSender::overhead() const
{
    return profile_ == SrtpSession::Profile::AeadAes128Gcm ? kGcmTagLength : kCmTagLength;
}

bool SrtpSender::Index(Stream& s, uint16_t seq, uint32_t& roc)
{
    // The guess of the receiver's estimate: the sequence number lies within half the number
    // space of the highest one sent.
    int64_t v = s.roc;
    if (s.highest < 0x8000) {
        if (int(seq) - int(s.highest) > 0x8000)
            v = int64_t(s.roc) - 1;
    } else if (int(s.highest) - 0x8000 > int(seq)) {
        v = int64_t(s.roc) + 1;
    }
    if (v < 0 || v > 0xFFFFFFFF)
        return false;
    roc = static_cast<uint32_t>(v);
    if (roc > s.roc || (roc == s.roc && seq > s.highest)) {
        s.roc = roc;
        s.highest = seq;
    }
    return true;
}

SrtpSender::Stream& SrtpSender::stream(uint32_t ssrc, uint16_t seq)
{
    for (auto& s : streams_)
        if (s.ssrc == ssrc)
            return s;
    // A new SSRC: its first packet starts the index (the only allocation, once per SSRC).
    return streams_.emplace_back(Stream{ssrc, 0, seq});
}

bool SrtpSender::protect(std::byte* packet, size_t& size, size_t capacity)
{
    auto* p = reinterpret_cast<unsigned char*>(packet);
    if (size < 12 || (p[0] >> 6) != 2 || size > 0x7FFFFFFF)
        return false;
    size_t header = 12 + 4 * size_t(p[0] & 0x0F);
    if (p[0] & 0x10) {
        if (header + 4 > size)
            return false;
        header += 4 + 4 * size_t(ReadBE16(p + header + 2));
    }
    const size_t tag = overhead();
    if (header > size || capacity < size || capacity - size < tag)
        return false;
    const uint16_t seq = ReadBE16(p + 2);
    const uint32_t ssrc = ReadBE32(p + 8);
    uint32_t roc = 0;
    if (!Index(stream(ssrc, seq), seq, roc))
        return false;

    SessionKeys& keys = crypto_->rtp;
    unsigned char* payload = p + header;
    const int payloadSize = static_cast<int>(size - header);
    if (profile_ == SrtpSession::Profile::AeadAes128Gcm) {
        // IV: session salt XOR (0x0000 | SSRC | ROC | SEQ); the header is the associated data.
        unsigned char iv[kGcmSaltLength];
        std::memcpy(iv, keys.salt, sizeof iv);
        Xor32(iv + 2, ssrc);
        Xor32(iv + 6, roc);
        Xor16(iv + 10, seq);
        if (!keys.seal(iv, p, static_cast<int>(header), nullptr, 0, payload, payloadSize, p + size))
            return false;
    } else {
        // IV: session salt shifted left 16 XOR SSRC shifted left 64 XOR the 48-bit index shifted
        // left 16; the low 16 bits count the blocks.
        unsigned char iv[16] = {};
        std::memcpy(iv, keys.salt, kCmSaltLength);
        Xor32(iv + 4, ssrc);
        Xor32(iv + 8, roc);
        Xor16(iv + 12, seq);
        if (!keys.encrypt(iv, payload, payloadSize))
            return false;
        // Tag: HMAC-SHA1 of the packet followed by the rollover counter, cut to 80 bits.
        unsigned char rocBytes[4];
        WriteBE32(rocBytes, roc);
        keys.tag(p, size, rocBytes, p + size);
    }
    size += tag;
    return true;
}

void SrtpSender::sendState(MemorySpans& out) const
{
    // The cipher's own state is OpenSSL's: its size is not told, a key schedule and the GCM
    // tables are within the first 640 bytes.
    constexpr size_t kCipherState = 640;
    const SessionKeys& keys = crypto_->rtp;
    out.push_back({this, sizeof *this});
    out.push_back({streams_.data(), streams_.size() * sizeof(Stream)});
    out.push_back({&keys, sizeof keys});
    out.push_back({keys.cipher.ctx, 192});
    out.push_back({EVP_CIPHER_CTX_get_cipher_data(keys.cipher.ctx), kCipherState});
    if (keys.mac)
        out.push_back({&*keys.mac, sizeof *keys.mac});
}

size_t SrtpSender::rtcpOverhead() const
{
    return 4 + overhead();  // E flag and SRTCP index, and the tag
}

bool SrtpSender::protectRtcp(std::byte* packet, size_t& size, size_t capacity)
{
    auto* p = reinterpret_cast<unsigned char*>(packet);
    const size_t extra = rtcpOverhead();
    if (size < 8 || (p[0] >> 6) != 2 || size > 0x7FFFFFFF || capacity < size || capacity - size < extra)
        return false;
    const uint32_t ssrc = ReadBE32(p + 4);
    RtcpStream* stream = nullptr;
    for (auto& s : rtcpStreams_)
        if (s.ssrc == ssrc)
            stream = &s;
    if (!stream)
        stream = &rtcpStreams_.emplace_back(RtcpStream{ssrc, 0});
    // A 31-bit index per SSRC; the keys must change before it runs out.
    const uint32_t index = stream->next;
    if (index > 0x7FFFFFFF)
        return false;
    unsigned char trailer[4];
    WriteBE32(trailer, 0x80000000u | index);  // the payload is encrypted

    SessionKeys& keys = crypto_->rtcp;
    unsigned char* payload = p + 8;
    const int payloadSize = static_cast<int>(size - 8);
    if (profile_ == SrtpSession::Profile::AeadAes128Gcm) {
        // IV: session salt XOR (0x0000 | SSRC | 0x0000 | index); the first 8 bytes and the
        // trailer are the associated data. The packet ends with the tag, then the trailer.
        unsigned char iv[kGcmSaltLength];
        std::memcpy(iv, keys.salt, sizeof iv);
        Xor32(iv + 2, ssrc);
        Xor32(iv + 8, index);
        if (!keys.seal(iv, p, 8, trailer, 4, payload, payloadSize, p + size))
            return false;
        std::memcpy(p + size + kGcmTagLength, trailer, 4);
    } else {
        // IV as for RTP with the SRTCP index for the packet index; the tag covers the trailer.
        unsigned char iv[16] = {};
        std::memcpy(iv, keys.salt, kCmSaltLength);
        Xor32(iv + 4, ssrc);
        Xor32(iv + 10, index);
        if (!keys.encrypt(iv, payload, payloadSize))
            return false;
        std::memcpy(p + size, trailer, 4);
        keys.tag(p, size + 4, nullptr, p + size + 4);
    }
    stream->next = index + 1;
    size += extra;
    return true;
}

}  // namespace rtc
