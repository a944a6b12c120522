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
    std::lock_guard lock(mutex_);
    return Use(number);
}

bool MediaProof::Use(uint32_t number)
{
    if (number == 0)
        return false;
    if (number > highest_) {
        const uint32_t ahead = number - highest_;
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
