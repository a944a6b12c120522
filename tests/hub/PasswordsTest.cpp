/*
 * Checks how a password is stored and how it is checked against the stored value. Hash output is
 * held to a fixed text form and handed to the argon2 library, so both must agree on the encoding.
 * Verify gives two answers, whether the password matches and whether the stored value should be
 * replaced by a hash. Stored plain text is the form that sets both; the hashes tried here set only
 * the first.
 */
#include "hub/logon/Passwords.h"

#include <string>

#include <argon2.h>
#include <gtest/gtest.h>

namespace {

using Processor::Password::Hash;
using Processor::Password::IsHash;
using Processor::Password::Verify;

TEST(PasswordsTest, HashesAreArgon2idWithTheAgreedParametersAndARandomSalt)
{
    const std::string a = Hash("correct horse");
    const std::string b = Hash("correct horse");
    const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
    // Ends the test on a mismatch, since the substr below would throw on a string shorter than the
    // prefix.
    ASSERT_EQ(a.substr(0, prefix.size()), prefix);
    // 16-byte salt and 32-byte hash in unpadded base64: 22 and 43 characters.
    const std::string rest = a.substr(prefix.size());
    ASSERT_EQ(rest.size(), 22u + 1u + 43u) << rest;
    EXPECT_EQ(rest[22], '$');
    EXPECT_NE(a, b);
    EXPECT_TRUE(IsHash(a));
    EXPECT_EQ(argon2id_verify(a.c_str(), "correct horse", 13), ARGON2_OK);  // the library's own check agrees

    const auto ok = Verify("correct horse", a);
    EXPECT_TRUE(ok.ok);
    EXPECT_FALSE(ok.needs_upgrade);
    EXPECT_FALSE(Verify("Correct horse", a).ok);
    EXPECT_FALSE(Verify("", a).ok);
    EXPECT_FALSE(Verify("correct horse", a.substr(0, a.size() - 1)).ok);  // a damaged hash matches nothing
}

TEST(PasswordsTest, OtherArgon2VariantsAreVerifiedByTheirOwnType)
{
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    char encoded[128];
    // Two passes over 1024 KiB, not the 19456 KiB that Hash uses: the parameters come from the
    // encoded text, and weaker ones ask for no upgrade here.
    ASSERT_EQ(argon2i_hash_encoded(2, 1024, 1, "pw", 2, salt, sizeof salt, 32, encoded, sizeof encoded), ARGON2_OK);
    EXPECT_TRUE(IsHash(encoded));
    EXPECT_TRUE(Verify("pw", encoded).ok);
    EXPECT_FALSE(Verify("pw", encoded).needs_upgrade);
    EXPECT_FALSE(Verify("px", encoded).ok);
}

TEST(PasswordsTest, LegacyPlainTextsAreAcceptedOnceForUpgrade)
{
    struct Case {
        const char* given;
        const char* stored;
        bool ok;
    };
    const Case cases[] = {
        {"secret", "secret", true},
        {"Secret", "secret", false},   // case matters
        {"secre", "secret", false},    // a prefix is not the password
        {"secret ", "secret", false},  // nor is anything longer
        {"", "", false},               // an account without a password has no password logon
        {"x", "", false},
        {"", "secret", false},
    };
    for (const auto& c : cases) {
        const auto check = Verify(c.given, c.stored);
        EXPECT_EQ(check.ok, c.ok) << c.given << " / " << c.stored;
        // One expected value serves both fields: a plain text that matches asks for the upgrade, a
        // failed check does not.
        EXPECT_EQ(check.needs_upgrade, c.ok) << c.given << " / " << c.stored;
    }
    EXPECT_FALSE(IsHash("secret"));
    EXPECT_FALSE(IsHash("$argon2"));
}

}  // namespace
