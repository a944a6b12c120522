// The job queue with small limits set through the settings: dispatch by role, capability, target
// and job order, one unfinished job per node, acknowledgements and events, cancellation, the
// queue limit with pruning, the time to live, and what statistics show of a job.
#include <chrono>
#include <regex>
#include <thread>

#include "tests/nodes/NodeTestSupport.h"

using namespace nodetest;
using Processor::CanManager;

namespace {

// Submits jobs to a manager, plays the workers through Node objects and compares what was
// delivered with what the statistics keep. A job starts pending, is dispatched when a matching
// node is free, may be acknowledged, and ends as completed, failed or cancelled, which frees the
// node for the next one. Jobs() takes the ids delivered since it was last called, so the order of
// those calls matters: each check covers the steps since the one before. The limits go in as
// strings through the settings, created before the manager. The helper here suits replies to
// accepted submissions, since a refusal carries no job object.
std::string IdOf(const json& reply)
{
    return reply["job"]["job_id"];
}

}  // namespace

TEST(CanJobQueue, SubmissionRefusalsAndGeneratedIds)
{
    Settings settings;
    CanManager can;
    int status = 0;
    struct Case {
        std::string body;
        int status;
        std::string reply;
    };
    // An array parses but is refused like broken text, because a job must be an object. An empty
    // type and a missing one get the same answer.
    const Case cases[] = {
        {"[]", 400, R"({"message":"Invalid CAN job JSON","result":400})"},
        {"not json", 400, R"({"message":"Invalid CAN job JSON","result":400})"},
        {R"({"job_type":""})", 400, R"({"message":"job_type is required","result":400})"},
        {R"({"payload":{}})", 400, R"({"message":"job_type is required","result":400})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(can.SubmitJobJson(c.body, &status), c.reply) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
    }
    // A type of the wrong JSON kind is not turned into a 400: the exception leaves the call, and
    // callers have to expect it.
    EXPECT_THROW(can.SubmitJobJson(R"({"job_type":5})", &status), json::type_error);

    const json a = Submit(can, {{"job_type", "anything"}}, &status);
    EXPECT_EQ(status, 200);
    // The match covers the whole id, so a generated one consists of lowercase hexadecimal digits
    // and nothing else.
    EXPECT_TRUE(std::regex_match(IdOf(a), std::regex("[0-9a-f]+")));
    EXPECT_EQ(a["job"]["status"], "pending");
    // A payload left out becomes an empty object, whereas the explicit null submitted below is
    // kept as null.
    EXPECT_EQ(a["job"]["payload"], json::object());
    // The same body submitted again is a new job, since duplicates are recognised by id and none
    // is given.
    EXPECT_NE(IdOf(Submit(can, {{"job_type", "anything"}})), IdOf(a));

    Submit(can, {{"job_type", "x"}, {"job_id", "fixed"}, {"payload", nullptr}}, &status);
    const json dup = Submit(can, {{"job_type", "x"}, {"job_id", "fixed"}}, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(dup.dump(), R"({"job_id":"fixed","message":"CAN job already exists","result":409})");
    // Still null, so the refused duplicate, which had no payload, did not overwrite the stored
    // job.
    EXPECT_TRUE(StatsJob(can, "fixed")["payload"].is_null());

    // The first node that says hello takes the oldest pending job it matches.
    Node node(can, "n1", "worker");
    // Three jobs are pending at this point, and the node gets one of them because it has not
    // finished it yet.
    EXPECT_EQ(node.Jobs().size(), 1u);
}

TEST(CanJobQueue, DispatchByTargetRoleCapabilityAndOrderOneJobPerNode)
{
    Settings settings;
    CanManager can;
    Node rec(can, "rec", "recorder", {"recording"});
    Node diag(can, "diag", "diagnostics", {"client-diagnostics"});

    // The ids run against the order of submission: b comes before a, so a queue sorted by id would
    // be caught.
    Submit(can, {{"job_id", "b"}, {"job_type", "t"}, {"target_role", "recorder"}});
    Submit(can, {{"job_id", "a"}, {"job_type", "t"}, {"target_role", "recorder"}});
    Submit(can, {{"job_id", "c"}, {"job_type", "t"}, {"required_capability", "recording"}});
    Submit(can, {{"job_id", "d"}, {"job_type", "t"}, {"target_node_id", "diag"}});
    // Asks for a role and a capability together, and diag did not announce x.
    Submit(can, {{"job_id", "e"}, {"job_type", "t"}, {"target_role", "diagnostics"}, {"required_capability", "x"}});
    EXPECT_EQ(rec.Jobs(), std::vector<std::string>{"b"});  // the first, taken at once
    // The jobs a and c were submitted earlier and wait for rec, but they do not hold up a job
    // meant for another node.
    EXPECT_EQ(diag.Jobs(), std::vector<std::string>{"d"});

    // Finishing frees the node, and the pending jobs go in the order they were submitted.
    rec.Send(can, {{"type", "job_event"}, {"job_id", "b"}, {"status", "completed"}});
    EXPECT_EQ(rec.Jobs(), std::vector<std::string>{"a"});
    // A message of type error fails the job whatever status it carries. The status running is kept
    // in the event only, and the node is free to take c.
    rec.Send(can, {{"type", "error"}, {"job_id", "a"}, {"status", "running"}});
    EXPECT_EQ(rec.Jobs(), std::vector<std::string>{"c"});
    const json failed = StatsJob(can, "a");
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["events"].back()["status"], "running");
    // Nothing can take it: diag has not finished d and lacks the capability, and rec has another
    // role.
    EXPECT_EQ(StatsJob(can, "e")["status"], "pending");
}

TEST(CanJobQueue, AcknowledgementsEventsAndTheirCap)
{
    // The second setting is the number of events kept per job, here three.
    Settings settings(nullptr, "3");
    CanManager can;
    std::vector<std::string> observed, handled;
    // The observer belongs to the manager and hears of jobs in general, while the handler passed
    // with the submission below belongs to that one job.
    can.SetJobEventObserver([&](std::string text) { observed.push_back(std::move(text)); });
    Node node(can, "n1", "worker");
    int status = 0;
    can.SubmitJobJson(R"({"job_id":"j","job_type":"t"})", &status,
                      [&](std::string text) { handled.push_back(std::move(text)); });
    ASSERT_EQ(node.Jobs().size(), 1u);

    node.Send(can, {{"type", "job_ack"}, {"job_id", "j"}});
    EXPECT_EQ(StatsJob(can, "j")["status"], "acknowledged");
    node.Send(can, {{"type", "job_event"}, {"job_id", "j"}, {"message", "half"}, {"data", {{"p", 50}}}});
    // An event without a status is recorded and passed on but leaves the job's status as it was.
    EXPECT_EQ(StatsJob(can, "j")["status"], "acknowledged");
    node.Send(can, {{"type", "job_event"}, {"job_id", "j"}, {"status", "running"}});
    node.Send(can, {{"type", "job_event"}, {"job_id", "j"}, {"status", "running"}, {"data", 1}});
    node.Send(can, {{"type", "job_event"}, {"job_id", "j"}, {"status", "completed"}});
    const json job = StatsJob(can, "j");
    EXPECT_EQ(job["status"], "completed");
    // Five messages came in: the acknowledgement, half, running, running with data, completed. The
    // oldest are dropped, which leaves the last three, with the data at index 1.
    ASSERT_EQ(job["events"].size(), 3u);
    EXPECT_EQ(job["events"][1]["data"], 1);
    // The cap limits what is stored, not what is reported: observer and handler both got all five
    // messages.
    EXPECT_EQ(observed.size(), 5u);
    EXPECT_EQ(handled.size(), 5u);
    // The second message as the handler gets it: compact text with sorted keys, including the
    // data.
    EXPECT_EQ(handled[1], R"({"data":{"p":50},"job_id":"j","message":"half","type":"job_event"})");

    // After the terminal message the handler is gone; the job still records what its node says.
    node.Send(can, {{"type", "job_event"}, {"job_id", "j"}, {"status", "running"}});
    EXPECT_EQ(handled.size(), 5u);
    // A finished job cannot be brought back to running by a late event.
    EXPECT_EQ(StatsJob(can, "j")["status"], "completed");
}

TEST(CanJobQueue, ReportsCountOnlyFromTheSessionTheJobWentTo)
{
    Settings settings;
    CanManager can;
    std::vector<std::string> observed;
    can.SetJobEventObserver([&](std::string text) { observed.push_back(std::move(text)); });
    Node owner(can, "n1", "worker");
    Node other(can, "n2", "worker");
    const std::string id = IdOf(Submit(can, {{"job_type", "t"}, {"target_node_id", "n1"}}));
    // Also meant for n1, which is busy with the first job, so this one stays pending.
    const std::string waiting = IdOf(Submit(can, {{"job_type", "t"}, {"target_node_id", "n1"}}));
    ASSERT_EQ(owner.Jobs().size(), 1u);

    // Four reports the other node may not make: on a job dispatched to n1, on a job still waiting,
    // on an unknown id, and with no job id at all.
    for (const json& m : {json{{"type", "job_event"}, {"job_id", id}, {"status", "completed"}},
                          json{{"type", "job_ack"}, {"job_id", waiting}},
                          json{{"type", "job_event"}, {"job_id", "unknown"}, {"status", "completed"}},
                          json{{"type", "error"}}}) {
        other.Send(can, m);
        // Taking the errors empties them, so each round counts just its own reply.
        const auto errors = other.session->TakeOfType("error");
        ASSERT_EQ(errors.size(), 1u) << m.dump();
        EXPECT_EQ(errors[0]["code"], "job_not_assigned");
    }
    // Reporting on a foreign job is refused without ending the session, and the observer does not
    // hear of it.
    EXPECT_FALSE(other.session->closed());
    EXPECT_TRUE(observed.empty());
    EXPECT_EQ(StatsJob(can, id)["status"], "dispatched");
    EXPECT_EQ(StatsJob(can, waiting)["status"], "pending");
    owner.Send(can, {{"type", "job_event"}, {"job_id", id}, {"status", "completed"}});
    EXPECT_EQ(observed.size(), 1u);
    // The waiting job goes to its named node once that is free; n2 was idle with the same role all
    // along and did not get it.
    EXPECT_EQ(owner.Jobs(), std::vector<std::string>{waiting});
}

TEST(CanJobQueue, CancellationAnswers)
{
    Settings settings;
    CanManager can;
    Node node(can, "n1", "worker");
    // The one node takes this job at once, which leaves the next submission pending. The test thus
    // has a job of either kind to cancel.
    const std::string running = IdOf(Submit(can, {{"job_type", "t"}}));
    const std::string pending = IdOf(Submit(can, {{"job_type", "t"}}));
    ASSERT_EQ(node.Jobs().size(), 1u);
    int status = 0;

    // The number 5 is valid JSON but not an object, and is refused as such.
    EXPECT_EQ(can.CancelJobJson("5", &status), R"({"message":"Invalid CAN cancel JSON","result":400})");
    EXPECT_EQ(can.CancelJobJson("{}", &status), R"({"message":"job_id is required","result":400})");
    EXPECT_EQ(Cancel(can, {{"job_id", "nope"}}, status).dump(),
              R"({"job_id":"nope","message":"CAN job not found","result":404})");
    EXPECT_EQ(status, 404);

    json reply = Cancel(can, {{"job_id", pending}}, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["job"]["status"], "cancelled");
    // No node had the pending job, so there was nobody to tell. Without a reason in the request
    // the event says cancelled_by_admin.
    EXPECT_EQ(reply["job"]["events"].back()["sent_to_worker"], false);
    EXPECT_EQ(reply["job"]["events"].back()["message"], "cancelled_by_admin");
    reply = Cancel(can, {{"job_id", pending}}, status);
    // A second cancellation is a conflict, and the reply names the status the job already has.
    EXPECT_EQ(status, 409);
    EXPECT_EQ(reply["status"], "cancelled");
    EXPECT_EQ(reply["message"], "CAN job is already finished");

    reply = Cancel(can, {{"job_id", running}, {"reason", "operator"}}, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["job"]["events"].back()["sent_to_worker"], true);
    const auto cancels = node.session->TakeOfType("job_cancel");
    // One message in total: cancelling the pending job sent the node nothing, and the dispatched
    // one passes on the operator's reason.
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0]["job_id"], running);
    EXPECT_EQ(cancels[0]["reason"], "operator");
}

TEST(CanJobQueue, LimitPrunesFinishedJobsFirstAndRefusesWhenUnfinishedFillIt)
{
    // The first setting is the number of jobs the manager may hold, here two.
    Settings settings("2");
    CanManager can;
    Node node(can, "n1", "worker");
    int status = 0;
    const std::string first = IdOf(Submit(can, {{"job_type", "t"}}));
    Submit(can, {{"job_type", "t"}});
    // One job is dispatched and one pending. Both are unfinished and count against the limit, so
    // nothing can be dropped to make room.
    json refused = Submit(can, {{"job_type", "t"}}, &status);
    EXPECT_EQ(status, 429);
    EXPECT_EQ(refused.dump(), R"({"max_jobs":2,"message":"CAN job queue limit exceeded","result":429})");

    // One finished job: the next submission forgets it and is taken.
    node.Send(can, {{"type", "job_event"}, {"job_id", first}, {"status", "completed"}});
    // Completing the first job also sends the second to the node. That one stays unfinished, so
    // the first is the only job that can give way.
    const std::string third = IdOf(Submit(can, {{"job_type", "t"}}, &status));
    EXPECT_EQ(status, 200);
    // With false as last argument a job that is gone comes back as null, which is the outcome
    // looked for here.
    EXPECT_TRUE(StatsJob(can, first, false).is_null());
    EXPECT_FALSE(StatsJob(can, third, false).is_null());
}

// Completed and cancelled jobs alike make room, the one changed longest ago first: a late event on
// a finished job makes it younger.
TEST(CanJobQueue, LimitForgetsTheFinishedJobChangedLongestAgo)
{
    Settings settings("3");
    CanManager can;
    Node node(can, "n1", "worker");
    int status = 0;
    for (const char* id : {"a", "b", "c"}) {
        Submit(can, {{"job_type", "t"}, {"job_id", id}});
        // Each job has to end before the next is submitted, or the node would still be busy and
        // get nothing.
        ASSERT_EQ(node.Jobs(), std::vector<std::string>{id});
        // One of the three ends by cancellation instead of completion, and it must count as
        // finished in the same way.
        if (std::string(id) == "c")
            Cancel(can, {{"job_id", "c"}}, status);
        else
            node.Send(can, {{"type", "job_event"}, {"job_id", id}, {"status", "completed"}});
    }
    // Until now a was the oldest. This event renews it, so the order from longest ago to latest
    // becomes b, c, a.
    node.Send(can, {{"type", "job_event"}, {"job_id", "a"}, {"status", "late"}});

    // Joins the one-letter ids of the jobs held into one string. Sorting makes the result
    // independent of the order in which statistics list them.
    const auto held = [&] {
        std::string ids;
        const json stats = json::parse(can.StatsJson());
        for (const auto& j : stats["jobs"])
            ids += j["job_id"].get<std::string>();
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    Submit(can, {{"job_type", "t"}, {"job_id", "d"}}, &status);
    EXPECT_EQ(status, 200);
    // The limit is three, so d pushes out b, the finished job left alone longest.
    EXPECT_EQ(held(), "acd");
    Submit(can, {{"job_type", "t"}, {"job_id", "e"}}, &status);
    // Now c goes. The job d is newer and unfinished, and a was renewed by its late event.
    EXPECT_EQ(held(), "ade");
    // d went to the node at once, e waits for it.
    EXPECT_EQ(node.Jobs(), std::vector<std::string>{"d"});
    node.Send(can, {{"type", "job_event"}, {"job_id", "d"}, {"status", "completed"}});
    EXPECT_EQ(node.Jobs(), std::vector<std::string>{"e"});
}

TEST(CanJobQueue, FinishedJobsLiveForTheirTimeToLive)
{
    // The third setting is the time to live of finished jobs in seconds.
    Settings settings(nullptr, nullptr, "1");
    CanManager can;
    Node node(can, "n1", "worker");
    Submit(can, {{"job_type", "t"}, {"job_id", "j"}});
    node.Send(can, {{"type", "job_event"}, {"job_id", "j"}, {"status", "completed"}});
    int status = 0;
    // Submitting the same id again shows whether the job is still held: a conflict means yes.
    Submit(can, {{"job_type", "t"}, {"job_id", "j"}}, &status);
    EXPECT_EQ(status, 409);  // still held
    // A little more than the one second set above, so that the job has expired by the next
    // submission.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Submit(can, {{"job_type", "t"}, {"job_id", "j"}}, &status);
    EXPECT_EQ(status, 200);
}

TEST(CanJobQueue, ClosingANodeFailsItsJobWithoutCallingTheHandler)
{
    Settings settings;
    CanManager can;
    Node node(can, "n1", "worker");
    // Its role does not match the job, so it cannot take it over when the worker goes.
    Node spare(can, "n2", "other");
    int status = 0, calls = 0;
    can.SubmitJobJson(R"({"job_id":"j","job_type":"t","target_role":"worker"})", &status,
                      [&](std::string) { ++calls; });
    can.Close(node.session);
    const json job = StatsJob(can, "j");
    // Closing the session fails the dispatched job at once instead of putting it back in the
    // queue.
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["events"].back()["message"], "can_node_closed");
    // The handler hears what the node reports, not its loss. Code that relies on the handler alone
    // would wait on.
    EXPECT_EQ(calls, 0);
}

TEST(CanJobQueue, EndpointIceAndStopReachTheNodeServingTheEndpoint)
{
    Settings settings;
    CanManager can;
    Node rtc(can, "rtc1", "rtc-translator", {"rtc"});
    // The jobs differ in id, type and endpoint only, so the order of delivery depends on nothing
    // else.
    const auto job = [](const char* id, const char* type, const char* endpoint) {
        return json{{"job_id", id},
                    {"job_type", type},
                    {"target_node_id", "rtc1"},
                    {"required_capability", "rtc"},
                    {"payload", {{"endpoint_id", endpoint}}}};
    };
    Submit(can, job("1-start", "rtc.endpoint.start", "e1"));
    Submit(can, job("2-ice", "rtc.endpoint.ice", "e1"));
    Submit(can, job("3-ice-other", "rtc.endpoint.ice", "e2"));
    Submit(can, job("4-start", "rtc.endpoint.start", "e2"));
    Submit(can, job("5-stop", "rtc.endpoint.stop", "e1"));
    // The start job for e1 makes the node busy, yet ICE and stop for e1 pass, as they concern the
    // endpoint being served. ICE for e2 has no start running on the node and waits, as does the
    // second start.
    EXPECT_EQ(rtc.Jobs(), (std::vector<std::string>{"1-start", "2-ice", "5-stop"}));
    rtc.Send(can, {{"type", "job_event"}, {"job_id", "1-start"}, {"status", "completed"}});
    // Neither 2-ice nor 5-stop was reported finished, and still both remaining jobs go out. ICE
    // and stop jobs therefore do not keep the node busy the way a start does.
    EXPECT_EQ(rtc.Jobs(), (std::vector<std::string>{"3-ice-other", "4-start"}));
}

TEST(CanJobQueue, StatisticsKeepUnfinishedJobsAndHideCredentials)
{
    // The fourth setting is the number of jobs that statistics list, here two.
    Settings settings(nullptr, nullptr, nullptr, "2");
    CanManager can;
    Node node(can, "n1", "worker");
    for (const char* id : {"a", "b", "c"}) {
        Submit(can, {{"job_id", id}, {"job_type", "t"}, {"target_node_id", "n1"}});
        node.Send(can, {{"type", "job_event"}, {"job_id", id}, {"status", "completed"}});
    }
    // The payload holds credentials at three depths: under auth, in a nested object, and in an
    // object within a list.
    Submit(can, {{"job_id", "live"},
                 {"job_type", "recording.start"},
                 {"payload",
                  {{"auth", {{"access_token", "secret-1"}}},
                   {"nested", {{"password", "secret-2"}, {"list", {{{"access_token", "secret-3"}}}}}},
                   {"conference_tag", "room"}}}});
    const std::string text = can.StatsJson();
    // The three secrets share this prefix, so one search finds a leak at any depth.
    EXPECT_EQ(text.find("secret-"), std::string::npos);
    const json stats = json::parse(text);
    ASSERT_EQ(stats["jobs"].size(), 2u);
    // The unfinished job is listed first and keeps its place, although three finished ones compete
    // for two entries.
    EXPECT_EQ(stats["jobs"][0]["job_id"], "live");
    // The whole auth object is replaced, not just the token in it; deeper down the password is
    // masked by its own key.
    EXPECT_EQ(stats["jobs"][0]["payload"]["auth"], "***");
    EXPECT_EQ(stats["jobs"][0]["payload"]["nested"]["password"], "***");
    EXPECT_EQ(stats["jobs"][0]["payload"]["conference_tag"], "room");
    EXPECT_TRUE(stats["jobs_truncated"].get<bool>());
    // The totals count the jobs held, not those listed: one active and three finished make four,
    // of which two are shown.
    EXPECT_EQ(stats["jobs_total"], 4);
    EXPECT_EQ(stats["jobs_active"], 1);
    EXPECT_EQ(stats["jobs_terminal"], 3);
    // Absent because the one active job fits within the two entries.
    EXPECT_FALSE(stats.contains("jobs_active_over_limit"));
    int status = 0;
    // The reply to a cancellation contains the job as well and must mask the payload too.
    EXPECT_EQ(can.CancelJobJson(R"({"job_id":"live"})", &status).find("secret-"), std::string::npos);
}
