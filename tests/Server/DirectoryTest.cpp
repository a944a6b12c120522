// The directory on the real server over real WebSockets: the lists after logon, searches,
// personal contacts, contact cards after a change, joins by tag and password and invite groups.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Digest.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"
#include "tests/Server/AccountServer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Id(const std::string& login)
{
    return "(select id from clients where login = '" + login + "')";
}

class Directory : public ::testing::Test {
protected:
    void SetUp() override { Start({}, ""); }

    // The four users and the group tree every test starts from, with `more` users and `sql` after.
    void Start(const std::vector<zvtest::FixtureUser>& more, const std::string& sql)
    {
        const std::string club = Processor::Password::Hash("club-pw");
        std::vector<zvtest::FixtureUser> users{{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"},
                                               {"carol", "carol-pw", "Carol"}, {"dave", "dave-pw", "Dave"}};
        users.insert(users.end(), more.begin(), more.end());
        running_.Start(
            users,
            "update clients set deleted = 1 where login = 'dave';"
            "update clients set avatar = 'B-AV', grants = 16777217, guid = 'bob-guid' where login = 'bob';"
            "delete from groups; delete from client_groups;"
            "insert into groups (id, parent_id, tag, name, grants, owner_id, password) values "
            "(1, 0, 'main', 'Main', 0, 0, null), (2, 1, 'dev', 'Dev', 0, 0, null), "
            "(3, 0, 'alice', 'Alice', 2, " + Id("alice") + ", null), (4, 0, 'bob', 'Bob', 2, " + Id("bob") +
                ", null), (5, 1, 'club', 'Club', 0, 0, '" + club + "'), (6, 1, 'lim', 'Lim', 1, 0, null), "
            "(7, 1, 'open', 'Open', 0, 0, null), (8, 1, 'gone', 'Gone', 0, 0, '" + club + "'), "
            "(9, 1, 'old', 'Old', 0, 0, 'plain-pw');"
            "update groups set deleted = 1 where id = 8;"
            "insert into client_groups (client_id, group_id) values (" + Id("alice") + ", 1), (" + Id("alice") +
                ", 3), (" + Id("bob") + ", 2), (" + Id("bob") + ", 4), (" + Id("carol") + ", 6);" + sql);
    }

    void TearDown() override { EXPECT_EQ(running_.server.Stop(), 0); }

    // A control session logged on; what it received up to its conference list in `seen`.
    std::unique_ptr<zvtest::WsClient> Logon(const std::string& login, std::vector<std::string>& seen,
                                            const Proto::AvatarHashes& hashes = {})
    {
        auto ws = std::make_unique<zvtest::WsClient>(running_.server.port());
        EXPECT_TRUE(ws->open());
        Proto::CONNECT_REQUEST::Command request(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test", login,
                                                login + "-pw", "", "");
        request.avatar_hashes = hashes;
        EXPECT_TRUE(ws->Send(request.Serialize()));
        EXPECT_TRUE(ws->ReceiveUntil("conferences_list", &seen).has_value()) << running_.server.Log();
        return ws;
    }
    std::unique_ptr<zvtest::WsClient> Logon(const std::string& login)
    {
        std::vector<std::string> seen;
        return Logon(login, seen);
    }

    static Proto::CONTACT_LIST::Command Contacts(const std::string& text)
    {
        Proto::CONTACT_LIST::Command list;
        EXPECT_TRUE(list.Parse(text)) << text;
        return list;
    }
    static std::optional<Proto::CONTACT_LIST::Command> NextContacts(zvtest::WsClient& ws)
    {
        const auto text = ws.ReceiveUntil("\"contact_list\"");
        if (!text)
            return std::nullopt;
        return Contacts(*text);
    }
    static std::string Logins(const Proto::CONTACT_LIST::Command& list)
    {
        std::string out;
        for (const auto& m : list.members)
            out += (out.empty() ? "" : " ") + m.login + (m.deleted ? "(deleted)" : "");
        return out;
    }
    static std::string Names(const std::string& group_list)
    {
        Proto::GROUP_LIST::Command list;
        EXPECT_TRUE(list.Parse(group_list)) << group_list;
        std::string out;
        for (const auto& g : list.groups)
            out += (out.empty() ? "" : " ") + g.name + ":" + std::to_string(g.level);
        return out;
    }
    // Messages the session receives within a short while (nothing more is expected).
    static std::vector<std::string> Rest(zvtest::WsClient& ws)
    {
        std::vector<std::string> out;
        while (auto text = ws.Receive(700ms))
            out.push_back(*text);
        return out;
    }
    std::string Db(const std::string& sql) { return zvtest::Sqlite(running_.Main(), sql); }
    std::int64_t IdOf(const std::string& login) { return running_.IdOf(login); }

    zvtest::AccountServer running_;
};

std::string Key(const std::string& text)
{
    const json j = json::parse(text, nullptr, false);
    return j.is_object() && !j.empty() ? j.begin().key() : text;
}

std::string Find(const std::vector<std::string>& seen, const std::string& key)
{
    for (const auto& text : seen)
        if (Key(text) == key)
            return text;
    return {};
}

TEST_F(Directory, ListsAfterLogonInOrderByKindOfUser)
{
    std::vector<std::string> seen;
    auto alice = Logon("alice", seen);
    std::vector<std::string> keys;
    bool after_response = false;
    for (const auto& text : seen) {
        after_response = after_response || Key(text) == "connect_response";
        if (after_response && (Key(text) == "group_list" || Key(text) == "contact_list" ||
                               Key(text) == "chat_mute_list"))
            keys.push_back(Key(text));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"chat_mute_list", "group_list", "contact_list"}));

    // An ordinary user: the whole tree without other users' private groups, top groups renamed;
    // every user, deleted ones flagged, grants on his own card only.
    EXPECT_EQ(Names(Find(seen, "group_list")), "Личные контакты:0 Контакты компании:0 Club:1 Dev:1 Lim:1 Old:1 Open:1");
    const auto list = Contacts(Find(seen, "contact_list"));
    EXPECT_EQ(Logins(list), "alice bob carol dave(deleted)");
    EXPECT_EQ(list.sort_type, Proto::CONTACT_LIST::SortType::ByName);
    for (const auto& m : list.members)
        EXPECT_EQ(m.grants, m.login == "alice" ? 1u : 0u) << m.login;  // bob's are not shown to alice
    EXPECT_EQ(list.members[0].state, Proto::MemberState::Online);
    EXPECT_EQ(list.members[1].state, Proto::MemberState::Offline);
    // Bob's card: his groups, but not his private group.
    EXPECT_EQ(list.members[1].groups, (std::vector<Proto::Group>{Proto::Group(2, false)}));

    // A limited user: his group alone, and the members of his groups alone.
    seen.clear();
    auto carol = Logon("carol", seen);
    EXPECT_EQ(Names(Find(seen, "group_list")), "Lim:0");
    EXPECT_EQ(Logins(Contacts(Find(seen, "contact_list"))), "carol");
    // A group of his that already came below another of his groups is not sent again as a root.
    carol.reset();
    Db("insert into groups (id, parent_id, tag, name, grants, owner_id) values (21, 6, 'lim2', 'Lim2', 1, 0);"
       "insert into client_groups (client_id, group_id) values (" + Id("carol") + ", 21)");
    seen.clear();
    carol = Logon("carol", seen);
    EXPECT_EQ(Names(Find(seen, "group_list")), "Lim:0 Lim2:1");
}

TEST_F(Directory, AvatarsTravelOnlyWhenTheClientLacksThem)
{
    std::vector<std::string> seen;
    auto alice = Logon("alice", seen,
                       {{IdOf("bob"), Common::Sha256Hex("B-AV")}, {IdOf("carol"), std::string(64, 'a')}});
    const std::string text = Find(seen, "contact_list");
    const auto list = Contacts(text);
    ASSERT_EQ(list.members.size(), 4u);
    EXPECT_EQ(list.members[1].avatar, "");  // bob: known already
    EXPECT_EQ(list.members[1].avatar_hash, "");
    EXPECT_NE(text.find("\"avatar\":\"\""), std::string::npos);  // carol: removed since, sent empty
    EXPECT_EQ(list.members[2].avatar_hash, "");

    // One change of bob: every live session whose user sees bob receives exactly one card of bob,
    // avatar included; alice, who has bob among her contacts, sees her private group among his,
    // nobody sees his. Carol, a limited user outside bob's groups, receives none.
    Db("insert into client_groups (client_id, group_id) values (" + Id("bob") + ", 3)");
    auto carol = Logon("carol");
    auto bob = Logon("bob");
    Rest(*alice);
    Rest(*carol);
    ASSERT_TRUE(bob->Send(json{{"user_update_request", {{"action", 2}, {"phone", "+7 1"}}}}.dump()));
    for (auto* ws : {alice.get(), carol.get()}) {
        std::vector<std::string> cards;
        for (const auto& t : Rest(*ws))
            if (Key(t) == "contact_list")
                cards.push_back(t);
        if (ws == carol.get()) {
            EXPECT_TRUE(cards.empty()) << cards.front();
            continue;
        }
        ASSERT_EQ(cards.size(), 1u);
        const auto card = Contacts(cards[0]);
        ASSERT_EQ(card.members.size(), 1u);
        EXPECT_EQ(card.members[0].id, IdOf("bob"));
        EXPECT_EQ(card.members[0].phone, "+7 1");
        EXPECT_EQ(card.members[0].avatar, "B-AV");
        EXPECT_EQ(card.members[0].avatar_hash, Common::Sha256Hex("B-AV"));
        EXPECT_EQ(card.members[0].grants, 0u);
        std::vector<std::int64_t> groups;
        for (const auto& g : card.members[0].groups)
            groups.push_back(g.id);
        EXPECT_EQ(groups, (std::vector<std::int64_t>{2, 3}));
    }
    // Bob's own session: his group list, his full list, his rights, then his card with his grants.
    std::vector<std::string> keys;
    std::string own_card;
    for (const auto& t : Rest(*bob))
        if (Key(t) != "user_update_response" && Key(t) != "change_contact_state") {
            keys.push_back(Key(t));
            own_card = t;
        }
    EXPECT_EQ(keys, (std::vector<std::string>{"group_list", "contact_list", "update_grants", "contact_list"}));
    EXPECT_EQ(Contacts(own_card).members.at(0).grants, 0x1000001u);
    EXPECT_EQ(Db("select phone, guid from clients where login = 'bob'"), "+7 1|bob-guid\n");  // the guid stays
}

TEST_F(Directory, SearchByNameForOrdinaryAndLimitedUsers)
{
    Db("insert into clients (name, login, type, number) values ('O''Neil', 'oneil', 1, 300), "
       "('Rate 100%', 'pct', 1, 301), ('Snake_eyes', 'under', 1, 302), ('Back\\slash', 'back', 1, 303)");
    auto alice = Logon("alice");
    auto carol = Logon("carol");
    const auto search = [](zvtest::WsClient& ws, const std::string& query) {
        EXPECT_TRUE(ws.Send(Proto::SEARCH_CONTACT::Command(query).Serialize()));
        return Logins(NextContacts(ws).value_or(Proto::CONTACT_LIST::Command()));
    };
    const struct {
        std::string query, found;
    } cases[] = {{"", "alice back bob carol oneil pct under"}, {"o", "bob carol oneil"}, {"'", "oneil"},
                 // "%" and "_" are found as written, never taken for wildcards.
                 {"%", "pct"}, {"0%", "pct"}, {"_e", "under"}, {"_", "under"}, {"e_E", "under"}, {"a%e", ""},
                 {"\\", "back"}, {"\\%", ""}, {"dave", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(search(*alice, c.query), c.found) << c.query;
    EXPECT_EQ(search(*carol, ""), "carol");
    EXPECT_EQ(search(*carol, "b"), "");
    // A limited user sees the members of his groups and of the groups below them.
    Db("insert into groups (id, parent_id, tag, name, grants, owner_id) values (20, 6, 'sub', 'Sub', 0, 0);"
       "insert into client_groups (client_id, group_id) values (" + Id("oneil") + ", 20)");
    EXPECT_EQ(search(*carol, ""), "carol oneil");
}

// Each of three users has the other two among his personal contacts.
class DirectoryCards : public Directory {
protected:
    void SetUp() override
    {
        running_.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}, {"erin", "erin-pw", "Erin"}},
                       "delete from groups; delete from client_groups;"
                       "insert into groups (id, parent_id, tag, name, grants, owner_id) values "
                       "(1, 0, 'main', 'Main', 0, 0), (3, 0, 'alice', 'Alice', 2, " + Id("alice") + "), "
                       "(4, 0, 'bob', 'Bob', 2, " + Id("bob") + "), (5, 0, 'erin', 'Erin', 2, " + Id("erin") + ");"
                       "insert into client_groups (client_id, group_id) values "
                       "(" + Id("alice") + ", 1), (" + Id("alice") + ", 3), (" + Id("bob") + ", 1), (" + Id("bob") +
                           ", 4), (" + Id("erin") + ", 1), (" + Id("erin") + ", 5);");
    }
};

// A card lists the user's groups but no other user's private group: neither the user's own nor
// those of the users who have him among their contacts. The receiver's own is shown to him only.
TEST_F(DirectoryCards, ShowNoOtherUsersPrivateGroups)
{
    const auto groups_of = [](const Proto::CONTACT_LIST::Command& list, const std::string& login) {
        std::vector<std::int64_t> ids;
        for (const auto& m : list.members)
            if (m.login == login)
                for (const auto& g : m.groups)
                    ids.push_back(g.id);
        return ids;
    };
    const auto search = [](zvtest::WsClient& ws, const std::string& query) {
        EXPECT_TRUE(ws.Send(Proto::SEARCH_CONTACT::Command(query).Serialize()));
        return NextContacts(ws).value_or(Proto::CONTACT_LIST::Command());
    };
    // Alice has bob among her contacts, bob has alice; erin has nobody, and nobody has erin.
    Db("insert into client_groups (client_id, group_id) values (" + Id("bob") + ", 3), (" + Id("alice") + ", 4)");
    using Ids = std::vector<std::int64_t>;
    struct Case {
        std::string viewer;
        Ids alice, bob, erin;
    } cases[] = {
        {"erin", {1}, {1}, {1, 5}},
        {"alice", {1, 3}, {1, 3}, {1}},
        {"bob", {1, 4}, {1, 4}, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer);
        std::vector<std::string> seen;
        auto ws = Logon(c.viewer, seen);
        const Proto::CONTACT_LIST::Command lists[] = {Contacts(Find(seen, "contact_list")), search(*ws, ""),
                                                      search(*ws, std::string(Proto::SEARCH_CONTACT::UPDATE_QUERY))};
        for (const auto& list : lists) {
            EXPECT_EQ(groups_of(list, "alice"), c.alice);
            EXPECT_EQ(groups_of(list, "bob"), c.bob);
            EXPECT_EQ(groups_of(list, "erin"), c.erin);
        }
    }
    // A change of alice reaches everyone as one card each: with the receiver's own private group
    // when alice is his contact, and with no other.
    auto erin = Logon("erin");
    auto bob = Logon("bob");
    Rest(*erin);
    Rest(*bob);
    Db("insert into client_groups (client_id, group_id) values (" + Id("alice") + ", 5)");
    auto alice = Logon("alice");
    Rest(*alice);
    ASSERT_TRUE(alice->Send(json{{"user_update_request", {{"action", 2}, {"phone", "+7 2"}}}}.dump()));
    for (auto* ws : {erin.get(), bob.get()}) {
        const auto card = NextContacts(*ws);
        ASSERT_TRUE(card.has_value());
        EXPECT_EQ(groups_of(*card, "alice"), (ws == erin.get() ? Ids{1, 5} : Ids{1, 4}));
    }
}

// A contact card after a change (a profile edit, a registration, a group join) reaches only the
// sessions whose user sees the changed user: a limited user gets the cards of the people of his
// groups, never those of anybody else, while every other user gets them all.
class DirectorySight : public Directory {
protected:
    void SetUp() override
    {
        Start({{"lena", "lena-pw", "Lena"}},
              "insert into client_groups (client_id, group_id) values (" + Id("lena") + ", 6);"
              "update enterprise set value = '1' where key = 'allow_register_on_client';");
    }
};

TEST_F(DirectorySight, CardsAfterAChangeReachOnlyThoseWhoSeeTheUser)
{
    auto carol = Logon("carol");  // limited: sees the people of group 6 alone
    auto bob = Logon("bob");      // sees everybody
    auto alice = Logon("alice");
    auto lena = Logon("lena");
    for (auto* ws : {carol.get(), bob.get(), alice.get(), lena.get()})
        Rest(*ws);
    const auto card_of = [](zvtest::WsClient& ws, const std::string& login) {
        for (;;) {
            const auto list = NextContacts(ws);
            if (!list)
                return false;
            if (Logins(*list) == login)
                return true;
        }
    };

    // Alice (outside carol's groups) changes her profile, a newcomer registers, alice joins a
    // group: bob learns each of them.
    ASSERT_TRUE(alice->Send(json{{"user_update_request", {{"action", 2}, {"phone", "+7 555"}}}}.dump()));
    EXPECT_TRUE(card_of(*bob, "alice"));
    ASSERT_TRUE(alice->Send(
        json{{"user_update_request", {{"action", 1}, {"login", "newbie"}, {"password", "nb-pw"}, {"name", "N"}}}}
            .dump()));
    const auto registered = alice->ReceiveUntil("user_update_response");
    ASSERT_TRUE(registered.has_value());
    ASSERT_EQ(json::parse(*registered)["user_update_response"]["result"], 1) << *registered;
    EXPECT_TRUE(card_of(*bob, "newbie"));
    ASSERT_TRUE(alice->Send(
        json{{"group_update_request", {{"action", 4}, {"group", {{"id", 0}, {"tag", "club"}, {"password", "club-pw"}}}}}}
            .dump()));
    EXPECT_TRUE(card_of(*bob, "alice"));

    // Lena, in carol's group, changes hers: carol gets lena's card and, before it, none of the others.
    ASSERT_TRUE(lena->Send(json{{"user_update_request", {{"action", 2}, {"phone", "+7 556"}}}}.dump()));
    EXPECT_TRUE(card_of(*bob, "lena"));
    std::vector<std::string> seen;
    ASSERT_TRUE(carol->ReceiveUntil("\"lena\"", &seen).has_value());
    for (const auto& text : seen) {
        if (Key(text) != "contact_list")
            continue;
        const std::string logins = Logins(Contacts(text));
        EXPECT_EQ(logins.find("alice"), std::string::npos) << text;
        EXPECT_EQ(logins.find("newbie"), std::string::npos) << text;
    }
    EXPECT_EQ(Logins(Contacts(seen.back())), "lena");
    // Carol's lists still show her the people of her group alone.
    ASSERT_TRUE(carol->Send(Proto::SEARCH_CONTACT::Command("").Serialize()));
    const auto list = NextContacts(*carol);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(Logins(*list), "carol lena");
}

TEST_F(Directory, PersonalContactsAddedOnceAndRemoved)
{
    auto alice = Logon("alice");
    Rest(*alice);
    const std::string bob = std::to_string(IdOf("bob"));
    const auto update = [&](int action, const std::string& id) {
        EXPECT_TRUE(alice->Send(json{{"contacts_update", {{"action", action}, {"client_id", std::stoll(id)}}}}.dump()));
    };
    update(1, bob);
    const auto list = NextContacts(*alice);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(Logins(*list), "alice bob carol dave(deleted)");
    EXPECT_EQ(list->members[1].groups.back().id, 3);
    EXPECT_EQ(Db("select count(*) from client_groups where client_id = " + bob + " and group_id = 3"), "1\n");

    update(1, bob);  // already a contact: nothing
    EXPECT_TRUE(Rest(*alice).empty());
    EXPECT_EQ(Db("select count(*) from client_groups where client_id = " + bob + " and group_id = 3"), "1\n");

    update(2, bob);
    const auto removed = NextContacts(*alice);
    ASSERT_TRUE(removed.has_value());
    ASSERT_EQ(removed->members.size(), 1u);
    EXPECT_EQ(removed->members[0].login, "bob");
    EXPECT_EQ(removed->members[0].groups, (std::vector<Proto::Group>{Proto::Group(2, false)}));
    EXPECT_EQ(Db("select count(*) from client_groups where client_id = " + bob + " and group_id = 3"), "0\n");

    update(1, "0");
    EXPECT_TRUE(running_.server.WaitLog("Processor::UpdateContacts() :: cmd.client_id < 1, userId: " +
                                        std::to_string(IdOf("alice"))));
    // Users that do not exist, or no longer do, are not added.
    update(1, std::to_string(IdOf("dave")));
    update(1, "9999");
    EXPECT_TRUE(running_.server.WaitLog("contact not added (client_id: " + std::to_string(IdOf("alice")) +
                                        ", contact_id: 9999)"));
    EXPECT_EQ(Db("select count(*) from client_groups where group_id = 3 and client_id <> " + Id("alice")), "0\n");

    // A contact left in his own private group alone is still a user to show, by name, with no group.
    Db("delete from client_groups where client_id = " + bob + " and group_id = 2");
    update(1, bob);
    ASSERT_TRUE(NextContacts(*alice).has_value());
    update(2, bob);
    const auto alone = NextContacts(*alice);
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ(alone->members.size(), 1u);
    EXPECT_EQ(alone->members[0].login, "bob");
    EXPECT_TRUE(alone->members[0].groups.empty());
}

TEST_F(Directory, JoinByTagAndPasswordAndInviteGroups)
{
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    Rest(*alice);
    Rest(*bob);
    const auto ask = [&](int action, const json& group, zvtest::WsClient* ws = nullptr) {
        ws = ws ? ws : alice.get();
        EXPECT_TRUE(ws->Send(json{{"group_update_request", {{"action", action}, {"group", group}}}}.dump()));
        const auto text = ws->ReceiveUntil("group_update_response");
        return text ? json::parse(*text)["group_update_response"] : json();
    };
    struct Case {
        json group;
        json answer;
    } refused[] = {
        {{{"id", 0}, {"tag", "nope"}, {"password", "x"}}, {{"result", 2}}},
        {{{"id", 0}, {"tag", "bob"}, {"password", ""}}, {{"result", 2}}},        // a private group
        {{{"id", 0}, {"tag", "gone"}, {"password", "club-pw"}}, {{"result", 2}}},  // a deleted group
        {{{"id", 0}, {"tag", "open"}, {"password", ""}}, {{"result", 5}}},       // no password: closed
        {{{"id", 0}, {"tag", "club"}, {"password", "wrong"}}, {{"result", 5}}},
    };
    for (const auto& c : refused)
        EXPECT_EQ(ask(4, c.group), c.answer) << c.group;
    EXPECT_EQ(ask(4, {{"id", 0}, {"tag", "club"}, {"password", "club-pw"}}), (json{{"result", 1}}));
    EXPECT_EQ(Db("select count(*) from client_groups where group_id = 5 and client_id = " +
                 std::to_string(IdOf("alice"))),
              "1\n");
    // Bob learns alice's new card; alice receives her group list.
    const auto card = NextContacts(*bob);
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->members.at(0).groups.back().id, 5);
    EXPECT_TRUE(alice->ReceiveUntil("group_list").has_value());
    // A legacy plain join password is replaced by its hash at the first join.
    EXPECT_EQ(ask(4, {{"id", 0}, {"tag", "old"}, {"password", "plain-pw"}}), (json{{"result", 1}}));
    EXPECT_EQ(Db("select substr(password, 1, 10) from groups where id = 9"), "$argon2id$\n");

    // Creation needs the right to; the name and tag are trimmed; a used tag is refused.
    EXPECT_EQ(ask(1, {{"id", 0}, {"tag", "team"}, {"name", "Team"}}), (json{{"result", 4}}));
    EXPECT_TRUE(running_.server.WaitLog(
        "Processor::UpdateGroup :: User does not have grants to create private groups [SECURITY ALERT!]"));
    Rest(*bob);
    Rest(*alice);
    // The new id is one above the highest group id, whatever the table's sequence says.
    Db("update sqlite_sequence set seq = 100 where name = 'groups'");
    const json created = ask(1, {{"id", 0}, {"tag", "  team "}, {"name", "\tTeam "}, {"password", "t-pw"}}, bob.get());
    ASSERT_EQ(created["result"], 1);
    EXPECT_EQ(created["id"], 10);
    const std::string id = created["id"].dump();
    EXPECT_EQ(Db("select parent_id, tag, name, grants, owner_id = " + Id("bob") + ", substr(password, 1, 10), "
                 "length(guid) from groups where id = " + id),
              "1|team|Team|1|1|$argon2id$|36\n");
    EXPECT_EQ(Db("select count(*) from client_groups where group_id = " + id + " and client_id = " + Id("bob")), "1\n");
    EXPECT_TRUE(running_.server.WaitLog("GroupUpdate :: Created limited invite group (id: " + id +
                                        ", tag: team, owner_id: " + std::to_string(IdOf("bob")) + ")"));
    // Every logged-on client receives fresh lists; the others join by tag and password.
    EXPECT_TRUE(alice->ReceiveUntil("group_list").has_value());
    EXPECT_TRUE(NextContacts(*alice).has_value());
    EXPECT_EQ(ask(1, {{"id", 0}, {"tag", "team"}, {"name", "Other"}}, bob.get()), (json{{"result", 3}}));
    EXPECT_EQ(ask(1, {{"id", 0}, {"tag", " "}, {"name", "Other"}}, bob.get()), (json{{"result", 4}}));
    // Texts past their bounds (foundation/TextLimits.h) are refused; nothing is stored.
    EXPECT_EQ(ask(1, {{"id", 0}, {"tag", "long"}, {"name", std::string(1025, 'n')}}, bob.get()),
              (json{{"result", 4}}));
    EXPECT_EQ(ask(1, {{"id", 0}, {"tag", std::string(1025, 't')}, {"name", "Long"}}, bob.get()),
              (json{{"result", 4}}));
    EXPECT_EQ(Db("select count(*) from groups where tag = 'long' or length(tag) > 1024"), "0\n");
    EXPECT_EQ(ask(4, {{"id", 0}, {"tag", "team"}, {"password", "t-pw"}}), (json{{"result", 1}}));

    // A top-level group whose grants are NULL is no base group: with no other, a new one stands at
    // the top.
    Db("update groups set grants = null where id = 1");
    const json top = ask(1, {{"id", 0}, {"tag", "crew"}, {"name", "Crew"}}, bob.get());
    ASSERT_EQ(top["result"], 1);
    EXPECT_EQ(Db("select id, parent_id from groups where tag = 'crew'"), "11|0\n");
}

// Wrong join passwords are guesses as wrong logon passwords are: the fifth bans the address, whose
// joins are refused from then on, the right password's too, and so are its logons.
TEST_F(Directory, WrongJoinPasswordsBanTheAddress)
{
    auto alice = Logon("alice");
    Rest(*alice);
    const auto join = [&](const std::string& password) {
        EXPECT_TRUE(alice->Send(json{{"group_update_request",
                                      {{"action", 4}, {"group", {{"id", 0}, {"tag", "club"}, {"password", password}}}}}}
                                    .dump()));
        const auto text = alice->ReceiveUntil("group_update_response");
        return text ? json::parse(*text)["group_update_response"] : json();
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(join("guess-" + std::to_string(i)), (json{{"result", 5}})) << i;
    EXPECT_EQ(join("club-pw"), (json{{"result", 4}}));
    EXPECT_EQ(Db("select count(*) from client_groups where group_id = 5"), "0\n");
    EXPECT_TRUE(running_.server.WaitLog("UpdateGroup :: Banned, join refused (client_id: " +
                                        std::to_string(IdOf("alice")) + ", client_socket: 127.0.0.1:"));
    Proto::CONNECT_RESPONSE::Command reply;
    running_.Logon("bob", "bob-pw", reply);
    EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Banned);
}

}  // namespace
