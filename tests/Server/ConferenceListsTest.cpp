// The clients' conference lists on the real server when main.db cannot be read whole: the rows
// that cannot be read are left out, and the list still comes at logon, on request and after a
// join, with the failure in the log.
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

}  // namespace
