/*
 * Checks the MD5 code two ways: against fixed digests and against the md5sum command, which serves
 * as an independent reference for generated data. The one-call md5() and the MD5 object fed by
 * update() and closed by finalize() must give the same hex text however the input is cut up. The
 * last test covers the object's life cycle.
 */
#include "foundation/Md5.h"

#include <random>

#include <gtest/gtest.h>

#include "tests/support/Process.h"

namespace {

// Feeds data on standard input, so zero bytes need no quoting. The first 32 characters of the
// output are the hex digest; the file name column after it is dropped.
std::string Md5sum(const std::string& data)
{
    const auto r = zvtest::Run({"md5sum"}, data);
    EXPECT_EQ(r.exit_code, 0);
    return r.out.substr(0, 32);
}

TEST(Md5, Rfc1321VectorsAgreeWithMd5sum)
{
    struct Case {
        const char* in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5(c.in), c.digest) << c.in;
        EXPECT_EQ(Md5sum(c.in), c.digest) << c.in;
    }
}

TEST(Md5, PaddingBoundariesAndSplitUpdates)
{
    // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 gen(7);
    std::string data(200, '\0');
    for (auto& c : data)
        c = static_cast<char>(gen() & 0xFF);

    // MD5 appends one marker byte and an 8-byte length, then fills up to 64-byte blocks. So 55
    // bytes still fit one block (55 + 9 = 64) while 56 need a second; 119 and 120 straddle the
    // next such edge.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
        const std::string text = data.substr(0, len);
        const std::string expected = Md5sum(text);
        EXPECT_EQ(md5(text), expected) << len;
        // Every split point of the text into two updates, and byte-by-byte.
        for (size_t cut = 0; cut <= len; ++cut) {
            MD5 m;
            // A cut at 0 or at len makes one of the two updates empty, which must leave the digest
            // unchanged.
            m.update(text.data(), static_cast<uint32_t>(cut));
            m.update(reinterpret_cast<const unsigned char*>(text.data()) + cut, static_cast<uint32_t>(len - cut));
            ASSERT_EQ(m.finalize().hexdigest(), expected) << len << " cut " << cut;
        }
        MD5 bytes;
        for (char c : text)
            bytes.update(&c, 1);
        EXPECT_EQ(bytes.finalize().hexdigest(), expected) << len;
    }

    // 3 MiB is a whole number of 64-byte blocks, so the extra 17 bytes leave a partial last block.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (auto& c : big)
        c = static_cast<char>(gen() & 0xFF);
    EXPECT_EQ(md5(big), Md5sum(big));
}

TEST(Md5, FinalizeOnceAndEmptyBefore)
{
    MD5 m;
    m.update("abc", 3);
    EXPECT_EQ(m.hexdigest(), "");
    m.finalize();
    const std::string first = m.hexdigest();
    EXPECT_EQ(first, "900150983cd24fb0d6963f7d28e17f72");
    m.update("more", 4);  // ignored once finalized
    m.finalize();
    EXPECT_EQ(m.hexdigest(), first);
    // init() drops the finished state: the digest that follows is that of "a" alone.
    m.init();
    m.update("a", 1);
    EXPECT_EQ(m.finalize().hexdigest(), "0cc175b9c0f1b6a831c399e269772661");
}

}  // namespace
