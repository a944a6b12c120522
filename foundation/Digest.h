#pragma once
// SHA-256 and HMAC-SHA256 (OpenSSL), and the comparison of secrets. Stateless; any thread.
#include <string>
#include <string_view>

namespace Common {

// The 32 raw bytes of SHA-256(text); "" when the digest fails.
std::string Sha256(std::string_view text);
// SHA-256 as 64 lower-case hexadecimal digits; "" when the digest fails.
std::string Sha256Hex(std::string_view text);
// The 32 raw bytes of HMAC-SHA256 of data under key; "" when the digest fails.
std::string HmacSha256(std::string_view key, std::string_view data);
// Equal lengths, then every byte compared: the time taken does not tell where two secrets (tokens,
// keys, signatures) differ.
bool SecretsEqual(std::string_view a, std::string_view b);

}  // namespace Common
