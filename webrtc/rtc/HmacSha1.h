#pragma once
// HMAC-SHA1 (RFC 2104) on OpenSSL's SHA-1 that allocates nothing: the key's inner and outer hash
// states are computed once and copied for every message.
#include <cstddef>

namespace rtc {

class HmacSha1 {
public:
    static constexpr size_t kSize = 20;

    HmacSha1(const void* key, size_t size);
    ~HmacSha1();
    HmacSha1(const HmacSha1&) = delete;
    HmacSha1& operator=(const HmacSha1&) = delete;

    // The MAC of `size` bytes at `data` followed by `moreSize` bytes at `more` (kSize bytes to `out`).
    void sign(const void* data, size_t size, const void* more, size_t moreSize, unsigned char* out) const;

private:
    // Two SHA_CTX, kept opaque so that users need not see OpenSSL's low-level SHA-1 declarations.
    alignas(8) unsigned char inner_[96];
    alignas(8) unsigned char outer_[96];
};

}  // namespace rtc
