#pragma once
// The cryptography of one Web Push request: the payload encrypted for a browser subscription
// (RFC 8291, one "aes128gcm" record of RFC 8188) and the VAPID authorization (RFC 8292, an ES256
// JSON Web Token). Stateless; any thread. Primitives come from OpenSSL. Keys given as text are
// read with Common::fromBase64UrlLoose (hand-pasted keys may hold line breaks or padding).
#include <cstdint>
#include <string>
#include <string_view>

namespace WebPush {

// The parts of a push endpoint URL.
struct EndpointUrl {
    std::string scheme;
    std::string host;    // an IPv6 literal keeps its brackets
    std::string port;    // as written, else 443 for https and 80 otherwise
    std::string path;    // the request target, "/" when the URL has none
    std::string origin;  // scheme "://" host, plus ":" port when a port other than the scheme's
                         // default was written
};
// False when there is no "://" with text on both sides, no host, or a space or control character
// anywhere (it would end the request line or a header of the request).
bool ParseEndpointUrl(std::string_view url, EndpointUrl& out);

// The request body for the subscription's keys (p256dh: 65-byte uncompressed P-256 point; auth:
// at least one byte, both base64url): salt, record size 4096, the ephemeral public key and the
// AES-128-GCM ciphertext of payload plus the delimiter 0x02 with its tag. False on any failure.
bool EncryptPayload(std::string_view p256dh, std::string_view auth, std::string_view payload, std::string& body);

// The subject claim: "mailto:", "https://" and "http://" URIs unchanged (after trimming), a bare
// mail address prefixed with "mailto:", anything else replaced by `fallback`.
std::string VapidSubject(std::string_view subject, std::string_view fallback);

struct Vapid {
    std::string authorization;  // "vapid t=<jwt>, k=<public key>"; empty on failure
    std::string public_key;     // base64url of the key derived from the private key
    bool key_mismatch = false;  // a configured public key that is not the derived one
    std::string claims;         // the token's claims as sent
};
// Signs {"aud":audience,"exp":now+3600,"sub":subject} with the P-256 private key given as its
// big-endian scalar in base64 or base64url. `configured_public_key` is only compared.
Vapid BuildVapid(std::string_view audience, std::string_view private_key, std::string_view configured_public_key,
                 std::string_view subject, std::int64_t now);

}  // namespace WebPush
