// A connected member's rights follow his stored membership: taken off a conference's list (by its
// founder or by the administration) he leaves it at once, demoted he leads no more, and neither
// can he invite, act on members or give himself his rights back with what his session held.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/StorageHttp.h"

namespace {

using namespace conftest;
using zvtest::Bearer;

constexpr int kEdit = 2;
constexpr unsigned kModerator = 0x1000;
constexpr int kAlice = 1, kBob = 2, kCarol = 3, kDave = 4, kAdmin = 6;

class ConferenceRights : public ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        AddAdministrator(kAdmin, "erin", "Erin");
        Sql("update clients set grants = 1 where id = " + std::to_string(kAlice));  // she may found
    }

    // Alice founded it; Bob is its moderator, Carol an ordinary member.
    void AddTeam(int id, const std::string& tag)
    {
        AddConference(id, tag, kAlice);
        AddMember(id, kAlice, 0, 0);
        AddMember(id, kBob, 1, kModerator);
        AddMember(id, kCarol, 2, 0);
    }

    std::string Rows(int id)
    {
        return Sql("select client_id, grants from conference_clients where conference_id = " + std::to_string(id) +
                   " order by client_id");
    }

    zvtest::StorageHttp http{server};
};

json Invite(const std::string& tag, std::int64_t who)
{
    return json{{"send_connect_to_conference",
                 {{"tag", tag}, {"connecter_id", who}, {"connecter_connection_id", -1}, {"flags", 0}}}};
}

TEST_F(ConferenceRights, AMemberTakenOffOrDemotedLosesHisRightsAtOnce)
{
    enum class By { founder, administration };
    struct Case {
        const char* name;
        int id;
        std::string tag;
        By by;
        bool removed;  // else demoted to an ordinary member
    } cases[] = {
        {"the founder's edit takes him off", 11, "ra", By::founder, true},
        {"the administration's save leaves him out", 12, "rb", By::administration, true},
        {"the founder's edit demotes him", 13, "rc", By::founder, false},
        {"the administration's save demotes him", 14, "rd", By::administration, false},
    };
    for (const Case& c : cases)
        AddTeam(c.id, c.tag);
    Start();
    auto alice = Logon("alice"), bob = Logon("bob"), carol = Logon("carol"), dave = Logon("dave");
    auto erin = Logon("erin");
    const std::vector<Peer*> all = {alice.get(), bob.get(), carol.get(), dave.get(), erin.get()};

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto* p : {alice.get(), bob.get(), carol.get()})
            ASSERT_EQ(JoinReply(p->Do(Join(c.tag)))["result"], 1) << p->name;
        Settle(all);

        // The new list: Alice and Carol as they were, Bob left out or without his rights.
        json members = json::array({{{"id", kAlice}, {"grants", 0}}});
        if (!c.removed)
            members.push_back({{"id", kBob}, {"grants", 0}});
        members.push_back({{"id", kCarol}, {"grants", 0}});
        if (c.by == By::founder) {
            const auto answer = Named(alice->Do({{"conference_update_request",
                                                  {{"action", kEdit},
                                                   {"conference",
                                                    {{"id", c.id}, {"tag", c.tag}, {"name", "Conference " + c.tag},
                                                     {"founder_id", kAlice}, {"type", 0}, {"grants", 0},
                                                     {"members", members}}}}}}),
                                      "conference_update_response");
            ASSERT_EQ(answer.size(), 1u);
            ASSERT_EQ(answer[0]["result"], 1) << answer[0];
        } else {
            const auto saved = http.Curl(
                "POST", "/api/v1/admin_save_conference_members",
                Bearer(erin->access_token,
                       {"--data-binary", json{{"conference_id", c.id}, {"members", members}}.dump()}));
            ASSERT_EQ(saved.status, 200) << saved.body;
        }
        EXPECT_EQ(Rows(c.id), c.removed ? "1|0\n3|0\n" : "1|0\n2|0\n3|0\n");

        // Bob learns it at once: sent out of the conference, or shown his entry without his rights.
        const auto told = bob->Sync();
        if (c.removed) {
            EXPECT_EQ(Named(told, "disconnect_from_conference").size(), 1u) << Dump(told);
        } else {
            bool demoted = false;
            for (const json& state : Named(told, "change_member_state"))
                for (const json& m : state)
                    if (m["id"] == kBob)
                        demoted = (m.value("grants", 0u) & kModerator) == 0;
            EXPECT_TRUE(demoted) << Dump(told);
        }
        Settle(all);

        // Bob tries what his rights allowed: to invite himself and Dave, and to make himself a
        // moderator again. Nothing of it happens, and Dave hears of nothing.
        bob->Do(Invite(c.tag, kBob));
        bob->Do(Invite(c.tag, kDave));
        const auto again = bob->Do(Action(10, {kBob}, kModerator));
        if (!c.removed) {
            EXPECT_EQ(Named(again, "member_action"), (std::vector<json>{json::parse(R"({"id":[],"result":2})")}));
        }
        EXPECT_EQ(Rows(c.id), c.removed ? "1|0\n3|0\n" : "1|0\n2|0\n3|0\n");
        EXPECT_TRUE(Named(dave->Sync(), "send_connect_to_conference").empty());
        if (c.removed) {
            EXPECT_EQ(JoinReply(bob->Do(Join(c.tag)))["result"], 3);
        }

        // The founder, who leads still, does invite Dave.
        alice->Do(Invite(c.tag, kDave));
        EXPECT_EQ(Named(dave->Sync(), "send_connect_to_conference").size(), 1u);
        EXPECT_EQ(Sql("select grants from conference_clients where conference_id = " + std::to_string(c.id) +
                      " and client_id = " + std::to_string(kDave)),
                  "8192\n");

        for (auto* p : {carol.get(), bob.get(), alice.get()})
            p->Do(Leave());
        Settle(all);
    }
}

}  // namespace
