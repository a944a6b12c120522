// One-to-one calls, invitations and temporary conferences end to end.
#include "hub/context/Ids.h"
#include "tests/Server/ConferenceTestSupport.h"

namespace {

using namespace conftest;

class ConferenceCalls : public ConferenceServer {};

json Call(const std::string& callee, int type = 1)
{
    return json{{"call_request", {{"name", callee}, {"type", type}}}};
}

json Answer(std::int64_t caller, std::int64_t connection, int type)
{
    return json{{"call_response", {{"id", caller}, {"connection_id", connection}, {"type", type}}}};
}

TEST_F(ConferenceCalls, CallsByNumberAndByNameAnsweredAndDeclined)
{
    Sql("update clients set time_limit = 300 where id = 2");
    Start();
    auto alice = Logon("alice");
    auto bob1 = Logon("bob", "inst-b1");
    auto bob2 = Logon("bob", "inst-b2");
    auto carol = Logon("carol");
    Settle({alice.get(), bob1.get(), bob2.get(), carol.get()});

    // By number ("0102" is 102): both of Bob's sessions ring, with Bob's time limit.
    EXPECT_TRUE(alice->Do(Call("0102")).empty());
    for (auto* b : {bob1.get(), bob2.get()}) {
        const auto m = b->Sync();
        ASSERT_EQ(Names(m), std::vector<std::string>{"call_request"});
        EXPECT_EQ(m[0]["call_request"], (json{{"name", "Alice"},
                                               {"id", 1},
                                               {"connection_id", alice->connection_id},
                                               {"type", 1},
                                               {"time_limit", 300}}));
    }
    // Bob answers on his first session: Alice hears it, his second session stops ringing.
    EXPECT_TRUE(bob1->Do(Answer(1, alice->connection_id, 3)).empty());
    auto a = alice->Sync();
    ASSERT_EQ(Names(a), std::vector<std::string>{"call_response"});
    EXPECT_EQ(a[0]["call_response"], (json{{"id", 2},
                                           {"connection_id", bob1->connection_id},
                                           {"name", "Bob"},
                                           {"type", 3},
                                           {"time_limit", 300}}));
    auto b2 = bob2->Sync();
    ASSERT_EQ(Names(b2), std::vector<std::string>{"call_request"});
    EXPECT_EQ(b2[0]["call_request"]["type"], 2);
    EXPECT_EQ(b2[0]["call_request"]["id"], 0);

    // By name; Carol declines.
    alice->Do(Call("Carol"));
    auto c = carol->Sync();
    ASSERT_EQ(Names(c), std::vector<std::string>{"call_request"});
    carol->Do(Answer(1, alice->connection_id, 4));
    a = alice->Sync();
    ASSERT_EQ(Names(a), std::vector<std::string>{"call_response"});
    EXPECT_EQ(a[0]["call_response"]["type"], 4);
    EXPECT_EQ(a[0]["call_response"]["name"], "Carol");
    // The caller's cancel reaches the callee.
    alice->Do(Call("Carol", 2));
    c = carol->Sync();
    ASSERT_EQ(Names(c), std::vector<std::string>{"call_request"});
    EXPECT_EQ(c[0]["call_request"]["type"], 2);

    // The server's own answers.
    struct Case {
        const char* name;
        std::string callee;
        json answer;
    } cases[] = {
        {"oneself", "Alice", {{"id", 0}, {"connection_id", 0}, {"name", "Alice"}, {"type", 1}, {"time_limit", 0}}},
        {"a user who is not connected", "Dave", {{"id", 0}, {"connection_id", 0}, {"name", "Dave"}, {"type", 2}, {"time_limit", 0}}},
        {"nobody by that number", "999", {{"id", 0}, {"connection_id", 0}, {"name", "999"}, {"type", 2}, {"time_limit", 0}}},
        {"an empty name", "", {{"id", 0}, {"connection_id", 0}, {"name", ""}, {"type", 2}, {"time_limit", 0}}},
    };
    for (const auto& k : cases) {
        a = alice->Do(Call(k.callee));
        ASSERT_EQ(Names(a), std::vector<std::string>{"call_response"}) << k.name;
        EXPECT_EQ(a[0]["call_response"], k.answer) << k.name;
    }
    EXPECT_TRUE(server.WaitLog("CallRequest error, client 1 trying autocall"));
    EXPECT_TRUE(server.WaitLog("trying to call an empty responder"));
    for (auto* p : {bob1.get(), bob2.get(), carol.get()})
        EXPECT_TRUE(p->Sync().empty());

    // An answer nobody asked for goes nowhere.
    auto dave = Logon("dave");
    Settle({alice.get(), bob1.get(), bob2.get(), carol.get()});
    dave->Do(Answer(1, alice->connection_id, 3));
    EXPECT_TRUE(alice->Sync().empty());
    EXPECT_TRUE(server.WaitLog("answer dropped"));
}

TEST_F(ConferenceCalls, InvitationsDeclinesAndTemporaryConferences)
{
    // "perm": Alice founded it; Bob and Dave are members with ranks 2 and 5.
    AddConference(30, "perm", 1);
    AddMember(30, 1, 1, 0);
    AddMember(30, 2, 2, 0);
    AddMember(30, 4, 5, 0);
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    const std::vector<Peer*> everyone = {alice.get(), bob.get(), carol.get()};
    auto invite = [](const std::string& tag, std::int64_t who, std::int64_t connection = -1) {
        return json{{"send_connect_to_conference",
                     {{"tag", tag}, {"connecter_id", who}, {"connecter_connection_id", connection}, {"flags", 7}}}};
    };

    // Carol may not enter until she is invited.
    EXPECT_EQ(JoinReply(carol->Do(Join("perm")))["result"], 3);
    ASSERT_EQ(JoinReply(alice->Do(Join("perm")))["result"], 1);
    ASSERT_EQ(JoinReply(bob->Do(Join("perm")))["result"], 1);
    Settle(everyone);

    alice->Do(invite("perm", 3));
    auto c = carol->Sync();
    ASSERT_EQ(Names(c), std::vector<std::string>{"send_connect_to_conference"});
    EXPECT_EQ(c[0]["send_connect_to_conference"],
              (json{{"tag", "perm"}, {"connecter_id", -1}, {"connecter_connection_id", 4294967295u}, {"flags", 7}}));
    EXPECT_EQ(Sql("select rank, grants from conference_clients where conference_id = 30 and client_id = 3"),
              "6|8192\n");
    EXPECT_EQ(JoinReply(carol->Do(Join("perm")))["result"], 1);
    carol->Do(Leave());
    Settle(everyone);

    // Carol declines further invitations: she stays a member and hears nothing more.
    carol->Do({{"schedule_connect", {{"tag", "perm"}, {"name", ""}, {"time_limit", 0}, {"decline", true}}}});
    EXPECT_EQ(Sql("select count(*) from conference_invite_opt_outs where conference_id = 30 and client_id = 3"), "1\n");
    alice->Do(invite("perm", 3));
    EXPECT_TRUE(carol->Sync().empty());
    EXPECT_TRUE(server.WaitLog("Conference invitation suppressed after recipient opt-out (requester_id: 1, target_id: 3"));

    // Refused invitations: by an ordinary member, into a conference one is not in, of nobody.
    struct Case {
        const char* name;
        Peer* who;
        json request;
    } refused[] = {
        {"ordinary member", bob.get(), invite("perm", 4)},
        {"another conference", alice.get(), invite("other", 3)},
        {"unknown user", alice.get(), invite("perm", 99)},
        {"no user", alice.get(), invite("perm", 0)},
    };
    for (const auto& r : refused) {
        const size_t before = zvtest::Count(server.Log(), "SendConnectToConference rejected");
        EXPECT_TRUE(r.who->Do(r.request).empty()) << r.name;
        EXPECT_TRUE(server.WaitLog("SendConnectToConference rejected", before + 1)) << r.name;
    }
    EXPECT_EQ(Sql("select count(*) from conference_clients where conference_id = 30"), "4\n");
    // A member invited on one session of theirs only.
    alice->Do(invite("perm", 2, bob->connection_id));
    EXPECT_EQ(Names(bob->Sync()), std::vector<std::string>{"send_connect_to_conference"});

    // Temporary conferences: Bob makes one, enters it as its founder and invites Carol.
    bob->Do(Leave());
    EXPECT_EQ(bob->Do({{"create_temp_conference", {{"tag", "tmp-b"}}}}),
              std::vector<json>{json::parse(R"({"create_temp_conference":{"tag":"tmp-b"}})")});
    const json reply = JoinReply(bob->Do(Join("tmp-b")));
    EXPECT_EQ(reply["result"], 1);
    EXPECT_TRUE(Flag(reply, "temp"));
    EXPECT_EQ(reply["founder_id"], 2);
    EXPECT_EQ(reply.value("name", std::string()), "");
    bob->Do(invite("tmp-b", 3));
    EXPECT_EQ(Names(carol->Sync()), std::vector<std::string>{"send_connect_to_conference"});
    const auto joined = carol->Do(Join("tmp-b"));
    EXPECT_EQ(JoinReply(joined)["result"], 1);
    // Everybody in a temporary conference speaks.
    const auto states = Named(joined, "change_member_state");
    ASSERT_EQ(states.size(), 1u);
    for (const auto& e : states[0])
        EXPECT_EQ(e.value("grants", 0u) & 0x800, 0x800u);
    Settle(everyone);

    // Nobody replaces a conference that is not their own temporary one.
    EXPECT_TRUE(carol->Do({{"create_temp_conference", {{"tag", "perm"}}}}).empty());
    EXPECT_TRUE(carol->Do({{"create_temp_conference", {{"tag", "tmp-b"}}}}).empty());
    EXPECT_TRUE(server.WaitLog("CreateConference error, client 3 trying to replace existing conference perm"));
    EXPECT_TRUE(server.WaitLog("CreateConference error, client 3 trying to replace existing conference tmp-b"));
    // A tag past its bound (foundation/TextLimits.h), which every invitation would carry.
    EXPECT_TRUE(carol->Do({{"create_temp_conference", {{"tag", std::string(1025, 't')}}}}).empty());
    EXPECT_TRUE(server.WaitLog("CreateConference error, client 3 sent a tag of 1025 bytes"));
    EXPECT_NE(JoinReply(carol->Do(Join(std::string(1025, 't'))))["result"], 1);
    EXPECT_EQ(JoinReply(alice->Do(Join("perm")))["result"], 1);
    // Bob makes his anew: Carol, still in the old one, is told it is over.
    EXPECT_EQ(Names(bob->Do({{"create_temp_conference", {{"tag", "tmp-b"}}}})),
              std::vector<std::string>{"create_temp_conference"});
    EXPECT_EQ(Names(carol->Sync()), std::vector<std::string>{"disconnect_from_conference"});

    // A decline from a non-member is refused.
    auto dave = Logon("dave");
    dave->Do({{"schedule_connect", {{"tag", "tmp-b"}, {"decline", true}}}});
    EXPECT_TRUE(server.WaitLog("DeclineConferenceInvite rejected (client_id: 4, conference: tmp-b)"));
}

}  // namespace

namespace {

using namespace conftest;

// Temporary conferences take their ids from a band of their own. A stored conference that an
// older database already holds there keeps its id to itself: the temporary conference draws past
// it, and the stored one's rows never apply to the temporary one, nor are they changed through it.
TEST_F(ConferenceCalls, TemporaryConferenceIdsNeverReachStoredConferences)
{
    const std::int64_t now = std::time(nullptr);
    constexpr int kBig = Processor::TemporaryConferenceIds::first;  // the first id a temporary one draws
    const std::string big = std::to_string(kBig);
    AddConference(kBig, "big", 4);
    AddMember(kBig, 2, 1, 0x1000);
    Sql("insert into conference_runtime_limits (conference_id, started_at, ends_at, updated_by, updated_at) values "
        "(" + big + ", " + std::to_string(now - 100) + ", " + std::to_string(now - 10) + ", 4, 0)");
    Start();
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    alice->Do({{"create_temp_conference", {{"tag", "tmp"}}}});
    const json created = JoinReply(alice->Do(Join("tmp")));
    ASSERT_EQ(created["result"], 1);
    EXPECT_NE(created["id"], kBig);
    alice->Do({{"send_connect_to_conference", {{"tag", "tmp"}, {"connecter_id", 2}, {"connecter_connection_id", -1}}}});
    bob->Sync();

    // Bob enters as an ordinary participant: no moderator rights and no expired limit of "big".
    const auto joined = bob->Do(Join("tmp"));
    ASSERT_EQ(JoinReply(joined)["result"], 1);
    const auto states = Named(joined, "change_member_state");
    ASSERT_EQ(states.size(), 1u);
    for (const auto& e : states[0])
        if (e["id"] == 2) {
            EXPECT_EQ(e.value("grants", 0u) & 0x1000, 0u);
        }
    EXPECT_EQ(Sql("select count(*) from conference_runtime_limits"), "1\n");

    // Rights, time limits and opt-outs in the temporary conference stay away from "big": Bob
    // presents in the temporary conference alone, which keeps no time limit.
    alice->Sync();
    const auto granted = Named(alice->Do(Action(10, {2}, 0x400)), "change_member_state");
    ASSERT_EQ(granted.size(), 1u);
    for (const auto& e : granted[0])
        if (e["id"] == 2) {
            EXPECT_EQ(e.value("grants", 0u) & 0x400, 0x400u);
        }
    EXPECT_EQ(alice->Do(Action(17, {}, static_cast<std::uint32_t>(now + 600))),
              std::vector<json>{json::parse(R"({"member_action":{"id":[],"result":2}})")});
    bob->Do({{"schedule_connect", {{"tag", "tmp"}, {"decline", true}}}});
    EXPECT_EQ(Sql("select grants from conference_clients where conference_id = " + big + " and client_id = 2"),
              "4096\n");
    EXPECT_EQ(Sql("select ends_at from conference_runtime_limits where conference_id = " + big),
              std::to_string(now - 10) + "\n");
    EXPECT_EQ(Sql("select count(*) from conference_invite_opt_outs"), "0\n");
    EXPECT_EQ(Sql("select count(*) from conference_clients where conference_id <> " + big), "0\n");
}

}  // namespace
