// Clients' own conference updates end to end: a founder creates, changes and deletes his
// conference with its members and schedule, other users are refused, users join by tag and
// leave; every logged-on client receives its fresh list once per change.
#include "tests/Server/ConferenceTestSupport.h"

namespace {

using namespace conftest;

constexpr int kCreate = 1, kEdit = 2, kDelete = 3, kJoin = 4, kLeave = 5;
constexpr unsigned kPresenter = 0x400, kModerator = 0x1000;

class ConferenceUpdates : public ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        Sql("update clients set grants = 1 where id in (1, 3)");  // Alice and Carol may create
    }

    static json Update(int action, json conference)
    {
        return json{{"conference_update_request", {{"action", action}, {"conference", std::move(conference)}}}};
    }
    static json Team(std::int64_t id, std::int64_t founder, json members, const std::string& name = "Team")
    {
        return json{{"id", id}, {"tag", "team"}, {"name", name}, {"descr", "weekly+sync"}, {"founder_id", founder},
                    {"type", 2}, {"grants", 16}, {"members", std::move(members)}};
    }

    // The actor's update, and what every peer received from it: the answer and the lists.
    std::map<Peer*, std::vector<json>> Change(Peer* actor, const json& message, const std::vector<Peer*>& peers)
    {
        std::map<Peer*, std::vector<json>> got;
        actor->Send(message);
        got[actor] = actor->Sync(true);
        for (auto* p : peers)
            if (p != actor)
                got[p] = p->Sync(true);
        return got;
    }

    static json Answer(const std::vector<json>& messages)
    {
        const auto r = Named(messages, "conference_update_response");
        return r.size() == 1 ? r[0] : json();
    }
    // The lists naming more than one conference or none: full lists (a one-conference list goes
    // to members only and names the conference alone).
    static std::vector<json> Lists(const std::vector<json>& messages) { return Named(messages, "conferences_list"); }
};

TEST_F(ConferenceUpdates, FounderCreatesChangesAndDeletesOthersAreRefused)
{
    Start();
    auto alice = Logon("alice"), bob = Logon("bob"), carol = Logon("carol"), dave = Logon("dave");
    const std::vector<Peer*> all = {alice.get(), bob.get(), carol.get(), dave.get()};
    Settle(all);

    json conference = Team(0, 1, json::array({{{"id", 2}, {"grants", kPresenter}}, {{"id", 3}, {"grants", 0}}}));
    conference["schedule_time"] = 36000;
    conference["schedule_week_days"] = 2;
    conference["schedule_duration"] = 3600;
    auto got = Change(alice.get(), Update(kCreate, conference), all);
    const json created = Answer(got[alice.get()]);
    ASSERT_EQ(created["result"], 1) << Dump(got[alice.get()]);
    const std::int64_t id = created["id"];
    ASSERT_GT(id, 0);
    EXPECT_EQ(Sql("select name, descr, founder_id, type, grants from conferences where id = " + std::to_string(id)),
              "Team|weekly sync|1|2|16\n");
    EXPECT_EQ(Sql("select client_id, rank, grants from conference_clients where conference_id = " +
                  std::to_string(id) + " order by rank"),
              "2|0|1024\n3|1|0\n");
    EXPECT_EQ(Sql("select schedule_time, weak_days, time_limit from conference_scheduler where conference_id = " +
                  std::to_string(id)),
              "36000|2|3600\n");
    // Members first get the conference alone, then everybody gets one full list.
    for (auto* p : all) {
        const auto lists = Lists(got[p]);
        const bool member = p == bob.get() || p == carol.get();
        ASSERT_EQ(lists.size(), member ? 2u : 1u) << p->id << "\n" << Dump(got[p]);
        if (member) {
            ASSERT_EQ(lists[0].size(), 1u);
            EXPECT_EQ(lists[0][0]["members"][0], (json{{"id", 2}, {"grants", kPresenter}, {"name", "Bob"}, {"type", 1}}));
        }
        const json& full = lists.back();
        ASSERT_EQ(full.size(), 1u);
        EXPECT_EQ(full[0]["id"], id);
        EXPECT_EQ(Flag(full[0], "deleted"), p == dave.get()) << p->id;
        EXPECT_EQ(Flag(full[0], "connect_members"), p == alice.get()) << p->id;
    }

    // Refusals change nothing and refresh nothing.
    struct Refusal {
        Peer* who;
        json message;
        int result;
    };
    const Refusal refusals[] = {
        {bob.get(), Update(kEdit, Team(id, 2, json::array(), "Bob's")), 4},     // no right to create
        {carol.get(), Update(kEdit, Team(id, 3, json::array(), "Carol's")), 4},  // not her conference
        {carol.get(), Update(kDelete, Team(id, 1, json::array())), 4},           // founder is not she
        {alice.get(), Update(kEdit, Team(id, 1, json::array({{{"id", 77}}}))), 4},  // no such user
        {alice.get(), Update(kCreate, Team(0, 1, json::array())), 3},            // tag in use
        {alice.get(), Update(7, Team(id, 1, json::array())), 0},                 // no such action
    };
    for (const Refusal& r : refusals) {
        got = Change(r.who, r.message, all);
        EXPECT_EQ(Answer(got[r.who])["result"], r.result) << r.message.dump();
        EXPECT_FALSE(Answer(got[r.who]).contains("id"));
        for (auto* p : all)
            EXPECT_TRUE(Lists(got[p]).empty()) << r.message.dump() << "\n" << Dump(got[p]);
    }
    EXPECT_EQ(Sql("select name from conferences where id = " + std::to_string(id)), "Team\n");

    // A change: Carol alone as moderator, Bob dropped, the schedule cleared.
    json changed = Team(id, 1, json::array({{{"id", 3}, {"grants", kModerator}}}), "Team two");
    changed["schedule_time"] = 36000;
    changed["schedule_clear"] = true;
    got = Change(alice.get(), Update(kEdit, changed), all);
    EXPECT_EQ(Answer(got[alice.get()]), (json{{"id", id}, {"result", 1}}));
    EXPECT_EQ(Sql("select client_id, rank, grants from conference_clients where conference_id = " +
                  std::to_string(id)),
              "3|0|4096\n");
    EXPECT_EQ(Sql("select count(*) from conference_scheduler"), "0\n");
    for (auto* p : all) {
        const auto lists = Lists(got[p]);
        ASSERT_EQ(lists.size(), p == carol.get() ? 2u : 1u) << Dump(got[p]);
        EXPECT_EQ(lists.back()[0]["name"], "Team two");
        EXPECT_EQ(Flag(lists.back()[0], "deleted"), p == bob.get() || p == dave.get());
    }

    // The deletion: one notice per client, nothing of the request written.
    got = Change(alice.get(), Update(kDelete, Team(id, 1, json::array({{{"id", 2}}}))), all);
    EXPECT_EQ(Answer(got[alice.get()]), (json{{"id", id}, {"result", 1}}));
    for (auto* p : all) {
        const auto lists = Lists(got[p]);
        ASSERT_EQ(lists.size(), 1u) << Dump(got[p]);
        EXPECT_EQ(lists[0], json::parse(R"([{"id":)" + std::to_string(id) +
                                        R"(,"avatar":"","participants_count":0,"deleted":1,"members":[]}])"));
    }
    EXPECT_EQ(Sql("select deleted from conferences where id = " + std::to_string(id)), "1\n");
    EXPECT_EQ(Sql("select count(*) from conference_clients"), "0\n");
}

TEST_F(ConferenceUpdates, UsersJoinByTagAndLeave)
{
    AddConference(5, "open", 1);
    AddMember(5, 1, 0, 0);
    Start();
    auto alice = Logon("alice"), dave = Logon("dave"), carol = Logon("carol");
    const std::vector<Peer*> all = {alice.get(), dave.get(), carol.get()};
    Settle(all);

    auto got = Change(dave.get(), Update(kJoin, json{{"id", 0}, {"tag", "open"}, {"descr", "forged"}}), all);
    EXPECT_EQ(Answer(got[dave.get()]), (json{{"result", 1}}));
    EXPECT_EQ(Sql("select rank, grants from conference_clients where conference_id = 5 and client_id = 4"), "1|8192\n");
    for (auto* p : {alice.get(), dave.get()}) {
        const auto lists = Lists(got[p]);
        ASSERT_EQ(lists.size(), 1u) << Dump(got[p]);
        EXPECT_EQ(lists[0][0]["id"], 5);
        EXPECT_EQ(lists[0][0].value("descr", ""), "");  // what is stored, not what the joiner sent
        EXPECT_EQ(lists[0][0]["participants_count"], 2);
    }
    EXPECT_TRUE(Lists(got[carol.get()]).empty());

    // A member already: no answer at all. A tag of no conference: refused, nothing written.
    got = Change(dave.get(), Update(kJoin, json{{"id", 0}, {"tag", "open"}}), all);
    EXPECT_TRUE(got[dave.get()].empty()) << Dump(got[dave.get()]);
    got = Change(dave.get(), Update(kJoin, json{{"id", 0}, {"tag", "nowhere"}}), all);
    EXPECT_EQ(Answer(got[dave.get()]), (json{{"result", 0}}));
    EXPECT_EQ(Sql("select count(*) from conference_clients where conference_id = -1"), "0\n");

    got = Change(dave.get(), Update(kLeave, json{{"id", 5}}), all);
    EXPECT_EQ(Answer(got[dave.get()]), (json{{"result", 1}}));
    EXPECT_EQ(Sql("select client_id from conference_clients where conference_id = 5"), "1\n");
    for (auto* p : {alice.get(), dave.get()}) {
        const auto lists = Lists(got[p]);
        ASSERT_EQ(lists.size(), 1u) << Dump(got[p]);
        EXPECT_EQ(Flag(lists[0][0], "deleted"), p == dave.get());
    }
    EXPECT_TRUE(Lists(got[carol.get()]).empty());
}

// Joining by tag is refused (result 4, nothing written, no list sent) where the conference denies
// self-joins, and to a limited user who does not see the conference's founder; a refused joiner
// cannot enter the conference either.
TEST_F(ConferenceUpdates, JoinsByTagAreRefusedWhereDeniedOrTheFounderIsUnseen)
{
    constexpr unsigned kDenySelfJoins = 0x400;
    AddConference(6, "closed", 1, 0, kDenySelfJoins | 0x10);
    AddConference(7, "alices", 1);
    AddConference(8, "bobs", 2);
    // Each has members: only they enter.
    AddMember(6, 1, 0, 0);
    AddMember(7, 1, 0, 0);
    AddMember(8, 2, 0, 0);
    // Carol is limited: her group shows her Bob, not Alice. Dave is in no group.
    Sql("insert into groups (id, parent_id, tag, name, grants, owner_id) values (30, 0, 'lim', 'Lim', 1, 0), "
        "(31, 0, 'staff', 'Staff', 0, 0);"
        "insert into client_groups (client_id, group_id) values (3, 30), (2, 30), (1, 31)");
    Start();
    auto alice = Logon("alice"), carol = Logon("carol"), dave = Logon("dave");
    const std::vector<Peer*> all = {alice.get(), carol.get(), dave.get()};
    Settle(all);

    struct Case {
        Peer* who;
        int conference;
        const char* tag;
        int result;
    } cases[] = {
        {dave.get(), 6, "closed", 4},   // self-joins denied
        {carol.get(), 7, "alices", 4},  // limited, does not see Alice
        {carol.get(), 6, "closed", 4},
        {carol.get(), 8, "bobs", 1},    // limited, sees Bob
        {dave.get(), 7, "alices", 1},
    };
    for (const Case& c : cases) {
        auto got = Change(c.who, Update(kJoin, json{{"id", 0}, {"tag", c.tag}}), all);
        EXPECT_EQ(Answer(got[c.who]), (json{{"result", c.result}})) << c.who->id << " " << c.tag;
        EXPECT_EQ(Sql("select count(*) from conference_clients where conference_id = " +
                      std::to_string(c.conference) + " and client_id = " + std::to_string(c.who->id)),
                  c.result == 1 ? "1\n" : "0\n")
            << c.who->id << " " << c.tag;
        if (c.result != 1) {
            for (auto* p : all)
                EXPECT_TRUE(Lists(got[p]).empty()) << c.tag << "\n" << Dump(got[p]);
        }
    }
    // Not a member: the conference stays closed to them.
    EXPECT_EQ(JoinReply(dave->Do(Join("closed")))["result"], 3);
    EXPECT_EQ(JoinReply(carol->Do(Join("alices")))["result"], 3);
    EXPECT_EQ(JoinReply(carol->Do(Join("bobs")))["result"], 1);
    EXPECT_TRUE(server.WaitLog("UpdateConference :: joining the members refused (client_id: 3, conference_id: 7, "
                               "limited: Y)"));
}

// A limited user sees only the members of his groups: the contacts he adds himself, and a group he
// creates himself, never widen that. Adds of users he does not see are ignored; contacts an older
// server let him add show him nobody; the contact list, searches and joins by tag all agree.
TEST_F(ConferenceUpdates, ALimitedUsersOwnContactsNeverWidenHisSight)
{
    AddConference(7, "conf-a", 1);
    AddMember(7, 1, 0, 0);
    // Carol is limited (her group shows her Bob) and may create invite groups; Alice and Dave are
    // staff. Carol and Alice have their personal contacts groups.
    Sql("update clients set grants = 16777217 where id = 3;"
        "insert into groups (id, parent_id, tag, name, grants, owner_id) values (30, 0, 'limg', 'Limg', 1, 0), "
        "(31, 0, 'staff', 'Staff', 0, 0), (40, 0, 'carol', 'Carol', 2, 3), (41, 0, 'alice', 'Alice', 2, 1);"
        "insert into client_groups (client_id, group_id) values (3, 30), (2, 30), (1, 31), (4, 31), (3, 40), (1, 41)");
    Start();
    auto carol = Logon("carol");
    // The logins of the contact list among the messages ("-" when there is none).
    const auto logins = [](const std::vector<json>& messages) {
        const auto lists = Named(messages, "contact_list");
        if (lists.empty())
            return std::string("-");
        std::string out;
        for (const auto& m : lists.back()["members"])
            out += (out.empty() ? "" : " ") + m["login"].get<std::string>();
        return out;
    };
    const auto contacts_of_carol = [&] { return Sql("select client_id from client_groups where group_id = 40 order by client_id"); };
    const auto update = [&](int action, int id) {
        return carol->Do(json{{"contacts_update", {{"action", action}, {"client_id", id}}}});
    };
    // What carol learns of the others: Bob and herself in a search and in the full list, nobody
    // in a search for "e" (Alice, Dave), and conf-a (Alice's) stays closed to her.
    const auto sees_only_her_group = [&] {
        EXPECT_EQ(logins(carol->Do(json{{"search_contact", {{"query", ""}}}})), "bob carol");
        EXPECT_EQ(logins(carol->Do(json{{"search_contact", {{"query", "e"}}}})), "");
        EXPECT_EQ(logins(carol->Do(json{{"search_contact", {{"query", "==UPDATE=="}}}})), "bob carol");
        EXPECT_EQ(Answer(carol->Do(Update(kJoin, json{{"id", 0}, {"tag", "conf-a"}}))), (json{{"result", 4}}));
        EXPECT_EQ(JoinReply(carol->Do(Join("conf-a")))["result"], 3);
    };
    {
        SCOPED_TRACE("before any add");
        sees_only_her_group();
    }

    // Alice and Dave are not hers to add: nothing is stored or sent. Bob, whom she sees, is.
    for (int id : {1, 4})
        EXPECT_EQ(logins(update(1, id)), "-") << id;
    EXPECT_EQ(contacts_of_carol(), "3\n");
    EXPECT_TRUE(server.WaitLog("UpdateContacts :: contact not seen by a limited user, not added (client_id: 3, "
                               "contact_id: 1)"));
    EXPECT_EQ(logins(update(1, 2)), "bob carol");
    EXPECT_EQ(contacts_of_carol(), "2\n3\n");
    {
        SCOPED_TRACE("after the adds");
        sees_only_her_group();
    }

    // A group she creates below the staff's shows her only those who join it.
    const auto created = Named(carol->Do(json{
                                   {"group_update_request",
                                    {{"action", 1}, {"group", {{"id", 0}, {"tag", "lims"}, {"name", "Lims"}, {"parent_id", 31}}}}}}),
                               "group_update_response");
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(created[0]["result"], 1);
    {
        SCOPED_TRACE("after her own group");
        sees_only_her_group();
    }

    // Contacts an older server let her add (Alice, Dave) show her nobody; she may still drop them.
    Sql("insert into client_groups (client_id, group_id) values (1, 40), (4, 40)");
    {
        SCOPED_TRACE("contacts of an older server");
        sees_only_her_group();
    }
    update(2, 4);
    EXPECT_EQ(contacts_of_carol(), "1\n2\n3\n");
}

// A temporary conference's id never becomes a stored conference's, even when the stored ids
// have come up to it; a client's update naming the temporary conference's tag (joining its
// members) or its id (edit, leave, delete) reaches no stored conference, writes no row under the
// id and leaves the temporary conference as it was.
TEST_F(ConferenceUpdates, ATemporaryConferenceIdNamesNoStoredConference)
{
    constexpr unsigned kDenySelfJoins = 0x400;
    Start();
    auto alice = Logon("alice"), carol = Logon("carol");
    const std::vector<Peer*> all = {alice.get(), carol.get()};
    Settle(all);
    carol->Do({{"create_temp_conference", {{"tag", "carol-tmp"}}}});
    const json temp = JoinReply(carol->Do(Join("carol-tmp")));
    ASSERT_EQ(temp["result"], 1);
    const std::int64_t temp_id = temp["id"];
    const std::string temp_text = std::to_string(temp_id);
    // The stored conferences' next id would be the temporary one's.
    Sql("delete from sqlite_sequence where name = 'conferences';"
        "insert into sqlite_sequence (name, seq) values ('conferences', " + std::to_string(temp_id - 1) + ")");

    json board{{"id", 0}, {"tag", "board"}, {"name", "Board"}, {"descr", ""}, {"founder_id", 1}, {"type", 0},
               {"grants", kDenySelfJoins}, {"members", json::array({{{"id", 1}, {"grants", 0}}})}};
    const json created = Answer(Change(alice.get(), Update(kCreate, board), all)[alice.get()]);
    ASSERT_EQ(created["result"], 1);
    const std::int64_t board_id = created["id"];
    EXPECT_NE(board_id, temp_id);
    Settle(all);

    const json takeover{{"id", temp_id},  {"tag", "board"}, {"name", "Mine"},   {"descr", ""},
                        {"founder_id", 3}, {"type", 0},      {"grants", 0},
                        {"members", json::array({{{"id", 3}, {"grants", 0}}})}};
    const json by_id{{"id", temp_id}, {"tag", "carol-tmp"}, {"name", "x"}, {"founder_id", 3}};
    const struct {
        const char* name;
        json message;
    } attempts[] = {
        {"join the members", Update(kJoin, json{{"id", 0}, {"tag", "carol-tmp"}})},
        {"edit", Update(kEdit, takeover)},
        {"leave", Update(kLeave, by_id)},
        {"delete", Update(kDelete, by_id)},
    };
    for (const auto& a : attempts) {
        auto got = Change(carol.get(), a.message, all);
        EXPECT_EQ(Answer(got[carol.get()]), (json{{"result", 0}})) << a.name;
        for (auto* p : all)
            EXPECT_TRUE(Lists(got[p]).empty()) << a.name << "\n" << Dump(got[p]);
        EXPECT_EQ(Sql("select count(*) from conference_clients where conference_id = " + temp_text) +
                      Sql("select count(*) from conference_scheduler where conference_id = " + temp_text) +
                      Sql("select count(*) from conferences where id = " + temp_text),
                  "0\n0\n0\n")
            << a.name;
    }

    // The stored conference is Alice's as she made it: closed to Carol, open to her.
    EXPECT_EQ(Sql("select id, tag, name, founder_id, coalesce(deleted, 0) from conferences"),
              std::to_string(board_id) + "|board|Board|1|0\n");
    EXPECT_EQ(Sql("select conference_id, client_id from conference_clients"), std::to_string(board_id) + "|1\n");
    EXPECT_EQ(JoinReply(carol->Do(Join("board")))["result"], 3);
    const json entered = JoinReply(alice->Do(Join("board")));
    EXPECT_EQ(entered["result"], 1);
    EXPECT_EQ(entered["id"], board_id);
    EXPECT_EQ(entered["founder_id"], 1);
    // Carol's temporary conference is still hers, under its tag and id.
    const json again = JoinReply(carol->Do(Join("carol-tmp")));
    EXPECT_EQ(again["result"], 1);
    EXPECT_EQ(again["id"], temp_id);
    EXPECT_TRUE(Flag(again, "temp"));
    EXPECT_EQ(again["founder_id"], 3);
}

TEST_F(ConferenceUpdates, ManyCreationsReachAnUnrelatedSessionAsFewWholeLists)
{
    // More than one user may found by default.
    server.env()["ZV_CONFERENCE_MAX_PER_USER"] = "300";
    Start();
    auto alice = Logon("alice"), dave = Logon("dave");
    constexpr int kCreations = 300;
    constexpr auto kSpacing = std::chrono::milliseconds(250);  // the least time between two lists
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCreations; ++i)
        alice->Send(Update(kCreate, json{{"id", 0},
                                         {"tag", "c" + std::to_string(i)},
                                         {"name", "C" + std::to_string(i)},
                                         {"descr", ""},
                                         {"founder_id", 1},
                                         {"type", 0},
                                         {"grants", 0},
                                         {"members", json::array()}}));
    int created = 0;
    for (const json& m : alice->Sync())
        if (Name(m) == "conference_update_response" && m["conference_update_response"]["result"] == 1)
            ++created;
    ASSERT_EQ(created, kCreations);
    // Dave, who has nothing to do with them, was sent the newest list at most once per spacing
    // (and the one waiting at the end goes ahead of the answer to his probe).
    const auto lists = Lists(dave->Sync(true));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(lists.empty());
    EXPECT_LT(lists.size(), size_t(kCreations / 4));
    EXPECT_LE(lists.size(), size_t(elapsed / kSpacing) + 2);
    // The last is whole: every conference, each as an outsider sees it.
    std::set<std::string> tags;
    for (const json& c : lists.back()) {
        tags.insert(c.value("tag", ""));
        EXPECT_TRUE(Flag(c, "deleted")) << c.dump();
    }
    EXPECT_EQ(tags.size(), size_t(kCreations));
    EXPECT_EQ(Sql("select count(*) from conferences where deleted is null"), std::to_string(kCreations) + "\n");
}

// A conference's texts have bounds (bytes as sent), and a user founds a bounded number of live
// conferences ([Conference] MaxPerUser): a creation or change past them is refused and nothing is
// stored.
TEST_F(ConferenceUpdates, TextsAndFoundedConferencesAreBounded)
{
    server.env()["ZV_CONFERENCE_MAX_PER_USER"] = "2";
    Start();
    auto alice = Logon("alice"), carol = Logon("carol");
    const auto conference = [](std::int64_t id, std::int64_t founder, const std::string& tag,
                               json fields = json::object()) {
        json c{{"id", id},          {"tag", tag},   {"name", "N"},    {"descr", ""},
               {"founder_id", founder}, {"type", 0}, {"grants", 0}, {"members", json::array()}};
        c.update(fields);
        return c;
    };
    const auto result = [](Peer* p, const json& message) { return Answer(p->Do(message)).value("result", -1); };
    std::string cyrillic;
    for (int i = 0; i < 513; ++i)
        cyrillic += "ж";  // 2 bytes each: 1026
    struct Case {
        const char* what;
        json fields;
        int result;
    } cases[] = {
        {"a name at its bound", {{"name", std::string(1024, 'n')}}, 1},
        {"a name past it", {{"name", std::string(1025, 'n')}}, 0},
        {"513 letters of 2 bytes", {{"name", cyrillic}}, 0},
        {"a tag past its bound", {{"tag", std::string(1025, 't')}}, 0},
        {"a description past its bound", {{"descr", std::string(8193, 'd')}}, 0},
        {"an avatar past its bound", {{"avatar", std::string(256 * 1024 + 1, 'a')}}, 0},
    };
    for (const Case& c : cases) {
        json fields = c.fields;
        if (!fields.contains("tag"))
            fields["tag"] = c.result == 1 ? "first" : "refused";
        EXPECT_EQ(result(alice.get(), Update(kCreate, conference(0, 1, "", fields))), c.result) << c.what;
    }
    EXPECT_EQ(Sql("select tag, length(name), length(descr), length(avatar) from conferences"), "first|1024|0|0\n");
    std::string id = Sql("select id from conferences where tag = 'first'");
    id.pop_back();

    // A change past a bound leaves the stored conference as it was.
    EXPECT_EQ(result(alice.get(), Update(kEdit, conference(std::stoll(id), 1, "first",
                                                            {{"descr", std::string(8193, 'd')}}))),
              0);
    EXPECT_EQ(Sql("select length(name), length(descr) from conferences where id = " + id), "1024|0\n");

    // Two live conferences each; a third is refused until one of the two is deleted.
    EXPECT_EQ(result(alice.get(), Update(kCreate, conference(0, 1, "second"))), 1);
    EXPECT_EQ(result(alice.get(), Update(kCreate, conference(0, 1, "third"))), 4);
    EXPECT_TRUE(server.WaitLog("SaveConference :: the founder has as many conferences as he may, conference not "
                               "created (founder_id: 1, founded: 2, limit: 2)"));
    EXPECT_EQ(result(carol.get(), Update(kCreate, conference(0, 3, "carols"))), 1);
    EXPECT_EQ(result(alice.get(), Update(kDelete, conference(std::stoll(id), 1, "first"))), 1);
    EXPECT_EQ(result(alice.get(), Update(kCreate, conference(0, 1, "third"))), 1);
    EXPECT_EQ(Sql("select tag from conferences where deleted is null order by id"), "second\ncarols\nthird\n");

    // Temporary conferences, which stay in memory until their last participant leaves (one that
    // nobody joins, for good), are bounded the same way: two held, a third refused, and making one
    // of his own anew is no new one.
    const auto temporary = [](const std::string& tag) { return json{{"create_temp_conference", {{"tag", tag}}}}; };
    EXPECT_EQ(carol->Do(temporary("t1")).size(), 1u);
    EXPECT_EQ(carol->Do(temporary("t2")).size(), 1u);
    EXPECT_TRUE(carol->Do(temporary("t3")).empty());
    EXPECT_TRUE(server.WaitLog("CreateConference error, client 3 holds as many temp conferences as he may (held: 2, "
                               "limit: 2)"));
    EXPECT_EQ(carol->Do(temporary("t2")).size(), 1u);
    EXPECT_EQ(alice->Do(temporary("t3")).size(), 1u);
}

// What other users stored weighs on every logon's lists. However large those lists are (here a
// profile stored before its texts had bounds, past the 16 MiB a session may have waiting), a
// logon gets its whole initial state and its session goes on; conferences stored so go into the
// list without their texts, since each is past what its founder's conferences may take of a list.
TEST_F(ConferenceUpdates, ListsPastTheOutboundLimitNeverCutALogonOff)
{
    constexpr int kDescr = 3500000, kBio = 17000000;
    for (int i = 0; i < 5; ++i) {
        AddConference(20 + i, "big" + std::to_string(i), 1);
        Sql("update conferences set descr = replace(hex(zeroblob(" + std::to_string(kDescr / 2) +
            ")), '0', 'd') where id = " + std::to_string(20 + i));
    }
    Sql("update clients set bio = replace(hex(zeroblob(" + std::to_string(kBio / 2) + ")), '0', 'b') where id = 3");
    Sql("insert into client_groups (client_id, group_id) values (2, 1), (3, 1)");  // bob sees carol
    Start();
    Peer bob(server.port());
    bob.Send(json{{"connect_request",
                   {{"login", "bob"}, {"password", "bob-pw"}, {"client_version", 612}, {"control_instance_id", "b"}}}});
    std::map<std::string, json> got;
    for (const auto& m : bob.ws.Until("\"conferences_list\"", 60s)) {
        json j = json::parse(m, nullptr, false);
        const std::string name = Name(j);
        got[name] = std::move(j);
    }
    ASSERT_EQ(got.count("conferences_list"), 1u) << (bob.ws.closed() ? "closed" : "open");
    EXPECT_EQ(got["connect_response"]["connect_response"]["result"], 1);
    EXPECT_EQ(got.count("group_list"), 1u);
    std::size_t bio = 0;
    for (const json& m : got["contact_list"]["contact_list"].value("members", json::array()))
        bio = std::max(bio, m.value("bio", std::string()).size());
    EXPECT_EQ(bio, std::size_t(kBio));
    const json& list = got["conferences_list"]["conferences_list"];
    ASSERT_EQ(list.size(), 5u);
    for (const json& c : list) {
        EXPECT_FALSE(c.contains("descr"));
        EXPECT_FALSE(c["tag"].get<std::string>().empty());
    }
    bob.Sync();  // still answered
    EXPECT_FALSE(bob.ws.closed());
    EXPECT_EQ(server.Log().find("WS slow consumer"), std::string::npos);
}

TEST_F(ConferenceUpdates, LogonSendsTheUsersConferenceList)
{
    AddConference(5, "open", 1);
    AddMember(5, 2, 0, 0);
    Start();
    Peer bob(server.port());
    bob.Send(json{{"connect_request",
                   {{"login", "bob"}, {"password", "bob-pw"}, {"client_version", 612}, {"control_instance_id", "b"}}}});
    const auto messages = bob.ws.Until("conferences_list");
    ASSERT_FALSE(messages.empty());
    const json list = json::parse(messages.back())["conferences_list"];
    ASSERT_EQ(list.size(), 1u) << messages.back();
    EXPECT_EQ(list[0]["tag"], "open");
    EXPECT_EQ(list[0]["founder"], "Alice");
    EXPECT_EQ(list[0]["members"][0]["login"], "bob");
    EXPECT_EQ(list[0]["members"][0]["state"], 2);  // himself, online now
}

}  // namespace
