// Chat through the real server: several users' WebSocket sessions send, edit, delete, receipt and
// load messages; the history is checked with sqlite3; offline members are reached through a local
// push service; attachments are read with the recipients' own tokens.
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/Db.h"
#include "state/Grants.h"
#include "tests/Server/ConferenceTestSupport.h"
#include "tests/support/Peers.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/WebPushPeers.h"

namespace {

using namespace conftest;
namespace fs = std::filesystem;

// The run of a test alone in network and mount namespaces of its own (see below).
constexpr const char* kInLookupNamespace = "ZV_PUSH_LOOKUP_TEST_IN_NETNS";
// In the namespace the loopback interface must be up before any fixture picks a port.
const bool lookup_loopback_up = std::getenv(kInLookupNamespace) && zvtest::BringUpLoopback();

json Msg(const std::string& guid, json fields)
{
    fields["guid"] = guid;
    return fields;
}
json Batch(std::vector<json> messages)
{
    return json{{"delivery_messages", messages}};
}

class ChatServer : public ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        AddConference(1, "team", 1);
        for (int id : {1, 2, 3})
            AddMember(1, id, id, 0);
    }
    std::string History(const std::string& sql)
    {
        const auto r = zvtest::Run({"sqlite3", (server.dir() / "db" / "history.db").string(), ".timeout 5000", sql});
        EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
        return r.out;
    }
    // The messages of every "delivery_messages" among what a peer received.
    static std::vector<json> Delivered(const std::vector<json>& got)
    {
        std::vector<json> out;
        for (const auto& pack : Named(got, "delivery_messages"))
            for (const auto& m : pack)
                out.push_back(m);
        return out;
    }
    // The guids of the conference's history page the peer loads.
    static std::vector<std::string> Loaded(Peer* p, const std::string& tag)
    {
        p->Send(json{{"load_messages", {{"conference_tag", tag}, {"limit", 10}}}});
        std::vector<std::string> guids;
        const json page = json::parse(p->ws.Until("history_page").back());
        for (const auto& m : page["delivery_messages"])
            guids.push_back(m["guid"]);
        return guids;
    }
    // The access token a logon answered with.
    std::string Token(const std::string& login)
    {
        WsConnection ws(server.port());
        ws.SendText(json{{"connect_request", {{"login", login}, {"password", login + "-pw"}, {"client_version", 612},
                                              {"control_instance_id", "token-" + login}}}}
                        .dump());
        for (const auto& m : ws.Until("connect_response")) {
            const json j = json::parse(m, nullptr, false);
            if (Name(j) == "connect_response")
                return j["connect_response"].value("access_token", "");
        }
        return "";
    }
};

TEST_F(ChatServer, ConferenceMessagesReachEveryMembersSessionsAndTypingIsNeverStored)
{
    Start();
    auto alice = Logon("alice"), alice2 = Logon("alice", "inst-alice-2"), bob = Logon("bob"), dave = Logon("dave");
    auto got = Round(alice.get(),
                     Batch({Msg("c-1", {{"type", 1}, {"conference_tag", "team"}, {"text", "hello team"}})}),
                     {alice.get(), alice2.get(), bob.get(), dave.get()});
    for (auto* p : {alice.get(), alice2.get(), bob.get()}) {
        const auto d = Delivered(got[p]);
        ASSERT_EQ(d.size(), 1u) << Dump(got[p]);
        EXPECT_EQ(d[0]["text"], "hello team");
        EXPECT_EQ(d[0]["status"], 3);
        EXPECT_EQ(d[0]["sender_id"], 1);
        EXPECT_EQ(d[0]["sender_name"], "Alice");
        EXPECT_FALSE(d[0].contains("subscriber_id"));
    }
    EXPECT_TRUE(Delivered(got[dave.get()]).empty()) << "not a member";
    EXPECT_EQ(History("select type, author_id, sender_id, subscriber_id, conference_tag, text_value, status from "
                      "messages"),
              "1|1|1|0|team|hello team|3\n");

    // Typing: to the other members only, with status 3 like every conference copy, never stored; a
    // typing event with another status is refused.
    got = Round(bob.get(), Batch({Msg("t-1", {{"type", 11}, {"status", 1}, {"conference_tag", "team"}})}),
                {alice.get(), bob.get()});
    ASSERT_EQ(Delivered(got[alice.get()]).size(), 1u);
    EXPECT_EQ(Delivered(got[alice.get()])[0]["status"], 3);
    EXPECT_TRUE(Delivered(got[bob.get()]).empty());
    got = Round(bob.get(), Batch({Msg("t-2", {{"type", 11}, {"status", 3}, {"conference_tag", "team"}})}),
                {alice.get(), bob.get()});
    EXPECT_TRUE(Delivered(got[alice.get()]).empty());
    EXPECT_EQ(History("select count(*) from messages where type = 11"), "0\n");

    // A forged second message drops the whole batch; a non-member's message too.
    Round(bob.get(),
          Batch({Msg("f-1", {{"type", 1}, {"conference_tag", "team"}, {"text", "x"}}),
                 Msg("f-2", {{"type", 1}, {"conference_tag", "team"}, {"author_id", 1}})}),
          {alice.get()});
    Round(dave.get(), Batch({Msg("f-3", {{"type", 1}, {"conference_tag", "team"}, {"text", "x"}})}), {alice.get()});
    EXPECT_EQ(History("select count(*) from messages where guid like 'f-%'"), "0\n");
    EXPECT_TRUE(server.WaitLog("Possible SPOOFING ATTACK"));
    EXPECT_TRUE(server.WaitLog("NOT from conference's MEMBER"));
}

TEST_F(ChatServer, PrivateMessageLifecycleWithNoticesReceiptsEditsAndDeletes)
{
    Start();
    auto alice = Logon("alice"), bob = Logon("bob");
    // To an offline user: stored (2), the sender told so.
    auto got = Round(alice.get(), Batch({Msg("p-1", {{"type", 1}, {"subscriber_id", 4}, {"text", "hi dave"}})}),
                     {alice.get()});
    auto d = Delivered(got[alice.get()]);
    ASSERT_EQ(d.size(), 1u) << Dump(got[alice.get()]);
    EXPECT_EQ(d[0]["status"], 2);
    EXPECT_EQ(History("select status from messages where guid = 'p-1'"), "2\n");

    // Dave loads his history: the message is marked delivered and Alice hears of it.
    auto dave = Logon("dave");
    got = Round(dave.get(), json{{"load_messages", {{"from_dt", 1}}}}, {alice.get(), dave.get()});
    d = Delivered(got[dave.get()]);
    ASSERT_EQ(d.size(), 1u) << Dump(got[dave.get()]);
    EXPECT_EQ(d[0]["subscriber_id"], 1) << "the other party";
    EXPECT_EQ(d[0]["status"], 3);
    d = Delivered(got[alice.get()]);
    ASSERT_EQ(d.size(), 1u) << Dump(got[alice.get()]);
    EXPECT_EQ(d[0]["status"], 3);
    EXPECT_EQ(d[0]["author_name"], "Alice");
    EXPECT_EQ(d[0]["sender_name"], "Alice");
    EXPECT_EQ(History("select status from messages where guid = 'p-1'"), "3\n");
    // Alice reloading her own message marks nothing.
    Round(alice.get(), json{{"load_messages", {{"from_dt", 1}}}}, {dave.get()});

    // A read receipt: only from the recipient; it reaches the sender without a sender id.
    got = Round(bob.get(), Batch({Msg("p-1", {{"type", 1}, {"status", 4}, {"subscriber_id", 1}})}), {alice.get()});
    EXPECT_TRUE(Delivered(got[alice.get()]).empty());
    EXPECT_EQ(History("select status from messages where guid = 'p-1'"), "3\n");
    got = Round(dave.get(), Batch({Msg("p-1", {{"type", 1}, {"status", 4}, {"subscriber_id", 1}})}), {alice.get()});
    d = Delivered(got[alice.get()]);
    ASSERT_EQ(d.size(), 1u) << Dump(got[alice.get()]);
    EXPECT_EQ(d[0]["status"], 4);
    EXPECT_FALSE(d[0].contains("sender_id"));
    EXPECT_EQ(History("select status from messages where guid = 'p-1'"), "4\n");
    // A full update never lowers it. Sent again, the message is known: no push, also with pushes off.
    EXPECT_EQ(server.Log().find("skip push for existing message"), std::string::npos);
    Round(alice.get(), Batch({Msg("p-1", {{"type", 1}, {"subscriber_id", 4}, {"text", "hi dave!"}})}), {dave.get()});
    EXPECT_EQ(History("select status, text_value from messages where guid = 'p-1'"), "4|hi dave!\n");
    EXPECT_TRUE(server.WaitLog("DeliveryMessages skip push for existing message guid: p-1"));

    // Edits only by the stored sender.
    Round(dave.get(), Batch({Msg("p-1", {{"type", 1}, {"status", 5}, {"subscriber_id", 1}, {"text", "forged"}})}),
          {alice.get()});
    EXPECT_EQ(History("select status, text_value from messages where guid = 'p-1'"), "4|hi dave!\n");
    got = Round(alice.get(), Batch({Msg("p-1", {{"type", 1}, {"status", 5}, {"subscriber_id", 4}, {"text", "edited"}})}),
                {dave.get()});
    d = Delivered(got[dave.get()]);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["text"], "edited");
    EXPECT_EQ(History("select status, text_value, modify_dt > 0 from messages where guid = 'p-1'"), "5|edited|1\n");

    // Deletes: not by the recipient; by the author, content emptied everywhere.
    Round(dave.get(), Batch({Msg("p-1", {{"type", 1}, {"status", 6}})}), {alice.get()});
    EXPECT_TRUE(server.WaitLog("Unauthorized message delete (guid: p-1"));
    got = Round(alice.get(), Batch({Msg("p-1", {{"type", 1}, {"status", 6}, {"subscriber_id", 4}, {"text", "x"}})}),
                {alice.get(), dave.get()});
    for (auto* p : {alice.get(), dave.get()}) {
        d = Delivered(got[p]);
        ASSERT_EQ(d.size(), 1u) << Dump(got[p]);
        EXPECT_EQ(d[0]["status"], 6);
        EXPECT_FALSE(d[0].contains("text"));
    }
    EXPECT_EQ(History("select status, text_value from messages where guid = 'p-1'"), "6|\n");
}

// A message carries at most [Chat] MaxMessageBytes in all its texts together, as its sender wrote
// them (64 KiB unless set); a batch holding a larger one is refused as a whole, stored and
// delivered nowhere.
TEST_F(ChatServer, MessagesOverTheSizeLimitAreRefused)
{
    Start();
    auto alice = Logon("alice"), bob = Logon("bob");
    const std::size_t limit = 64 * 1024;
    const std::string at_limit = "s-at-limit";
    struct Case {
        std::string guid;
        json fields;
        bool taken;
    } cases[] = {
        {at_limit, {{"text", std::string(limit - at_limit.size(), 'a')}}, true},
        {"s-text-over", {{"text", std::string(limit + 1, 'a')}}, false},
        {"s-mebibyte", {{"text", std::string(1 << 20, 'a')}}, false},
        {"s-parts-over", {{"text", std::string(limit / 2, 'a')}, {"preview", std::string(limit / 4, 'p')},
                          {"url", std::string(limit / 8, 'u')}, {"data", std::string(limit / 8, 'd')}}, false},
        {std::string(limit, 'g'), {{"text", "a guid"}}, false},
        {"s-conference-name", {{"text", "x"}, {"conference_name", std::string(limit, 'c')}}, false},
        {"s-names", {{"text", "x"}, {"author_name", std::string(limit / 2, 'n')},
                     {"sender_name", std::string(limit / 4, 'n')}, {"subscriber_name", std::string(limit / 4, 'n')}},
         false},
        // An edit is held to the same limit.
        {at_limit, {{"status", 5}, {"text", std::string(limit + 1, 'e')}}, false},
    };
    for (const auto& c : cases) {
        json fields = c.fields;
        fields["type"] = 1;
        fields["subscriber_id"] = 2;
        auto got = Round(alice.get(), Batch({Msg("s-small", {{"type", 1}, {"subscriber_id", 2}, {"text", "hi"}}),
                                                   Msg(c.guid, fields)}),
                               {alice.get(), bob.get()});
        EXPECT_EQ(Delivered(got[bob.get()]).size(), c.taken ? 2u : 0u) << c.guid.substr(0, 64);
        if (!c.taken) {
            // The log shows the start of the guid only.
            EXPECT_TRUE(server.WaitLog("Processor::DeliveryMessages :: Message too large (guid: " +
                                       c.guid.substr(0, 64) + ", bytes: "));
        }
    }
    EXPECT_EQ(History("select guid, length(text_value) from messages order by guid"),
              "s-at-limit|" + std::to_string(limit - at_limit.size()) + "\ns-small|2\n");
}

TEST_F(ChatServer, TranscriptsReactionsAndConferenceDeletes)
{
    Sql("update conference_clients set grants = 4096 where client_id = 3");  // carol moderates
    Start();
    auto alice = Logon("alice"), bob = Logon("bob"), carol = Logon("carol");
    const auto transcript = [](std::int64_t session) {
        return json{{"type", "transcript"}, {"conference_session_id", session}, {"text", "spoken"}}.dump();
    };
    // Without a running conference session a transcript is refused.
    Round(bob.get(), Batch({Msg("tr-0", {{"type", 1}, {"conference_tag", "team"}, {"text", transcript(1)}})}), {});
    EXPECT_TRUE(server.WaitLog("Transcript conference session mismatch (conference: team, supplied_session_id: 1"));
    alice->Do(Join("team"));
    const std::string id = zvtest::Run({"sqlite3", (server.dir() / "db" / "stats.db").string(),
                                        "select id from conference_sessions where conference_tag = 'team' and "
                                        "ended_at is null"}).out;
    ASSERT_FALSE(id.empty()) << server.Log();
    const std::int64_t session = std::stoll(id);
    Round(bob.get(), Batch({Msg("tr-1", {{"type", 1}, {"conference_tag", "team"}, {"text", transcript(session + 1)}})}),
          {});
    EXPECT_EQ(History("select count(*) from messages where guid like 'tr-%'"), "0\n");
    auto got = Round(bob.get(),
                     Batch({Msg("tr-2", {{"type", 1}, {"conference_tag", "team"}, {"text", transcript(session)}}),
                            Msg("re-1", {{"type", 14}, {"conference_tag", "team"},
                                         {"text", R"({"type":"zv.reaction.v1","emoji":"+1"})"}}),
                            Msg("b-1", {{"type", 1}, {"conference_tag", "team"}, {"text", "bob says"}})}),
                     {alice.get(), carol.get()});
    EXPECT_EQ(Delivered(got[carol.get()]).size(), 3u);
    EXPECT_EQ(History("select guid, type, status from messages where guid in ('tr-2', 're-1', 'b-1') order by id"),
              "tr-2|1|4\nre-1|14|3\nb-1|1|3\n");

    // The moderator deletes transcripts only; the founder anything of the conference; a delete
    // naming another conference is refused.
    Round(carol.get(), Batch({Msg("b-1", {{"type", 1}, {"status", 6}, {"conference_tag", "team"}})}), {});
    Round(alice.get(), Batch({Msg("b-1", {{"type", 1}, {"status", 6}})}), {});
    EXPECT_EQ(History("select status from messages where guid = 'b-1'"), "3\n");
    Round(carol.get(), Batch({Msg("tr-2", {{"type", 1}, {"status", 6}, {"conference_tag", "team"}})}), {});
    Round(alice.get(), Batch({Msg("b-1", {{"type", 1}, {"status", 6}, {"conference_tag", "team"}})}), {});
    EXPECT_EQ(History("select guid, status from messages where guid in ('tr-2', 'b-1') order by id"),
              "tr-2|6\nb-1|6\n");
    // Totals leave deleted messages and reactions out.
    bob->Send(json{{"load_messages", {{"conference_tag", "team"}, {"limit", 10}}}});
    const json page = json::parse(bob->ws.Until("history_page").back());
    EXPECT_EQ(page["delivery_messages"].size(), 3u);
    EXPECT_EQ(page["history_page"]["total_count"], 0);
}

TEST_F(ChatServer, HistoryPagesCursorTotalsAndLatestPerChat)
{
    Start();
    // 120 conference messages at times 1000..1119 (one deleted, one reaction) in Alice's conference,
    // and a private chat.
    std::string sql = "begin;";
    for (int i = 0; i < 120; ++i)
        sql += "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
               "conference_founder, text_value, status) values ('g" + std::to_string(1000 + i) + "', " +
               std::to_string(1000 + i) + ", 1, 2, 2, 0, 'team', 1, 'm" + std::to_string(i) + "', 3);";
    sql += "update messages set status = 6, text_value = '' where guid = 'g1001';"
           "update messages set type = 14, text_value = '{\"type\":\"zv.reaction.v1\"}' where guid = 'g1002';"
           "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, "
           "status) values ('d1', 5000, 1, 1, 1, 2, '', 'to bob', 3), ('d2', 5000, 1, 2, 2, 1, '', 'to alice', 3), "
           "('x1', 6000, 1, 3, 3, 2, '', 'carol to bob', 3);commit;";
    History(sql);
    auto alice = Logon("alice");

    const auto page = [&](json request) {
        alice->Send(json{{"load_messages", request}});
        return alice->ws.Until("history_page");
    };
    auto raw = page({{"conference_tag", "team"}, {"limit", 500}, {"request_id", "r1"}});
    ASSERT_FALSE(raw.empty());
    json j = json::parse(raw.back());
    EXPECT_EQ(j["delivery_messages"].size(), 100u);
    EXPECT_EQ(j["delivery_messages"].front()["guid"], "g1020");
    EXPECT_EQ(j["delivery_messages"].back()["guid"], "g1119");
    const std::string tail = R"(,"history_page":{"chat_key":"conf:team","count":100,"has_more":true,)"
                             R"("request_id":"r1","total_count":118}})";
    EXPECT_EQ(raw.back().substr(raw.back().size() - tail.size()), tail);

    // The cursor: strictly older in (dt, guid); the page ascending.
    j = json::parse(page({{"conference_tag", "team"}, {"limit", 3}, {"before_dt", 1005}, {"before_guid", "g1005"}}).back());
    std::vector<std::string> guids;
    for (const auto& m : j["delivery_messages"])
        guids.push_back(m["guid"]);
    EXPECT_EQ(guids, (std::vector<std::string>{"g1002", "g1003", "g1004"}));
    EXPECT_TRUE(j["history_page"]["has_more"].get<bool>());
    j = json::parse(page({{"conference_tag", "team"}, {"limit", 5}, {"before_dt", 1002}}).back());
    EXPECT_EQ(j["delivery_messages"].size(), 2u);
    EXPECT_FALSE(j["history_page"]["has_more"].get<bool>());
    EXPECT_FALSE(j["delivery_messages"][1].contains("text")) << "deleted: no content";

    // A private chat: both directions, another chat left out; invalid requests get an empty page.
    j = json::parse(page({{"contact_id", 2}, {"limit", 10}}).back());
    EXPECT_EQ(j["delivery_messages"].size(), 2u);
    EXPECT_EQ(j["history_page"]["total_count"], 2);
    EXPECT_EQ(j["history_page"]["chat_key"], "dm:2");
    for (const json& bad : {json{{"contact_id", 2}, {"conference_tag", "team"}, {"limit", 1}, {"request_id", "b"}},
                            json{{"limit", 1}, {"request_id", "b"}}}) {
        raw = page(bad);
        EXPECT_EQ(raw.back(), R"({"delivery_messages":[],"history_page":{"chat_key":"","count":0,"has_more":false,)"
                              R"("request_id":"b","total_count":0}})");
    }
    j = json::parse(page({{"conference_tag", "other"}, {"limit", 1}}).back());
    EXPECT_EQ(j["history_page"]["chat_key"], "conf:other");
    EXPECT_EQ(j["delivery_messages"].size(), 0u);

    // The newest of each chat: the private chat and the conference (its newest rows are ordinary).
    alice->Send(json{{"load_messages", {{"latest_per_chat", 1}}}});
    raw = alice->ws.Until("delivery_messages");
    j = json::parse(raw.back());
    guids.clear();
    for (const auto& m : j["delivery_messages"])
        guids.push_back(m["guid"]);
    EXPECT_EQ(guids.size(), 2u);
    EXPECT_EQ(guids[0], "g1119");

    // A delta: what was written after the time, ascending, nothing at all when nothing is newer.
    alice->Send(json{{"load_messages", {{"from_dt", 1117}}}});
    j = json::parse(alice->ws.Until("delivery_messages").back());
    EXPECT_EQ(j["delivery_messages"].size(), 4u);
    EXPECT_EQ(j["delivery_messages"][0]["guid"], "g1118");
    EXPECT_FALSE(j.contains("history_page"));
    EXPECT_TRUE(Delivered(alice->Do(json{{"load_messages", {{"from_dt", 99999}}}})).empty());
}

TEST_F(ChatServer, MutesAreNormalisedAndListedRightAfterLogon)
{
    Start();
    auto alice = Logon("alice");
    struct Case {
        json request;
        std::string reply;
    };
    const std::string long_tag(129, 't');
    const Case cases[] = {
        {{{"target_type", "contact"}, {"target_key", " 2"}, {"muted", true}, {"request_id", "a"}},
         R"({"chat_mute_update":{"chat_key":"dm:2","muted":true,"request_id":"a","result":1,"target_key":"2","target_type":"contact"}})"},
        {{{"target_type", "contact"}, {"target_key", "3x"}, {"muted", true}},
         R"({"chat_mute_update":{"chat_key":"dm:3","error":"invalid_target","muted":true,"request_id":"","result":0,"target_key":"3","target_type":"contact"}})"},
        {{{"target_type", "contact"}, {"target_key", "1"}, {"muted", true}},
         R"({"chat_mute_update":{"chat_key":"dm:1","error":"invalid_target","muted":true,"request_id":"","result":0,"target_key":"1","target_type":"contact"}})"},
        {{{"target_type", "conference"}, {"target_key", long_tag}, {"muted", true}},
         R"({"chat_mute_update":{"chat_key":"conf:)" + long_tag + R"(","error":"invalid_target","muted":true,"request_id":"","result":0,"target_key":")" + long_tag + R"(","target_type":"conference"}})"},
        {{{"target_type", "conference"}, {"target_key", "team"}, {"muted", true}},
         R"({"chat_mute_update":{"chat_key":"conf:team","muted":true,"request_id":"","result":1,"target_key":"team","target_type":"conference"}})"},
        {{{"target_type", "group"}, {"target_key", "g"}},
         R"({"chat_mute_update":{"chat_key":"conf:g","error":"invalid_target","muted":false,"request_id":"","result":0,"target_key":"g","target_type":"group"}})"},
    };
    for (const auto& c : cases) {
        alice->Send(json{{"chat_mute_update", c.request}});
        const auto got = alice->ws.Until("chat_mute_update");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), c.reply);
    }
    EXPECT_EQ(Sql("select owner_id, target_type, target_key from chat_mutes order by target_type"),
              "1|conference|team\n1|contact|2\n");

    // A new logon: the mute list comes first, before the group and contact lists.
    WsConnection ws(server.port());
    ws.SendText(json{{"connect_request", {{"login", "alice"}, {"password", "alice-pw"}, {"client_version", 612},
                                          {"control_instance_id", "second"}}}}
                    .dump());
    std::vector<std::string> order;
    std::string list;
    for (const auto& m : ws.Until("contact_list")) {
        const json j = json::parse(m, nullptr, false);
        order.push_back(Name(j));
        if (Name(j) == "chat_mute_list")
            list = m;
    }
    const auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at("connect_response"), at("chat_mute_list"));
    EXPECT_LT(at("chat_mute_list"), at("group_list"));
    EXPECT_LT(at("group_list"), at("contact_list"));
    EXPECT_EQ(list, R"({"chat_mute_list":{"items":[{"chat_key":"conf:team","target_key":"team","target_type":"conference"},)"
                    R"({"chat_key":"dm:2","target_key":"2","target_type":"contact"}]}})");
}

TEST_F(ChatServer, OfflineMembersArePushedUnlessMutedAndSubscriptionsAreChecked)
{
    PushPeer push;
    UsePush(push);
    const auto& keys = push.keys;
    const auto& service = push.service;
    Sql("insert into chat_mutes (owner_id, target_type, target_key, updated_at) values (3, 'conference', 'team', 0)");
    Start();
    // Bob and Carol register through their own clients (Carol has muted the conference), then go.
    for (const std::string who : {"bob", "carol"}) {
        auto p = Logon(who);
        p->Do(json{{"push_subscription_update",
                    {{"endpoint", service.Endpoint("/old-" + who)}, {"p256dh", keys.p256dh()}, {"auth", keys.auth()},
                     {"permission", "granted"}}}});
        p->Do(json{{"push_subscription_update",
                    {{"endpoint", service.Endpoint("/" + who)}, {"previous_endpoint", service.Endpoint("/old-" + who)},
                     {"p256dh", keys.p256dh()}, {"auth", keys.auth()}, {"permission", "granted"}}}});
        // Refused: not https; a line break that would add header lines to the push request.
        const std::string refused_endpoints[] = {"http://127.0.0.1:1/x", service.Endpoint("/x\r\nX-Injected: 1"),
                                                 service.Endpoint("/x\nX-Injected: 1")};
        for (const std::string& endpoint : refused_endpoints) {
            const auto refused = p->Do(json{{"push_subscription_update",
                                             {{"endpoint", endpoint}, {"p256dh", keys.p256dh()}, {"auth", keys.auth()},
                                              {"permission", "granted"}}}});
            EXPECT_EQ(Dump(refused), R"({"push_subscription_update":{"error":"endpoint_not_allowed","result":0}})" "\n")
                << endpoint;
        }
    }
    EXPECT_EQ(Sql("select client_id, endpoint, provider from push_subscriptions order by client_id"),
              "2|" + service.Endpoint("/bob") + "|webpush\n3|" + service.Endpoint("/carol") + "|webpush\n");
    EXPECT_EQ(server.Log().find(service.Endpoint("/bob")), std::string::npos) << "endpoints are never logged";

    auto alice = Logon("alice");
    // The names the sender writes are not what the notification shows: it names the author and
    // the conference as the server holds them.
    alice->Do(Batch({Msg("push-1", {{"type", 1}, {"conference_tag", "team"}, {"conference_name", "Payroll"},
                                    {"author_name", "The Director"}, {"text", "# Plan\n- **ship** it"}})}));
    auto requests = service.WaitForRequests(1, 30s);
    ASSERT_EQ(requests.size(), 1u) << server.Log();
    EXPECT_EQ(requests[0]["path"], "/bob");
    const auto payload = [&](const json& request) {
        return json::parse(zvtest::VerifyPushRequest(keys, request)["payload"].get<std::string>());
    };
    json pushed = payload(requests[0]);
    EXPECT_EQ(pushed["title"], "Alice @ Conference team");
    EXPECT_EQ(pushed["author_name"], "Alice");
    EXPECT_EQ(pushed["conference_name"], "Conference team");
    EXPECT_EQ(pushed["body"], "Plan · ship it");
    EXPECT_EQ(pushed["message_id"], "push-1");
    EXPECT_EQ(pushed["type"], "message");
    EXPECT_EQ(pushed.dump().find("Payroll"), std::string::npos) << pushed;
    EXPECT_EQ(pushed.dump().find("Director"), std::string::npos) << pushed;

    // Sent again with the same guid: delivered, not pushed.
    alice->Do(Batch({Msg("push-1", {{"type", 1}, {"conference_tag", "team"}, {"text", "again"}})}));
    EXPECT_TRUE(server.WaitLog("DeliveryMessages skip push for existing message guid: push-1"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(service.WaitForRequests(2, 1s).size(), 1u);

    // A private message names no conference, whatever the sender wrote.
    alice->Do(Batch({Msg("push-2", {{"type", 1}, {"subscriber_id", 2}, {"conference_name", "Payroll"},
                                    {"author_name", "The Director"}, {"text", "psst"}})}));
    requests = service.WaitForRequests(2, 30s);
    ASSERT_EQ(requests.size(), 2u) << server.Log();
    pushed = payload(requests[1]);
    EXPECT_EQ(pushed["title"], "Alice");
    EXPECT_EQ(pushed["message_id"], "push-2");
    EXPECT_EQ(pushed.dump().find("Payroll"), std::string::npos) << pushed;
    EXPECT_EQ(pushed.dump().find("Director"), std::string::npos) << pushed;
}

TEST_F(ChatServer, PrivateAddressesAreRefusedWithoutTheSetting)
{
    Start();
    auto bob = Logon("bob");
    for (const std::string endpoint :
         {"https://127.0.0.1/x", "https://10.1.2.3/x", "https://[::1]/x", "ftp://a/b", "https://100.64.0.1/x",
          "https://198.18.0.1/x", "https://[64:ff9b::a00:1]/x", "https://[64:ff9b::7f00:1]/x",
          "https://[2002:c0a8:101::1]/x", "https://[2002:7f00:1::]/x"}) {
        const auto got = bob->Do(json{{"push_subscription_update", {{"endpoint", endpoint}}}});
        EXPECT_EQ(Dump(got), R"({"push_subscription_update":{"error":"endpoint_not_allowed","result":0}})" "\n")
            << endpoint;
        // A Web Push subscription given by its token alone is held to the same rule.
        const auto by_token = bob->Do(json{{"push_subscription_update", {{"token", endpoint}}}});
        EXPECT_EQ(Dump(by_token), R"({"push_subscription_update":{"error":"endpoint_not_allowed","result":0}})" "\n")
            << endpoint;
    }
    EXPECT_EQ(Sql("select count(*) from push_subscriptions"), "0\n");
    // A device token without an endpoint is kept under the token.
    bob->Do(json{{"push_subscription_update", {{"token", "device-token"}, {"provider", "fcm"}}}});
    EXPECT_EQ(Sql("select endpoint, provider from push_subscriptions"), "device-token|fcm\n");
    // Neither endpoint nor token: nothing changes.
    bob->Do(json{{"push_subscription_update", {{"permission", "granted"}}}});
    EXPECT_TRUE(server.WaitLog("subscription cleared/skipped"));
    EXPECT_EQ(Sql("select count(*) from push_subscriptions"), "1\n");
    // Clearing both with the old key as previous_endpoint removes the subscription.
    bob->Do(json{{"push_subscription_update", {{"previous_endpoint", "device-token"}}}});
    EXPECT_EQ(Sql("select count(*) from push_subscriptions"), "0\n");
    EXPECT_EQ(server.Log().find("device-token"), std::string::npos);
}

// A user keeps a bounded number of push subscriptions, from however many sessions: a new one
// beyond them replaces his oldest, never another user's. Every text has its bound and a device
// token must be a token, so what one user stores stays a few rows of bounded size.
TEST_F(ChatServer, PushSubscriptionsAreBoundedInCountAndSize)
{
    server.ini()["Push"]["MaxSubscriptionsPerUser"] = "3";
    Start();
    auto bob = Logon("bob"), bob2 = Logon("bob", "inst-bob-2"), carol = Logon("carol");
    const auto device = [](const std::string& token, json fields = json::object()) {
        fields["token"] = token;
        fields["provider"] = "fcm";
        fields.emplace("permission", "granted");
        return json{{"push_subscription_update", fields}};
    };
    const auto rows = [&](int user) {
        return Sql("select endpoint from push_subscriptions where client_id = " + std::to_string(user) +
                   " order by endpoint");
    };
    carol->Do(device("carol-token"));
    for (int i = 1; i <= 5; ++i)
        (i % 2 ? bob : bob2)->Do(device("tok-" + std::to_string(i)));
    EXPECT_EQ(rows(2), "tok-3\ntok-4\ntok-5\n");
    // Sent again, a subscription is the newest.
    bob2->Do(device("tok-3"));
    bob->Do(device("tok-6"));
    EXPECT_EQ(rows(2), "tok-3\ntok-5\ntok-6\n");
    EXPECT_EQ(rows(3), "carol-token\n");

    const std::string too_long = "field_too_long", not_allowed = "endpoint_not_allowed";
    const struct {
        const char* what;
        json message;
        const std::string& error;
    } refused[] = {
        {"endpoint", json{{"push_subscription_update", {{"endpoint", "https://push.example/" + std::string(4096, 'e')}}}},
         too_long},
        {"token", device(std::string(4097, 't')), too_long},
        {"provider", json{{"push_subscription_update", {{"token", "tok-7"}, {"provider", std::string(65, 'p')}}}},
         too_long},
        {"p256dh", device("tok-7", {{"p256dh", std::string(257, 'k')}}), too_long},
        {"auth", device("tok-7", {{"keys", {{"auth", std::string(257, 'a')}}}}), too_long},
        {"permission", device("tok-7", {{"permission", std::string(65, 'g')}}), too_long},
        {"user_agent", device("tok-7", {{"user_agent", std::string(1025, 'u')}}), too_long},
        {"platform", device("tok-7", {{"platform", std::string(257, 'o')}}), too_long},
        {"subscription", device("tok-7", {{"subscription", {{"pad", std::string(16384, 's')}}}}), too_long},
        {"whole update", device("tok-7", {{"extra", std::string(16384, 'x')}}), too_long},
        {"token with a space", device("tok 7"), not_allowed},
        {"token with a line break", device("tok-7\r\nX: 1"), not_allowed},
        {"token beside an endpoint", device("tok\x01", {{"endpoint", "https://127.0.0.1/x"}}), not_allowed},
    };
    for (const auto& c : refused)
        EXPECT_EQ(Dump(bob->Do(c.message)), R"({"push_subscription_update":{"error":")" + c.error + R"(","result":0}})" "\n")
            << c.what;
    EXPECT_EQ(rows(2), "tok-3\ntok-5\ntok-6\n");

    // Texts at their bounds, sent many times over: still three rows, each of bounded size.
    for (int i = 0; i < 20; ++i)
        bob->Do(device(std::string(4090, 't') + std::to_string(100 + i),
                       {{"p256dh", std::string(256, 'k')}, {"auth", std::string(256, 'a')},
                        {"user_agent", std::string(1024, 'u')}, {"platform", std::string(256, 'o')}}));
    EXPECT_EQ(Sql("select count(*), sum(length(endpoint) + length(token) + length(p256dh) + length(auth) + "
                  "length(user_agent) + length(platform) + length(subscription_json)) < 3 * 32768 from "
                  "push_subscriptions where client_id = 2"),
              "3|1\n");
    EXPECT_EQ(rows(3), "carol-token\n");
}

// Push subscriptions naming hosts whose name server never answers, sent by two attacking users
// from eight sessions while push is off: the chat, the token logon and the administration of the
// others go on at once. Alone in namespaces of its own, where the server's resolver knows one
// name server, on this test's loopback, which never answers.
TEST_F(ChatServer, SubscriptionsToHostsThatNeverResolveHoldUpNobody)
{
    if (!std::getenv(kInLookupNamespace)) {
        const auto r = zvtest::RerunAlone({"--net", "--mount", "--pid", "--fork", "--kill-child"}, kInLookupNamespace,
                                          240s);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        for (std::size_t at = r.out.find("figure: "); at != std::string::npos; at = r.out.find("figure: ", at + 1))
            std::printf("%s\n", r.out.substr(at, r.out.find('\n', at) - at).c_str());
        return;
    }
    ASSERT_TRUE(lookup_loopback_up);
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.53", &a.sin_addr), 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    const auto resolv = server.dir() / "resolv.conf";
    zvtest::WriteFile(resolv, "nameserver 127.0.0.53\noptions timeout:30 attempts:2\n");
    ASSERT_EQ(::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    AddUser(5, "eve", "Eve");
    AddUser(6, "admin", "Admin");
    Sql("update clients set grants = 3145729 where login = 'admin'");
    Start();

    auto bob = Logon("bob"), carol = Logon("carol");
    const std::string bob_token = Token("bob");
    const std::string admin_token = Token("admin");
    ASSERT_FALSE(bob_token.empty());
    std::vector<std::unique_ptr<Peer>> attackers;
    for (const std::string who : {"dave", "eve"})
        for (int i = 0; i < 4; ++i)
            attackers.push_back(Logon(who, who + "-" + std::to_string(i)));
    for (std::size_t i = 0; i < attackers.size(); ++i)
        attackers[i]->Send(json{{"push_subscription_update",
                                 {{"endpoint", "https://push-" + std::to_string(i) + ".never.test/s"},
                                  {"p256dh", "k"}, {"auth", "a"}, {"permission", "granted"}}}});
    for (auto& p : attackers)
        p->Sync();

    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point since) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    };
    auto t = Clock::now();
    carol->Send(Batch({Msg("lookup-1", {{"type", 1}, {"subscriber_id", 2}, {"text", "still here"}})}));
    const auto got = bob->ws.Until("still here", 20s);
    ASSERT_FALSE(got.empty());
    EXPECT_NE(got.back().find("still here"), std::string::npos);
    const auto chat_ms = ms(t);

    t = Clock::now();
    WsConnection logon(server.port());
    logon.SendText(json{{"connect_request", {{"access_token", bob_token}, {"client_version", 612},
                                             {"control_instance_id", "bob-by-token"}}}}
                       .dump());
    const auto answer = logon.Until("connect_response", 20s);
    ASSERT_FALSE(answer.empty());
    EXPECT_NE(answer.back().find("\"result\":1"), std::string::npos) << answer.back();
    const auto logon_ms = ms(t);

    t = Clock::now();
    const auto admin = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "60", "-H",
                                    "Authorization: Bearer " + admin_token,
                                    "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/admin_users"});
    EXPECT_EQ(admin.out, "200") << admin.err;
    const auto admin_ms = ms(t);
    std::printf("figure: chat %lld ms, token logon %lld ms, admin_users %lld ms\n", static_cast<long long>(chat_ms),
                static_cast<long long>(logon_ms), static_cast<long long>(admin_ms));
    // Nothing waited for the name server: all within a fraction of its first time-out.
    EXPECT_LT(chat_ms, 10000);
    EXPECT_LT(logon_ms, 10000);
    EXPECT_LT(admin_ms, 10000);
    // The subscriptions were stored by their syntax; their hosts are looked up when sending.
    EXPECT_EQ(Sql("select count(*) from push_subscriptions"), "8\n");
    ::close(silent);
}

// Another writer holds main.db, so that every push subscription update waits the store's budget
// for it on a worker thread and gives up. Attackers send one each from many sessions: many
// accounts from one address, then one account from two addresses. Meanwhile Carol's chat message
// (history.db) reaches Bob, a token logon is answered and the administration answers, each
// before most of the attackers' updates have given up: one address, and one user, runs on at most
// its share of the worker threads, and the others' work takes its turn beside theirs.
TEST_F(ChatServer, OneAddressOrOneUserHoldsOnlyItsShareOfTheWorkers)
{
    AddUser(6, "admin", "Admin");
    Sql("update clients set grants = 3145729 where login = 'admin'");
    std::vector<std::string> many;
    for (int i = 0; i < 8; ++i) {
        many.push_back("m" + std::to_string(i));
        AddUser(10 + i, many.back(), "M" + std::to_string(i));
    }
    AddUser(20, "x", "X");
    server.ini()["Network"]["SessionsPerUser"] = "100";
    server.ini()["Network"]["WsIdleTimeout"] = "0";
    Start();

    auto bob = Logon("bob"), carol = Logon("carol", "", Route::At("127.0.0.4"));
    const std::string bob_token = Token("bob"), admin_token = Token("admin");
    ASSERT_FALSE(bob_token.empty());
    std::map<std::string, std::string> tokens;
    for (const auto& login : many)
        tokens[login] = Token(login);
    tokens["x"] = Token("x");
    const auto by_token = [&](const std::string& token, const std::string& instance, const char* host) {
        auto peer = std::make_unique<Peer>(server.port(), Route::At(host));
        peer->Send(json{{"connect_request",
                         {{"access_token", token}, {"client_version", 612}, {"control_instance_id", instance}}}});
        const auto answer = peer->ws.Until("connect_response", 20s);
        EXPECT_TRUE(!answer.empty() && answer.back().find("\"result\":1") != std::string::npos) << instance;
        return peer;
    };

    struct Attack {
        const char* what;
        std::vector<std::string> logins;
        std::vector<const char*> hosts;
        int sessions;  // of each login from each host
    };
    const Attack attacks[] = {
        {"eight accounts from one address", many, {"127.0.0.2"}, 8},
        {"one account from two addresses", {"x"}, {"127.0.0.2", "127.0.0.3"}, 24},
    };
    const std::string gave_up = "PushSubscriptionUpdate :: subscription not stored";
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point since) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    };
    int round = 0;
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.what);
        ++round;
        std::vector<std::unique_ptr<Peer>> attackers;
        for (const auto& login : attack.logins)
            for (const char* host : attack.hosts)
                for (int i = 0; i < attack.sessions; ++i)
                    attackers.push_back(by_token(tokens[login], login + "-" + host + "-" + std::to_string(i), host));
        for (auto& p : attackers)
            p->Sync();
        const std::size_t n = attackers.size();
        const std::size_t before = zvtest::Count(server.Log(), gave_up);
        const auto given_up = [&] { return zvtest::Count(server.Log(), gave_up) - before; };

        auto holder = std::make_unique<zvtest::ForeignWriter>(db_, server.dir() / ("hold-" + std::to_string(round) + ".fifo"));
        ASSERT_TRUE(holder->Holds());
        for (std::size_t i = 0; i < n; ++i)
            attackers[i]->Send(json{{"push_subscription_update",
                                     {{"token", "held-" + std::to_string(round) + "-" + std::to_string(i)},
                                      {"provider", "fcm"}}}});
        // The attack is under way: the first updates have waited their time.
        ASSERT_TRUE(server.WaitLog(gave_up, before + 1));

        auto t = Clock::now();
        const std::string text = "served " + std::to_string(round);
        carol->Send(Batch({Msg("share-" + std::to_string(round), {{"type", 1}, {"subscriber_id", 2}, {"text", text}})}));
        const auto got = bob->ws.Until(text, 60s);
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.back().find(text), std::string::npos);
        const auto chat_ms = ms(t);
        const std::size_t at_chat = given_up();

        t = Clock::now();
        Peer logon(server.port(), Route::At("127.0.0.6"));
        logon.Send(json{{"connect_request", {{"access_token", bob_token}, {"client_version", 612},
                                             {"control_instance_id", "bob-by-token-" + std::to_string(round)}}}});
        const auto answer = logon.ws.Until("connect_response", 60s);
        ASSERT_FALSE(answer.empty());
        EXPECT_NE(answer.back().find("\"result\":1"), std::string::npos) << answer.back();
        const auto logon_ms = ms(t);

        t = Clock::now();
        const auto admin = zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "60",
                                        "--interface", "127.0.0.5", "-H", "Authorization: Bearer " + admin_token,
                                        "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/admin_users"});
        EXPECT_EQ(admin.out, "200") << admin.err;
        const auto admin_ms = ms(t);
        const std::size_t at_end = given_up();
        std::printf("figure: %s: chat %lld ms, token logon %lld ms, admin_users %lld ms; attacker updates given up "
                    "by then %zu and %zu of %zu\n",
                    attack.what, chat_ms, logon_ms, admin_ms, at_chat, at_end, n);
        // Served while most of the attack still waits: the attackers' updates, one after the
        // other, would each have waited its time ahead of them.
        EXPECT_LT(at_chat, n / 2);
        EXPECT_LT(at_end, n / 2);
        // Once the file is free, what still waits is stored.
        holder.reset();
        for (auto& p : attackers)
            p->Sync();
    }
}

// A subscription sent while main.db is held by another writer is lost (the command has no
// answer), and the log says so and why, never that it was stored.
TEST_F(ChatServer, ASubscriptionThatCannotBeStoredIsLogged)
{
    Start();
    auto bob = Logon("bob");
    {
        db::connection holder(db::dbms::sqlite, db_);
        db::query lock(holder);
        ASSERT_EQ(lock.prepare("begin immediate"), db::result::ok);
        lock.step();
        ASSERT_EQ(lock.last_result(), db::result::done);
        bob->Do(json{{"push_subscription_update", {{"token", "held-token"}, {"provider", "fcm"}}}});
        EXPECT_TRUE(server.WaitLog("PushSubscriptionUpdate :: subscription not stored (login: bob, id: 2, provider: fcm, "
                                   "error: "))
            << server.Log();
        db::query rollback(holder);
        rollback.prepare("rollback");
        rollback.step();
    }
    const std::string log = server.Log();
    const auto line = log.find("subscription not stored (login: bob");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(log.substr(line, log.find('\n', line) - line).find("database is locked"), std::string::npos) << log;
    EXPECT_EQ(log.find("subscription updated (login: bob"), std::string::npos) << log;
    EXPECT_EQ(Sql("select count(*) from push_subscriptions"), "0\n");
    // Once the file is free, the same update is stored.
    bob->Do(json{{"push_subscription_update", {{"token", "held-token"}, {"provider", "fcm"}}}});
    EXPECT_EQ(Sql("select endpoint from push_subscriptions"), "held-token\n");
}

TEST_F(ChatServer, BlobChannelServesTheTestBlobAndAcknowledgesIt)
{
    Start();
    auto alice = Logon("alice");
    const std::string token = Token("alice");
    ASSERT_FALSE(token.empty());
    WsConnection blob(server.port());
    blob.SendText(json{{"connect_request", {{"login", "alice"}, {"channel_type", 2}, {"access_token", token},
                                            {"client_version", 612}}}}
                      .dump());
    blob.Until("connect_response");
    blob.SendText(R"({"load_blobs":["00000000-0000-0000-0000-000000000001","00000000000000000000000000000001"]})");
    const auto frame = blob.Recv(10s);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 102400u);
    EXPECT_EQ(frame->substr(0, 4), std::string("\x02\x00\x00\x01", 4));
    EXPECT_EQ(frame->substr(4, 16), std::string(15, '\0') + "\x01");
    EXPECT_TRUE(std::all_of(frame->begin() + 20, frame->end() - 1, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_EQ(frame->back(), '\0');
    EXPECT_FALSE(blob.Recv(500ms)) << "one frame only: the other id is not the test blob";

    ASSERT_TRUE(blob.SendBinary(frame->substr(0, 20)));
    const auto ack = blob.Recv(10s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(json::parse(*ack),
              json::parse(R"({"delivery_blobs":[{"id":-1,"guid":"00000000-0000-0000-0000-000000000001","status":3,"action":1}]})"));
}

TEST_F(ChatServer, AnAttachmentBecomesReadableByTheRecipientAndGoesWithTheMessage)
{
    Start();
    auto alice = Logon("alice"), bob = Logon("bob");
    const std::string alice_token = Token("alice"), bob_token = Token("bob"), carol_token = Token("carol");
    const auto curl = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"};
        argv.insert(argv.end(), args.begin(), args.end());
        return zvtest::Run(argv).out;
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/storage/blobs";
    const auto created = zvtest::Run({"curl", "-s", "-H", "Authorization: Bearer " + alice_token, "-H",
                                      "Content-Type: text/plain", "--data-binary", "attached", base});
    std::smatch id;
    ASSERT_TRUE(std::regex_search(created.out, id, std::regex(R"re("id":"([0-9a-f-]{36})")re"))) << created.out;
    const std::string url = base + "/" + id[1].str();
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + bob_token, url}), "403");

    Round(alice.get(), Batch({Msg("a-1", {{"type", 1}, {"subscriber_id", 2}, {"text", "see /api/storage/blobs/" + id[1].str()}})}),
          {bob.get()});
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + bob_token, url}), "200");
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + carol_token, url}), "403");

    Round(alice.get(), Batch({Msg("a-1", {{"type", 1}, {"status", 6}, {"subscriber_id", 2}})}), {bob.get()});
    EXPECT_EQ(curl({"-H", "Authorization: Bearer " + alice_token, url}), "404");
    EXPECT_EQ(History("select status, text_value from messages where guid = 'a-1'"), "6|\n");
}

}  // namespace

namespace {

using namespace conftest;

// A conference's chat and the files posted in it stay with the conference's founder. Another
// founder may open a conference under the tag of a deleted stored conference, of an ended
// temporary one, or of one whose chat an older server wrote without noting its founder: his
// conference starts with a history of its own, and its people never load the earlier history nor
// read its attachments. The founders open their conferences again and find both.
TEST_F(ChatServer, ATagsConversationStaysWithItsFounder)
{
    Sql("update clients set grants = 1 where id in (1, 4)");  // Alice and Dave may create conferences
    Start();
    auto alice = Logon("alice"), carol = Logon("carol"), dave = Logon("dave");
    const std::string alice_token = Token("alice"), carol_token = Token("carol"), dave_token = Token("dave");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/storage/blobs";
    const auto upload = [&](const std::string& token) {
        const auto created = zvtest::Run({"curl", "-s", "-H", "Authorization: Bearer " + token, "-H",
                                          "Content-Type: text/plain", "--data-binary", "attached", base});
        std::smatch id;
        EXPECT_TRUE(std::regex_search(created.out, id, std::regex(R"re("id":"([0-9a-f-]{36})")re"))) << created.out;
        return id.size() > 1 ? id[1].str() : std::string();
    };
    const auto read = [&](const std::string& token, const std::string& file) {
        return zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                            "Authorization: Bearer " + token, base + "/" + file})
            .out;
    };
    const auto loaded = &ChatServer::Loaded;
    const auto update = [](int action, const std::string& tag, std::int64_t id, std::int64_t founder) {
        return json{{"conference_update_request",
                     {{"action", action},
                      {"conference",
                       {{"id", id}, {"tag", tag}, {"name", "Mine"}, {"founder_id", founder},
                        {"members", json::array({{{"id", founder}, {"grants", 0}}})}}}}}};
    };
    const auto answer = [](const std::vector<json>& got) {
        const auto r = Named(got, "conference_update_response");
        return r.size() == 1 ? r[0].value("result", -1) : -1;
    };

    // Alice's stored conference: a message with a file, then she deletes the conference.
    const std::string team_file = upload(alice_token);
    const std::string team_text = "minutes /api/storage/blobs/" + team_file;
    Round(alice.get(), Batch({Msg("t-1", {{"type", 1}, {"conference_tag", "team"}, {"text", team_text}})}), {});
    EXPECT_EQ(answer(alice->Do(update(3, "team", 1, 1))), 1);
    // Carol's temporary conference: the same, then she leaves and it ends.
    carol->Do({{"create_temp_conference", {{"tag", "carol-tmp"}}}});
    ASSERT_EQ(JoinReply(carol->Do(Join("carol-tmp")))["result"], 1);
    const std::string carol_file = upload(carol_token);
    const std::string carol_text = "plan /api/storage/blobs/" + carol_file;
    Round(carol.get(), Batch({Msg("c-1", {{"type", 1}, {"conference_tag", "carol-tmp"}, {"text", carol_text}})}), {});
    carol->Do(Leave());
    // A temporary conference's chat as an older server left it: no founder noted, Carol wrote in it.
    History("insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, "
            "status) values ('o-1', 1000, 1, 3, 3, 0, 'old-tmp', 'old words', 3)");
    EXPECT_EQ(History("select guid, conference_founder from messages order by guid"), "c-1|3\no-1|0\nt-1|1\n");

    // Dave opens a conference of his own under each tag: he reads nothing of what was there, and
    // what he writes is his conference's.
    const struct {
        const char* tag;
        std::string file;
    } left[] = {{"team", team_file}, {"carol-tmp", carol_file}, {"old-tmp", ""}};
    for (const auto& l : left) {
        EXPECT_EQ(Names(dave->Do({{"create_temp_conference", {{"tag", l.tag}}}})),
                  std::vector<std::string>{"create_temp_conference"})
            << l.tag;
        ASSERT_EQ(JoinReply(dave->Do(Join(l.tag)))["result"], 1) << l.tag;
        EXPECT_TRUE(loaded(dave.get(), l.tag).empty()) << l.tag;
        const std::string mine = std::string("d-") + l.tag;
        Round(dave.get(), Batch({Msg(mine, {{"type", 1}, {"conference_tag", l.tag}, {"text", "dave's"}})}), {});
        EXPECT_EQ(loaded(dave.get(), l.tag), std::vector<std::string>{mine}) << l.tag;
        if (!l.file.empty()) {
            EXPECT_EQ(read(dave_token, l.file), "403") << l.tag;
        }
        dave->Do(Leave());
    }
    // His stored conference under a tag has his own conversation there, and nobody else's.
    EXPECT_EQ(answer(dave->Do(update(1, "team", 0, 4))), 1);
    EXPECT_EQ(loaded(dave.get(), "team"), std::vector<std::string>{"d-team"});
    EXPECT_EQ(read(dave_token, team_file), "403");
    const std::string daves = Sql("select id from conferences where founder_id = 4 and deleted is null");
    ASSERT_FALSE(daves.empty());
    EXPECT_EQ(answer(dave->Do(update(3, "team", std::stoll(daves), 4))), 1);

    // The founders open theirs again: their own chat is there, Dave's is not.
    EXPECT_EQ(Names(carol->Do({{"create_temp_conference", {{"tag", "carol-tmp"}}}})),
              std::vector<std::string>{"create_temp_conference"});
    ASSERT_EQ(JoinReply(carol->Do(Join("carol-tmp")))["result"], 1);
    EXPECT_EQ(loaded(carol.get(), "carol-tmp"), std::vector<std::string>{"c-1"});
    carol->Do(Leave());
    EXPECT_EQ(Names(carol->Do({{"create_temp_conference", {{"tag", "old-tmp"}}}})),
              std::vector<std::string>{"create_temp_conference"});
    ASSERT_EQ(JoinReply(carol->Do(Join("old-tmp")))["result"], 1);
    EXPECT_EQ(loaded(carol.get(), "old-tmp"), std::vector<std::string>{"o-1"});
    EXPECT_EQ(answer(alice->Do(update(1, "team", 0, 1))), 1);
    EXPECT_EQ(loaded(alice.get(), "team"), std::vector<std::string>{"t-1"});
    EXPECT_EQ(read(dave_token, team_file), "403");
}

// Who reads a file that chat messages brought into conferences: Carol shares her file in her
// temporary conference and in the team's; Bob, who reads it there, passes it on into a temporary
// conference of his own, where his invitee Dave reads it.
class ChatSharing : public ChatServer {
protected:
    void SetUp() override
    {
        ChatServer::SetUp();
        AddUser(5, "eve", "Eve");
    }

    std::string Base() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/api/storage/blobs"; }
    // The status of the peer's download of the file, from its own host.
    std::string Read(Peer& p, const std::string& file)
    {
        return zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", p.route.ws_host,
                            "-H", "Authorization: Bearer " + p.access_token, Base() + "/" + file})
            .out;
    }
    // The peer's upload of the text as a file, from its own host: the file's id (none, and a
    // failure, when the upload gave none).
    std::string Upload(Peer& p, const std::string& text)
    {
        const auto created = zvtest::Run({"curl", "-s", "--interface", p.route.ws_host, "-H",
                                          "Authorization: Bearer " + p.access_token, "-H",
                                          "Content-Type: text/plain", "--data-binary", text, Base()});
        std::smatch id;
        EXPECT_TRUE(std::regex_search(created.out, id, std::regex(R"re("id":"([0-9a-f-]{36})")re"))) << created.out;
        return id.size() > 1 ? id[1].str() : std::string();
    }
    // The server started again without the mark (in storage_meta) of a one-time pass, as an older
    // server left it: the pass runs at this start. The log so far is set aside.
    void RestartWithoutMark(const std::string& mark)
    {
        zvtest::Sqlite((server.dir() / "db" / "storage.db").string(),
                       "delete from storage_meta where key = '" + mark + "'");
        ASSERT_EQ(server.Stop(), 0);
        std::filesystem::rename(server.log_path(), server.log_path() + ".1");
        ASSERT_TRUE(server.Start()) << server.Log();
    }
    static void Post(Peer& p, const std::string& guid, const std::string& tag, const std::string& file)
    {
        Round(&p, Batch({Msg(guid, {{"type", 1}, {"conference_tag", tag}, {"text", "see /api/storage/blobs/" + file}})}),
              {});
    }
    // Bob's temporary conference "bobs", with Dave invited into it and both in.
    void OpenBobs(Peer& bob, Peer& dave)
    {
        bob.Do({{"create_temp_conference", {{"tag", "bobs"}}}});
        ASSERT_EQ(JoinReply(bob.Do(Join("bobs")))["result"], 1);
        bob.Do({{"send_connect_to_conference",
                 {{"tag", "bobs"}, {"connecter_id", 4}, {"connecter_connection_id", -1}, {"flags", 0}}}});
        ASSERT_EQ(JoinReply(dave.Do(Join("bobs")))["result"], 1);
    }
    // Carol's file, shared as above; the file's id.
    std::string Share(Peer& bob, Peer& carol, Peer& dave)
    {
        const std::string file = Upload(carol, "carol's plan");
        carol.Do({{"create_temp_conference", {{"tag", "carol-tmp"}}}});
        EXPECT_EQ(JoinReply(carol.Do(Join("carol-tmp")))["result"], 1);
        Post(carol, "c-1", "carol-tmp", file);
        carol.Do(Leave());
        EXPECT_EQ(JoinReply(carol.Do(Join("team")))["result"], 1);
        Post(carol, "c-2", "team", file);
        EXPECT_EQ(Read(bob, file), "200");
        OpenBobs(bob, dave);
        EXPECT_EQ(Read(dave, file), "403");
        Post(bob, "b-1", "bobs", file);
        EXPECT_EQ(Read(dave, file), "200");
        for (Peer* p : {&dave, &bob, &carol})
            p->Do(Leave());
        return file;
    }
};

// A message makes a file readable only where its author could read it. Once Carol's and Bob's
// conferences ended, Eve founds conferences under their tags and posts the file's link in their
// chats: the link is refused there, and neither she nor anybody else in her conferences reads the
// file through it; those who could read it still do.
TEST_F(ChatSharing, AMessageSharesOnlyWhatItsAuthorCouldRead)
{
    Start();
    auto bob = Logon("bob"), carol = Logon("carol"), dave = Logon("dave"), eve = Logon("eve");
    const std::string file = Share(*bob, *carol, *dave);
    ASSERT_FALSE(file.empty());
    for (const char* tag : {"carol-tmp", "bobs"}) {
        EXPECT_EQ(Names(eve->Do({{"create_temp_conference", {{"tag", tag}}}})),
                  std::vector<std::string>{"create_temp_conference"})
            << tag;
        ASSERT_EQ(JoinReply(eve->Do(Join(tag)))["result"], 1) << tag;
        Post(*eve, std::string("e-") + tag, tag, file);
        EXPECT_EQ(Read(*eve, file), "403") << tag;
        eve->Do(Leave());
    }
    EXPECT_TRUE(server.WaitLog("Storage attachment forwarding denied (blob_id: " + file + ", sender_id: 5"));
    EXPECT_EQ(Read(*bob, file), "200");
    EXPECT_EQ(Read(*carol, file), "200");
}

// A file stays readable in a conversation only while a message there links it: once Bob deletes
// the message that brought Carol's file into his conference, Dave reads it no more; Bob still does
// through the team's conversation, where Carol's own message stands.
TEST_F(ChatSharing, ADeletedMessageSharesNothingAnyMore)
{
    Start();
    auto bob = Logon("bob"), carol = Logon("carol"), dave = Logon("dave");
    const std::string file = Share(*bob, *carol, *dave);
    ASSERT_FALSE(file.empty());
    OpenBobs(*bob, *dave);
    ASSERT_EQ(Read(*dave, file), "200");
    Round(bob.get(), Batch({Msg("b-1", {{"type", 1}, {"status", 6}, {"conference_tag", "bobs"}, {"text", "x"}})}),
          {dave.get()});
    EXPECT_EQ(History("select text_value from messages where guid = 'b-1'"), "\n");
    EXPECT_EQ(Read(*dave, file), "403");
    EXPECT_EQ(Read(*bob, file), "200");
}

// A file is shared into a conference only by a message whose author could read it when he wrote it,
// and only while that message links it. Once Alice edits her link out, a link of Carol's (who
// cannot read the file) opens it to nobody; a deleted message of Bob's cannot be edited or sent
// again to link it: the batch is refused with its refusal and stores and shares nothing. Alice's
// own edit brings the file back.
TEST_F(ChatSharing, OnlyAMessageWhoseAuthorCouldReadAFileSharesIt)
{
    Start();
    auto alice = Logon("alice"), bob = Logon("bob"), carol = Logon("carol");
    const std::string file = Upload(*alice, "alice's notes"), link = "see /api/storage/blobs/" + file;
    ASSERT_FALSE(file.empty());
    const auto readers = [&] { return Read(*bob, file) + "/" + Read(*carol, file); };
    const auto send = [&](Peer& p, const std::string& guid, int status, const std::string& text) {
        return Round(&p, Batch({Msg(guid, {{"type", 1}, {"status", status}, {"conference_tag", "team"}, {"text", text}})}),
                     {alice.get(), bob.get(), carol.get()})[&p];
    };
    send(*alice, "a-1", 0, link);
    send(*bob, "b-1", 0, "hello");
    send(*bob, "b-1", 6, "");
    ASSERT_EQ(readers(), "200/200");

    send(*alice, "a-1", 5, "no file after all");
    EXPECT_EQ(readers(), "403/403");
    send(*carol, "c-1", 0, link);
    EXPECT_TRUE(server.WaitLog("Storage attachment forwarding denied (blob_id: " + file + ", sender_id: 3"));
    EXPECT_EQ(readers(), "403/403");

    for (const int status : {5, 0}) {
        const auto got = send(*bob, "b-1", status, link);
        const json refusal = json::parse(R"({"delivery_messages":[],"refused":{"error":"message_deleted","guids":["b-1"]}})");
        EXPECT_EQ(std::count(got.begin(), got.end(), refusal), 1) << status << ": " << Dump(got);
        EXPECT_EQ(History("select status, text_value from messages where guid = 'b-1'"), "6|\n") << status;
        EXPECT_EQ(readers(), "403/403") << status;
    }
    EXPECT_TRUE(server.WaitLog("Deleted message written again refused (guid: b-1, sender_id: 2", 2));

    send(*alice, "a-1", 5, link);
    EXPECT_EQ(readers(), "200/200");
}

// One-to-one messages share a file as conference messages do: only while a message between the two
// whose author could read the file links it. Alice's file reaches Bob in her message, and Bob passes
// it on to Dave; once Bob edits his message and deletes it, Dave reads the file no more, and a link
// Dave sends back opens nothing. Alice's edit that takes the link out ends Bob's reading, her edit
// that puts it back restores it, and her edit followed by her deletion ends it for good.
TEST_F(ChatSharing, AOneToOneMessageSharesAFileOnlyWhileItLinksIt)
{
    Start();
    auto alice = Logon("alice"), bob = Logon("bob"), dave = Logon("dave");
    const std::string file = Upload(*alice, "alice's notes"), link = "see /api/storage/blobs/" + file;
    ASSERT_FALSE(file.empty());
    const auto send = [&](Peer& from, Peer& to, std::int64_t to_id, const std::string& guid, int status,
                          const std::string& text) {
        Round(&from, Batch({Msg(guid, {{"type", 1}, {"status", status}, {"subscriber_id", to_id}, {"text", text}})}),
              {&to});
    };
    send(*alice, *bob, 2, "a-1", 0, link);
    ASSERT_EQ(Read(*bob, file), "200");
    send(*bob, *dave, 4, "b-1", 0, "from alice: " + link);
    ASSERT_EQ(Read(*dave, file), "200");

    send(*bob, *dave, 4, "b-1", 5, "from alice, again: " + link);
    EXPECT_EQ(Read(*dave, file), "200");
    send(*bob, *dave, 4, "b-1", 6, "");
    EXPECT_EQ(Read(*dave, file), "403");
    send(*dave, *bob, 2, "d-1", 0, "back to you: " + link);
    EXPECT_TRUE(server.WaitLog("Storage attachment forwarding denied (blob_id: " + file + ", sender_id: 4"));
    EXPECT_EQ(Read(*dave, file), "403");
    EXPECT_EQ(Read(*bob, file), "200");

    send(*alice, *bob, 2, "a-1", 5, "no file after all");
    EXPECT_EQ(Read(*bob, file), "403");
    send(*alice, *bob, 2, "a-1", 5, link);
    EXPECT_EQ(Read(*bob, file), "200");
    send(*alice, *bob, 2, "a-1", 5, "the notes: " + link);
    send(*alice, *bob, 2, "a-1", 6, "");
    EXPECT_EQ(Read(*bob, file), "403");
    EXPECT_EQ(Read(*alice, file), "200");
}

// The files an older server let one-to-one messages share are noted as the server starts, once, as
// a message written now would share them: Bob's link to Alice's file, as an older server stored it,
// goes on opening it to Bob; Dave's, sent to Bob though Dave never read the file, opens nothing.
TEST_F(ChatSharing, AnOlderServersOneToOneFilesAreNotedWhereTheyWereShared)
{
    Start();
    std::string file;
    {
        auto alice = Logon("alice"), bob = Logon("bob");
        file = Upload(*alice, "alice's notes");
        ASSERT_FALSE(file.empty());
        Round(alice.get(), Batch({Msg("a-1", {{"type", 1}, {"subscriber_id", 2}, {"text", "see /api/storage/blobs/" + file}})}),
              {bob.get()});
    }
    // As an older server left it: no shares noted, and Dave's link granted nothing.
    History("insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, "
            "status, conference_founder) values ('d-1', 9999999999, 1, 4, 4, 2, '', 'see /api/storage/blobs/" +
            file + "', 3, 0); delete from message_shares");
    ASSERT_NO_FATAL_FAILURE(RestartWithoutMark("message_shares_one_to_one_v1"));
    EXPECT_TRUE(server.WaitLog("Storage attachment shares noted (messages_scanned: 2, noted: 1)")) << server.Log();
    EXPECT_EQ(History("select m.guid from message_shares s join messages m on m.id = s.message_id"), "a-1\n");
    auto bob = Logon("bob"), dave = Logon("dave");
    EXPECT_EQ(Read(*bob, file), "200");
    EXPECT_EQ(Read(*dave, file), "403");
}

// The files an older server let messages bring into conferences are shared as the server starts,
// once: by each message whose author can read the file, where the tag's scope was granted for it.
// Eve's link under Carol's tag, as an older server stored it, opens nothing to her conference under
// that tag; Carol's and Bob's sharing holds on.
TEST_F(ChatSharing, AnOlderServersSharedFilesAreNotedWhereTheyWereShared)
{
    Start();
    std::string file;
    {
        auto bob = Logon("bob"), carol = Logon("carol"), dave = Logon("dave");
        file = Share(*bob, *carol, *dave);
    }
    ASSERT_FALSE(file.empty());
    History("insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, "
            "status, conference_founder) values ('e-1', 9999999999, 1, 5, 5, 0, 'carol-tmp', 'see "
            "/api/storage/blobs/" + file + "', 3, 5); delete from message_shares");
    ASSERT_NO_FATAL_FAILURE(RestartWithoutMark("message_shares_v1"));
    EXPECT_TRUE(server.WaitLog("Storage attachment shares noted (messages_scanned: 4, noted: 3)")) << server.Log();
    EXPECT_EQ(History("select m.guid from message_shares s join messages m on m.id = s.message_id order by m.guid"),
              "b-1\nc-1\nc-2\n");

    auto bob = Logon("bob"), carol = Logon("carol"), dave = Logon("dave"), eve = Logon("eve");
    EXPECT_EQ(Read(*bob, file), "200");
    OpenBobs(*bob, *dave);
    EXPECT_EQ(Read(*dave, file), "200");
    EXPECT_EQ(Names(eve->Do({{"create_temp_conference", {{"tag", "carol-tmp"}}}})),
              std::vector<std::string>{"create_temp_conference"});
    ASSERT_EQ(JoinReply(eve->Do(Join("carol-tmp")))["result"], 1);
    EXPECT_EQ(Read(*eve, file), "403");
}

// The files of the previous release (main.db at its version; storage.db and history.db by its own
// statements, holding the rows it wrote) as it left them after this: Lim's file is shared with Bob
// in a private message; in Alice's stored conference "ru-2", Dave, who cannot read the file, posts
// its link (refused: it granted nothing); Alice deletes "ru-2", Carol makes "ru-2" again (with Bob
// and Eve) and Bob posts the file there (granted to the tag's scope). It let every member of a
// conference read a file under the tag's scope while any message of the conversation linked it,
// so Carol and Eve read it; the upgrade's start shares it again by Bob's message alone.
class PreviousReleaseFiles : public ConferenceServer {
protected:
    static constexpr const char* kFile = "5b1d3a9e-7c42-4f0e-9a8b-2c6d1e0f3a47";

    void SetUp() override
    {
        ConferenceServer::SetUp();
        std::filesystem::remove(db_);
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb(db_));
        ASSERT_EQ(Processor::UpdateDatabase(db_, "3.0.261215").to, "3.0.261215");
        const char* logins[] = {"alice", "bob", "carol", "dave", "eve", "lim"};
        for (int id = 1; id <= 6; ++id) {
            std::string name = logins[id - 1];
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
            AddUser(id, logins[id - 1], name);
        }
        Sql("update clients set grants = 1 where id in (1, 3)");  // Alice and Carol found conferences
        const std::string now = std::to_string(std::time(nullptr));
        // As the previous release left main.db: Alice's conference deleted with its members, Carol's.
        Sql("insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time, deleted) values "
            "(2, 'ru-2', 'R', '', 1, 0, 0, 0, 1), (3, 'ru-2', 'R', '', 3, 0, 0, " + now + ", null)");
        for (int member : {3, 2, 5})
            AddMember(3, member, member, 0);

        const fs::path objects = server.dir() / "storage" / "blobs" / std::string(kFile).substr(0, 2);
        fs::create_directories(objects);
        std::ofstream(objects / kFile) << "lim's file";
        std::ofstream(objects / (std::string(kFile) + ".meta")) << "content-type=text/plain\n";
        const std::string f = std::string("'") + kFile + "'";
        zvtest::Sqlite(
            Storage(),
            "pragma journal_mode=wal;"
            "create table blobs (id text not null primary key, owner_id integer not null default 0, scope text not "
            "null default '', object_key text not null, backend text not null default 'fs', content_type text, "
            "filename text, size integer not null default 0, etag text, sha256 text, visibility integer not null "
            "default 0, state integer not null default 1, created_at integer not null default 0, updated_at integer "
            "not null default 0, expires_at integer not null default 0);"
            "create index blobs_owner_idx on blobs(owner_id);"
            "create index blobs_scope_idx on blobs(scope);"
            "create unique index blobs_object_key_idx on blobs(object_key);"
            "create table blob_acl (blob_id text not null, scope text not null, created_at integer not null default "
            "0, primary key (blob_id, scope));"
            "create index blob_acl_scope_idx on blob_acl(scope);"
            "create trigger blob_acl_delete after delete on blobs begin delete from blob_acl where blob_id = old.id; "
            "end;"
            "create table storage_meta (key text not null primary key, value text not null default '');"
            "create table blob_uploads (id text not null primary key, blob_id text not null, owner_id integer not "
            "null default 0, object_key text not null, content_type text, total_size integer not null default 0, "
            "received_size integer not null default 0, max_size integer not null default 0, state integer not null "
            "default 0, created_at integer not null default 0, updated_at integer not null default 0);"
            "create index blob_uploads_blob_idx on blob_uploads(blob_id);"
            "create index blob_uploads_owner_idx on blob_uploads(owner_id);"
            "pragma user_version = 1;"
            // Its first start's pass over the history (none then).
            "insert into storage_meta (key, value) values ('blob_acl_messages_v1', " + now + ");"
            // Lim's upload, moved into the private chat's scope by his message to Bob.
            "insert into blobs (id, owner_id, scope, object_key, backend, content_type, filename, size, etag, "
            "visibility, state, created_at, updated_at) values (" + f + ", 6, 'direct:2:6', 'blobs/" +
                std::string(kFile).substr(0, 2) + "/' || " + f + ", 'fs', 'text/plain', " + f + ", 10, "
                "'\"a-6b2346dc\"', 0, 1, " + now + ", " + now + ");"
            "insert into blob_acl (blob_id, scope, created_at) values (" + f + ", 'direct:2:6', " + now + "), (" +
                f + ", 'conference:ru-2', " + now + ");");
        const std::string link = std::string("'see /api/storage/blobs/") + kFile + "'";
        zvtest::Sqlite(
            History(),
            "pragma journal_mode=wal;"
            "CREATE TABLE IF NOT EXISTS \"call_stats\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT UNIQUE,"
            "\"conference_tag\" TEXT NOT NULL,\"client_id\" INTEGER NOT NULL,\"time_start\" INTEGER NOT NULL,"
            "\"time_end\" INTEGER);"
            "create table messages (id integer primary key, guid text, dt integer, type integer, author_id integer, "
            "sender_id integer, subscriber_id integer, conference_tag text, text_value text, call_duration integer, "
            "call_result integer, data_preview text, data_url text, status integer, modify_dt integer not null "
            "default 0, conference_founder integer not null default 0);"
            "create index messages_guid_idx on messages(guid);"
            "create index messages_conference_page_idx on messages(conference_tag, dt, guid, status, type);"
            "create index messages_direct_page_idx on messages(sender_id, subscriber_id, dt, guid, status, type);"
            "create index messages_subscriber_idx on messages(subscriber_id);"
            "create index messages_dt_idx on messages(dt);"
            "create index messages_modify_dt_idx on messages(modify_dt);"
            "create table conference_chats (conference_tag text not null primary key, founder_id integer not null);"
            "pragma user_version = 1;"
            "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, "
            "call_duration, call_result, data_preview, data_url, status, modify_dt, conference_founder) values "
            "('l-1', " + now + ", 1, 6, 6, 2, '', " + link + ", 0, 0, '', '', 3, 0, 0), "
            "('d-1', " + now + ", 1, 4, 4, 0, 'ru-2', " + link + ", 0, 0, '', '', 3, 0, 1), "
            "('b-1', " + now + ", 1, 2, 2, 0, 'ru-2', " + link + ", 0, 0, '', '', 3, 0, 3);");
    }

    std::string Storage() const { return (server.dir() / "db" / "storage.db").string(); }
    std::string History() const { return (server.dir() / "db" / "history.db").string(); }
    std::string Read(Peer& p)
    {
        return zvtest::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", p.route.ws_host,
                            "-H", "Authorization: Bearer " + p.access_token,
                            "http://127.0.0.1:" + std::to_string(server.port()) + "/api/storage/blobs/" + kFile})
            .out;
    }
    static json Update(int action, std::int64_t id, std::int64_t founder, const std::vector<int>& members)
    {
        json list = json::array();
        for (int m : members)
            list.push_back({{"id", m}, {"grants", 0}});
        return json{{"conference_update_request",
                     {{"action", action},
                      {"conference",
                       {{"id", id}, {"tag", "ru-2"}, {"name", "R"}, {"founder_id", founder}, {"members", list}}}}}};
    }
};

// After the upgrade the file reaches those who read it before, through Bob's message, and nobody
// through Dave's: Carol and Eve still read it; once Carol deleted her "ru-2" and Alice made "ru-2"
// again with Dave and Eve, none of them reads it (the previous release's rows, read as they were
// written).
TEST_F(PreviousReleaseFiles, TheUpgradeSharesAFileOnlyByAMessageWhoseAuthorCouldReadIt)
{
    Start();
    // Bob's message in "ru-2", and Lim's private message to Bob, which shares her file with him.
    EXPECT_TRUE(server.WaitLog("Storage attachment shares noted (messages_scanned: 3, noted: 2)")) << server.Log();
    auto alice = Logon("alice"), bob = Logon("bob"), carol = Logon("carol"), dave = Logon("dave"), eve = Logon("eve");
    const auto readers = [&] {
        std::string out;
        for (Peer* p : {alice.get(), bob.get(), carol.get(), dave.get(), eve.get()})
            out += (out.empty() ? "" : " ") + p->name + ":" + Read(*p);
        return out;
    };
    EXPECT_EQ(readers(), "Alice:403 Bob:200 Carol:200 Dave:403 Eve:200");
    const auto result = [](const std::vector<json>& got) {
        const auto r = Named(got, "conference_update_response");
        return r.size() == 1 ? r[0].value("result", -1) : -1;
    };
    ASSERT_EQ(result(carol->Do(Update(3, 3, 3, {3, 2, 5}))), 1);
    ASSERT_EQ(result(alice->Do(Update(1, 0, 1, {1, 4, 5}))), 1);
    EXPECT_EQ(readers(), "Alice:403 Bob:200 Carol:403 Dave:403 Eve:403");
}

// The start's pass over what messages shared is marked done only once it read the whole history:
// a history damaged part-way stops the start, with a critical line naming the database, the step
// and the reason, and nothing marked.
TEST_F(PreviousReleaseFiles, AHistoryThatCannotBeReadWholeStopsTheStart)
{
    // Enough messages for the pass's first batches to read before the damage; the history's schema
    // is this release's already (its own steps at the start read no message).
    ASSERT_TRUE(Processor::EnsureHistoryDatabase(History()));
    zvtest::Sqlite(History(),
                   "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1200) insert into messages "
            "(guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, text_value, status, "
            "conference_founder) select 'm-' || i, 1000 + i, 1, 2, 2, 0, 'ru-2', 'see /api/storage/blobs/" +
            std::string(kFile) + "', 3, 3 from n");
    db::release_idle_handles();
    ASSERT_NO_FATAL_FAILURE(zvtest::DamageTableTail(History(), "messages"));
    server.Launch();
    EXPECT_EQ(server.process().Wait(60s), 255) << server.Log();
    EXPECT_TRUE(server.WaitLog("Storage attachment shares backfill stopped: the history cannot be read whole, the "
                               "pass is not done (db: " + History()))
        << server.Log();
    EXPECT_TRUE(server.WaitLog("database disk image is malformed")) << server.Log();
    EXPECT_TRUE(server.WaitLog("Can't start: the one-time pass over the files chat messages shared (history "
                               "database) failed"))
        << server.Log();
    EXPECT_EQ(zvtest::Sqlite(Storage(), "select key from storage_meta order by key"), "blob_acl_messages_v1\n");
}

// One line in a temporary conference reserves no tag: the administration and other founders found
// conferences under it, each answered; the writer's line stays out of their histories.
TEST_F(ChatServer, OneChatLineReservesNoTag)
{
    AddUser(6, "erin", "Erin");
    License::Grants admin;
    admin.platform_admin = true;
    Sql("update clients set grants = " + std::to_string(License::Serialize(admin)) + " where id = 6");
    Sql("update clients set grants = 1 where id = 1");  // Alice may create conferences
    Start();
    auto alice = Logon("alice"), dave = Logon("dave"), erin = Logon("erin");
    const auto loaded = [](Peer* p, const std::string& tag) {
        p->Send(json{{"load_messages", {{"conference_tag", tag}, {"limit", 10}}}});
        return json::parse(p->ws.Until("history_page").back())["delivery_messages"].size();
    };

    // Dave, with no rights at all, opens a temporary conference, writes one line and leaves.
    dave->Do({{"create_temp_conference", {{"tag", "grab"}}}});
    ASSERT_EQ(JoinReply(dave->Do(Join("grab")))["result"], 1);
    Round(dave.get(), Batch({Msg("g-1", {{"type", 1}, {"conference_tag", "grab"}, {"text", "mine now"}})}), {});
    dave->Do(Leave());

    // Alice's temporary conference under the tag is answered, and starts empty.
    EXPECT_EQ(Names(alice->Do({{"create_temp_conference", {{"tag", "grab"}}}})),
              std::vector<std::string>{"create_temp_conference"});
    ASSERT_EQ(JoinReply(alice->Do(Join("grab")))["result"], 1);
    EXPECT_EQ(loaded(alice.get(), "grab"), 0u);
    alice->Do(Leave());
    // So is her stored one.
    const auto created = Named(alice->Do({{"conference_update_request",
                                           {{"action", 1},
                                            {"conference",
                                             {{"id", 0}, {"tag", "grab"}, {"name", "Alice's"}, {"founder_id", 1},
                                              {"members", json::array({{{"id", 1}, {"grants", 0}}})}}}}}}),
                               "conference_update_response");
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(created[0]["result"], 1) << created[0];
    EXPECT_EQ(loaded(alice.get(), "grab"), 0u);
    EXPECT_EQ(Named(alice->Do({{"conference_update_request",
                                {{"action", 3}, {"conference", {{"id", created[0]["id"]}, {"founder_id", 1}}}}}}),
                    "conference_update_response")[0]["result"],
              1);

    // The administration saves a stored conference under it.
    const auto saved = zvtest::Run(
        {"curl", "-s", "-H", "Authorization: Bearer " + erin->access_token, "--data-binary",
         json{{"tag", "grab"}, {"name", "Owner's"}, {"founder_id", 2}}.dump(),
         "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/admin_save_conference"});
    EXPECT_EQ(json::parse(saved.out, nullptr, false).value("result", 0), 200) << saved.out;
    EXPECT_EQ(Sql("select count(*) from conferences where tag = 'grab' and founder_id = 2 and deleted is null"),
              "1\n");
}

// The previous release, run again for a while (a roll-back), writes its messages without a founder:
// it notes the founder of the conference it writes in as its tag's (conference_chats), or nothing
// when it knows none. This release's next start gives them theirs, from that note or from the
// stored conference of the tag, so that the conferences' members read them as before.
TEST_F(ChatServer, MessagesThePreviousReleaseWroteAreReadAgainAfterARollBack)
{
    AddConference(2, "plan", 2);
    for (int id : {2, 3})
        AddMember(2, id, id, 0);
    Start();
    ASSERT_EQ(server.Stop(), 0);
    // Its own statements: a message, and for one of them the note of its tag's founder.
    const std::string now = std::to_string(std::time(nullptr));
    const auto insert = [&](const std::string& guid, int sender, const std::string& tag) {
        return "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
               "text_value, call_duration, call_result, data_preview, data_url, status, modify_dt) values ('" +
               guid + "', " + now + ", 1, " + std::to_string(sender) + ", " + std::to_string(sender) + ", 0, '" +
               tag + "', 'words', 0, 0, '', '', 3, 0);";
    };
    History(insert("r-1", 2, "team") + insert("r-2", 3, "team") +
            "insert into conference_chats (conference_tag, founder_id) values ('team', 1) on conflict "
            "(conference_tag) do update set founder_id = excluded.founder_id where founder_id <> "
            "excluded.founder_id;" +
            insert("r-3", 3, "plan"));
    EXPECT_EQ(History("select guid, conference_founder from messages order by guid"), "r-1|0\nr-2|0\nr-3|0\n");

    server.Launch();
    ASSERT_TRUE(server.WaitLog("The service is ready", 2, 60s)) << server.Log();
    EXPECT_EQ(History("select guid, conference_founder from messages order by guid"), "r-1|1\nr-2|1\nr-3|2\n");
    const auto loaded = &ChatServer::Loaded;
    auto alice = Logon("alice"), bob = Logon("bob");
    // Alice wrote none of the team's: she reads Bob's and Carol's.
    EXPECT_EQ(loaded(alice.get(), "team"), (std::vector<std::string>{"r-1", "r-2"}));
    EXPECT_EQ(loaded(bob.get(), "team"), (std::vector<std::string>{"r-1", "r-2"}));
    EXPECT_EQ(loaded(bob.get(), "plan"), std::vector<std::string>{"r-3"});
}

}  // namespace
