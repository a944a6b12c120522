// The administration's conference editing on the real server, called with curl: each route's
// checks in order, what main.db holds afterwards, a failing write answered as a failure, and the
// logged-on clients that are told (fresh conference lists, a shut-down or kick that sends a
// participant out).
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/api/ConferenceApiSupport.h"

namespace {

using apitest::Error;
using apitest::json;
using conftest::Named;
using conftest::Peer;

const std::string kBadRequest = Error(400, "Bad request");
const std::string kOk = R"({"message":"OK","result":200})";

bool Has(const std::vector<json>& messages, const std::string& name)
{
    const auto names = conftest::Names(messages);
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct Case {
    std::string body;
    int status;
    std::string reply;
};

class ConferenceEdit : public apitest::ConferenceApi {
protected:
    void SetUp() override
    {
        ConferenceApi::SetUp();
        SetRights(1, apitest::kAdministrator);
        SetRights(2, 1);  // may create conferences, nothing more
        AddConference(10, "room", 2, 1);
        AddMember(10, 2, 0, 0);
        AddMember(10, 3, 1, 0);
        Sql("insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values "
            "(10, 3600, 2, 600), (10, 7200, 4, 900), (10, 1700000000, 0, 60)");
        ASSERT_NO_FATAL_FAILURE(Start());
        admin_ = Logon("alice");
    }

    void Check(const std::string& route, const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            const auto r = Post(route, admin_->access_token, c.body);
            EXPECT_EQ(r.status, c.status) << route << " " << c.body;
            EXPECT_EQ(r.body, c.reply) << route << " " << c.body;
        }
    }
    std::string Schedule(int conference)
    {
        return Sql("select schedule_time, weak_days, time_limit from conference_scheduler where conference_id = " +
                   std::to_string(conference) + " order by id");
    }
    std::string Members(int conference)
    {
        return Sql("select client_id, rank, grants from conference_clients where conference_id = " +
                   std::to_string(conference) + " order by rank");
    }

    std::unique_ptr<Peer> admin_;
};

TEST_F(ConferenceEdit, SaveChecksInOrderAndRewritesTheSchedule)
{
    const std::string kRequired = Error(400, "Name, tag and founder are required");
    const std::string kTheRest = R"("founder_id":2,"name":"New")";
    Check("admin_save_conference",
          {
              {"not json", 400, kBadRequest},
              {"[1]", 400, kBadRequest},
              {R"({"name":"","tag":"new1","founder_id":2})", 400, kRequired},
              {R"({"name":"New","founder_id":2})", 400, kRequired},
              {R"({"name":"New","tag":"new1"})", 400, kRequired},
              {R"({"name":5,"tag":"new1","founder_id":2})", 400, kBadRequest},
              {R"({"tag":"new1","founder_id":"2","name":"New"})", 400, kBadRequest},
              // A malformed schedule entry stores nothing, not even the conference.
              {R"({"tag":"new1",)" + kTheRest + R"(,"schedule":[{"time":60},{"time":"noon"}]})", 400, kBadRequest},
              {R"({"tag":"new1",)" + kTheRest + R"(,"schedule":[7]})", 400, kBadRequest},
              {R"({"tag":"new 1",)" + kTheRest + "}", 400, Error(400, "Conference tag is invalid")},
              {R"({"tag":"room",)" + kTheRest + R"(,"schedule":[]})", 400, Error(400, "Conference tag already exists")},
              // Texts past their bounds (foundation/TextLimits.h), also on a change.
              {R"({"tag":"new1","founder_id":2,"name":")" + std::string(1025, 'n') + R"("})", 400,
               Error(400, "Conference name is too long")},
              {R"({"tag":"new1",)" + kTheRest + R"(,"description":")" + std::string(8193, 'd') + R"("})", 400,
               Error(400, "Conference description is too long")},
              {R"({"id":10,"tag":"room",)" + kTheRest + R"(,"description":")" + std::string(8193, 'd') +
                   R"(","schedule":[]})",
               400, Error(400, "Conference description is too long")},
          });
    EXPECT_EQ(Sql("select count(*) from conferences"), "1\n");
    EXPECT_EQ(Schedule(10), "3600|2|600\n7200|4|900\n1700000000|0|60\n") << "a refused save keeps the schedule";

    // A new conference: type 1 and grants 0 by default; its founder is told.
    auto bob = Logon("bob");
    auto created = Post("admin_save_conference", admin_->access_token, R"({"tag":"new1",)" + kTheRest + "}");
    ASSERT_EQ(created.status, 200) << created.body;
    const auto id = json::parse(created.body)["conference_id"].get<std::int64_t>();
    EXPECT_EQ(created.body, R"({"conference_id":)" + std::to_string(id) + R"(,"message":"OK","result":200})");
    EXPECT_EQ(Sql("select name, tag, founder_id, type, grants, coalesce(deleted, 0) from conferences where id = " +
                  std::to_string(id)),
              "New|new1|2|1|0|0\n");
    const auto lists = Named(bob->Sync(true), "conferences_list");
    ASSERT_FALSE(lists.empty());
    EXPECT_NE(lists.back().dump().find("\"new1\""), std::string::npos) << lists.back();

    // Two entries leave exactly two rows; no "schedule" keeps them; [] removes them all.
    const std::string room = R"({"id":10,"name":"Room","tag":"room","founder_id":2,"type":3,"grants":5)";
    auto r = Post("admin_save_conference", admin_->access_token,
                  room + R"(,"schedule":[{"time":1800,"week_days":62,"duration":3600},{"time":1750000000}]})");
    EXPECT_EQ(r.body, R"({"conference_id":10,"message":"OK","result":200})");
    EXPECT_EQ(Schedule(10), "1800|62|3600\n1750000000|0|0\n");
    EXPECT_EQ(Sql("select name, type, grants from conferences where id = 10"), "Room|3|5\n");
    r = Post("admin_save_conference", admin_->access_token, room + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Schedule(10), "1800|62|3600\n1750000000|0|0\n");
    r = Post("admin_save_conference", admin_->access_token, room + R"(,"schedule":"later"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Schedule(10), "1800|62|3600\n1750000000|0|0\n") << "a schedule that is no list is no schedule";
    r = Post("admin_save_conference", admin_->access_token, room + R"(,"schedule":[]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Schedule(10), "");

    // A schedule the database refuses is a failure, and the old rows stay.
    Post("admin_save_conference", admin_->access_token, room + R"(,"schedule":[{"time":1}]})");
    Sql("create trigger refuse_schedule before insert on conference_scheduler begin select raise(abort, 'no'); end");
    r = Post("admin_save_conference", admin_->access_token, room + R"(,"schedule":[{"time":2},{"time":3}]})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"conference_id":10,"message":"Conference schedule was not saved","result":500})");
    EXPECT_EQ(Schedule(10), "1|0|0\n");
}

TEST_F(ConferenceEdit, MembersAreReplacedInArrayOrder)
{
    const std::string kRequired = Error(400, "Conference and members are required");
    Check("admin_save_conference_members",
          {
              {"", 400, kBadRequest},
              {R"({"members":[{"id":3}]})", 400, kRequired},
              {R"({"conference_id":10})", 400, kRequired},
              {R"({"conference_id":10,"members":{"id":3}})", 400, kRequired},
              {R"({"conference_id":"10","members":[]})", 400, kBadRequest},
              {R"({"conference_id":10,"members":[{"id":4},3]})", 400, kBadRequest},
              {R"({"conference_id":10,"members":[{"id":4,"grants":"all"}]})", 400, kBadRequest},
          });
    EXPECT_EQ(Members(10), "2|0|0\n3|1|0\n");

    auto carol = Logon("carol");
    const auto r = Post("admin_save_conference_members", admin_->access_token,
                        R"({"conference_id":10,"members":[{"id":4,"grants":4096},{"grants":7},{"id":1},)"
                        R"({"id":3,"grants":1}]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(Members(10), "4|0|4096\n1|1|0\n3|2|1\n");
    EXPECT_FALSE(Named(carol->Sync(true), "conferences_list").empty());

    Sql("create trigger refuse_members before insert on conference_clients begin select raise(abort, 'no'); end");
    const auto refused =
        Post("admin_save_conference_members", admin_->access_token, R"({"conference_id":10,"members":[{"id":2}]})");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, Error(500, "Conference members were not saved"));
    EXPECT_EQ(Members(10), "4|0|4096\n1|1|0\n3|2|1\n");
}

TEST_F(ConferenceEdit, DeleteShutdownAndKick)
{
    const std::string kNotFound = Error(404, "Conference not found");
    for (const std::string route : {"admin_delete_conference", "admin_shutdown_conference"})
        Check(route, {
                         {"{", 400, kBadRequest},
                         {"{}", 404, kNotFound},
                         {R"({"id":0})", 404, kNotFound},
                         {R"({"id":"10"})", 400, kBadRequest},
                     });
    // An id no conference has: a shut-down finds nobody to send out, a delete deletes nothing and
    // says so.
    Check("admin_shutdown_conference", {{R"({"id":999})", 200, kOk}});
    Check("admin_delete_conference", {{R"({"id":999})", 500, Error(500, "Conference was not deleted")}});
    const std::string kRequired = Error(400, "Conference and user are required");
    Check("admin_kick_conference_member", {
                                              {"7", 400, kBadRequest},
                                              {R"({"user_id":3})", 400, kRequired},
                                              {R"({"conference_id":10})", 400, kRequired},
                                              {R"({"conference_id":10,"user_id":[3]})", 400, kBadRequest},
                                              {R"({"conference_id":10,"user_id":4})", 200, kOk},
                                          });
    EXPECT_EQ(Sql("select count(*) from conferences where coalesce(deleted, 0) = 0"), "1\n");

    // A kick sends the user out of the running conference and keeps the membership.
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    ASSERT_EQ(conftest::JoinReply(bob->Do(Join("room")))["result"], 1);
    ASSERT_EQ(conftest::JoinReply(carol->Do(Join("room")))["result"], 1);
    Settle({bob.get(), carol.get()});
    auto r = Post("admin_kick_conference_member", admin_->access_token, R"({"conference_id":10,"user_id":3})");
    EXPECT_EQ(r.body, kOk);
    EXPECT_TRUE(Has(carol->Sync(), "disconnect_from_conference"));
    EXPECT_FALSE(Has(bob->Sync(), "disconnect_from_conference"));
    EXPECT_EQ(Members(10), "2|0|0\n3|1|0\n");

    // A shut-down sends everybody out and keeps the conference.
    ASSERT_EQ(conftest::JoinReply(carol->Do(Join("room")))["result"], 1);
    Settle({bob.get(), carol.get()});
    r = Post("admin_shutdown_conference", admin_->access_token, R"({"id":10})");
    EXPECT_EQ(r.body, kOk);
    for (auto* p : {bob.get(), carol.get()})
        EXPECT_TRUE(Has(p->Sync(), "disconnect_from_conference")) << p->id;
    EXPECT_EQ(Sql("select coalesce(deleted, 0) from conferences where id = 10"), "0\n");

    // A delete removes members and schedule, marks the row, and every client hears of it.
    r = Post("admin_delete_conference", admin_->access_token, R"({"id":10})");
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(Sql("select deleted from conferences where id = 10"), "1\n");
    EXPECT_EQ(Members(10) + Schedule(10), "");
    const auto lists = Named(carol->Sync(true), "conferences_list");
    ASSERT_FALSE(lists.empty());
    EXPECT_NE(lists.front().dump().find("\"deleted\""), std::string::npos) << lists.front();

    // A delete the database refuses is a failure.
    r = Post("admin_save_conference", admin_->access_token, R"({"tag":"spare","founder_id":2,"name":"Spare"})");
    const std::string spare = std::to_string(json::parse(r.body).value("conference_id", 0));
    Sql("create trigger refuse_delete before update on conferences begin select raise(abort, 'no'); end");
    r = Post("admin_delete_conference", admin_->access_token, R"({"id":)" + spare + "}");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, Error(500, "Conference was not deleted"));
    EXPECT_EQ(Sql("select coalesce(deleted, 0) from conferences where id = " + spare), "0\n");
}

// The running conferences' view shows temporary conferences with their ids. A request naming one
// reaches that conference only as far as it can be reached: what changes a stored conference's
// rows refuses it and writes nothing under its id, and a kick sends the member out of it.
TEST_F(ConferenceEdit, ATemporaryConferenceIsOnlyKickedFrom)
{
    auto bob = Logon("bob");
    bob->Do({{"create_temp_conference", {{"tag", "huddle"}}}});
    const json joined = conftest::JoinReply(bob->Do(Join("huddle")));
    ASSERT_EQ(joined["result"], 1);
    const std::string id = std::to_string(joined["id"].get<std::int64_t>());
    const std::string rows_under_id = "select count(*) from conferences where id = " + id +
                                      " union all select count(*) from conference_clients where conference_id = " +
                                      id + " union all select count(*) from conference_scheduler where "
                                           "conference_id = " + id;

    Check("admin_save_conference",
          {{R"({"id":)" + id + R"(,"tag":"huddle","founder_id":2,"name":"Huddle","schedule":[{"time":60}]})", 400,
            Error(400, "Conference not found")}});
    Check("admin_save_conference_members", {{R"({"conference_id":)" + id + R"(,"members":[{"id":4,"grants":4096}]})",
                                             500, Error(500, "Conference members were not saved")}});
    Check("admin_delete_conference", {{R"({"id":)" + id + "}", 500, Error(500, "Conference was not deleted")}});
    EXPECT_EQ(Sql(rows_under_id), "0\n0\n0\n");
    EXPECT_EQ(Sql("select count(*) from conferences"), "1\n");
    EXPECT_FALSE(Has(bob->Sync(true), "disconnect_from_conference"));
    const json again = conftest::JoinReply(bob->Do(Join("huddle")));
    EXPECT_EQ(again["id"], joined["id"]);
    EXPECT_TRUE(conftest::Flag(again, "temp"));

    const auto r = Post("admin_kick_conference_member", admin_->access_token,
                        R"({"conference_id":)" + id + R"(,"user_id":2})");
    EXPECT_EQ(r.body, kOk);
    EXPECT_TRUE(Has(bob->Sync(), "disconnect_from_conference"));
    EXPECT_EQ(Sql(rows_under_id), "0\n0\n0\n");
}

// An id that names no conference yet takes no rows: a client's edit, delete and leave of it, and
// the administration's save and member list, are refused and write nothing under it. The
// conference that later takes the id starts with none of the rows an older server let a client
// write under it: after a restart, the one who had planted himself as a member is refused at the
// door and the member the owner chose is let in.
TEST_F(ConferenceEdit, AnIdThatNamesNoConferenceYetTakesNoRows)
{
    // Under 12, as an older server left them: Bob a member, a schedule, Dave's opt-out, a time limit.
    Sql("insert into conference_clients (conference_id, client_id, rank, grants) values (12, 2, 0, 4096);"
        "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values "
        "(12, 3600, 2, 600);"
        "insert into conference_invite_opt_outs (conference_id, client_id, created_at) values (12, 4, 0);"
        "insert into conference_runtime_limits (conference_id, started_at, ends_at, updated_by, updated_at) values "
        "(12, 0, 4000000000, 2, 0)");
    const auto rows_under = [&](int id) {
        std::string counts;
        for (const char* table : {"conference_clients", "conference_scheduler", "conference_invite_opt_outs",
                                  "conference_runtime_limits"})
            counts += Sql(std::string("select count(*) from ") + table + " where conference_id = " +
                          std::to_string(id));
        return counts;
    };
    ASSERT_EQ(rows_under(12), "1\n1\n1\n1\n");

    auto bob = Logon("bob");  // he may create conferences
    for (const int id : {11, 13}) {
        const std::string text = std::to_string(id);
        const json mine{{"id", id},
                        {"tag", "bobs-" + text},
                        {"name", "Mine"},
                        {"founder_id", 2},
                        {"schedule_time", 3600},
                        {"schedule_week_days", 2},
                        {"members", json::array({{{"id", 2}, {"grants", 4096}}})}};
        for (const int action : {2, 3, 5}) {  // edit, delete, leave
            const auto answers = Named(
                bob->Do(json{{"conference_update_request", {{"action", action}, {"conference", mine}}}}),
                "conference_update_response");
            EXPECT_EQ(answers, (std::vector<json>{json{{"result", 0}}})) << id << " " << action;
        }
        Check("admin_save_conference",
              {{R"({"id":)" + text + R"(,"tag":"bobs","founder_id":2,"name":"Mine","schedule":[{"time":60}]})", 400,
                Error(400, "Conference not found")}});
        Check("admin_save_conference_members",
              {{R"({"conference_id":)" + text + R"(,"members":[{"id":2,"grants":4096}]})", 500,
                Error(500, "Conference members were not saved")}});
        EXPECT_EQ(rows_under(id), "0\n0\n0\n0\n") << id;
    }
    EXPECT_EQ(rows_under(12), "1\n1\n1\n1\n");
    EXPECT_EQ(Sql("select count(*) from conferences"), "1\n");

    // The owner's two conferences, closed to whoever is not a member, take ids 11 and 12; Dave is
    // the one member of each.
    for (const std::string tag : {"board-room", "board-two"}) {
        const auto r = Post("admin_save_conference", admin_->access_token,
                            R"({"tag":")" + tag + R"(","founder_id":1,"name":"Board","grants":1024})");
        EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(Sql("select id, tag from conferences where id > 10 order by id"), "11|board-room\n12|board-two\n");
    for (const std::string id : {"11", "12"})
        EXPECT_EQ(Post("admin_save_conference_members", admin_->access_token,
                       R"({"conference_id":)" + id + R"(,"members":[{"id":4,"grants":0}]})")
                      .body,
                  kOk);
    EXPECT_EQ(rows_under(11), "1\n0\n0\n0\n");
    EXPECT_EQ(rows_under(12), "1\n0\n0\n0\n");
    EXPECT_EQ(Members(11) + Members(12), "4|0|0\n4|0|0\n");

    bob.reset();
    admin_.reset();
    EXPECT_EQ(server.Stop(), 0);
    server.Launch();
    ASSERT_TRUE(server.WaitLog("The service is ready", 2)) << server.Log();
    bob = Logon("bob");
    auto dave = Logon("dave");
    for (const std::string tag : {"board-room", "board-two"}) {
        EXPECT_EQ(conftest::JoinReply(bob->Do(Join(tag)))["result"], 3) << tag;
        EXPECT_EQ(conftest::JoinReply(dave->Do(Join(tag)))["result"], 1) << tag;
        dave->Do(Leave());
    }
}

TEST_F(ConferenceEdit, OnlyAdministratorsEdit)
{
    auto bob = Logon("bob");
    for (const std::string route : {"admin_save_conference", "admin_save_conference_members",
                                    "admin_delete_conference", "admin_shutdown_conference",
                                    "admin_kick_conference_member"}) {
        auto r = Post(route, "", R"({"id":10})");
        EXPECT_EQ(r.status, 401) << route;
        r = Post(route, bob->access_token, R"({"id":10})");
        EXPECT_EQ(r.status, 403) << route;
        EXPECT_EQ(r.body, R"({"code":403,"message":"Forbidden"})");
    }
    EXPECT_EQ(Sql("select coalesce(deleted, 0) from conferences where id = 10"), "0\n");
}

}  // namespace

namespace {

// A conference and its schedule are one write: when the schedule cannot be stored, neither a new
// conference nor the change of an existing one is left behind.
TEST_F(ConferenceEdit, ASaveWhoseScheduleFailsStoresNothing)
{
    Sql("create trigger refuse_schedule before insert on conference_scheduler begin select raise(abort, 'no'); end");
    const std::string before = Sql("select * from conferences order by id");
    auto r = Post("admin_save_conference", admin_->access_token,
                  R"({"tag":"half","founder_id":2,"name":"Half","schedule":[{"time":60}]})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"conference_id":0,"message":"Conference schedule was not saved","result":500})");
    r = Post("admin_save_conference", admin_->access_token,
             R"({"id":10,"tag":"room","founder_id":2,"name":"Renamed","type":1,"schedule":[{"time":60}]})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(Sql("select * from conferences order by id"), before);
    EXPECT_EQ(Schedule(10), "3600|2|600\n7200|4|900\n1700000000|0|60\n");
    // Nor does the registry hold a conference that main.db lacks: the tag is free.
    Sql("drop trigger refuse_schedule");
    r = Post("admin_save_conference", admin_->access_token, R"({"tag":"half","founder_id":2,"name":"Half"})");
    EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace
