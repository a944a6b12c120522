// Member actions, time windows and scheduled connections end to end: who may do what to whom as
// a table driven through the real protocol, the join's time windows in a pinned time zone, and
// the work timer inviting the members of scheduled and auto-connect conferences.
#include <functional>
#include <map>

#include "tests/Server/ConferenceTestSupport.h"

namespace {

using namespace conftest;

constexpr unsigned kModerator = 0x1000, kReadOnly = 0x4000, kRaisedHand = 0x40000, kMusicMode = 0x1000000;

class ConferenceActions : public ConferenceServer {
protected:
    // Alice, Bob, Carol and Dave (users 1 to 4) logged on, in the conference `tag` and settled.
    void JoinEveryone(const std::string& tag)
    {
        alice = Logon("alice");
        bob = Logon("bob");
        carol = Logon("carol");
        dave = Logon("dave");
        everyone = {alice.get(), bob.get(), carol.get(), dave.get()};
        for (auto* p : everyone)
            ASSERT_EQ(JoinReply(p->Do(Join(tag, true, true)))["result"], 1) << p->name;
        Settle(everyone);
    }

    std::unique_ptr<Peer> alice, bob, carol, dave;
    std::vector<Peer*> everyone;
};

// The conference "ma" denies music mode to ordinary participants. Alice founded it, Dave is a
// moderator, Bob and Carol are ordinary participants.
TEST_F(ConferenceActions, MemberActionRightsByActionAndTheirEffects)
{
    AddConference(1, "ma", 1, 0, 0x2000);
    AddMember(1, 1, 1, 0);
    AddMember(1, 2, 2, 0);
    AddMember(1, 3, 3, 0);
    AddMember(1, 4, 4, kModerator);
    Start();
    ASSERT_NO_FATAL_FAILURE(JoinEveryone("ma"));
    // Carol has a camera and a microphone, Bob a microphone.
    auto announce = [](Peer& p, int type) {
        const auto params = Named(p.Do({{"device_params", {{"device_type", type}}}}), "device_params");
        ASSERT_EQ(params.size(), 1u);
        p.Do({{"device_connect",
               {{"device_type", type}, {"device_id", params[0]["id"]}, {"author_ssrc", params[0]["ssrc"]}}}});
    };
    announce(*carol, 1);
    announce(*carol, 4);
    announce(*bob, 4);
    Settle(everyone);
    bob->Do({{"want_speak", {{"raised_hand", true}}}});
    Settle(everyone);

    const std::int64_t now = std::time(nullptr);
    const std::vector<std::string> refused = {"member_action"};
    const std::vector<std::string> member_state = {"change_member_state"};
    const std::vector<std::string> action = {"member_action"};
    using Expect = std::map<Peer*, std::vector<std::string>>;
    auto all = [&](const std::vector<std::string>& names) {
        Expect e;
        for (auto* p : everyone)
            e[p] = names;
        return e;
    };
    struct Case {
        const char* name;
        Peer* actor;
        json request;
        Expect expect;                           // message names per peer; others get nothing
        std::function<void(Peer*, const std::vector<json>&)> check = nullptr;  // each peer's messages
    };
    const json bare_refusal = json::parse(R"({"member_action":{"id":[],"result":2}})");
    auto is_refusal = [&](Peer*, const std::vector<json>& m) { EXPECT_EQ(m[0], bare_refusal); };
    const Case cases[] = {
        // An ordinary participant may not moderate, whatever result it puts in the request.
        {"ordinary sets grants", carol.get(), Action(10, {2}, 0x400), {{carol.get(), refused}}, is_refusal},
        {"ordinary sets grants with result 3", carol.get(), Action(10, {2}, 0x400, 3), {{carol.get(), refused}}, is_refusal},
        {"ordinary removes with result 4", carol.get(), Action(9, {2}, 0, 4), {{carol.get(), refused}}, is_refusal},
        {"ordinary moves to top", carol.get(), Action(5, {3}), {{carol.get(), refused}}, is_refusal},
        {"ordinary sets the layout", carol.get(), Action(11, {}, 2), {{carol.get(), refused}}, is_refusal},
        {"ordinary lowers hands", carol.get(), Action(14, {2}), {{carol.get(), refused}}, is_refusal},
        {"ordinary sets the time limit", carol.get(), Action(17, {}, 0), {{carol.get(), refused}}, is_refusal},
        {"ordinary sets a gain", carol.get(), Action(18, {2}, 100), {{carol.get(), refused}}, is_refusal},
        {"ordinary passes on a leaders' action", carol.get(), Action(13, {2}), {{carol.get(), refused}}, is_refusal},
        // What anyone may do.
        {"ordinary passes on action 6", carol.get(), Action(6, {2}), {{bob.get(), action}},
         [&](Peer* p, const std::vector<json>& m) {
             if (p == bob.get()) {
                 EXPECT_EQ(m[0]["member_action"]["action"], 6);
                 EXPECT_EQ(m[0]["member_action"]["actor_id"], 3);
                 EXPECT_EQ(m[0]["member_action"]["actor_name"], "Carol");
             }
         }},
        {"ordinary answers with result 3", carol.get(), Action(7, {1}, 0, 3), {{alice.get(), action}},
         [&](Peer* p, const std::vector<json>& m) {
             if (p == alice.get()) {
                 EXPECT_EQ(m[0]["member_action"]["result"], 3);
             }
         }},
        {"ordinary calls the leaders", carol.get(), Action(12, {}, 5), {{alice.get(), action}, {dave.get(), action}},
         [&](Peer*, const std::vector<json>& m) {
             EXPECT_EQ(m[0]["member_action"]["action"], 12);
             EXPECT_EQ(m[0]["member_action"]["grants"], 5);
         }},
        {"ordinary reacts", carol.get(), Action(15, {}, 2), all(member_state),
         [&](Peer*, const std::vector<json>& m) {
             EXPECT_EQ(m[0]["change_member_state"][0]["id"], 3);
             EXPECT_EQ(m[0]["change_member_state"][0].value("grants", 0u) & 0xF80000, 0x100000u);
         }},
        {"ordinary clears the reaction", carol.get(), Action(15, {}, 0), all(member_state),
         [&](Peer*, const std::vector<json>& m) {
             EXPECT_EQ(m[0]["change_member_state"][0].value("grants", 0u) & 0xF80000, 0u);
         }},
        {"reaction 6 is no reaction", carol.get(), Action(15, {}, 6), {{carol.get(), refused}}, is_refusal},
        {"ordinary music mode where it is denied", carol.get(), Action(16, {}, 1), {{carol.get(), refused}}, is_refusal},
        {"music mode off is always allowed", carol.get(), Action(16, {}, 0), all(member_state)},
        {"moderator music mode where it is denied", dave.get(), Action(16, {}, 1), all(member_state),
         [&](Peer*, const std::vector<json>& m) {
             EXPECT_EQ(m[0]["change_member_state"][0].value("grants", 0u) & kMusicMode, kMusicMode);
         }},
        {"music mode 2 is none", dave.get(), Action(16, {}, 2), {{dave.get(), refused}}, is_refusal},
        // Leaders.
        {"leader with result 3 only passes the removal on", alice.get(), Action(9, {2}, 0, 3), {{bob.get(), action}}},
        {"moderator passes on action 13", dave.get(), Action(13, {2, 3}), {{bob.get(), action}, {carol.get(), action}}},
        {"layout", alice.get(), Action(11, {}, 4), all(action),
         [&](Peer*, const std::vector<json>& m) { EXPECT_EQ(m[0]["member_action"]["grants"], 4); }},
        {"gain 24", dave.get(), Action(18, {2}, 24), {{dave.get(), refused}}, is_refusal},
        {"gain 25", dave.get(), Action(18, {2}, 25), {{bob.get(), action}}},
        {"gain 200", dave.get(), Action(18, {2}, 200), {{bob.get(), action}}},
        {"gain 201", dave.get(), Action(18, {2}, 201), {{dave.get(), refused}}, is_refusal},
        {"gain without targets", dave.get(), Action(18, {}, 100), {{dave.get(), refused}}, is_refusal},
        {"time limit with targets", alice.get(), Action(17, {2}, static_cast<std::uint32_t>(now + 60)),
         {{alice.get(), refused}}, is_refusal},
        {"time limit in the past", alice.get(), Action(17, {}, static_cast<std::uint32_t>(now - 1)),
         {{alice.get(), refused}}, is_refusal},
        {"time limit more than a day ahead", alice.get(), Action(17, {}, static_cast<std::uint32_t>(now + 86500)),
         {{alice.get(), refused}}, is_refusal},
        {"time limit in an hour", alice.get(), Action(17, {}, static_cast<std::uint32_t>(now + 3600)), all(action),
         [&](Peer*, const std::vector<json>& m) { EXPECT_EQ(m[0]["member_action"]["grants"], now + 3600); }},
        {"time limit cleared", alice.get(), Action(17, {}, 0), all(action)},
        {"hands lowered", alice.get(), Action(14, {2}), all(member_state),
         [&](Peer*, const std::vector<json>& m) {
             EXPECT_EQ(m[0]["change_member_state"][0]["id"], 2);
             EXPECT_EQ(m[0]["change_member_state"][0].value("grants", 0u) & kRaisedHand, 0u);
         }},
        {"move to top", alice.get(), Action(5, {3, 2}), all(member_state),
         [&](Peer*, const std::vector<json>& m) {
             EXPECT_EQ(m[0]["change_member_state"].size(), 4u);
             for (const auto& e : m[0]["change_member_state"])
                 if (e["id"] == 3) {
                     EXPECT_EQ(e.value("order", 0), 1);
                 }
         }},
        // Carol becomes read-only: she is told to switch camera and microphone off and stops
        // hearing Bob; everybody gets the new list.
        {"read-only", alice.get(), Action(10, {3}, kReadOnly),
         {{alice.get(), member_state},
          {bob.get(), member_state},
          {dave.get(), member_state},
          {carol.get(), {"member_action", "member_action", "device_disconnect", "change_member_state"}}},
         [&](Peer* p, const std::vector<json>& m) {
             if (p != carol.get())
                 return;
             EXPECT_EQ(m[0]["member_action"]["action"], 1);
             EXPECT_EQ(m[1]["member_action"]["action"], 2);
             EXPECT_EQ(m[2]["device_disconnect"]["client_id"], 2);
         }},
        // Alice removes Carol: Carol is told, then she leaves and the others see it.
        {"removal", alice.get(), Action(9, {3}),
         {{carol.get(), action},
          {alice.get(), {"change_member_state", "device_disconnect", "device_disconnect"}},
          {bob.get(), {"change_member_state", "device_disconnect", "device_disconnect"}},
          {dave.get(), {"change_member_state", "device_disconnect", "device_disconnect"}}}},
    };
    for (const auto& c : cases) {
        c.actor->Send(c.request);
        std::map<Peer*, std::vector<json>> got;
        got[c.actor] = c.actor->Sync();
        for (auto* p : everyone)
            if (p != c.actor)
                got[p] = p->Sync();
        for (auto* p : everyone) {
            const auto it = c.expect.find(p);
            const std::vector<std::string> expected = it == c.expect.end() ? std::vector<std::string>{} : it->second;
            EXPECT_EQ(Names(got[p]), expected) << c.name << " (session of " << p->name << ")\n" << Dump(got[p]);
            if (c.check && !got[p].empty() && Names(got[p]) == expected) {
                SCOPED_TRACE(c.name);
                c.check(p, got[p]);
            }
        }
    }
    EXPECT_EQ(Sql("select grants from conference_clients where conference_id = 1 and client_id = 3"), "16384\n");
    EXPECT_EQ(Sql("select count(*) from conference_runtime_limits"), "0\n");
    // The removed participant is still a member and may come back.
    EXPECT_EQ(JoinReply(carol->Do(Join("ma")))["result"], 1);
}

// A participant changes its state many times in one burst, then adds and withdraws a camera: each
// viewer receives fewer of its entries than there were changes, the newest state each time, and
// the entry that says the camera is there (or gone) ahead of the camera's announcement (or
// withdrawal).
TEST_F(ConferenceActions, BurstsOfStateChangesReachEachViewerAsTheirNewestState)
{
    AddConference(1, "burst", 1, 1);  // every participant a speaker: all see Carol's camera
    for (int id = 1; id <= 4; ++id)
        AddMember(1, id, id, 0);
    Start();
    ASSERT_NO_FATAL_FAILURE(JoinEveryone("burst"));
    const auto params = Named(carol->Do({{"device_params", {{"device_type", 1}}}}), "device_params");
    ASSERT_EQ(params.size(), 1u);
    const std::uint32_t device_id = params[0]["id"];

    constexpr int kChanges = 100;  // reactions 1 to 5 in turn, the last one 5
    auto reaction = [](const json& entry) { return entry.value("grants", 0u) & 0xF80000u; };  // one bit each
    struct Phase {
        const char* name;
        json then;             // what Carol sends after the burst
        const char* needle;    // the message it brings her viewers
        bool camera;           // whether her last entry before it shows the camera
    };
    const Phase phases[] = {
        {"camera added",
         {{"device_connect", {{"device_type", 1}, {"device_id", device_id}, {"author_ssrc", params[0]["ssrc"]}}}},
         "\"device_connect\"", true},
        {"camera withdrawn", {{"device_disconnect", {{"type", 1}, {"device_id", device_id}}}},
         "\"device_disconnect\"", false},
    };
    for (const auto& phase : phases) {
        SCOPED_TRACE(phase.name);
        for (int i = 0; i < kChanges; ++i)
            carol->Send(Action(15, {}, static_cast<std::uint32_t>(i % 5 + 1)));
        carol->Send(phase.then);
        if (phase.camera) {
            // Her viewers are told of the camera once its first datagram bound its SSRC.
            Device cam{device_id, params[0]["ssrc"], 1, 0};
            for (const auto& c : Named(carol->Sync(), "device_connect"))
                if (c["connect_type"] == 1)
                    cam.port = c["port"];
            ASSERT_NE(cam.port, 0);
            SendFirst(*carol, cam);
        }
        for (auto* viewer : {alice.get(), bob.get(), dave.get()}) {
            SCOPED_TRACE(viewer->name);
            const auto messages = viewer->ws.Until(phase.needle, 30s);
            ASSERT_FALSE(messages.empty());
            ASSERT_NE(messages.back().find(phase.needle), std::string::npos) << messages.back();
            std::vector<json> carol_entries;
            for (const auto& m : messages) {
                const json j = json::parse(m, nullptr, false);
                if (Name(j) == "change_member_state" && j["change_member_state"].size() == 1 &&
                    j["change_member_state"][0]["id"] == carol->id)
                    carol_entries.push_back(j["change_member_state"][0]);
            }
            ASSERT_FALSE(carol_entries.empty());
            EXPECT_LT(carol_entries.size(), static_cast<size_t>(kChanges));
            EXPECT_EQ(reaction(carol_entries.back()), 0x800000u) << carol_entries.back();  // reaction 5
            EXPECT_EQ(Flag(carol_entries.back(), "has_camera"), phase.camera) << carol_entries.back();
        }
        Settle(everyone);
    }
}

TEST_F(ConferenceActions, TimeWindowsOfTheJoin)
{
    const std::int64_t now = std::time(nullptr);
    AddConference(20, "limited", 1);
    AddMember(20, 1, 1, 0);
    AddMember(20, 2, 2, 0);
    Sql("insert into conference_runtime_limits (conference_id, started_at, ends_at, updated_by, updated_at) values (20, " +
        std::to_string(now - 100) + ", " + std::to_string(now - 10) + ", 1, 0)");
    // A weekly meeting every day that began ten minutes ago: the server runs at UTC+3, so the
    // UTC clock fields of its schedule time are the local clock of its start.
    const std::int64_t weekly_start = now - 600;
    AddConference(21, "weekly", 1);
    Sql("insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values (21, " +
        std::to_string(weekly_start + 3 * 3600) + ", 127, 3600)");
    AddConference(22, "single", 1);
    Sql("insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values (22, " +
        std::to_string(now - 60) + ", 0, 600), (22, " + std::to_string(now - 7200) + ", 0, 600)");
    AddConference(23, "past", 1);
    Sql("insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values (23, " +
        std::to_string(now - 7200) + ", 0, 600)");
    Start();
    alice = Logon("alice");
    bob = Logon("bob");

    // The limit has passed: Bob may not enter, Alice (the founder) lifts it.
    auto b = bob->Do(Join("limited"));
    ASSERT_EQ(Names(b), std::vector<std::string>{"connect_to_conference_response"});
    EXPECT_EQ(b[0], json::parse(R"({"connect_to_conference_response":{"result":5}})"));
    auto a = alice->Do(Join("limited"));
    EXPECT_EQ(JoinReply(a)["result"], 1);
    EXPECT_EQ(JoinReply(a).value("started_at", 0), 0);
    EXPECT_EQ(JoinReply(a).value("ends_at", 0), 0);
    EXPECT_EQ(Sql("select count(*) from conference_runtime_limits"), "0\n");
    EXPECT_TRUE(server.WaitLog("Expired conference runtime time limit cleared by moderator entry (client_id: 1, "
                               "conference: limited, restored_ends_at: 0)"));
    EXPECT_EQ(JoinReply(bob->Do(Join("limited")))["result"], 1);

    struct Case {
        const char* tag;
        std::int64_t started_at, ends_at;
    } cases[] = {
        {"weekly", weekly_start, weekly_start + 3600},
        {"single", now - 60, now + 540},
        {"past", 0, 0},
    };
    for (const auto& c : cases) {
        const json reply = JoinReply(alice->Do(Join(c.tag)));
        EXPECT_EQ(reply["result"], 1) << c.tag;
        EXPECT_EQ(reply.value("started_at", std::int64_t{0}), c.started_at) << c.tag;
        EXPECT_EQ(reply.value("ends_at", std::int64_t{0}), c.ends_at) << c.tag;
    }
}

TEST_F(ConferenceActions, WorkTimerInvitesMembersOfScheduledAndAutoConnectConferences)
{
    const std::int64_t now = std::time(nullptr);
    // "timed" starts now for ten minutes; Carol opted out, Dave is offline, Alice will be in
    // another conference.
    AddConference(30, "timed", 4);
    for (int id : {1, 2, 3, 4})
        AddMember(30, id, id, 0);
    Sql("insert into conference_invite_opt_outs (conference_id, client_id, created_at) values (30, 3, 0)");
    Sql("insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values (30, " +
        std::to_string(now) + ", 0, 600)");
    AddConference(31, "other", 1);
    AddConference(32, "auto", 1, 0, 0x10);
    AddMember(32, 1, 1, 0);
    AddMember(32, 2, 2, 0);
    Start();
    alice = Logon("alice");
    bob = Logon("bob");
    carol = Logon("carol");
    alice->Do(Join("other"));

    // The timer's schedule check comes every 33 ticks of 250 ms.
    auto invited = bob->ws.Until("schedule_connect", 30s);
    ASSERT_FALSE(invited.empty());
    const json invitation = json::parse(invited.back());
    ASSERT_EQ(Name(invitation), "schedule_connect") << invited.back();
    EXPECT_EQ(invitation["schedule_connect"]["tag"], "timed");
    EXPECT_EQ(invitation["schedule_connect"]["name"], "Conference timed");
    const auto left = invitation["schedule_connect"]["time_limit"].get<std::int64_t>();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 600);
    EXPECT_TRUE(server.WaitLog("Scheduled user: 2 connect to the conference: timed"));
    EXPECT_TRUE(Named(alice->Sync(), "schedule_connect").empty());
    EXPECT_TRUE(Named(carol->Sync(), "schedule_connect").empty());

    // Bob declines: the next checks leave him alone.
    bob->Do({{"schedule_connect", {{"tag", "timed"}, {"name", ""}, {"time_limit", 0}, {"decline", true}}}});
    EXPECT_EQ(Sql("select client_id from conference_invite_opt_outs where conference_id = 30 order by client_id"),
              "2\n3\n");

    // The auto-connect conference invites its members while its presenter is in it.
    alice->Do(Join("auto"));
    for (;;) {
        auto m = bob->ws.Until("schedule_connect", 30s);
        ASSERT_FALSE(m.empty());
        const json j = json::parse(m.back());
        ASSERT_EQ(Name(j), "schedule_connect") << m.back();
        if (j["schedule_connect"]["tag"] == "timed") {
            ADD_FAILURE() << "invited after declining";
            continue;
        }
        EXPECT_EQ(j["schedule_connect"], json::parse(R"({"tag":"auto","name":"Conference auto","time_limit":0})"));
        break;
    }
}

}  // namespace
