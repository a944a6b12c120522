// The clients' conference lists on the real server: when main.db cannot be read whole, the rows
// that cannot be read are left out, and the list still comes at logon, on request and after a
// join, with the failure in the log; and what one founder's conferences take of anybody's list is
// bounded ([Conference] ListBytesPerUser).
#include "tests/Server/ConferenceTestSupport.h"

namespace {

using namespace conftest;

class ConferenceLists : public ConferenceServer {};

// The body of the last conference list among the messages; null when none came.
json LastList(const std::vector<std::string>& messages)
{
    json list;
    for (const auto& m : messages) {
        json j = json::parse(m, nullptr, false);
        if (Name(j) == "conferences_list")
            list = std::move(j["conferences_list"]);
    }
    return list;
}

// The user's conference list at logon, as its text.
std::string ListAtLogon(Peer& peer, const std::string& login)
{
    peer.Send(json{{"connect_request",
                    {{"login", login}, {"password", login + "-pw"}, {"client_version", 612},
                     {"control_instance_id", "inst-" + login}}}});
    std::string list;
    for (auto& m : peer.ws.Until("\"conferences_list\"", 60s))
        if (m.rfind("{\"conferences_list\"", 0) == 0)
            list = std::move(m);
    return list;
}

TEST_F(ConferenceLists, RowsThatCannotBeReadAreLeftOutAndTheListStillComes)
{
    AddConference(10, "weekly", 1);
    AddMember(10, 2, 0, 0);
    Sql("insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values "
        "(10, 36000, 127, 3600)");
    AddConference(11, "open", 2);
    Start();
    // The weekly row's time cannot be read, as in a damaged table.
    Sql("alter table conference_scheduler rename to schedule_rows;"
        "create view conference_scheduler as select id, conference_id, case when weak_days <> 0 then "
        "json('unreadable') else schedule_time end as schedule_time, weak_days, time_limit from schedule_rows;");

    // The list ends the logon: both conferences, the first without its schedule.
    Peer alice(server.port());
    alice.Send(json{{"connect_request",
                     {{"login", "alice"}, {"password", "alice-pw"}, {"client_version", 612},
                      {"control_instance_id", "inst-alice"}}}});
    const json at_logon = LastList(alice.ws.Until("conferences_list"));
    ASSERT_EQ(at_logon.size(), 2u) << server.Log();
    EXPECT_EQ(at_logon[0]["id"], 10);
    EXPECT_TRUE(Flag(at_logon[0], "connect_members"));
    EXPECT_FALSE(Flag(at_logon[0], "schedule_time"));
    EXPECT_FALSE(Flag(at_logon[0], "schedule_week_days"));
    ASSERT_EQ(at_logon[0]["members"].size(), 1u);
    EXPECT_EQ(at_logon[0]["members"][0]["id"], 2);
    EXPECT_EQ(at_logon[1]["id"], 11);
    EXPECT_TRUE(Flag(at_logon[1], "deleted"));  // Alice is neither its founder nor a member

    // On request.
    alice.Send(json{{"conferences_list", json::object()}});
    EXPECT_EQ(LastList(alice.ws.Until("conferences_list")), at_logon);

    // After a join: the conference shows its participant.
    auto bob = Logon("bob");
    EXPECT_EQ(JoinReply(bob->Do(Join("open")))["result"], 1);
    const json after_join = LastList(alice.ws.Until("conferences_list"));
    ASSERT_EQ(after_join.size(), 2u);
    EXPECT_EQ(after_join[1]["participants_count"], 1);

    EXPECT_TRUE(server.WaitLog("ConferencesList :: Conferences not read whole, rows left out (path: " + db_ +
                               ", read: schedules, error: malformed JSON)"));
}

// One user founds conferences at every bound of their texts (1 KiB name and tag, 8 KiB
// description, 256 KiB avatar) and makes Bob a member of each: Bob and Alice herself get at most
// her share of them (512 KiB) and a few bytes for each conference past it, not their 11 MB; Dave,
// who is no member, gets each without avatar, description and members; Carol's conference is
// listed whole beside them to its member, and a join's refresh reaches every session and closes
// none.
TEST_F(ConferenceLists, OneFoundersConferencesTakeABoundedShareOfEveryList)
{
    constexpr int kConferences = 40;
    constexpr std::size_t kShare = 524288;
    Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(kConferences) +
        ") insert into conferences (id, tag, name, descr, avatar, founder_id, type, grants, creation_time) "
        "select 100 + i, substr(replace(hex(zeroblob(512)), '0', 't'), 1, 1020) || (1000 + i), "
        "replace(hex(zeroblob(512)), '0', 'n'), replace(hex(zeroblob(4096)), '0', 'd'), "
        "replace(hex(zeroblob(131072)), '0', 'a'), 1, 0, 0, 0 from n;"
        "insert into conference_clients (conference_id, client_id, rank, grants) "
        "select id, 2, 0, 0 from conferences where founder_id = 1;");
    AddConference(10, "carols", 3);
    AddMember(10, 2, 0, 0);
    Sql("update conferences set avatar = replace(hex(zeroblob(65536)), '0', 'c') where id = 10");
    ASSERT_GT(std::stoll(Sql("select sum(length(avatar) + length(descr)) from conferences where founder_id = 1")),
              10000000);
    Start();

    struct Seen {
        const char* login;
        bool insider;  // Alice's own conferences, or Bob's as their member
    } const seen[] = {{"alice", true}, {"bob", true}, {"dave", false}};
    std::vector<std::unique_ptr<Peer>> peers;
    for (const Seen& who : seen) {
        peers.push_back(std::make_unique<Peer>(server.port()));
        const std::string text = ListAtLogon(*peers.back(), who.login);
        ASSERT_FALSE(text.empty()) << who.login << "\n" << server.Log();
        EXPECT_LT(text.size(), kShare + 131072 + 8192) << who.login;
        const json list = json::parse(text)["conferences_list"];
        ASSERT_EQ(list.size(), std::size_t(kConferences + 1)) << who.login;
        int whole = 0, bare = 0;
        for (const json& c : list) {
            if (c["id"] == 10) {
                // Carol's conference stays whole in her member's list: her share is her own.
                EXPECT_EQ(c["avatar"].get<std::string>().size(), who.login == std::string("bob") ? 131072u : 0u)
                    << who.login;
                continue;
            }
            EXPECT_EQ(Flag(c, "deleted"), !who.insider) << who.login;
            if (c["avatar"].get<std::string>().size() == 262144u) {
                ++whole;
                EXPECT_EQ(c["descr"].get<std::string>().size(), 8192u);
                EXPECT_EQ(c["members"].size(), who.insider ? 1u : 0u);
            } else {
                // Past her share: without the avatar, the description and the members.
                ++bare;
                EXPECT_EQ(c["avatar"], "");
                EXPECT_FALSE(c.contains("descr"));
                EXPECT_EQ(c["members"].size(), 0u);
                EXPECT_EQ(c["name"].get<std::string>().size(), 1024u);
            }
        }
        EXPECT_EQ(whole, who.insider ? 1 : 0) << who.login;
        EXPECT_EQ(bare, who.insider ? kConferences - 1 : kConferences) << who.login;
    }

    // A join refreshes every list; none of them closes a session.
    auto carol = Logon("carol");
    EXPECT_EQ(JoinReply(carol->Do(Join("carols")))["result"], 1);
    for (auto& p : peers) {
        const json list = LastList(p->ws.Until("\"participants_count\":1", 20s));
        EXPECT_EQ(list.size(), std::size_t(kConferences + 1));
        p->Sync();
        EXPECT_FALSE(p->ws.closed());
    }
    EXPECT_EQ(server.Log().find("WS slow consumer"), std::string::npos);
}

// In id order, each of a founder's conferences is listed whole while it fits in what is left of
// his share, else bare (without avatar, description and members) while that fits, else not at
// all to him and its members (outsiders get the record of a deletion); a conference past the share
// takes nothing of it, so a later, smaller one still fits.
TEST_F(ConferenceLists, PastTheShareConferencesGoBareOrAreLeftOut)
{
    server.env()["ZV_CONFERENCE_LIST_BYTES_PER_USER"] = "4096";
    for (int id = 1; id <= 4; ++id) {
        AddConference(id, std::string(1, static_cast<char>('a' + id - 1)), 1);
        AddMember(id, 2, 0, 0);
    }
    Sql("update conferences set avatar = replace(hex(zeroblob(1500)), '0', 'v'), descr = 'about' where id in (1, 2);"
        "update conferences set name = replace(hex(zeroblob(500)), '0', 'n') where id = 3");
    Start();
    Peer alice(server.port()), bob(server.port()), dave(server.port());
    const json lists[] = {json::parse(ListAtLogon(alice, "alice"))["conferences_list"],
                          json::parse(ListAtLogon(bob, "bob"))["conferences_list"]};
    for (const json& list : lists) {
        ASSERT_EQ(list.size(), 3u) << list.dump().substr(0, 2000);
        EXPECT_EQ(list[0]["id"], 1);
        EXPECT_EQ(list[0]["avatar"].get<std::string>().size(), 3000u);
        EXPECT_EQ(list[0]["descr"], "about");
        EXPECT_EQ(list[0]["members"].size(), 1u);
        EXPECT_EQ(list[1]["id"], 2);
        EXPECT_EQ(list[1]["avatar"], "");
        EXPECT_FALSE(list[1].contains("descr"));
        EXPECT_EQ(list[1]["members"].size(), 0u);
        EXPECT_EQ(list[1]["tag"], "b");
        EXPECT_EQ(list[2]["id"], 4);
        EXPECT_EQ(list[2]["members"].size(), 1u);
    }
    EXPECT_TRUE(Flag(lists[0][0], "connect_members"));
    const json outsider = json::parse(ListAtLogon(dave, "dave"))["conferences_list"];
    ASSERT_EQ(outsider.size(), 4u);
    // An outsider gets none of the avatars and descriptions.
    EXPECT_EQ(outsider[0]["avatar"], "");
    EXPECT_FALSE(outsider[0].contains("descr"));
    EXPECT_EQ(outsider[1]["avatar"], "");
    EXPECT_EQ(outsider[2], json::parse(R"({"id":3,"avatar":"","participants_count":0,"deleted":1,"members":[]})"));
    EXPECT_EQ(outsider[3]["tag"], "d");
    for (const json& c : outsider)
        EXPECT_TRUE(Flag(c, "deleted"));
}

}  // namespace
