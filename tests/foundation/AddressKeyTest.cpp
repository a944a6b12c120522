// The key shares and rate limits count a caller by.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/AddressKey.h"

TEST(AddressKey, IPv4ItselfIPv6ItsSlash64MappedItsIPv4)
{
    struct Case {
        const char* address;
        const char* key;
    } cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {" 203.0.113.7\t", "203.0.113.7"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"[::ffff:cb00:7107]", "203.0.113.7"},
        // Every address of a /64 is one key, written in its shortest form; the next /64 is another.
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"[2001:DB8:1:2:a:b:c:d]", "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:0000:0000:0000:0009", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"2001:db8::1", "2001:db8::/64"},
        {"fe80::1:2:3:4", "fe80::/64"},
        {"::1", "::/64"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4::/64"},
        // A key is its own key; other text stays as it is.
        {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
        {"", ""},
        {"localhost", "localhost"},
        {"10.0.0.1:443", "10.0.0.1:443"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::LimitKey(c.address), c.key) << c.address;
}

// A share counts an IPv6 caller within its /48 and the /56 in it, so that one site's /64s are one
// holder under contention; an address or a key of its /64 gives the same prefixes.
TEST(AddressKey, SharePrefixesOfIPv6AreItsSlash48Slash56AndSlash64)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* key;
        V prefixes;
    } cases[] = {
        {"2001:db8:1:2::/64", {"2001:db8:1::/48", "2001:db8:1::/56", "2001:db8:1:2::/64"}},
        {"2001:db8:1:2ff::1", {"2001:db8:1::/48", "2001:db8:1:200::/56", "2001:db8:1:2ff::/64"}},
        {"fd00:0:0:ab12::/64", {"fd00::/48", "fd00:0:0:ab00::/56", "fd00:0:0:ab12::/64"}},
        {"203.0.113.7", {"203.0.113.7"}},
        {"::ffff:203.0.113.7", {"::ffff:203.0.113.7"}},
        {"office", {"office"}},
        {"", {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::SharePrefixes(c.key), c.prefixes) << c.key;
}
