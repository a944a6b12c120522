/*
 * Checks the digest, HMAC, base64url and hex helpers against fixed expected outputs, many of them
 * from public standards. Digests and MACs come back as raw byte strings, so the tests turn them
 * into lowercase hex before comparing. The tests share no state and can run in any order.
 */
#include "foundation/Digest.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "foundation/Text.h"

namespace {

TEST(Digest, Sha256AndHmacSha256KnownVectors)
{
    EXPECT_EQ(Common::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Common::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The raw digest put through toHex must match the hex form.
    EXPECT_EQ(Common::toHex(Common::Sha256("abc")), Common::Sha256Hex("abc"));

    // RFC 4231, test cases 1, 2, 3 and 6.
    struct Case {
        std::string key, data;
        const char* hex;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        const std::string mac = Common::HmacSha256(c.key, c.data);
        // The MAC is 32 raw bytes, not 64 hex digits.
        EXPECT_EQ(mac.size(), 32u) << c.hex;
        EXPECT_EQ(Common::toHex(mac), c.hex);
    }
}

TEST(Base64Url, KnownVectors)
{
    // RFC 4648 section 10, in the URL alphabet without padding, plus bytes that use '-' and '_'.
    struct Case {
        // A std::string with an explicit length, so the last case can hold one zero byte and not
        // end up empty.
        std::string bytes;
        const char* text;
    } cases[] = {
        {"", ""},        {"f", "Zg"},          {"fo", "Zm8"},           {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
        {std::string(1, '\0'), "AA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::toBase64Url(c.bytes), c.text);
        EXPECT_EQ(Common::fromBase64Url(c.text), c.bytes) << c.text;
        EXPECT_EQ(Common::fromBase64UrlLoose(c.text), c.bytes) << c.text;
    }
    // Padded text and the standard alphabet are read too; what is not base64 is "" for the strict
    // reader, while the loose one skips what it does not know.
    EXPECT_EQ(Common::fromBase64Url("Zm8="), "fo");
    EXPECT_EQ(Common::fromBase64Url("+/+/"), "\xfb\xff\xbf");
    EXPECT_EQ(Common::fromBase64Url("a"), "");
    // One bad character voids the whole result; the valid "Zm9v" before it does not yield "foo".
    EXPECT_EQ(Common::fromBase64Url("Zm9v!"), "");
    // "Zm9v" gives "foo", the line break and space are skipped, and "Zm8" gives "fo". The '=' ends
    // the reading, so the second "Zm9v" adds nothing.
    EXPECT_EQ(Common::fromBase64UrlLoose("Zm9v\r\n Zm8=Zm9v"), "foofo");
}

TEST(Hex, BytesAndNumbers)
{
    EXPECT_EQ(Common::toHex(""), "");
    // The explicit length keeps the leading zero byte; bytes keep both digits, while numbers below
    // drop leading zeros.
    EXPECT_EQ(Common::toHex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(Common::toHexNumber(0), "0");
    EXPECT_EQ(Common::toHexNumber(0xabc), "abc");
    EXPECT_EQ(Common::toHexNumber(UINT64_MAX), "ffffffffffffffff");
}

}  // namespace
