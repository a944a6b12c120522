// The user registry, the rights mask and a session's device list.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "state/Devices.h"
#include "state/Grants.h"
#include "state/UserList.h"

using Processor::UserList;

namespace {

void Add(UserList& users, std::int64_t id, std::string login, std::int32_t number = 0)
{
    users.AddUser(id, Proto::MemberType::Ordinary, number, login, "pw-" + login, "Name " + login, {}, 0x20000, 60);
}

}  // namespace

TEST(UserList, AddFindUpdateDelete)
{
    UserList users;
    Add(users, 5, "alice", 11);
    const auto c = users.GetClient(std::int64_t{5});
    EXPECT_EQ(c.id, 5);
    EXPECT_EQ(c.login, "alice");
    EXPECT_EQ(c.password, "pw-alice");
    EXPECT_EQ(c.name, "Name alice");
    EXPECT_EQ(c.number, 11);
    EXPECT_EQ(c.grants, 0x20000u);
    EXPECT_EQ(c.time_limit, 60u);
    EXPECT_EQ(c.connection_id, -1);
    EXPECT_EQ(c.connection_type, Processor::ConnectionType::None);
    EXPECT_EQ(users.GetClient("alice").id, 5);
    EXPECT_EQ(users.GetName(5), "Name alice");

    // Present id: the existing user stays as it was.
    users.AddUser(5, Proto::MemberType::AnyConference, 12, "mallory", "other", "M", {}, 0, 0);
    EXPECT_EQ(users.GetClient(std::int64_t{5}).password, "pw-alice");
    EXPECT_FALSE(users.IsLoginExists("mallory"));
    EXPECT_FALSE(users.IsNumberExists(12));

    // Update re-files the login and number.
    users.UpdateUser(5, Proto::MemberType::AnyConference, 12, "alice2", "new", "A2", {}, 1, 2);
    EXPECT_EQ(users.GetClient("alice").id, -1);
    EXPECT_EQ(users.GetClient("alice2").password, "new");
    EXPECT_FALSE(users.IsNumberExists(11));
    EXPECT_TRUE(users.IsNumberExists(12));
    users.UpdateUser(6, Proto::MemberType::Ordinary, 1, "ghost", "", "", {}, 0, 0);
    EXPECT_EQ(users.GetClient(std::int64_t{6}).id, -1);
    EXPECT_EQ(users.GetCount(), 1u);

    users.DeleteUser(5);
    users.DeleteUser(5);
    EXPECT_EQ(users.GetClient(std::int64_t{5}).id, -1);
    EXPECT_FALSE(users.IsLoginExists("alice2"));
    EXPECT_FALSE(users.IsNumberExists(12));
    EXPECT_EQ(users.GetName(5), "");
}

// The password alone changes hands: set (telling what it replaced), replaced only while it is the
// expected text, so that a stale writer never puts an older one back; groups change alone too.
TEST(UserList, PasswordAndGroupsChangeAlone)
{
    UserList users;
    Add(users, 5, "alice", 11);
    EXPECT_EQ(users.SetPassword(5, "new"), std::optional<std::string>("pw-alice"));
    EXPECT_EQ(users.SetPassword(6, "new"), std::nullopt);
    EXPECT_FALSE(users.ReplacePassword(5, "pw-alice", "stale"));
    EXPECT_TRUE(users.HasPassword(5, "new"));
    EXPECT_TRUE(users.ReplacePassword(5, "new", "newer"));
    EXPECT_FALSE(users.ReplacePassword(6, "", "x"));
    EXPECT_FALSE(users.HasPassword(6, ""));

    Proto::Group g;
    g.id = 7;
    users.SetGroups(5, {g});
    users.SetGroups(6, {g});
    const auto c = users.GetClient(std::int64_t{5});
    ASSERT_EQ(c.groups.size(), 1u);
    EXPECT_EQ(c.groups[0].id, 7);
    EXPECT_EQ(c.password, "newer");
    EXPECT_EQ(c.login, "alice");
    EXPECT_EQ(c.number, 11);
    EXPECT_EQ(users.GetCount(), 1u);
}

TEST(UserList, UnknownUsersAndLoginCase)
{
    UserList users;
    Add(users, 1, "Alice", 0);
    for (const auto& c : {users.GetClient(std::int64_t{2}), users.GetClient("alice"), users.GetClient("")}) {
        EXPECT_EQ(c.id, -1);
        EXPECT_EQ(c.connection_id, -1);
        EXPECT_TRUE(c.login.empty() && c.password.empty() && c.name.empty());
    }
    EXPECT_FALSE(users.IsLoginExists("alice"));
    EXPECT_TRUE(users.IsLoginExists("Alice"));
    EXPECT_TRUE(users.IsNumberExists(0));  // 0 is a number like any other
    EXPECT_FALSE(users.IsNumberExists(1));
}

// A login is free for a new account only when nobody has it, even but for letter case, and it can
// be told from others by sight; an account keeps its own, and may change the case of its own.
// The index follows renames and deletions.
TEST(UserList, NewLoginsAreFreeOnlyButForCaseAndWhenClear)
{
    using NewLogin = UserList::NewLogin;
    UserList users;
    Add(users, 1, "Alice", 0);
    Add(users, 2, "bob\u00a0", 1);  // an older account's
    const struct {
        const char* login;
        std::int64_t account;
        NewLogin expected;
    } cases[] = {
        {"alice", -1, NewLogin::taken},
        {"ALICE", -1, NewLogin::taken},
        {"Alice", -1, NewLogin::taken},
        {"alice", 1, NewLogin::free},    // her own, in another case
        {"alice", 2, NewLogin::taken},   // somebody else's
        {"bob\u00a0", 2, NewLogin::free},  // his own as it is
        {"BOB\u00a0", 2, NewLogin::unclear},
        {"BOB\u00a0", -1, NewLogin::taken},
        {"alice ", -1, NewLogin::unclear},
        {"alice\u200b", -1, NewLogin::hidden},
        {"carol", -1, NewLogin::free},
    };
    for (const auto& c : cases)
        EXPECT_EQ(users.CheckNewLogin(c.login, c.account), c.expected) << c.login << " for " << c.account;

    users.UpdateUser(1, Proto::MemberType::Ordinary, 0, "alicia", std::nullopt, "A", {}, 0, 0);
    EXPECT_EQ(users.CheckNewLogin("ALICE"), NewLogin::free);
    EXPECT_EQ(users.CheckNewLogin("ALICIA"), NewLogin::taken);
    users.DeleteUser(1);
    EXPECT_EQ(users.CheckNewLogin("ALICIA"), NewLogin::free);
}

// A login that could pass for another's by sight is taken as that one is, in either direction and
// letter case aside; accounts that already pass for one another (made before such logins were
// refused) keep their logins and stay findable, and the index follows renames and deletions.
TEST(UserList, LookalikesOfAnotherLoginAreTaken)
{
    using NewLogin = UserList::NewLogin;
    UserList users;
    Add(users, 1, "alice");
    Add(users, 2, "ｂｏｂ");  // a fullwidth bob, an older account's
    Add(users, 3, "b0b");                 // and one that passes for it
    const struct {
        const char* login;
        std::int64_t account;
        NewLogin expected;
    } cases[] = {
        {"aIice", -1, NewLogin::taken},
        {"A1ICE", -1, NewLogin::taken},
        {"аlіcе", -1, NewLogin::taken},  // all Cyrillic
        {"аlice", -1, NewLogin::taken},            // taken before it is unclear
        {"alⅰce", -1, NewLogin::taken},
        {"aIice", 1, NewLogin::free},  // her own, by sight
        {"aIice", 2, NewLogin::taken},
        {"BOB", -1, NewLogin::taken},
        {"bob", 3, NewLogin::taken},   // the fullwidth one's
        {"b0b", 3, NewLogin::free},    // his own as it is
        {"alicia", -1, NewLogin::free},
        {"alice2", -1, NewLogin::free},
    };
    for (const auto& c : cases)
        EXPECT_EQ(users.CheckNewLogin(c.login, c.account), c.expected) << c.login << " for " << c.account;
    EXPECT_EQ(users.GetClient("ｂｏｂ").id, 2);
    EXPECT_EQ(users.GetClient("b0b").id, 3);

    users.UpdateUser(1, Proto::MemberType::Ordinary, 0, "carol", std::nullopt, "C", {}, 0, 0);
    EXPECT_EQ(users.CheckNewLogin("aIice"), NewLogin::free);
    EXPECT_EQ(users.CheckNewLogin("caro1"), NewLogin::taken);
    users.DeleteUser(2);
    EXPECT_EQ(users.CheckNewLogin("bob"), NewLogin::taken);  // b0b's still
    users.DeleteUser(3);
    EXPECT_EQ(users.CheckNewLogin("bob"), NewLogin::free);
}

// A login is found and checked composed, whichever way it was stored and typed: an older
// account's login stored as letter and mark is found typed composed, and its own either way;
// renamed, the index follows.
TEST(UserList, LoginsAreComparedComposed)
{
    using NewLogin = UserList::NewLogin;
    UserList users;
    Add(users, 1, "\u304b\u3099\u304f");  // stored as letter and mark
    Add(users, 2, "Zo\u00eb");
    EXPECT_EQ(users.GetClient("\u304c\u304f").id, 1);
    EXPECT_EQ(users.GetClient("\u304b\u3099\u304f").id, 1);
    EXPECT_EQ(users.GetClient("Zoe\u0308").id, 2);
    EXPECT_TRUE(users.IsLoginExists("Zoe\u0308"));
    EXPECT_EQ(users.CheckNewLogin("\u304c\u304f", 1), NewLogin::free);  // its own
    EXPECT_EQ(users.CheckNewLogin("Zoe\u0308", 2), NewLogin::free);
    EXPECT_EQ(users.CheckNewLogin("Zoe\u0308", 1), NewLogin::taken);
    EXPECT_EQ(users.CheckNewLogin("Zoe\u0308"), NewLogin::taken);
    users.UpdateUser(2, Proto::MemberType::Ordinary, 0, "Zoe\u0308y", std::nullopt, "Z", {}, 0, 0);
    EXPECT_EQ(users.GetClient("Zo\u00eb").id, -1);
    EXPECT_EQ(users.GetClient("Zo\u00eby").id, 2);
    users.DeleteUser(2);
    EXPECT_EQ(users.GetClient("Zo\u00eby").id, -1);
}

TEST(UserList, SharedLoginsAndNumbersStayFindable)
{
    UserList users;
    Add(users, 1, "same", 7);
    Add(users, 2, "same", 7);
    EXPECT_EQ(users.GetClient("same").id, 1);  // the first filed
    users.DeleteUser(1);
    EXPECT_EQ(users.GetClient("same").id, 2);
    EXPECT_TRUE(users.IsNumberExists(7));
    users.DeleteUser(2);
    EXPECT_FALSE(users.IsNumberExists(7));
}

TEST(UserList, AutomaticIds)
{
    UserList empty;
    Add(empty, -1, "first");
    EXPECT_EQ(empty.GetClient("first").id, 1000);

    UserList users;
    Add(users, 5, "a");
    Add(users, 1200, "b");
    Add(users, -1, "c");
    EXPECT_EQ(users.GetClient("c").id, 2200);

    UserList non_positive;
    Add(non_positive, 0, "zero");
    Add(non_positive, -7, "negative");
    Add(non_positive, -1, "auto");
    EXPECT_EQ(non_positive.GetClient("auto").id, 1000);

    UserList full;  // no id left above the largest: nothing added, nothing wraps
    Add(full, std::numeric_limits<std::int64_t>::max() - 10, "top");
    Add(full, -1, "auto");
    EXPECT_FALSE(full.IsLoginExists("auto"));
}

TEST(UserList, AddToGroupAppendsEveryTime)
{
    UserList users;
    Add(users, 1, "a");
    Proto::Group g;
    g.id = 3;
    users.AddToGroup(1, g);
    users.AddToGroup(1, g);
    users.AddToGroup(2, g);
    EXPECT_EQ(users.GetClient(std::int64_t{1}).groups.size(), 2u);
}

TEST(Grants, EveryFlagConvertsBothWays)
{
    const struct {
        bool License::Grants::*flag;
        std::uint32_t bit;
    } flags[] = {
        {&License::Grants::bit0, 0x1},
        {&License::Grants::bit1, 0x2},
        {&License::Grants::bit2, 0x4},
        {&License::Grants::bit3, 0x8},
        {&License::Grants::bit10, 0x400},
        {&License::Grants::bit11, 0x800},
        {&License::Grants::bit12, 0x1000},
        {&License::Grants::conferences_create, 0x20000},
        {&License::Grants::platform_owner, 0x100000},
        {&License::Grants::platform_admin, 0x200000},
        {&License::Grants::ai_access, 0x400000},
        {&License::Grants::recordings_access, 0x800000},
        {&License::Grants::transport_udp_deny, 0x40000000},
        {&License::Grants::transport_consolidator, 0x80000000},
    };
    for (const auto& f : flags) {
        License::Grants only;
        only.*f.flag = true;
        EXPECT_EQ(License::Serialize(only), f.bit);
        const License::Grants parsed = License::Parse(f.bit);
        EXPECT_EQ(parsed, only) << std::hex << f.bit;
        // All other flags on, this one off.
        const License::Grants rest = License::Parse(~f.bit);
        EXPECT_FALSE(rest.*f.flag);
        EXPECT_EQ(License::Serialize(rest), 0xC0F21C0Fu & ~f.bit);
    }
    EXPECT_EQ(License::Serialize(License::Parse(0xFFFFFFFF)), 0xC0F21C0Fu);
    EXPECT_EQ(License::Parse(0x3F0DE3F0), License::Grants());
    EXPECT_EQ(License::Serialize(License::Grants()), 0u);
    for (std::uint32_t m : {0x12345678u, 0xDEADBEEFu, 0x80000001u})
        EXPECT_EQ(License::Serialize(License::Parse(m)), m & 0xC0F21C0F);
}

TEST(DeviceContainer, AddReplaceDeleteAndDefaults)
{
    Processor::DeviceContainer d;
    EXPECT_EQ(d.GetType(1), Proto::DeviceType{});
    EXPECT_EQ(d.GetResolution(1), 4294967295u);
    EXPECT_EQ(d.GetName(1), "");
    d.SetResolution(1, 720);
    EXPECT_TRUE(d.empty());

    d.AddDevice(1, Proto::DeviceType::Camera, 720, "cam", "m1");
    d.SetResolution(1, 1080);
    d.AddDevice(1, Proto::DeviceType::Demonstration, 480, "screen", "m2");
    ASSERT_EQ(d.size(), 1u);
    const auto& v = d.Map().at(1);
    EXPECT_EQ(v.type, Proto::DeviceType::Demonstration);
    EXPECT_EQ(v.resolution, 480u);
    EXPECT_EQ(v.name, "screen");
    EXPECT_EQ(v.metadata, "m2");
    EXPECT_EQ(static_cast<int>(v.video_codec), 1);
    EXPECT_EQ(static_cast<int>(v.audio_codec), 1);

    const Processor::DeviceContainer copy = d;
    d.DeleteDevice(1);
    d.DeleteDevice(2);
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(copy.GetName(1), "screen");
}
