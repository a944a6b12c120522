// The places the front end shares out across connections, without a server: connections not
// logged on (all for one address while there is room, an IPv6 one by its prefixes; the oldest of
// the biggest holder giving way once full, the oldest of all when each holds one), control
// sessions (by account first), a control session's channels (its own oldest giving way), and the
// account a credential check counts under in its line.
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
    bool Session(front_limits& limits, const std::string& address, const std::string& account,
                 std::string* why_out = nullptr)
    {
        std::string why;
        claims.push_back(limits.claim_session(address, account, Teller(), why));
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

// Four places for connections not logged on: an office alone takes them all, its next taking the
// place of its own oldest; a newcomer takes the place of the office's oldest, whose connection is
// told; at its part a newcomer takes its own oldest's.
TEST(FrontShares, ConnectionsNotLoggedOnGoToOneAddressUntilOthersAsk)
{
    front_limits limits = Limits(4, 0);
    Connections c;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(c.Logon(limits, "198.51.100.1")) << i;
    EXPECT_EQ(c.Told(), 0);
    ASSERT_TRUE(c.Logon(limits, "198.51.100.1")) << "the office holds every place: its own oldest gives way";
    EXPECT_NE(c.told[0].find("went to a newer connection of its address"), std::string::npos) << c.told[0];
    EXPECT_EQ(c.Told(), 1);

    ASSERT_TRUE(c.Logon(limits, "192.0.2.7"));
    EXPECT_NE(c.told[1].find("198.51.100.1 held the most"), std::string::npos) << c.told[1];
    EXPECT_EQ(c.Told(), 2) << "the oldest alone";
    EXPECT_EQ(limits.pending_logons("198.51.100.1"), 3u);
    ASSERT_TRUE(c.Logon(limits, "192.0.2.7"));
    EXPECT_EQ(c.Told(), 3);
    ASSERT_TRUE(c.Logon(limits, "192.0.2.7")) << "two addresses, two places each: its own oldest gives way";
    EXPECT_FALSE(c.told[5].empty());
    EXPECT_EQ(c.Told(), 4);
    EXPECT_EQ(limits.pending_logons("192.0.2.7"), 2u);
    // A place given back by a connection that logged on is free for anyone; one that gave way
    // gives back nothing more.
    c.claims[0].release();
    c.claims[3].release();
    EXPECT_EQ(limits.pending_logons(), 3u);
    EXPECT_TRUE(c.Logon(limits, "198.51.100.1"));
    EXPECT_EQ(c.Told(), 4);
    // An IPv6 client counts by its /64.
    front_limits v6 = Limits(2, 0);
    Connections d;
    ASSERT_TRUE(d.Logon(v6, "2001:db8:1:2::1"));
    ASSERT_TRUE(d.Logon(v6, "2001:db8:1:2:ffff::9"));
    ASSERT_TRUE(d.Logon(v6, "2001:db8:1:2::3"));
    EXPECT_FALSE(d.told[0].empty()) << "its /64's own oldest";
    EXPECT_TRUE(d.Logon(v6, "2001:db8:1:3::1")) << "another /64 of the site: in its place";
    EXPECT_EQ(d.Told(), 2);
}

// A connection whose logon runs gives way to nobody: its address's silent ones go first; with
// nothing silent left anywhere a newcomer is refused, and once a logon fails its connection is
// silent again.
TEST(FrontShares, AConnectionWhoseLogonRunsGivesWayToNobody)
{
    front_limits limits = Limits(3, 0);
    Connections c;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(c.Logon(limits, "198.51.100.1"));
    c.claims[0].logon_runs(true);
    ASSERT_TRUE(c.Logon(limits, "192.0.2.7"));
    EXPECT_TRUE(c.told[0].empty());
    EXPECT_FALSE(c.told[1].empty()) << "its oldest silent one";
    c.claims[2].logon_runs(true);
    c.claims[3].logon_runs(true);
    std::string why;
    c.claims.push_back(limits.claim_logon("192.0.2.8", c.Teller(), why));
    EXPECT_FALSE(c.claims.back());
    EXPECT_NE(why.find("nothing held may give way"), std::string::npos) << why;
    EXPECT_EQ(c.Told(), 1);
    c.claims[0].logon_runs(false);  // it failed
    ASSERT_TRUE(c.Logon(limits, "192.0.2.8"));
    EXPECT_FALSE(c.told[0].empty());
    EXPECT_EQ(c.Told(), 2);
}

// One site's /64s are one holder: however many /64s of its /48 ask, an address elsewhere keeps its
// equal part, and the site's newcomers take their places from the site's own.
TEST(FrontShares, OneSitesSlash64sAreOneHolder)
{
    front_limits limits = Limits(4, 0);
    Connections c;
    for (int i = 1; i <= 4; ++i)
        ASSERT_TRUE(c.Logon(limits, "2001:db8:7:" + std::to_string(i) + "::1")) << i;
    ASSERT_TRUE(c.Logon(limits, "192.0.2.7"));
    ASSERT_TRUE(c.Logon(limits, "192.0.2.7"));
    EXPECT_EQ(c.Told(), 2);
    ASSERT_TRUE(c.Logon(limits, "192.0.2.7")) << "two of four, its part: its own oldest gives way";
    EXPECT_FALSE(c.told[4].empty());
    EXPECT_EQ(c.Told(), 3);
    for (int i = 10; i < 30; ++i)
        EXPECT_TRUE(c.Logon(limits, "2001:db8:7:" + std::to_string(i) + "00::1")) << "a newcomer of the site " << i;
    EXPECT_EQ(limits.pending_logons("192.0.2.7"), 2u) << "none of the site's newcomers took its place";
    EXPECT_EQ(limits.pending_logons(), 4u);
}

// More addresses than places, each holding one: a newcomer always gets in, and the connection that
// has had the longest to log on gives way.
TEST(FrontShares, WithOneEachTheConnectionWaitingLongestGivesWay)
{
    front_limits limits = Limits(3, 0);
    Connections c;
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(c.Logon(limits, "198.51.100." + std::to_string(i)));
    for (int i = 1; i <= 6; ++i) {
        ASSERT_TRUE(c.Logon(limits, "203.0.113." + std::to_string(i))) << i;
        EXPECT_EQ(c.Told(), i);
        EXPECT_FALSE(c.told[static_cast<std::size_t>(i - 1)].empty()) << "the oldest: " << i;
    }
    EXPECT_EQ(limits.pending_logons(), 3u);
}

// Control sessions are shared by account first: an office behind one address whose users hold two
// each keeps them while an attacker's free accounts hold more; the account holding the most gives
// way (its oldest session), and an account at its part is refused.
TEST(FrontShares, SessionsAreSharedByAccountFirst)
{
    front_limits limits = Limits(0, 12);
    Connections c;
    for (const char* user : {"ann", "bob"})
        for (int device = 0; device < 2; ++device)
            ASSERT_TRUE(c.Session(limits, "198.51.100.1", user));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(c.Session(limits, i % 2 ? "203.0.113.5" : "203.0.113.6", "bot" + std::to_string(i % 2)));
    EXPECT_EQ(limits.sessions(), 12u);
    // The office's address holds the most, yet its users keep theirs: a new user's two devices
    // take the attackers' places, each the oldest of the account holding the most.
    ASSERT_TRUE(c.Session(limits, "198.51.100.1", "dave"));
    EXPECT_NE(c.told[5].find("its place among the sessions went to a newcomer (bot1 held the most: 4 of 12)"),
              std::string::npos)
        << c.told[5];
    ASSERT_TRUE(c.Session(limits, "198.51.100.1", "dave"));
    EXPECT_FALSE(c.told[4].empty());
    EXPECT_EQ(c.Told(), 2);
    // A new attacker account takes its place from the attackers' accounts holding the most.
    ASSERT_TRUE(c.Session(limits, "203.0.113.7", "bot2"));
    EXPECT_FALSE(c.told[7].empty());
    EXPECT_EQ(c.Told(), 3);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(c.told[i].empty()) << "an office session: " << i;
    std::string why;
    EXPECT_FALSE(c.Session(limits, "203.0.113.5", "bot1", &why)) << "two of twelve among six accounts";
    EXPECT_NE(why.find("the sessions are all held (12) and the account bot1 holds its part (2, part 2; bot0 holds "
                       "the most: 3)"),
              std::string::npos)
        << why;
    EXPECT_EQ(limits.sessions_of("ann"), 2u);
    EXPECT_EQ(limits.sessions_of("dave"), 2u);
    EXPECT_EQ(limits.sessions(), 12u);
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

// A channel's claim waits to make anyone give way until its logon proved good: a claim past its
// session's bound is pending, takes nobody's place while it is, gives nothing back when it is
// dropped, and makes the session's oldest channel give way only as it is settled. A claim with
// room takes its place at once, and settling it changes nothing.
TEST(FrontShares, OnlyALogonThatSucceedsMakesAnotherGiveWay)
{
    front_limits limits = Limits(0, 0, 1);
    Connections c;
    const auto later = front_limits::displace::once_settled;
    std::string why;
    c.claims.push_back(limits.claim_channel("token-a", c.Teller(), later));
    const auto oldest = c.claims.size() - 1;
    EXPECT_FALSE(c.claims[oldest].pending()) << "room: taken at once";
    ASSERT_TRUE(c.claims[oldest].settle(why));
    // Failed logons, one after another: nobody gives way.
    for (int i = 0; i < 5; ++i) {
        c.claims.push_back(limits.claim_channel("token-a", c.Teller(), later));
        EXPECT_TRUE(c.claims.back().pending());
        c.claims.back().release();
    }
    EXPECT_EQ(c.Told(), 0);
    c.claims.push_back(limits.claim_channel("token-a", c.Teller(), later));
    const auto newer = c.claims.size() - 1;
    ASSERT_TRUE(c.claims[newer].pending());
    EXPECT_TRUE(c.told[oldest].empty());
    ASSERT_TRUE(c.claims[newer].settle(why));
    EXPECT_FALSE(c.claims[newer].pending());
    EXPECT_FALSE(c.told[oldest].empty());
    EXPECT_EQ(c.Told(), 1);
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

// The accounts remembered are those that logged on most recently: one that logs on again is
// remembered past as many other accounts' first logons as the memory holds, less one.
TEST(FrontShares, AnAccountThatLogsOnAgainIsRememberedAsRecent)
{
    front_limits limits = Limits(0, 0);
    constexpr int kHeld = 65536;
    limits.note_logon("192.0.2.1", "alice");
    limits.note_logon("192.0.2.1", "bob");
    for (int i = 0; i < kHeld - 3; ++i) {
        if (i == kHeld / 2)
            limits.note_logon("192.0.2.1", "alice");
        limits.note_logon("198.51.100.1", "u" + std::to_string(i));
    }
    // The memory is full with one more: two more push out the two least recent.
    for (const char* login : {"new1", "new2", "new3"})
        limits.note_logon("198.51.100.1", login);
    EXPECT_EQ(limits.check_account("192.0.2.1", "alice"), "alice") << "logged on again halfway";
    EXPECT_NE(limits.check_account("192.0.2.1", "bob"), "bob");
    EXPECT_NE(limits.check_account("198.51.100.1", "u0"), "u0");
    EXPECT_EQ(limits.check_account("198.51.100.1", "u1"), "u1");
}

}  // namespace

