// The places the front end shares out across connections, without a server: connections not
// logged on and control sessions (all for one address while there is room, the oldest of the
// biggest holder giving way once full), a control session's channels (its own oldest giving way),
// and the account a credential check counts under in its line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Server/Http/FrontLimits.h"

namespace {

front_limits Limits(unsigned pending, unsigned sessions, unsigned channels = 0)
{
    return front_limits(0, 0, {pending, sessions, channels});
}

// What each claimed connection was told when it gave way ("" while it holds its place).
struct Connections {
    std::vector<front_limits::unit_claim> claims;
    std::vector<std::string> told;

    front_limits::give_way_fn Teller()
    {
        const std::size_t i = told.size();
        told.emplace_back();
        return [this, i](const std::string& why) { told[i] = why.empty() ? "?" : why; };
    }
    bool Logon(front_limits& limits, const std::string& address)
    {
        std::string why;
        claims.push_back(limits.claim_logon(address, Teller(), why));
        return static_cast<bool>(claims.back());
    }
    bool Session(front_limits& limits, const std::string& address, std::string* why_out = nullptr)
    {
        std::string why;
        claims.push_back(limits.claim_session(address, Teller(), why));
        if (why_out)
            *why_out = why;
        return static_cast<bool>(claims.back());
    }
    int Told() const
    {
        int n = 0;
        for (const auto& t : told)
            n += t.empty() ? 0 : 1;
        return n;
    }
};

// Four places for connections not logged on: an office alone takes them all; a newcomer takes the
// place of the office's oldest, whose connection is told; at its part a newcomer is refused.
TEST(FrontShares, ConnectionsNotLoggedOnGoToOneAddressUntilOthersAsk)
{
    front_limits limits = Limits(4, 0);
    Connections c;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(c.Logon(limits, "198.51.100.1")) << i;
    EXPECT_FALSE(c.Logon(limits, "198.51.100.1")) << "the office holds every place";
    EXPECT_EQ(c.Told(), 0);

    ASSERT_TRUE(c.Logon(limits, "192.0.2.7"));
    EXPECT_NE(c.told[0].find("198.51.100.1 held the most"), std::string::npos) << c.told[0];
    EXPECT_EQ(c.Told(), 1) << "the oldest alone";
    EXPECT_EQ(limits.pending_logons("198.51.100.1"), 3u);
    ASSERT_TRUE(c.Logon(limits, "192.0.2.7"));
    EXPECT_EQ(c.Told(), 2);
    EXPECT_FALSE(c.Logon(limits, "192.0.2.7")) << "two addresses, two places each";
    // A place given back by a connection that logged on is free for anyone; one that gave way
    // gives back nothing more.
    c.claims[0].release();
    c.claims[2].release();
    EXPECT_EQ(limits.pending_logons(), 3u);
    EXPECT_TRUE(c.Logon(limits, "198.51.100.1"));
    // An IPv6 client counts by its /64.
    front_limits v6 = Limits(2, 0);
    Connections d;
    ASSERT_TRUE(d.Logon(v6, "2001:db8:1:2::1"));
    ASSERT_TRUE(d.Logon(v6, "2001:db8:1:2:ffff::9"));
    EXPECT_FALSE(d.Logon(v6, "2001:db8:1:2::3"));
    EXPECT_TRUE(d.Logon(v6, "2001:db8:1:3::1"));
}

// Control sessions: once they are all held, within the address holding the most its account
// holding the most gives way, its oldest session first.
TEST(FrontShares, SessionsGiveWayFromTheBiggestAccountOfTheBiggestAddress)
{
    front_limits limits = Limits(0, 6);
    Connections c;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(c.Session(limits, "198.51.100.1")) << i;
    c.claims[0].held_by("ann");
    for (int i = 1; i < 6; ++i)
        c.claims[static_cast<std::size_t>(i)].held_by("bot");
    ASSERT_TRUE(c.Session(limits, "192.0.2.1"));
    EXPECT_TRUE(c.told[0].empty()) << "ann holds one: not hers";
    EXPECT_FALSE(c.told[1].empty()) << "bot's oldest";
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(c.Session(limits, "192.0.2.1"));
    EXPECT_EQ(c.Told(), 3);
    EXPECT_TRUE(c.told[0].empty());
    std::string why;
    EXPECT_FALSE(c.Session(limits, "192.0.2.1", &why));
    EXPECT_NE(why.find("the sessions are all held (6) and the address holds its part (3, part 3)"), std::string::npos)
        << why;
    EXPECT_EQ(limits.sessions("198.51.100.1"), 3u);
    EXPECT_EQ(limits.sessions(), 6u);
}

// A control session holds a few channels, whatever their address; a new one past them takes the
// place of the session's own oldest (a channel whose connection died unseen); other sessions'
// channels are never touched.
TEST(FrontShares, ASessionsNewChannelTakesThePlaceOfItsOwnOldest)
{
    front_limits limits = Limits(0, 0, 2);
    Connections c;
    const auto channel = [&](const char* token) {
        c.claims.push_back(limits.claim_channel(token, c.Teller()));
        return static_cast<bool>(c.claims.back());
    };
    ASSERT_TRUE(channel("token-a"));
    ASSERT_TRUE(channel("token-a"));
    ASSERT_TRUE(channel("token-b"));
    EXPECT_EQ(c.Told(), 0);
    ASSERT_TRUE(channel("token-a"));
    EXPECT_FALSE(c.told[0].empty());
    EXPECT_EQ(c.Told(), 1);
    ASSERT_TRUE(channel("token-a"));
    EXPECT_FALSE(c.told[1].empty());
    EXPECT_TRUE(c.told[2].empty()) << "another session's";
    // One that ends gives its place back: the next takes it without anyone giving way.
    c.claims[3].release();
    ASSERT_TRUE(channel("token-a"));
    EXPECT_EQ(c.Told(), 2);
}

// A logon's claim waits to make anyone give way until its credentials proved good: a claim that
// finds every place held is pending, takes nobody's place while it is, gives nothing back when it
// is dropped, and makes the biggest holder give way only as it is settled. The same for a
// session's channels. A claim with room takes its place at once, and settling it changes nothing.
TEST(FrontShares, OnlyALogonThatSucceedsMakesAnotherGiveWay)
{
    front_limits limits = Limits(0, 2, 1);
    Connections c;
    const auto later = front_limits::displace::once_settled;
    const auto session = [&](const char* address, std::string& why) {
        c.claims.push_back(limits.claim_session(address, c.Teller(), why, later));
        return c.claims.size() - 1;
    };
    std::string why;
    const auto first = session("198.51.100.1", why);
    session("198.51.100.1", why);
    EXPECT_FALSE(c.claims[first].pending()) << "room: taken at once";
    ASSERT_TRUE(c.claims[first].settle(why));
    // Failed logons from elsewhere, one after another: nobody gives way.
    for (int i = 0; i < 5; ++i) {
        const auto failed = session("192.0.2.7", why);
        ASSERT_TRUE(c.claims[failed]) << why;
        EXPECT_TRUE(c.claims[failed].pending());
        c.claims[failed].release();
    }
    EXPECT_EQ(c.Told(), 0);
    EXPECT_EQ(limits.sessions("198.51.100.1"), 2u);
    EXPECT_EQ(limits.sessions(), 2u);
    // One that succeeds takes the office's oldest place.
    const auto good = session("192.0.2.7", why);
    ASSERT_TRUE(c.claims[good].settle(why)) << why;
    EXPECT_FALSE(c.claims[good].pending());
    EXPECT_FALSE(c.told[0].empty());
    EXPECT_EQ(c.Told(), 1);
    EXPECT_EQ(limits.sessions("192.0.2.7"), 1u);
    // Two logons of a newcomer waiting at once: the first to succeed takes its part, the other is
    // refused as it settles, and holds nothing.
    {
        front_limits two = Limits(0, 2);
        Connections d;
        const auto claim = [&](const char* address) {
            std::string ignored;
            d.claims.push_back(two.claim_session(address, d.Teller(), ignored, later));
            return d.claims.size() - 1;
        };
        claim("198.51.100.1");
        claim("198.51.100.1");
        const auto early = claim("192.0.2.9");
        const auto late = claim("192.0.2.9");
        ASSERT_TRUE(d.claims[early].pending() && d.claims[late].pending());
        ASSERT_TRUE(d.claims[early].settle(why));
        std::string why_late;
        EXPECT_FALSE(d.claims[late].settle(why_late));
        EXPECT_FALSE(d.claims[late]);
        EXPECT_NE(why_late.find("holds its part"), std::string::npos) << why_late;
        EXPECT_EQ(d.Told(), 1);
        EXPECT_EQ(two.sessions(), 2u);
    }

    // A channel past its session's bound: its session's oldest gives way only as it settles.
    c.claims.push_back(limits.claim_channel("token-a", c.Teller(), later));
    const auto oldest = c.claims.size() - 1;
    c.claims.push_back(limits.claim_channel("token-a", c.Teller(), later));
    const auto newer = c.claims.size() - 1;
    ASSERT_TRUE(c.claims[newer].pending());
    EXPECT_TRUE(c.told[oldest].empty());
    ASSERT_TRUE(c.claims[newer].settle(why));
    EXPECT_FALSE(c.told[oldest].empty());
}

// A credential check counts under the account it names only from an address that logged on to
// it; the checks of every other address count under the account's strangers.
TEST(FrontShares, ACheckCountsUnderItsAccountOnlyFromAnAddressThatLoggedOnToIt)
{
    front_limits limits = Limits(0, 0);
    limits.note_logon("192.0.2.1", "alice");
    EXPECT_EQ(limits.check_account("192.0.2.1", "alice"), "alice");
    const std::string stranger = limits.check_account("198.51.100.1", "alice");
    EXPECT_NE(stranger, "alice");
    EXPECT_EQ(limits.check_account("198.51.100.2", "alice"), stranger) << "one account for every stranger";
    EXPECT_NE(limits.check_account("198.51.100.1", "bob"), stranger);
    EXPECT_EQ(limits.check_account("198.51.100.1", ""), "");
    // An IPv6 address counts by its /64, which also makes it known.
    limits.note_logon("2001:db8:1:2::10", "carol");
    EXPECT_EQ(limits.check_account("2001:db8:1:2:ffff::1", "carol"), "carol");
    EXPECT_NE(limits.check_account("2001:db8:1:3::1", "carol"), "carol");
}

}  // namespace
