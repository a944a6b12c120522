// The room for what sessions hold unwritten beyond their pending limits, driven directly: a text
// counts once for an account or an address however many of its sessions hold it, and a text that
// finds no room refuses the longest holder of the address and account holding the most, the
// newcomer only when that is itself.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Server/Http/InitialStates.h"

namespace {

struct Session {
    std::shared_ptr<initial_states::holder> holder;
    bool refused = false;
    std::vector<std::shared_ptr<const std::string>> held;
};

class Room : public ::testing::Test {
protected:
    // ceiling 100, an address 60, an account 40 (bytes).
    std::shared_ptr<initial_states> room = std::make_shared<initial_states>(100, 60, 40);
    std::vector<std::unique_ptr<Session>> sessions;

    Session& Open(const std::string& address, const std::string& account)
    {
        sessions.push_back(std::make_unique<Session>());
        Session* s = sessions.back().get();
        s->holder = std::make_shared<initial_states::holder>(address, account, [s] { s->refused = true; });
        return *s;
    }
    // Holds `bytes` bytes of the character for the session; whether it found room.
    bool Hold(Session& s, std::size_t bytes, char c)
    {
        auto text = room->hold(s.holder, std::string(bytes, c));
        if (!text)
            return false;
        s.held.push_back(std::move(text));
        return true;
    }
};

TEST_F(Room, ATextCountsOnceForAnAccountAndAnAddressAndIsGivenBackWhenWritten)
{
    Session& a = Open("10.0.0.1", "ann");
    Session& b = Open("10.0.0.1", "ann");
    ASSERT_TRUE(Hold(a, 30, 'x'));
    ASSERT_TRUE(Hold(b, 30, 'x'));
    EXPECT_EQ(room->bytes(), 30u);
    EXPECT_EQ(room->account_bytes("ann"), 30u);
    a.held.clear();
    EXPECT_EQ(room->bytes(), 30u);
    b.held.clear();
    EXPECT_EQ(room->bytes(), 0u);
    EXPECT_EQ(room->account_bytes("ann"), 0u);
}

TEST_F(Room, TheHoldersOfTheMostAreRefusedForANewcomer)
{
    struct Case {
        const char* what;
        // Each earlier holder: address, account, bytes, and whether it is refused for the newcomer.
        struct Earlier {
            const char* address;
            const char* account;
            std::size_t bytes;
            bool refused;
        };
        std::vector<Earlier> earlier;
        const char* address;
        const char* account;
        std::size_t before;  // what the newcomer's session holds already
        std::size_t bytes;
        bool served;
    } const cases[] = {
        {"past the ceiling: the address holding the most gives way",
         {{"10.0.0.1", "m1", 30, true}, {"10.0.0.1", "m2", 30, false}, {"10.0.0.2", "m3", 30, false}},
         "10.0.0.9", "vic", 0, 30, true},
        {"past the address's share: the account holding the most there gives way",
         {{"10.0.0.1", "m1", 20, false}, {"10.0.0.1", "m2", 35, true}},
         "10.0.0.1", "vic", 0, 20, true},
        {"past the account's share: its own longest holder gives way",
         {{"10.0.0.1", "vic", 30, true}, {"10.0.0.2", "other", 10, false}},
         "10.0.0.3", "vic", 0, 30, true},
        {"past the ceiling, the newcomer's own address holding the most: another account there gives way",
         {{"10.0.0.1", "m1", 30, false}, {"10.0.0.2", "m2", 30, false}, {"10.0.0.3", "v1", 35, true}},
         "10.0.0.3", "vic", 0, 10, true},
        {"past the ceiling, the newcomer's own address holding the most and nobody else there: it is refused",
         {{"10.0.0.1", "m1", 35, false}, {"10.0.0.2", "m2", 35, false}},
         "10.0.0.3", "vic", 30, 10, false},
        {"a text larger than a share never fits", {}, "10.0.0.3", "vic", 0, 41, false},
    };
    for (const Case& c : cases) {
        room = std::make_shared<initial_states>(100, 60, 40);
        sessions.clear();
        char fill = 'a';
        std::vector<Session*> earlier;
        for (const auto& e : c.earlier) {
            earlier.push_back(&Open(e.address, e.account));
            ASSERT_TRUE(Hold(*earlier.back(), e.bytes, fill++)) << c.what;
        }
        Session& newcomer = Open(c.address, c.account);
        if (c.before != 0) {
            ASSERT_TRUE(Hold(newcomer, c.before, 'y')) << c.what;
        }
        EXPECT_EQ(Hold(newcomer, c.bytes, 'z'), c.served) << c.what;
        EXPECT_FALSE(newcomer.refused) << c.what;
        for (std::size_t i = 0; i < earlier.size(); ++i)
            EXPECT_EQ(earlier[i]->refused, c.earlier[i].refused) << c.what << ": holder " << i;
        EXPECT_LE(room->bytes(), 100u) << c.what;
    }
}

TEST_F(Room, ARefusedSessionHoldsNothingMore)
{
    Session& old = Open("10.0.0.1", "ann");
    ASSERT_TRUE(Hold(old, 40, 'a'));
    Session& fresh = Open("10.0.0.2", "ann");
    ASSERT_TRUE(Hold(fresh, 40, 'b'));
    EXPECT_TRUE(old.refused);
    EXPECT_FALSE(Hold(old, 1, 'c'));
    EXPECT_EQ(room->account_bytes("ann"), 40u);
    old.held.clear();  // its texts' memory goes when the session ends; they stopped counting before
    EXPECT_EQ(room->account_bytes("ann"), 40u);
}

}  // namespace
