#include "foundation/Lookalike.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

bool ShareAKey(const std::string& a, const std::string& b)
{
    const Common::LookalikeKeys x = Common::LoginLookalikeKeys(a);
    const Common::LookalikeKeys y = Common::LoginLookalikeKeys(b);
    const auto meets = [&](const std::string& key) { return key == y.first || (!y.second.empty() && key == y.second); };
    return meets(x.first) || (!x.second.empty() && meets(x.second));
}

// Logins that could pass for one another by sight share a look-alike key, whatever the letter case
// of either; logins that only resemble one another do not.
TEST(LookalikeKeys, MeetWhereLoginsPassForOneAnother)
{
    const struct {
        const char* name;
        std::string login;
        bool meets;  // shares a key with "alice"
    } cases[] = {
        {"itself", "alice", true},
        {"capitals", "ALICE", true},
        {"a capital", "Alice", true},
        {"a capital I for the l", "aIice", true},
        {"a one for the l", "a1ice", true},
        {"Cyrillic a", "\u0430lice", true},
        {"Cyrillic i", "al\u0456ce", true},
        {"Cyrillic e", "alic\u0435", true},
        {"all of them Cyrillic", "\u0430l\u0456c\u0435", true},
        {"all Cyrillic, a palochka for the l", "\u0430\u04cf\u0456\u0441\u0435", true},
        {"all Cyrillic, a capital palochka for the l", "\u0430\u04c0\u0456\u0441\u0435", true},
        {"Greek omicron for the o", "\u03bflice", false},  // an o is not an a
        {"fullwidth", "\uff41\uff4c\uff49\uff43\uff45", true},
        {"fullwidth capitals", "\uff21\uff2c\uff29\uff23\uff25", true},
        {"mathematical bold", "\U0001D41A\U0001D425\U0001D422\U0001D41C\U0001D41E", true},
        {"script small l", "a\u2113ice", true},
        {"small roman numeral one", "al\u2170ce", true},
        {"small capital A", "\u1d00lice", false},  // no confusable: not clear (IsClearLogin) instead
        {"another name", "alicia", false},
        {"a digit more", "alice2", false},
        {"a blank more", "alice ", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShareAKey(c.login, "alice"), c.meets) << c.name;
    // The Greek omicron passes for a Latin o, in any case.
    EXPECT_TRUE(ShareAKey("b\u03bfb", "BOB"));
    EXPECT_TRUE(ShareAKey("bob", "B0B"));
    // Keys of texts that are not UTF-8 are the texts folded as far as they go.
    EXPECT_TRUE(ShareAKey("al\xff" "ICE", "al\xff" "ice"));
    EXPECT_FALSE(ShareAKey("al\xff" "ice", "alice"));
    // An i stays an i: the palochka alone is taken as its capital.
    EXPECT_FALSE(ShareAKey("aiice", "alice"));
}

// A name typed two ways is one name: with its letters composed or as letter and mark (NFC), and
// with the Thai and Lao sara am or the Lao ligatures as one character or as their parts (their
// look-alike form).
TEST(ComposedLogin, NamesTypedTwoWaysAreOneName)
{
    EXPECT_EQ(Common::ComposedLogin("Zoe\u0308"), "Zo\u00eb");
    EXPECT_EQ(Common::ComposedLogin("Nguye\u0302\u0303n"), "Nguy\u1ec5n");
    EXPECT_EQ(Common::ComposedLogin("\u304b\u3099\u304f"), "\u304c\u304f");
    // Hebrew points in either order: the canonical one.
    EXPECT_EQ(Common::ComposedLogin("\u05e9\u05c1\u05b8"), Common::ComposedLogin("\u05e9\u05b8\u05c1"));
    EXPECT_EQ(Common::ComposedLogin("alice"), "alice");
    EXPECT_EQ(Common::ComposedLogin("al\xff"), "al\xff");  // not UTF-8: as it is
    for (const auto& [one, other] : {std::pair<std::string, std::string>{"\u0e19\u0e49\u0e33", "\u0e19\u0e49\u0e4d\u0e32"},
                                     {"\u0e14\u0e33", "\u0e14\u0e4d\u0e32"},
                                     {"\u0e84\u0eb3", "\u0e84\u0ecd\u0eb2"},
                                     {"\u0edd\u0eb2", "\u0eab\u0ea1\u0eb2"},
                                     {"Zo\u00eb", "Zoe\u0308"}})
        EXPECT_TRUE(ShareAKey(one, other)) << one;
}

}  // namespace
