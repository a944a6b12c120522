/*
 * Produces random access tokens by hashing the text of a random UUID.
 */
#include "state/Client.h"

#include <openssl/rand.h>

#include <random>

#include "foundation/Guid.h"
#include "foundation/Md5.h"

namespace Processor {

std::string MakeOpaqueAccessToken()
{
    Common::Guid uuid;
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1) {
        // OpenSSL's generator can fail; the bytes then come one by one from the standard library's
        // random device, so a token is still made.
        std::random_device device;
        for (auto& b : uuid.bytes)
            b = static_cast<std::uint8_t>(device());
    }
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return md5(uuid.ToString());
}

}  // namespace Processor
