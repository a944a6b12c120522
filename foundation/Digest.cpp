/*
 * Wraps OpenSSL's one-shot digest and HMAC calls so that binary results travel in a std::string,
 * with an empty string as the failure value.
 */
#include "foundation/Digest.h"

#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "foundation/Text.h"

namespace Common {

std::string Sha256(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), n);
}

std::string Sha256Hex(std::string_view text)
{
    return toHex(Sha256(text));
}

std::string HmacSha256(std::string_view key, std::string_view data)
{
    // HMAC takes the key length as an int, so a longer key is refused before the cast could change
    // its length.
    if (key.size() > INT_MAX)
        return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out, &n) == nullptr)
        return {};
    return std::string(reinterpret_cast<const char*>(out), n);
}

bool SecretsEqual(std::string_view a, std::string_view b)
{
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace Common
