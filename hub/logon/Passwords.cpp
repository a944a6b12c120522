#include "hub/logon/Passwords.h"

#include <array>
#include <cstdint>
#include <vector>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace Processor::Password {

namespace {

constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryKiB = 19456;
constexpr uint32_t kParallelism = 1;
constexpr size_t kSaltLength = 16;
constexpr size_t kHashLength = 32;

bool StartsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view text)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

}  // namespace

std::string Hash(std::string_view password)
{
    unsigned char salt[kSaltLength];
    if (RAND_bytes(salt, sizeof salt) != 1)
        return {};
    std::vector<char> encoded(
        argon2_encodedlen(kTimeCost, kMemoryKiB, kParallelism, kSaltLength, kHashLength, Argon2_id));
    const int rc = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kParallelism, password.data(), password.size(),
                                         salt, sizeof salt, kHashLength, encoded.data(), encoded.size());
    OPENSSL_cleanse(salt, sizeof salt);
    if (rc != ARGON2_OK)
        return {};
    return std::string(encoded.data());
}

bool IsHash(std::string_view stored)
{
    return StartsWith(stored, "$argon2id$") || StartsWith(stored, "$argon2i$") || StartsWith(stored, "$argon2d$");
}

Check Verify(std::string_view password, std::string_view stored)
{
    Check check;
    if (stored.empty())
        return check;
    if (IsHash(stored)) {
        const argon2_type type = StartsWith(stored, "$argon2id$") ? Argon2_id
                                 : StartsWith(stored, "$argon2i$") ? Argon2_i
                                                                   : Argon2_d;
        const std::string encoded(stored);  // libargon2 wants a NUL-terminated text
        check.ok = argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
        return check;
    }
    // Plain text of an older database: compare fixed-size digests so that the time taken says
    // nothing about where, or whether by length, the texts differ.
    const auto a = Digest(password);
    const auto b = Digest(stored);
    check.ok = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    check.needs_upgrade = check.ok;
    return check;
}

}  // namespace Processor::Password
