/*
 * Checks the keyed proofs and answers of a session and writes the consent packet that carries a
 * cookie or an answer. Take recomputes the MAC over SSRC and number, and only on a match lets Use
 * spend the number under the mutex. Answers changes no state and needs no lock.
 */
#include "media/transport/MediaSource.h"

#include "foundation/Digest.h"
#include "media/transport/Packet.h"

namespace Transport {

MediaProof::MediaProof(std::string_view secret) : key_(secret.data(), secret.size()) {}

bool MediaProof::Take(uint32_t ssrc, const uint8_t* data)
{
    uint8_t name[4 + kNumberSize];
    WriteBE32(name, ssrc);
    for (size_t i = 0; i < kNumberSize; ++i)
        name[4 + i] = data[i];
    unsigned char mac[Common::HmacSha256Key::kSize];
    key_.sign(name, sizeof name, nullptr, 0, mac);
    if (!Common::SecretsEqual(std::string_view(reinterpret_cast<const char*>(mac), kMacSize),
                              std::string_view(reinterpret_cast<const char*>(data + kNumberSize), kMacSize)))
        return false;
    uint32_t number = 0;
    for (size_t i = 0; i < kNumberSize; ++i)
        number = number << 8 | data[i];
    // Locked only after the MAC matched, so a wrong one never uses up a number or moves the
    // window.
    std::lock_guard lock(mutex_);
    return Use(number);
}

bool MediaProof::Answers(uint32_t ssrc, const uint8_t* cookie, const uint8_t* answer) const
{
    uint8_t ssrc_bytes[4];
    WriteBE32(ssrc_bytes, ssrc);
    unsigned char mac[Common::HmacSha256Key::kSize];
    key_.sign(ssrc_bytes, sizeof ssrc_bytes, cookie, Consent::kSize, mac);
    return Common::SecretsEqual(std::string_view(reinterpret_cast<const char*>(mac), Consent::kSize),
                                std::string_view(reinterpret_cast<const char*>(answer), Consent::kSize));
}

void Consent::Write(uint8_t* out, uint32_t ssrc, const uint8_t* data) noexcept
{
    out[0] = 0x80;
    out[1] = 204;  // APP
    WriteBE16(out + 2, static_cast<uint16_t>(kPacketSize / 4 - 1));
    WriteBE32(out + 4, ssrc);
    WriteBE32(out + 8, kName);
    for (size_t i = 0; i < kSize; ++i)
        out[12 + i] = data[i];
}

bool MediaProof::Use(uint32_t number)
{
    // Zero is what highest_ holds before the first proof, so it cannot be a number.
    if (number == 0)
        return false;
    if (number > highest_) {
        const uint32_t ahead = number - highest_;
        // Shifting a 64-bit value by 64 or more is undefined. With highest_ 10 and number 13, bit
        // 0 moves to bit 3; a late 11 then tests bit 2.
        used_ = ahead >= 64 ? 0 : used_ << ahead;
        used_ |= 1;
        highest_ = number;
        return true;
    }
    const uint32_t behind = highest_ - number;
    if (behind >= kWindow)
        return false;
    const uint64_t bit = uint64_t(1) << behind;
    if (used_ & bit)
        return false;
    used_ |= bit;
    return true;
}

}  // namespace Transport
