// HMAC-SHA1 against the RFC 2202 test vectors, short and longer-than-a-block keys, with the
// message given whole and in two pieces.
#include "webrtc/rtc/HmacSha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Gives two lower-case digits per byte, zero-padded, so byte 0x0b becomes "0b" and the result
// compares directly with the expected strings.
std::string Hex(const unsigned char* p, size_t n)
{
    std::string s;
    // Two digits and the terminating null that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(HmacSha1, KnownAnswers)
{
    struct Case {
        std::string key, data, mac;
    };
    // The 80-byte keys exceed SHA-1's 64-byte block, so HMAC hashes them first; the last message,
    // 73 bytes, spans blocks too.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        // One keyed object signs twice, so the second check also fails if the first signing
        // altered its key state.
        const rtc::HmacSha1 mac(c.key.data(), c.key.size());
        unsigned char whole[rtc::HmacSha1::kSize];
        mac.sign(c.data.data(), c.data.size(), nullptr, 0, whole);
        EXPECT_EQ(Hex(whole, sizeof whole), c.mac) << c.data;
        unsigned char split[rtc::HmacSha1::kSize];
        // Rounds down, and the second piece takes the rest: 73 bytes split into 36 and 37.
        const size_t half = c.data.size() / 2;
        mac.sign(c.data.data(), half, c.data.data() + half, c.data.size() - half, split);
        EXPECT_EQ(Hex(split, sizeof split), c.mac) << c.data;
    }
}

}  // namespace
