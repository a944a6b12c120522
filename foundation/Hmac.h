#pragma once
// HMAC (RFC 2104) over OpenSSL's SHA-1 or SHA-256 that allocates nothing: the key's inner and outer
// hash states are computed once and copied for every message, so the per-packet paths (SRTP,
// STUN, the relay's proofs) sign without a heap. A key is read-only once made: any thread.
#include <cstddef>

namespace Common {

enum class HmacHash { Sha1, Sha256 };

template <HmacHash H>
class HmacKey {
public:
    static constexpr size_t kSize = H == HmacHash::Sha1 ? 20 : 32;

    HmacKey(const void* key, size_t size);
    ~HmacKey();
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;

    // The MAC of `size` bytes at `data` followed by `moreSize` bytes at `more` (kSize bytes to `out`).
    void sign(const void* data, size_t size, const void* more, size_t moreSize, unsigned char* out) const;

private:
    // Two hash states, kept opaque so that users need not see OpenSSL's low-level declarations.
    alignas(8) unsigned char inner_[112];
    alignas(8) unsigned char outer_[112];
};

extern template class HmacKey<HmacHash::Sha1>;
extern template class HmacKey<HmacHash::Sha256>;

using HmacSha1Key = HmacKey<HmacHash::Sha1>;
using HmacSha256Key = HmacKey<HmacHash::Sha256>;

}  // namespace Common
