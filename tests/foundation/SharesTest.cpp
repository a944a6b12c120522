// The rule every shared resource gives way by: all of it for one address while there is room,
// equal parts once it is full, level by level (an IPv6 address by its /48, /56 and /64, then the
// account; or the account first), and what gives way taken from whoever holds the most.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Shares.h"

namespace {

using Common::ShareLedger;
using V = ShareLedger::Verdict;

struct Holding {
    const char* address;
    const char* account;
    std::uint64_t amount;
};

// Amount 0: the holder held one unit and gave it back. Holders come in the order given.
ShareLedger Ledger(std::uint64_t capacity, const std::vector<Holding>& held,
                   ShareLedger::Order order = ShareLedger::Order::address_first,
                   ShareLedger::Ties ties = ShareLedger::Ties::oldest_first, std::uint64_t account_floor = 0)
{
    ShareLedger l(capacity, order, ties, account_floor);
    for (const auto& h : held) {
        l.Add(h.address, h.account, h.amount == 0 ? 1 : h.amount);
        if (h.amount == 0)
            l.Remove(h.address, h.account);
    }
    return l;
}

// The decision is the verdict, and for GiveWay the holder that gives way, for Refuse the share
// that refused (`address` names it).
void ExpectDecision(const ShareLedger::Decision& d, V verdict, const char* address, const char* account,
                    const char* name)
{
    EXPECT_EQ(d.verdict, verdict) << name;
    if (verdict == V::GiveWay) {
        EXPECT_EQ(d.address, address) << name;
        EXPECT_EQ(d.account, account) << name;
    }
    if (verdict == V::Refuse) {
        EXPECT_STREQ(d.refused_by, address) << name;
    }
}

TEST(ShareLedger, WhoGivesWay)
{
    struct Case {
        const char* name;
        std::uint64_t capacity;
        std::vector<Holding> held;
        Holding claim;
        V verdict;
        const char* address = "";  // who gives way, or which part refused
        const char* account = "";
        std::uint64_t moved_to = 0;  // the capacity set after the holdings were taken (0: none)
    } cases[] = {
        {"no bound", 0, {{"office", "a", 1000}}, {"office", "a", 1}, V::Take},
        {"an office alone takes all there is", 10, {{"office", "a", 5}, {"office", "b", 4}}, {"office", "c", 1}, V::Take},
        {"full: the office holding everything gives way to a newcomer", 10,
         {{"office", "a", 6}, {"office", "b", 4}}, {"home", "c", 1}, V::GiveWay, "office", "a"},
        {"full: the office alone asks for more for its account holding the most and is refused", 10,
         {{"office", "a", 6}, {"office", "b", 4}}, {"office", "a", 1}, V::Refuse, "address"},
        {"full: another account of the office alone takes from its account holding the most", 10,
         {{"office", "a", 6}, {"office", "b", 4}}, {"office", "c", 1}, V::GiveWay, "office", "a"},
        {"two attackers fill it: a victim takes from the bigger", 10,
         {{"x1", "m", 4}, {"x2", "n", 6}}, {"victim", "v", 1}, V::GiveWay, "x2", "n"},
        {"attackers alike: the one holding the longest gives way", 10, {{"x2", "n", 5}, {"x1", "m", 5}},
         {"v", "v", 1}, V::GiveWay, "x2", "n"},
        {"a newcomer at its equal part is refused", 9, {{"a", "", 3}, {"b", "", 3}, {"c", "", 3}},
         {"c", "", 1}, V::Refuse, "address"},
        {"below its part it takes from the biggest", 9, {{"a", "", 2}, {"b", "", 5}, {"c", "", 2}},
         {"c", "", 1}, V::GiveWay, "b", ""},
        {"an account spread over addresses holds its part and is refused", 12,
         {{"p", "bot", 3}, {"q", "bot", 3}, {"r", "bot", 3}, {"s", "u", 3}}, {"t", "bot", 1}, V::Refuse, "account"},
        {"within the biggest address, its biggest account gives way", 12,
         {{"nat", "a", 2}, {"nat", "b", 7}, {"nat", "", 1}, {"h", "c", 2}}, {"k", "d", 1}, V::GiveWay, "nat", "b"},
        {"before a logon: the address alone counts", 4, {{"nat", "", 4}}, {"k", "", 1}, V::GiveWay, "nat", ""},
        {"bytes: a claim past the newcomer's part is refused", 100, {{"a", "", 90}}, {"b", "", 60}, V::Refuse,
         "address"},
        {"bytes: within its part it takes from the biggest", 100, {{"a", "", 90}}, {"b", "", 40}, V::GiveWay, "a",
         ""},
        {"more than the whole is refused", 10, {}, {"a", "", 11}, V::Refuse, "address"},
        {"a bound that shrank below what is held: a newcomer takes from the biggest", 100, {{"a", "", 90}},
         {"b", "", 10}, V::GiveWay, "a", "", 50},
        {"a bound that grew: room again", 100, {{"a", "", 100}}, {"b", "", 10}, V::Take, "", "", 200},
        {"a holder that gave everything back shares nothing", 4, {{"gone", "g", 0}, {"nat", "", 4}}, {"k", "", 1},
         V::GiveWay, "nat", ""},
        {"more addresses than units, each holding one: a newcomer gets in, the oldest gives way", 2,
         {{"p", "", 1}, {"q", "", 1}}, {"r", "", 1}, V::GiveWay, "p", ""},
        {"4,096 places held one each: a newcomer still gets in", 3, {{"p", "", 1}, {"q", "", 1}, {"s", "", 1}},
         {"r", "", 1}, V::GiveWay, "p", ""},
        {"one holding a unit of five with three sharing holds its part", 5,
         {{"p", "", 2}, {"q", "", 2}, {"r", "", 1}}, {"r", "", 1}, V::Refuse, "address"},
        {"more addresses than units: one holding nothing takes from one holding two", 3,
         {{"p", "", 2}, {"q", "", 1}}, {"r", "", 1}, V::GiveWay, "p", ""},
        {"more addresses than units: one holding nothing takes one", 4, {{"p", "", 2}, {"q", "", 1}, {"s", "", 1}},
         {"r", "", 1}, V::GiveWay, "p", ""},
        {"more accounts than units: one holding nothing takes one", 3,
         {{"x", "a", 1}, {"x", "b", 1}, {"x", "c", 1}}, {"y", "d", 1}, V::GiveWay, "x", "a"},
        {"more addresses than units: one holding a unit is refused", 2, {{"p", "", 1}, {"q", "", 1}},
         {"p", "", 1}, V::Refuse, "address"},
        {"bytes: holding nothing, a part rounded up and no more", 100, {{"a", "", 60}, {"b", "", 40}},
         {"c", "", 35}, V::Refuse, "address"},
        {"within an address at its part, its account holding the most gives way to another of its accounts", 10,
         {{"office", "alice", 8}, {"office", "carol", 2}}, {"office", "bob", 1}, V::GiveWay, "office", "alice"},
        {"within an address, an account at its part there is refused", 10,
         {{"office", "alice", 5}, {"office", "carol", 5}}, {"office", "carol", 1}, V::Refuse, "address"},
        {"IPv6: the /64s of one /48 are one holder: a newcomer elsewhere takes from it", 4,
         {{"2001:db8:1:1::/64", "", 1}, {"2001:db8:1:2::/64", "", 1}, {"2001:db8:1:300::/64", "", 1},
          {"192.0.2.1", "", 1}},
         {"192.0.2.9", "", 1}, V::GiveWay, "2001:db8:1:1::/64", ""},
        {"IPv6: a new /64 of the /48 at its part takes from within its own /56", 4,
         {{"2001:db8:1:1::/64", "", 1}, {"2001:db8:1:2::/64", "", 1}, {"2001:db8:1:300::/64", "", 1},
          {"192.0.2.1", "", 1}},
         {"2001:db8:1:4::/64", "", 1}, V::GiveWay, "2001:db8:1:1::/64", ""},
        {"IPv6: a /56 at its part within its /48 is served among its own /64s only", 4,
         {{"2001:db8:1:1::/64", "", 2}, {"2001:db8:1:300::/64", "", 2}}, {"2001:db8:1:2::/64", "", 1},
         V::GiveWay, "2001:db8:1:1::/64", ""},
        {"IPv6: a /64 holding all its /56 and /48 hold is refused", 4,
         {{"2001:db8:1:1::/64", "", 2}, {"2001:db8:2:1::/64", "", 2}}, {"2001:db8:1:1::/64", "", 1}, V::Refuse,
         "address"},
    };
    for (const auto& c : cases) {
        ShareLedger l = Ledger(c.capacity, c.held);
        if (c.moved_to != 0)
            l.SetCapacity(c.moved_to);
        ExpectDecision(l.Claim(c.claim.address, c.claim.account, c.claim.amount), c.verdict, c.address, c.account,
                       c.name);
    }
}

// What an account holds once logged on (its sessions) is shared by account first: an office whose
// users hold two each keeps them while free accounts of a few addresses hold dozens; within the
// account holding the most, its address holding the most gives way. Of holders holding alike, what
// is held for good is taken from whoever came last.
TEST(ShareLedger, AccountsFirstAndTheNewestOfHoldersAlike)
{
    using O = ShareLedger::Order;
    using T = ShareLedger::Ties;
    struct Case {
        const char* name;
        O order;
        T ties;
        std::uint64_t capacity;
        std::vector<Holding> held;
        Holding claim;
        V verdict;
        const char* address = "";
        const char* account = "";
        std::uint64_t account_floor = 0;
    } cases[] = {
        {"an office user's device takes from the attacker's account holding the most", O::account_first,
         T::newest_first, 12, {{"office", "o1", 2}, {"office", "o2", 2}, {"x", "bot1", 5}, {"x", "bot2", 3}},
         {"office", "o3", 1}, V::GiveWay, "x", "bot1"},
        {"the office's address holds the most, yet its users below their part keep theirs", O::account_first,
         T::newest_first, 8, {{"office", "o1", 2}, {"office", "o2", 2}, {"office", "o3", 2}, {"x", "bot", 2}},
         {"office", "o1", 1}, V::Refuse, "account"},
        {"a new attacker account takes from the attackers' biggest, never from the office", O::account_first,
         T::newest_first, 10, {{"office", "o1", 2}, {"office", "o2", 2}, {"x", "bot1", 3}, {"y", "bot2", 3}},
         {"z", "bot3", 1}, V::GiveWay, "y", "bot2"},
        {"within the account holding the most, its address holding the most gives way", O::account_first,
         T::newest_first, 8, {{"x", "bot", 2}, {"y", "bot", 4}, {"office", "o1", 2}}, {"office", "o2", 1},
         V::GiveWay, "y", "bot"},
        {"an account at its part from a new address is served among its own addresses", O::account_first,
         T::newest_first, 4, {{"x", "bot", 2}, {"office", "o1", 2}}, {"z", "bot", 1}, V::GiveWay, "x", "bot"},
        {"six places, four accounts: one holding one takes from one holding three", O::account_first,
         T::newest_first, 6, {{"office", "ann", 1}, {"office", "bob", 1}, {"office", "carol", 1}, {"x", "bot", 3}},
         {"office", "ann", 1}, V::GiveWay, "x", "bot"},
        {"six places, three accounts: one holding two takes nothing from one holding three", O::account_first,
         T::newest_first, 6, {{"office", "ann", 2}, {"office", "bob", 1}, {"x", "bot", 3}}, {"office", "ann", 1},
         V::Refuse, "account"},
        {"one each, held for good: nobody holds more than his part, the newcomer is refused", O::account_first,
         T::newest_first, 3, {{"a", "a", 1}, {"b", "b", 1}, {"c", "c", 1}}, {"d", "d", 1}, V::Refuse, "nothing"},
        {"one each, held for good by address: the same", O::address_first, T::newest_first, 3,
         {{"a", "a", 1}, {"b", "b", 1}, {"c", "c", 1}}, {"d", "d", 1}, V::Refuse, "nothing"},
        {"held for good: of two holding more than their part, the newest gives way", O::account_first,
         T::newest_first, 7, {{"a", "a", 3}, {"b", "b", 3}, {"c", "c", 1}}, {"d", "d", 1}, V::GiveWay, "b", "b"},
        {"held for good: one holding two where the part is one gives one way", O::account_first, T::newest_first, 4,
         {{"a", "a", 2}, {"b", "b", 1}, {"c", "c", 1}}, {"d", "d", 1}, V::GiveWay, "a", "a"},
        {"an account keeps its first two whatever its part", O::account_first, T::newest_first, 4,
         {{"a", "a", 2}, {"b", "b", 1}, {"c", "c", 1}}, {"d", "d", 1}, V::Refuse, "nothing", "", 2},
        {"an account's third gives way to another account", O::account_first, T::newest_first, 5,
         {{"a", "a", 3}, {"b", "b", 1}, {"c", "c", 1}}, {"d", "d", 1}, V::GiveWay, "a", "a", 2},
        {"an account at its part is served among its own addresses, its floor notwithstanding", O::account_first,
         T::newest_first, 4, {{"x", "bot", 2}, {"office", "o1", 2}}, {"z", "bot", 1}, V::GiveWay, "x", "bot", 2},
        {"one each, waiting: the oldest gives way", O::address_first, T::oldest_first, 3,
         {{"a", "", 1}, {"b", "", 1}, {"c", "", 1}}, {"d", "", 1}, V::GiveWay, "a", ""},
    };
    for (const auto& c : cases) {
        ShareLedger l = Ledger(c.capacity, c.held, c.order, c.ties, c.account_floor);
        ExpectDecision(l.Claim(c.claim.address, c.claim.account, c.claim.amount), c.verdict, c.address, c.account,
                       c.name);
    }
}

// Settle runs the claim to its end: a holder whose units may not give way is passed over for the
// next holding the most; when none may, the claim is refused as such. The refusal says which
// share was full and who holds the most.
TEST(ShareLedger, SettlePassesOverHoldersThatMayNotGiveWay)
{
    ShareLedger l(4);
    l.Add("x", "", 2);
    l.Add("y", "", 1);
    l.Add("z", "", 1);
    std::vector<std::string> asked;
    const auto d = l.Settle("new", "", 1, [&](const ShareLedger::Decision& g) {
        asked.push_back(g.address);
        if (g.address == "x")
            return false;  // its units may not give way
        l.Remove(g.address, g.account);
        return true;
    });
    EXPECT_EQ(d.verdict, V::Take);
    EXPECT_EQ(asked, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(l.HeldBy("y"), 0u);

    l.Add("new", "");
    asked.clear();
    const auto none = l.Settle("other", "", 1, [&](const ShareLedger::Decision& g) {
        asked.push_back(g.address);
        return false;
    });
    EXPECT_EQ(none.verdict, V::Refuse);
    EXPECT_STREQ(none.refused_by, "nothing");
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_EQ(none.Text(), "nothing held may give way");

    const auto full = l.Claim("x", "", 1);
    EXPECT_EQ(full.verdict, V::Refuse);
    EXPECT_EQ(full.Text(), "the address x holds its part (2, part 1; z holds the most: 1)");
    const auto gives = l.Claim("w", "", 1);
    EXPECT_EQ(gives.Text(), "x held the most (2)");
}

// What cannot give way once taken (a thread) goes to whoever holds the fewest: the address first,
// then the account.
TEST(ShareLedger, WhoGoesFirstForAUnitThatComesFree)
{
    struct Case {
        const char* name;
        std::uint64_t address, account, other_address, other_account;
        bool first;
    } cases[] = {
        {"an address holding fewer goes first", 0, 9, 3, 0, true},
        {"an address holding more waits", 2, 0, 1, 9, false},
        {"addresses alike: the account holding fewer", 1, 0, 1, 4, true},
        {"addresses alike: the account holding more waits", 1, 4, 1, 0, false},
        {"alike: the one that waited longer goes first", 1, 1, 1, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShareLedger::GoesFirst(c.address, c.account, c.other_address, c.other_account), c.first)
            << c.name;
}

// Whatever the order of claims, once full every address that keeps asking ends with its equal
// part, and nothing is lost in the counts as units come and go.
TEST(ShareLedger, ClaimsThatGiveWaySettleOnEqualParts)
{
    ShareLedger l(12);
    std::vector<std::pair<std::string, std::string>> units;  // in the order they were taken
    const auto claim = [&](const std::string& address) {
        for (;;) {
            const auto d = l.Claim(address, address + "-user");
            if (d.verdict == V::Take) {
                l.Add(address, address + "-user");
                units.emplace_back(address, address + "-user");
                return true;
            }
            if (d.verdict == V::Refuse)
                return false;
            // The holder's newest unit gives way.
            for (auto it = units.rbegin(); it != units.rend(); ++it)
                if (it->first == d.address && it->second == d.account) {
                    l.Remove(it->first, it->second);
                    units.erase(std::next(it).base());
                    break;
                }
        }
    };
    for (int i = 0; i < 20; ++i)
        claim("office");
    EXPECT_EQ(l.HeldBy("office"), 12u);
    for (int round = 0; round < 10; ++round)
        for (const char* a : {"x", "y", "office"})
            claim(a);
    EXPECT_EQ(l.HeldBy("office"), 4u);
    EXPECT_EQ(l.HeldBy("x"), 4u);
    EXPECT_EQ(l.HeldBy("y"), 4u);
    EXPECT_EQ(l.Held(), 12u);
    for (const auto& [address, account] : units)
        l.Remove(address, account);
    EXPECT_EQ(l.Held(), 0u);
    EXPECT_EQ(l.Addresses(), 0u);
    EXPECT_EQ(l.Accounts(), 0u);
    l.Remove("nobody", "");  // gives back nothing it never held
    EXPECT_EQ(l.Held(), 0u);

    // Holders that come and go, far more than the entries kept: the counts stay true.
    for (int i = 0; i < 2000; ++i) {
        const std::string a = "a" + std::to_string(i);
        l.Add(a, a + "-user", 2);
        l.Remove(a, a + "-user");
        EXPECT_EQ(l.HeldBy(a), 1u);
        EXPECT_EQ(l.Addresses(), 1u);
        l.Remove(a, a + "-user", 5);
        EXPECT_EQ(l.Addresses(), 0u);
        EXPECT_EQ(l.Accounts(), 0u);
    }
    EXPECT_EQ(l.Held(), 0u);
    EXPECT_EQ(l.AddressPart("new"), 12u);
}

}  // namespace
