// The rule every shared resource gives way by: all of it for one address while there is room,
// equal parts once it is full, and what gives way taken from whoever holds the most.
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

// Amount 0: the holder held one unit and gave it back.
ShareLedger Ledger(std::uint64_t capacity, const std::vector<Holding>& held)
{
    ShareLedger l(capacity);
    for (const auto& h : held) {
        l.Add(h.address, h.account, h.amount == 0 ? 1 : h.amount);
        if (h.amount == 0)
            l.Remove(h.address, h.account);
    }
    return l;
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
        {"full: the office alone asks for more and is refused", 10, {{"office", "a", 6}, {"office", "b", 4}},
         {"office", "c", 1}, V::Refuse, "address"},
        {"two attackers fill it: a victim takes from the bigger", 10,
         {{"x1", "m", 4}, {"x2", "n", 6}}, {"victim", "v", 1}, V::GiveWay, "x2", "n"},
        {"attackers alike: the smaller key gives way", 10, {{"x2", "n", 5}, {"x1", "m", 5}}, {"v", "v", 1},
         V::GiveWay, "x1", "m"},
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
        {"more addresses than units, each holding one: a swap makes nothing more equal", 2,
         {{"p", "", 1}, {"q", "", 1}}, {"r", "", 1}, V::Refuse, "address"},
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
    };
    for (const auto& c : cases) {
        ShareLedger l = Ledger(c.capacity, c.held);
        if (c.moved_to != 0)
            l.SetCapacity(c.moved_to);
        const auto d = l.Claim(c.claim.address, c.claim.account, c.claim.amount);
        EXPECT_EQ(d.verdict, c.verdict) << c.name;
        if (c.verdict == V::GiveWay) {
            EXPECT_EQ(d.address, c.address) << c.name;
            EXPECT_EQ(d.account, c.account) << c.name;
        }
        if (c.verdict == V::Refuse) {
            EXPECT_STREQ(d.refused_by, c.address) << c.name;
        }
    }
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
