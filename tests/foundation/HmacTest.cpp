// The keys that sign without allocating: HMAC-SHA1 against the RFC 2202 vectors and HMAC-SHA256
// against RFC 4231's (and against the one-shot HmacSha256), short keys and keys longer than a
// block, with the message given whole and in two pieces.
#include "foundation/Digest.h"
#include "foundation/Hmac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Two lowercase digits per byte, made here and not with Common::toHex, so the comparison does not
// rest on the library's own hex code.
std::string Hex(const unsigned char* p, size_t n)
{
    std::string s;
    // Two digits plus the NUL that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        // An unsigned char widens to a non-negative int, so 0xaa prints as "aa"; a negative char
        // would widen to "ffffffaa" and be cut to "ff".
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

struct Case {
    std::string key, data, mac;
};

// Key needs a constructor from pointer and length, a kSize constant and a const sign that takes
// the message in two pieces.
template <class Key>
void ExpectKnownAnswers(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        // One key object signs twice, so the first signature must leave it fit for the next.
        const Key mac(c.key.data(), c.key.size());
        unsigned char whole[Key::kSize];
        // A null second piece of length zero counts as no data.
        mac.sign(c.data.data(), c.data.size(), nullptr, 0, whole);
        EXPECT_EQ(Hex(whole, sizeof whole), c.mac) << c.data;
        unsigned char split[Key::kSize];
        // "Hi There" splits into 4 and 4 bytes; with an odd length the second piece gets the extra
        // byte. The MAC must be that of the joined message, wherever the cut falls.
        const size_t half = c.data.size() / 2;
        mac.sign(c.data.data(), half, c.data.data() + half, c.data.size() - half, split);
        EXPECT_EQ(Hex(split, sizeof split), c.mac) << c.data;
    }
}

TEST(Hmac, Sha1KnownAnswers)
{
    // SHA-1 works on 64-byte blocks, so the 80-byte keys take the path where HMAC hashes the key
    // first.
    ExpectKnownAnswers<Common::HmacSha1Key>({
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    });
}

TEST(Hmac, Sha256KnownAnswers)
{
    const std::vector<Case> cases = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    ExpectKnownAnswers<Common::HmacSha256Key>(cases);
    // The one-shot function must agree on the same cases, including the 131-byte keys.
    for (const Case& c : cases) {
        const std::string mac = Common::HmacSha256(c.key, c.data);
        EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()), c.mac);
    }
}

}  // namespace
