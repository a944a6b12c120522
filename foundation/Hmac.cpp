// The low-level SHA calls keep the hash states as plain structures that can be copied; the EVP
// interfaces would allocate a context (or a copy of one) for every message.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "foundation/Hmac.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace Common {

namespace {

// Declared without a body, so a hash that has no specialization below fails to compile.
template <HmacHash H>
struct Sha;

template <>
struct Sha<HmacHash::Sha1> {
    using State = SHA_CTX;
    static constexpr size_t kBlock = SHA_CBLOCK;
    static void Init(State* s) { SHA1_Init(s); }
    static void Update(State* s, const void* data, size_t size) { SHA1_Update(s, data, size); }
    static void Final(unsigned char* out, State* s) { SHA1_Final(out, s); }
    static void Whole(const void* data, size_t size, unsigned char* out)
    {
        SHA1(static_cast<const unsigned char*>(data), size, out);
    }
};

template <>
struct Sha<HmacHash::Sha256> {
    using State = SHA256_CTX;
    static constexpr size_t kBlock = SHA256_CBLOCK;
    static void Init(State* s) { SHA256_Init(s); }
    static void Update(State* s, const void* data, size_t size) { SHA256_Update(s, data, size); }
    static void Final(unsigned char* out, State* s) { SHA256_Final(out, s); }
    static void Whole(const void* data, size_t size, unsigned char* out)
    {
        SHA256(static_cast<const unsigned char*>(data), size, out);
    }
};

// HmacKey copies these states as raw bytes into its 112-byte, 8-aligned buffers; a state that
// outgrew them would overrun inner_ and outer_.
static_assert(sizeof(SHA_CTX) <= 112 && alignof(SHA_CTX) <= 8);
static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);
static_assert(HmacSha1Key::kSize == SHA_DIGEST_LENGTH && HmacSha256Key::kSize == SHA256_DIGEST_LENGTH);

}  // namespace

template <HmacHash H>
HmacKey<H>::HmacKey(const void* key, size_t size)
{
    using Hash = Sha<H>;
    typename Hash::State state;
    // The zero fill matters: a key shorter than the block, or the digest of a long one, must be
    // followed by zeros.
    unsigned char block[Hash::kBlock] = {};
    // A key of exactly one block (64 bytes) is used as it is; one of 65 bytes is replaced by its
    // 20- or 32-byte digest. An empty key skips the copy, so its pointer may be null.
    if (size > sizeof block)
        Hash::Whole(key, size, block);  // a long key is hashed first
    else if (size)
        std::memcpy(block, key, size);
    unsigned char pad[Hash::kBlock];
    // The same key block gives both pads: a key byte 0x0b becomes 0x3d here and 0x57 in the outer
    // pad.
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x36;
    Hash::Init(&state);
    Hash::Update(&state, pad, sizeof pad);
    std::memcpy(inner_, &state, sizeof state);
    for (size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x5c;
    Hash::Init(&state);
    Hash::Update(&state, pad, sizeof pad);
    std::memcpy(outer_, &state, sizeof state);
    // These locals hold the key or values derived from it; a plain memset just before they go out
    // of scope could be optimized away.
    OPENSSL_cleanse(&state, sizeof state);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
}

template <HmacHash H>
HmacKey<H>::~HmacKey()
{
    // The saved states are enough to sign as the key's holder, so they are wiped like the key
    // itself.
    OPENSSL_cleanse(inner_, sizeof inner_);
    OPENSSL_cleanse(outer_, sizeof outer_);
}

template <HmacHash H>
void HmacKey<H>::sign(const void* data, size_t size, const void* more, size_t moreSize, unsigned char* out) const
{
    using Hash = Sha<H>;
    unsigned char digest[kSize];
    typename Hash::State state;
    // Work goes on in a local copy, which leaves the saved state ready for the next message and
    // lets threads share one key.
    std::memcpy(&state, inner_, sizeof state);
    Hash::Update(&state, data, size);
    if (moreSize)
        Hash::Update(&state, more, moreSize);
    Hash::Final(digest, &state);
    // The outer hash covers the key's outer pad, already absorbed in outer_, and then the inner
    // digest.
    std::memcpy(&state, outer_, sizeof state);
    Hash::Update(&state, digest, sizeof digest);
    Hash::Final(out, &state);
    OPENSSL_cleanse(&state, sizeof state);
    OPENSSL_cleanse(digest, sizeof digest);
}

// The member bodies are visible only here, so another hash needs an instantiation here as well as
// its Sha specialization.
template class HmacKey<HmacHash::Sha1>;
template class HmacKey<HmacHash::Sha256>;

}  // namespace Common
