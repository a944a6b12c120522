// A member whose connection dropped, and whose session waits in its grace for him to come back,
// is a member like any other for every removal and demotion: taken off a conference meanwhile,
// his session leaves it at once (no stream reaches him any more) and he is told when he comes
// back, never put back where he was; demoted, he comes back with the rights he has now. And a
// take-over reads the stored membership again, whatever the registry held. The real server,
// WebSocket clients and UDP media, every client on a host of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Server/RestoreServer.h"
#include "tests/Server/StorageHttp.h"

namespace {

using namespace conftest;
using zvtest::Bearer;

constexpr int kAlice = 1, kBob = 2, kCarol = 3, kAdmin = 6;
constexpr int kEdit = 2, kLeaveMembers = 5;
constexpr int kRemove = 9, kSetGrants = 10, kTurnOffCamera = 1;
constexpr unsigned kReadOnly = 0x4000;
// Where the administrator's requests come from.
constexpr const char* kAdminHost = "127.0.0.6";

class GraceMembership : public RestoreServer {
protected:
    void SetUp() override
    {
        RestoreServer::SetUp();
        AddAdministrator(kAdmin, "erin", "Erin");
        Sql("update clients set grants = 1 where id = " + std::to_string(kAlice));  // she may found
    }

    // Alice founded it; Bob and Carol are its members.
    void AddTeam(int id, const std::string& tag)
    {
        AddConference(id, tag, kAlice);
        AddMember(id, kAlice, 0, 0);
        AddMember(id, kBob, 1, 0);
        AddMember(id, kCarol, 2, 0);
    }

    int Admin(const std::string& route, const json& body)
    {
        const auto answer = http.Curl("POST", "/api/v1/" + route,
                                      Bearer(erin->access_token,
                                             {"--interface", kAdminHost, "--data-binary", body.dump()}));
        EXPECT_EQ(answer.status, 200) << route << ": " << answer.body;
        return answer.status;
    }

    // Whether a frame the author sends on the device now reaches the receiver's UDP socket.
    static bool Gets(Peer& receiver, std::uint32_t receiver_ssrc, Peer& author, const Device& d)
    {
        return RestoreServer::Gets(receiver, receiver_ssrc, author, d.ssrc, d.port);
    }

    // A team for each case (its id and tag), the server, and Alice's, Bob's and Erin's sessions.
    template <class Cases>
    void StartWithTeams(const Cases& cases)
    {
        for (const auto& c : cases)
            AddTeam(c.id, c.tag);
        Start();
        alice = Logon("alice");
        bob = Logon("bob");
        bob->name = "bob";
        erin = Logon("erin");
    }

    // Bob's connection drops; his session turns stale (the `drops`th time in this run).
    void DropBob(int drops)
    {
        bob->ws.Drop();
        ASSERT_TRUE(server.WaitLog("Command session stale, delayed cleanup scheduled (client_id: 2,",
                                   static_cast<size_t>(drops)));
    }

    // Bob's client comes back within the grace: the reply and what followed it.
    void RestoreBob(json& reply, std::vector<json>& after)
    {
        bob = Restore(*bob, reply, after);
        bob->name = "bob";
    }

    // The flag word Alice was last shown for Bob (-1: none shown).
    static std::int64_t ShownGrants(const std::vector<json>& messages)
    {
        std::int64_t grants = -1;
        for (const json& state : Named(messages, "change_member_state"))
            for (const json& m : state)
                if (m.value("id", 0) == kBob)
                    grants = m.value("grants", 0u);
        return grants;
    }

    zvtest::StorageHttp http{server};
    std::unique_ptr<Peer> alice, bob, erin;
};

// However Bob is taken off the conference while his connection is down, he receives nothing of
// it from then on; coming back within the grace he is not put back, he is told he was sent out,
// and he may join again only where he is a member still. A take-over admits the session as a join
// would now: one whose client left the members himself meanwhile is not put back either.
TEST_F(GraceMembership, AMemberRemovedInHisGraceStaysOut)
{
    enum class By { founder_edit, admin_save, admin_kick, leader_action, deletion, shutdown, own_leave };
    struct Case {
        const char* name;
        int id;
        std::string tag;
        By by;
        std::string told;  // what tells him on his return
        int rejoin;        // the result of his join afterwards
    } cases[] = {
        {"the founder's edit", 11, "ga", By::founder_edit, "disconnect_from_conference", 3},
        {"the administration's save", 12, "gb", By::admin_save, "disconnect_from_conference", 3},
        {"the administration's kick", 13, "gc", By::admin_kick, "disconnect_from_conference", 1},
        {"a leader's member action", 14, "gd", By::leader_action, "member_action", 1},
        {"the conference's deletion", 15, "ge", By::deletion, "disconnect_from_conference", 2},
        {"the conference's shut-down", 16, "gf", By::shutdown, "disconnect_from_conference", 1},
        {"his own leave from another device", 17, "gg", By::own_leave, "connect_to_conference_response", 3},
    };
    StartWithTeams(cases);
    int drops = 0;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(JoinReply(alice->Do(Join(c.tag, true)))["result"], 1);
        std::vector<json> announced;
        const Device camera = Announce(*alice, kCamera, announced);
        SendFirst(*alice, camera);  // bound: a join announces it
        const auto joined = bob->Do(Join(c.tag));
        ASSERT_EQ(JoinReply(joined)["result"], 1) << Dump(joined);
        std::map<std::uint32_t, Reception> receptions;
        Collect(joined, receptions);
        ASSERT_EQ(receptions.count(camera.id), 1u) << Dump(joined);
        const std::uint32_t receiver = receptions[camera.id].receiver_ssrc;
        ASSERT_TRUE(Gets(*bob, receiver, *alice, camera));
        Settle({alice.get(), erin.get()});

        ASSERT_NO_FATAL_FAILURE(DropBob(++drops));
        // Everyone but Bob stays.
        json members = json::array({{{"id", kAlice}, {"grants", 0}}, {{"id", kCarol}, {"grants", 0}}});
        switch (c.by) {
        case By::founder_edit: {
            const auto answer = Named(alice->Do({{"conference_update_request",
                                                  {{"action", kEdit},
                                                   {"conference",
                                                    {{"id", c.id}, {"tag", c.tag}, {"name", "Conference " + c.tag},
                                                     {"founder_id", kAlice}, {"type", 0}, {"grants", 0},
                                                     {"members", members}}}}}}),
                                      "conference_update_response");
            ASSERT_EQ(answer.size(), 1u);
            ASSERT_EQ(answer[0]["result"], 1) << answer[0];
            break;
        }
        case By::admin_save:
            Admin("admin_save_conference_members", {{"conference_id", c.id}, {"members", members}});
            break;
        case By::admin_kick:
            Admin("admin_kick_conference_member", {{"conference_id", c.id}, {"user_id", kBob}});
            break;
        case By::leader_action:
            alice->Do(Action(kRemove, {kBob}));
            break;
        case By::deletion:
            Admin("admin_delete_conference", {{"id", c.id}});
            break;
        case By::shutdown:
            Admin("admin_shutdown_conference", {{"id", c.id}});
            break;
        case By::own_leave: {
            // He leaves the members from his phone; the session he left behind is his own
            // business until his laptop comes back with it.
            auto phone = Logon("bob", "inst-phone");
            const auto left = Named(phone->Do({{"conference_update_request",
                                                {{"action", kLeaveMembers}, {"conference", {{"id", c.id}}}}}}),
                                    "conference_update_response");
            ASSERT_EQ(left.size(), 1u);
            ASSERT_EQ(left[0]["result"], 1) << left[0];
            break;
        }
        }
        // The socket his client still holds gets nothing of the conference any more.
        if (c.by != By::own_leave) {
            EXPECT_FALSE(Gets(*bob, receiver, *alice, camera));
        }

        json reply;
        std::vector<json> after;
        ASSERT_NO_FATAL_FAILURE(RestoreBob(reply, after));
        EXPECT_EQ(reply.value("result", 0), 1) << reply.dump();
        EXPECT_FALSE(Flag(reply, "restore_stale_session")) << reply.dump();
        EXPECT_EQ(reply.value("stale_conference_tag", ""), "") << reply.dump();
        const auto told = Named(after, c.told);
        ASSERT_EQ(told.size(), 1u) << Dump(after);
        if (c.by == By::leader_action) {
            EXPECT_EQ(told[0].value("action", 0), kRemove) << Dump(after);
        }
        if (c.by == By::own_leave) {
            EXPECT_EQ(told[0].value("result", 0), 3) << Dump(after);
        }
        EXPECT_TRUE(Named(after, "device_connect").empty()) << Dump(after);
        // Nothing of the conference reaches his new connection's host either, and his old
        // reception is gone for good.
        EXPECT_FALSE(Gets(*bob, receiver, *alice, camera));

        const auto again = bob->Do(Join(c.tag));
        EXPECT_EQ(JoinReply(again).value("result", 0), c.rejoin) << Dump(again);
        alice->Do({{"device_disconnect", {{"device_type", kCamera}, {"device_id", camera.id}}}});
        for (auto* p : {bob.get(), alice.get()})
            p->Do(Leave());
        Settle({alice.get(), bob.get(), erin.get()});
    }
}

// Bob, who sends his camera, is made read-only while his connection is down. Coming back within
// the grace he is in the conference with the rights stored now: he is asked to turn his camera off
// and Alice is shown his new rights, whichever way the demotion came.
TEST_F(GraceMembership, AMemberDemotedInHisGraceComesBackDemoted)
{
    enum class By { leader_action, admin_save, stored_row };
    struct Case {
        const char* name;
        int id;
        std::string tag;
        By by;
    } cases[] = {
        {"a leader's member action", 21, "da", By::leader_action},
        {"the administration's save", 22, "db", By::admin_save},
        {"its stored row alone", 23, "dc", By::stored_row},
    };
    StartWithTeams(cases);
    int drops = 0;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(JoinReply(alice->Do(Join(c.tag)))["result"], 1);
        ASSERT_EQ(JoinReply(bob->Do(Join(c.tag, true)))["result"], 1);
        std::vector<json> announced;
        Announce(*bob, kCamera, announced);
        Settle({alice.get(), erin.get()});

        ASSERT_NO_FATAL_FAILURE(DropBob(++drops));
        switch (c.by) {
        case By::leader_action:
            alice->Do(Action(kSetGrants, {kBob}, kReadOnly));
            break;
        case By::admin_save:
            Admin("admin_save_conference_members",
                  {{"conference_id", c.id},
                   {"members", json::array({{{"id", kAlice}, {"grants", 0}},
                                            {{"id", kBob}, {"grants", kReadOnly}},
                                            {{"id", kCarol}, {"grants", 0}}})}});
            break;
        case By::stored_row:
            Sql("update conference_clients set grants = " + std::to_string(kReadOnly) +
                " where conference_id = " + std::to_string(c.id) + " and client_id = " + std::to_string(kBob));
            break;
        }
        Settle({alice.get()});

        json reply;
        std::vector<json> after;
        ASSERT_NO_FATAL_FAILURE(RestoreBob(reply, after));
        EXPECT_TRUE(Flag(reply, "restore_stale_session")) << reply.dump();
        EXPECT_EQ(reply.value("stale_conference_tag", ""), c.tag) << reply.dump();
        bool asked_off = false;
        for (const json& action : Named(after, "member_action"))
            asked_off = asked_off || action.value("action", 0) == kTurnOffCamera;
        EXPECT_TRUE(asked_off) << Dump(after);

        // Alice sees him read-only (now, or when it happened).
        const auto seen = alice->Sync();
        if (c.by == By::stored_row) {
            EXPECT_EQ(ShownGrants(seen) & kReadOnly, kReadOnly) << Dump(seen);
        }
        for (auto* p : {bob.get(), alice.get()})
            p->Do(Leave());
        Settle({alice.get(), bob.get(), erin.get()});
    }
}

}  // namespace
