#pragma once
// Account and group passwords: stored as Argon2id hashes in libargon2's encoded form
// ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"), never as plain text.
//
// Older databases may still hold plain texts. Verify accepts such a row (compared in constant
// time) and says that it should be replaced by Hash(password) at once, so that no plain text
// survives the first successful logon. Every function is stateless and thread-safe.
#include <string>
#include <string_view>

namespace Processor::Password {

// The encoded Argon2id hash of the password (m=19456 KiB, t=2, p=1, 16-byte random salt, 32-byte
// hash); empty when hashing failed (no random bytes, no memory), which callers must treat as a
// failed write.
std::string Hash(std::string_view password);

// Whether the stored text is an Argon2 encoding ("$argon2id$", "$argon2i$" or "$argon2d$").
bool IsHash(std::string_view stored);

struct Check {
    bool ok = false;             // the password matches the stored text
    bool needs_upgrade = false;  // ok, and the stored text is plain: store Hash(password) now
};

// Checks a password against the stored text: an Argon2 encoding is verified with libargon2, any
// other text is a legacy plain password compared in constant time. An empty stored text matches
// nothing.
Check Verify(std::string_view password, std::string_view stored);

}  // namespace Processor::Password
