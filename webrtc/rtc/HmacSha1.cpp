// The low-level SHA-1 calls keep the hash states as plain structures that can be copied; the EVP
// interfaces would allocate a context (or a copy of one) for every message.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "webrtc/rtc/HmacSha1.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace rtc {

static_assert(sizeof(SHA_CTX) <= 96 && alignof(SHA_CTX) <= 8);
static_assert(HmacSha1::kSize == SHA_DIGEST_LENGTH);

HmacSha1::HmacSha1(const void* key, size_t size)
{
    unsigned char block[SHA_CBLOCK] = {};
    if (size > sizeof block)
        SHA1(static_cast<const unsigned char*>(key), size, block);  // a long key is hashed first
    else if (size)
        std::memcpy(block, key, size);
    unsigned char pad[SHA_CBLOCK];
    SHA_CTX sha;
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x36;
    SHA1_Init(&sha);
    SHA1_Update(&sha, pad, sizeof pad);
    std::memcpy(inner_, &sha, sizeof sha);
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x5c;
    SHA1_Init(&sha);
    SHA1_Update(&sha, pad, sizeof pad);
    std::memcpy(outer_, &sha, sizeof sha);
    OPENSSL_cleanse(&sha, sizeof sha);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
}

HmacSha1::~HmacSha1()
{
    OPENSSL_cleanse(inner_, sizeof inner_);
    OPENSSL_cleanse(outer_, sizeof outer_);
}

void HmacSha1::sign(const void* data, size_t size, const void* more, size_t moreSize, unsigned char* out) const
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA_CTX sha;
    std::memcpy(&sha, inner_, sizeof sha);
    SHA1_Update(&sha, data, size);
    if (moreSize)
        SHA1_Update(&sha, more, moreSize);
    SHA1_Final(digest, &sha);
    std::memcpy(&sha, outer_, sizeof sha);
    SHA1_Update(&sha, digest, sizeof digest);
    SHA1_Final(out, &sha);
    OPENSSL_cleanse(&sha, sizeof sha);
}

}  // namespace rtc
