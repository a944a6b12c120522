// The shares the front end keeps per address, account and session, without a server: an
// account's credential-check places among the addresses that name it, and a control session's
// channels.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Server/Http/FrontLimits.h"

namespace {

front_limits Limits(unsigned per_address, unsigned per_account, unsigned channels = 0)
{
    return front_limits(0, 0, {0, 0, per_address, per_account, channels});
}

// The checks of four places per account: one address holds two, the addresses that never logged
// on to the account three together, and the fourth is kept for one that did.
TEST(FrontShares, AnAccountsCheckPlacesAreSharedAmongTheAddressesThatNameIt)
{
    front_limits limits = Limits(8, 4);
    std::vector<front_limits::check_claim> held;
    const auto claim = [&](const char* address, const char* account) {
        auto c = limits.claim_check(address, account);
        const bool ok = static_cast<bool>(c);
        held.push_back(std::move(c));
        return ok;
    };
    limits.note_logon("192.0.2.1", "alice");

    EXPECT_TRUE(claim("198.51.100.1", "alice"));
    EXPECT_TRUE(claim("198.51.100.1", "alice"));
    EXPECT_FALSE(claim("198.51.100.1", "alice")) << "one address: half of the account's";
    EXPECT_TRUE(claim("198.51.100.1", "bob")) << "its share of another account is its own";
    EXPECT_TRUE(claim("198.51.100.2", "alice"));
    EXPECT_FALSE(claim("198.51.100.3", "alice")) << "strangers: all but one";
    EXPECT_TRUE(claim("192.0.2.1", "alice")) << "the place kept for an address that logged on";
    EXPECT_FALSE(claim("192.0.2.1", "alice")) << "the account holds all it may";

    // A place given back is free again, for a stranger too.
    held.front() = {};
    EXPECT_TRUE(claim("198.51.100.3", "alice"));
    // An IPv6 address counts by its /64, which also makes it known.
    front_limits v6 = Limits(8, 4);
    v6.note_logon("2001:db8:1:2::10", "carol");
    std::vector<front_limits::check_claim> carol;
    for (const char* a : {"2001:db8:9::1", "2001:db8:9::2", "2001:db8:8::1", "2001:db8:1:2:ffff::1"})
        carol.push_back(v6.claim_check(a, "carol"));
    EXPECT_TRUE(carol[0]);
    EXPECT_TRUE(carol[1]);
    EXPECT_TRUE(carol[2]);
    EXPECT_TRUE(carol[3]) << "the /64 carol logged on from";
    EXPECT_FALSE(v6.claim_check("2001:db8:9::3", "carol"));
}

TEST(FrontShares, AControlSessionHoldsItsChannelsWhateverTheirAddress)
{
    front_limits limits = Limits(0, 0, 2);
    auto a = limits.claim_channel("token-a"), b = limits.claim_channel("token-a");
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(limits.claim_channel("token-a"));
    EXPECT_TRUE(limits.claim_channel("token-b"));
    b.release();
    EXPECT_TRUE(limits.claim_channel("token-a"));
}

}  // namespace
