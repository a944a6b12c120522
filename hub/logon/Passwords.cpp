#include "hub/logon/Passwords.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "foundation/Text.h"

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

// The work area of a check, kept by each thread that checks passwords and reused by its next
// check: the 19 MiB a check takes are not mapped and faulted in anew each time (a block that big
// is mapped on its own, see Server/main.cpp). The library wipes it after each use.
struct WorkArea {
    std::unique_ptr<std::uint8_t, decltype(&std::free)> memory{nullptr, &std::free};
    std::size_t size = 0;
    bool lent = false;
};
thread_local WorkArea work_area;

int LendWorkArea(std::uint8_t** memory, std::size_t bytes)
{
    WorkArea& area = work_area;
    if (area.lent)
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    if (area.size < bytes) {
        area.memory.reset();
        area.size = 0;
        area.memory.reset(static_cast<std::uint8_t*>(std::malloc(bytes)));
        if (!area.memory)
            return ARGON2_MEMORY_ALLOCATION_ERROR;
        area.size = bytes;
    }
    area.lent = true;
    *memory = area.memory.get();
    return ARGON2_OK;
}

void ReturnWorkArea(std::uint8_t*, std::size_t) { work_area.lent = false; }

// A stored hash in its encoded form ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>", the salt and
// the hash in unpadded Base64; without "v=" of version 0x10), read into what a check needs.
struct Encoded {
    argon2_type type = Argon2_id;
    std::uint32_t version = ARGON2_VERSION_10;
    std::uint32_t m = 0, t = 0, p = 0;
    std::string salt, hash;
};

// The number at the front of `text` after `key`, and the text past it.
bool ReadNumber(std::string_view& text, std::string_view key, std::uint32_t& out)
{
    if (text.substr(0, key.size()) != key)
        return false;
    text.remove_prefix(key.size());
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

std::optional<Encoded> Decode(std::string_view text)
{
    Encoded e;
    if (StartsWith(text, "$argon2id$"))
        e.type = Argon2_id;
    else if (StartsWith(text, "$argon2i$"))
        e.type = Argon2_i;
    else if (StartsWith(text, "$argon2d$"))
        e.type = Argon2_d;
    else
        return std::nullopt;
    text.remove_prefix(text.find('$', 1) + 1);
    if (StartsWith(text, "v=")) {
        if (!ReadNumber(text, "v=", e.version) || !StartsWith(text, "$"))
            return std::nullopt;
        text.remove_prefix(1);
    }
    if (!ReadNumber(text, "m=", e.m) || !ReadNumber(text, ",t=", e.t) || !ReadNumber(text, ",p=", e.p) ||
        !StartsWith(text, "$"))
        return std::nullopt;
    text.remove_prefix(1);
    const std::size_t cut = text.find('$');
    if (cut == std::string_view::npos)
        return std::nullopt;
    const std::string_view salt = text.substr(0, cut), hash = text.substr(cut + 1);
    // Unpadded standard Base64 (base64url's decoder takes that alphabet too).
    if (salt.find_first_of("-_=") != std::string_view::npos || hash.find_first_of("-_=$") != std::string_view::npos)
        return std::nullopt;
    e.salt = Common::fromBase64Url(salt);
    e.hash = Common::fromBase64Url(hash);
    if (e.salt.empty() || e.hash.empty())
        return std::nullopt;
    return e;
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
        std::optional<Encoded> e = Decode(stored);
        if (!e)
            return check;  // a damaged hash matches nothing
        // The library's own check (its comparison takes the same time wherever the hashes
        // differ), on this thread's work area.
        std::vector<std::uint8_t> out(e->hash.size());
        std::string pwd(password);
        argon2_context ctx{};
        ctx.out = out.data();
        ctx.outlen = static_cast<std::uint32_t>(out.size());
        ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
        ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
        ctx.salt = reinterpret_cast<std::uint8_t*>(e->salt.data());
        ctx.saltlen = static_cast<std::uint32_t>(e->salt.size());
        ctx.t_cost = e->t;
        ctx.m_cost = e->m;
        ctx.lanes = e->p;
        ctx.threads = e->p;
        ctx.version = e->version;
        ctx.allocate_cbk = LendWorkArea;
        ctx.free_cbk = ReturnWorkArea;
        ctx.flags = ARGON2_DEFAULT_FLAGS;
        check.ok = argon2_verify_ctx(&ctx, e->hash.data(), e->type) == ARGON2_OK;
        OPENSSL_cleanse(pwd.data(), pwd.size());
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
