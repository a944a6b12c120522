// Transcriber control and conference reviews on the real server: curl starts and stops
// transcription, a WebSocket client on "/can" plays the transcriber node and receives the jobs,
// and participants who joined over WebSocket review the conference.
#include <regex>

#include <gtest/gtest.h>

#include "tests/api/ConferenceApiSupport.h"

namespace {

using apitest::Error;
using apitest::json;
using apitest::Reply;
using conftest::Peer;
using namespace std::chrono_literals;

// Each test runs a real server with its own users and conferences, posts requests over HTTP, and
// plays the transcriber node on a WebSocket connection. A start or stop request queues a job, the
// node receives it as a "job" message, and the status the node sends back moves the job on, as the
// admin_can statistics then show. The node is given its next job when the current one has ended,
// so tests complete a job before they wait for another. Settings and most rows are written before
// the server starts; logons, joins and the node's hello follow in that order.
constexpr const char* kNodeToken = "transcriber-node-token";
// The grants value that makes a member a moderator: carol's row has it from the start, and one
// test gives it to dave later.
constexpr std::uint32_t kModerator = 0x1000;
// The payload of a stop that names neither a reason nor a job. The keys are in alphabetical order
// because that is how nlohmann::json writes its objects.
const std::string kDefaultStop = R"({"conference_tag":"lecture","service_account":"transcriber"})";

// The cast is chosen for the access rules: alice (1) is the administrator and founds "other", bob
// (2) founds "lecture", carol (3) moderates it, and dave (4) is a plain member there whose own
// conference "gone" is deleted.
class Transcriber : public apitest::ConferenceApi {
protected:
    void SetUp() override
    {
        ConferenceApi::SetUp();
        // The node presents this same token in its Authorization header below, so the two must
        // agree, and the setting has to be in place before Start().
        server.ini()["CAN"]["ServiceToken"] = kNodeToken;
        SetRights(1, apitest::kAdministrator);
        AddUser(5, "scribe", "Scribe");
        // Both accounts belong to client 5. The second exists so that a test can tell a chosen
        // account from the default "transcriber".
        Sql("insert into service_accounts (name, client_id, scopes, enabled, created_at) values "
            "('transcriber', 5, '[\"blob\"]', 1, 1), ('scribe2', 5, '[\"blob\"]', 1, 1)");
        AddConference(20, "lecture", 2, 1);  // founder bob
        AddMember(20, 2, 0, 0);
        AddMember(20, 3, 1, kModerator);  // carol moderates
        AddMember(20, 4, 2, 0);           // dave does not
        AddConference(21, "other", 1, 1);
        AddConference(22, "gone", 4, 1);
        // The row is only marked as deleted, so requests must look at the mark and not merely at
        // whether the tag exists.
        Sql("update conferences set deleted = 1 where id = 22");
        // A fatal assertion inside a called function returns from that function alone; this
        // wrapper makes the set-up stop as well.
        ASSERT_NO_FATAL_FAILURE(Start());
        for (const char* login : {"alice", "bob", "carol", "dave"})
            peers_[login] = Logon(login);
        // The jobs need a running session of their conference.
        ASSERT_EQ(conftest::JoinReply(peers_["bob"]->Do(Join("lecture")))["result"], 1);
        ASSERT_EQ(conftest::JoinReply(peers_["alice"]->Do(Join("other")))["result"], 1);

        // The header text goes into the handshake as it stands, hence the closing line break.
        node_ = std::make_unique<conftest::WsConnection>(server.port(), "/can",
                                                         std::string("Authorization: Bearer ") + kNodeToken + "\r\n");
        ASSERT_TRUE(node_->ok());
        // The role and the capability decide which jobs come here: transcriber jobs ask for
        // exactly these two, while jobs for a "renderer" stay away.
        ASSERT_TRUE(node_->SendText(
            R"({"type":"hello","node_id":"stt-1","role":"transcriber","capabilities":["speech_to_text"]})"));
        // Waiting for the answer makes sure that the server knows the node before a test queues
        // its first job.
        ASSERT_TRUE(NodeReceives("hello_ok").is_object());
    }

    // The login must be one of the four from SetUp: for another name the map would create an empty
    // pointer, and this would dereference it.
    std::string Token(const std::string& login) { return peers_[login]->access_token; }
    Reply StartJob(const std::string& login, const json& body)
    {
        return Post("conference_transcriber_start", Token(login), body.dump());
    }
    Reply StopJob(const std::string& login, const json& body)
    {
        return Post("conference_transcriber_stop", Token(login), body.dump());
    }
    // For use on accepted requests only. An error answer has no job, so the lookup ends in null
    // and get throws, which fails the test.
    static std::string JobId(const Reply& r) { return json::parse(r.body)["job"]["job_id"].get<std::string>(); }

    // The next message of that type the node receives; null when none comes.
    json NodeReceives(const std::string& type, std::chrono::milliseconds wait = 10s)
    {
        // The search text may also match a nested "type" member, so each message is parsed and its
        // top-level type compared. Text that does not parse becomes a discarded value, which is no
        // object and is skipped.
        for (const auto& m : node_->Until("\"type\":\"" + type + "\"", wait)) {
            json j = json::parse(m, nullptr, false);
            if (j.is_object() && j.value("type", "") == type)
                return j;
        }
        // This becomes a JSON null, which callers test with is_null() or is_object().
        return nullptr;
    }
    void NodeSays(const std::string& type, const std::string& job_id, const std::string& status)
    {
        ASSERT_TRUE(node_->SendText(json{{"type", type}, {"job_id", job_id}, {"status", status}}.dump()));
        // The log line shows that the server has taken in the status. Without the wait, the next
        // request could overtake the node's message and still see the old state.
        ASSERT_TRUE(server.WaitLog("job_id: " + job_id + ", status: " + status));
    }
    // The job of the node service's statistics, by id.
    json StatsJob(const std::string& job_id)
    {
        // Asked as alice, because these statistics are an administrator's view.
        const Reply r = Get("admin_can", Token("alice"));
        const json stats = json::parse(r.body);
        for (const auto& job : stats["jobs"])
            if (job["job_id"] == job_id)
                return job;
        // The failure is recorded here, and the null returned lets the caller's status comparison
        // fail instead of crashing. The body is cut to keep the report readable.
        ADD_FAILURE() << job_id << " not in " << r.body.substr(0, 3000);
        return nullptr;
    }

    std::map<std::string, std::unique_ptr<Peer>> peers_;
    std::unique_ptr<conftest::WsConnection> node_;
};

TEST_F(Transcriber, AccessIsCheckedInOrderBeforeAnyJob)
{
    struct Case {
        std::string login, body;
        int status;
        std::string reply;
    };
    // The rows follow the order of the checks: token, body, tag, conference, rights. Dave may not
    // control "lecture", yet a bad body still gives him 400 and an unknown tag 404; he sees 403
    // only when all else is right. His own deleted conference is answered like one that never
    // existed.
    const Case cases[] = {
        {"", R"({"conference_tag":"lecture"})", 401, Error(401, "Unauthorized")},
        {"dave", "[]", 400, Error(400, "Bad request")},
        {"dave", "{}", 400, Error(400, "Conference tag is required")},
        {"dave", R"({"conference_tag":""})", 400, Error(400, "Conference tag is required")},
        {"dave", R"({"conference_tag":7})", 400, Error(400, "Bad request")},
        {"dave", R"({"conference_tag":"nowhere"})", 404, Error(404, "Conference not found")},
        {"dave", R"({"conference_tag":"gone"})", 404, Error(404, "Conference not found")},
        {"dave", R"({"conference_tag":"lecture"})", 403, Error(403, "Forbidden")},
        {"carol", R"({"conference_tag":"other"})", 403, Error(403, "Forbidden")},
    };
    for (const std::string route : {"conference_transcriber_start", "conference_transcriber_stop"})
        for (const auto& c : cases) {
            const Reply r = Post(route, c.login.empty() ? "" : Token(c.login), c.body);
            EXPECT_EQ(r.status, c.status) << route << " " << c.login << " " << c.body;
            EXPECT_EQ(r.body, c.reply) << route << " " << c.login << " " << c.body;
        }
    // Carol has the right, so only the string in place of the number can cause this refusal.
    const Reply typo =
        Post("conference_transcriber_start", Token("carol"), R"({"conference_tag":"lecture","window_sec":"4"})");
    EXPECT_EQ(typo.body, Error(400, "Bad request"));
    // Absence can only be shown by waiting, so the wait is half a second instead of the usual ten.
    // The statistics then confirm that nothing was queued.
    EXPECT_TRUE(NodeReceives("job", 500ms).is_null());
    EXPECT_EQ(json::parse(Get("admin_can", Token("alice")).body)["jobs"], json::array());

    // The same member with the moderator grant may.
    Sql("update conference_clients set grants = " + std::to_string(kModerator) + " where client_id = 4");
    // The grant was changed in the database of the running server, and the very next request goes
    // by it.
    const Reply r = StartJob("dave", {{"conference_tag", "lecture"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(NodeReceives("job")["job_id"], JobId(r));
}

TEST_F(Transcriber, StartJobsCarryTheDefaultsAndOnlyAdministratorsChooseAccountAndServer)
{
    // A moderator's own choice of account and server is not taken; an empty model is left out.
    Reply r = StartJob("carol", {{"conference_tag", "lecture"},
                              {"service_account", "scribe2"},
                              {"server_url", "http://collector.invalid"},
                              {"model", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    json job = NodeReceives("job");
    EXPECT_EQ(job["job_id"], JobId(r));
    EXPECT_EQ(job["job_type"], "transcriber.start");
    json payload = job["payload"];
    // Kept for the end of the test, where the statistics are searched for it.
    const std::string token = payload["auth"]["access_token"];
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(payload["auth"]["type"], "bearer");
    EXPECT_GT(payload["conference_session_id"].get<std::int64_t>(), 0);
    // These two members differ from run to run, so they are checked above and removed; the rest
    // can then be compared as exact text. Carol's account is replaced by the default, and neither
    // her server_url nor the empty model appears.
    for (const char* added : {"auth", "conference_session_id"})
        payload.erase(added);
    EXPECT_EQ(payload.dump(), R"({"conference_tag":"lecture","language":"ru","max_windows":0,"service_account":)"
                              R"("transcriber","source":{"type":"conference_audio"},"window_sec":4})");
    EXPECT_TRUE(server.WaitLog("conference transcriber start submitted (tag: lecture, ret_code: 200, job_id: " +
                               JobId(r) + ")"));
    // Ends the job so that the node is free to receive the next one.
    NodeSays("job_event", JobId(r), "completed");

    // The founder and an administrator; the administrator names account, server and model.
    r = StartJob("bob", {{"conference_tag", "lecture"}, {"language", "en"}, {"window_sec", 8}, {"max_windows", 3}});
    ASSERT_EQ(r.status, 200) << r.body;
    payload = NodeReceives("job")["payload"];
    EXPECT_EQ(payload["service_account"], "transcriber");
    EXPECT_EQ(payload["language"], "en");
    EXPECT_EQ(payload["window_sec"], 8);
    EXPECT_EQ(payload["max_windows"], 3);
    NodeSays("job_event", JobId(r), "completed");
    r = StartJob("alice", {{"conference_tag", "lecture"},
                        {"service_account", "scribe2"},
                        {"server_url", "https://collector.local/stt"},
                        {"model", "large"}});
    ASSERT_EQ(r.status, 200) << r.body;
    payload = NodeReceives("job")["payload"];
    // The fields that were ignored for carol are honoured for alice.
    EXPECT_EQ(payload["service_account"], "scribe2");
    EXPECT_EQ(payload["server_url"], "https://collector.local/stt");
    EXPECT_EQ(payload["model"], "large");

    // The node service's statistics never show the credentials.
    const std::string stats = Get("admin_can", Token("alice")).body;
    EXPECT_EQ(stats.find(token), std::string::npos);
    EXPECT_EQ(stats.find(payload["auth"]["access_token"].get<std::string>()), std::string::npos);
    // Shows that the job's payload really is in the statistics, so the missing tokens were hidden
    // and the text was not simply empty.
    EXPECT_NE(stats.find("\"service_account\":\"scribe2\""), std::string::npos);
}

TEST_F(Transcriber, StopCancelsTheNewestRunningStartOfItsConference)
{
    // Nothing runs: only the stop job, exactly as described, reaches the node.
    Reply r = StopJob("carol", {{"conference_tag", "lecture"}, {"service_account", "scribe2"}});
    ASSERT_EQ(r.status, 200) << r.body;
    json job = NodeReceives("job");
    EXPECT_EQ(job["job_id"], JobId(r));
    EXPECT_EQ(job["job_type"], "transcriber.stop");
    // Carol asked for scribe2, but the payload names the default account, as it does for starts.
    EXPECT_EQ(job["payload"].dump(), kDefaultStop);
    EXPECT_EQ(json::parse(r.body)["job"]["required_capability"], "speech_to_text");
    EXPECT_EQ(json::parse(r.body)["job"]["target_role"], "transcriber");
    NodeSays("job_event", JobId(r), "completed");

    // A finished start of the conference, a running one of another, then two waiting ones.
    const std::string done = JobId(StartJob("carol", {{"conference_tag", "lecture"}}));
    EXPECT_EQ(NodeReceives("job")["job_id"], done);
    NodeSays("job_event", done, "completed");
    const std::string elsewhere = JobId(StartJob("alice", {{"conference_tag", "other"}}));
    EXPECT_EQ(NodeReceives("job")["job_id"], elsewhere);
    // With this job running the node is occupied, so the two starts queued next stay waiting.
    NodeSays("job_event", elsewhere, "running");
    const std::string older = JobId(StartJob("bob", {{"conference_tag", "lecture"}}));
    const std::string newer = JobId(StartJob("carol", {{"conference_tag", "lecture"}}));

    // The order is the point: the first stop cancels the newer start, and only the second one
    // reaches the older.
    for (const auto& expected : {newer, older}) {
        r = StopJob("bob", {{"conference_tag", "lecture"}, {"reason", "lesson over"}});
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(StatsJob(expected)["status"], "cancelled") << expected;
        // Each stop does two things that are logged apart: it cancels the start it found, then
        // queues a stop job with an id of its own.
        EXPECT_TRUE(server.WaitLog("conference transcriber start cancel requested (tag: lecture, ret_code: 200, "
                                   "job_id: " + expected + ")"));
        EXPECT_TRUE(server.WaitLog("conference transcriber stop submitted (tag: lecture, ret_code: 200, job_id: " +
                                   JobId(r) + ")"));
    }
    // The third stop finds nothing to cancel, since one start is completed and the other belongs
    // to another conference. The request still succeeds, so the only sign is that the number of
    // cancel lines in the log has not grown.
    const std::string log_before = server.Log();
    r = StopJob("bob", {{"conference_tag", "lecture"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(StatsJob(done)["status"], "completed");
    EXPECT_EQ(StatsJob(elsewhere)["status"], "running");
    EXPECT_EQ(zvtest::Count(server.Log(), "start cancel requested"),
              zvtest::Count(log_before, "start cancel requested"));

    // A named job is cancelled without a look at the statistics; the node running it is told.
    r = StopJob("alice", {{"conference_tag", "other"}, {"job_id", elsewhere}, {"reason", "enough"}});
    EXPECT_EQ(r.status, 200);
    // This job was already running on the node, so the node gets a message with the caller's
    // reason.
    const json cancel = NodeReceives("job_cancel");
    EXPECT_EQ(cancel["job_id"], elsewhere);
    EXPECT_EQ(cancel["reason"], "enough");
    // The status changes at once: the node has not answered the cancel message.
    EXPECT_EQ(StatsJob(elsewhere)["status"], "cancelled");
}

// A job named by its id is cancelled only when it is a start job of the conference the stop names:
// its founder or moderator stops no other conference's transcription and no other kind of job
// (the cancel is answered as for a job that does not exist; the stop job still goes out). Job ids
// are random.
TEST_F(Transcriber, NamedJobsAreCancelledOnlyAsStartJobsOfTheirConference)
{
    const std::string elsewhere = JobId(StartJob("alice", {{"conference_tag", "other"}}));
    EXPECT_EQ(NodeReceives("job")["job_id"], elsewhere);
    // The job must be running on the node, because only then would a wrong cancel show up as a
    // job_cancel message below.
    NodeSays("job_ack", elsewhere, "running");
    // This job carries the tag "lecture", so the tag alone must not make it cancellable; its type
    // is what differs. No node here has the role "renderer", so it stays pending.
    const Reply queued = Post("admin_can_submit_job", Token("alice"),
                              R"({"job_type":"report.render","target_role":"renderer",)"
                              R"("payload":{"conference_tag":"lecture"}})");
    ASSERT_EQ(queued.status, 200) << queued.body;
    const std::string unrelated = JobId(queued);

    for (const std::string login : {"carol", "bob"})
        for (const std::string& id : {elsewhere, unrelated}) {
            const Reply r = StopJob(login, {{"conference_tag", "lecture"}, {"job_id", id}});
            // The refused cancel does not show in the answer, which stays 200 for the stop job;
            // the 404 appears only in the log.
            EXPECT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(server.WaitLog("conference transcriber start cancel requested (tag: lecture, ret_code: 404, "
                                       "job_id: " + id + ")"));
        }
    EXPECT_EQ(StatsJob(elsewhere)["status"], "running");
    EXPECT_EQ(StatsJob(unrelated)["status"], "pending");
    EXPECT_TRUE(NodeReceives("job_cancel", 500ms).is_null());

    // Nobody can name a job he was not told of.
    for (const std::string& id : {elsewhere, unrelated})
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
    // Different beginnings rule out ids that share a fixed or slowly counting prefix.
    EXPECT_NE(elsewhere.substr(0, 8), unrelated.substr(0, 8));
}

// A queue of six jobs, two a client.
class TranscriberShares : public Transcriber {
protected:
    void SetUp() override
    {
        // Set before the inherited SetUp, because that one starts the server.
        server.ini()["CAN"]["MaxJobs"] = "6";
        server.ini()["CAN"]["MaxJobsPerClient"] = "2";
        Transcriber::SetUp();
    }
};

// The jobs that the transcriber routes queue for a founder or moderator count against the caller's
// share, the stops as much as the starts, and clients together hold at most half of the queue:
// the rest stays free for the administrators' own jobs.
TEST_F(TranscriberShares, ACallersJobsStayWithinHisShareOfTheQueue)
{
    const json lecture = {{"conference_tag", "lecture"}};
    const std::string refused =
        R"({"max_jobs_per_client":2,"message":"CAN client job limit exceeded","result":429})";
    // The two requests run from left to right, so the first is the older job and reaches the node
    // first. Together they use up bob's share of two.
    const Reply first = StopJob("bob", lecture), second = StopJob("bob", lecture);
    ASSERT_EQ(first.status, 200) << first.body;
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(NodeReceives("job")["job_id"], JobId(first));
    Reply r = StartJob("bob", lecture);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, refused);

    // A finished job gives its place back.
    NodeSays("job_event", JobId(first), "completed");
    // The second job is now with the node but not finished, so it still counts. Bob holds one job,
    // the start below makes it two, and the one after that is refused.
    EXPECT_EQ(NodeReceives("job")["job_id"], JobId(second));
    r = StartJob("bob", lecture);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(StartJob("bob", lecture).status, 429);

    // Three unfinished jobs of clients, whoever's, are half of the queue.
    r = StartJob("carol", lecture);
    // Bob's two jobs and this one make three, half of the queue of six. Carol's next request is
    // refused although she holds only one, and the answer is the same as for a full personal
    // share.
    EXPECT_EQ(r.status, 200) << r.body;
    r = StartJob("carol", lecture);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, refused);

    const std::string job = R"({"job_type":"report.render","target_role":"renderer"})";
    // Three client jobs and these three fill the queue to exactly six. Alice's third is accepted
    // too, so the share of two does not bind jobs sent through the administrators' route.
    for (int i = 0; i < 3; ++i) {
        r = Post("admin_can_submit_job", Token("alice"), job);
        EXPECT_EQ(r.status, 200) << i << " " << r.body;
    }
}

TEST_F(Transcriber, ReviewsAreCheckedAndStored)
{
    const std::string kInvalid = Error(400, "Invalid review");
    struct Case {
        std::string login, body;
        int status;
        std::string reply;
    };
    // The limits are tested from both sides where it matters: ratings 0 and 6 fail and 5 passes, a
    // comment of 2001 characters fails and 2000 passes, and a tag of 257 is too long. A rating
    // sent as text is a bad request, not an invalid review. Dave is a member but never joined, so
    // no session is found for him.
    const Case cases[] = {
        {"", R"({"conference_tag":"lecture","rating":4})", 401, Error(401, "Unauthorized")},
        {"bob", "lecture", 400, Error(400, "Invalid JSON")},
        {"bob", R"({"conference_tag":"lecture","rating":0})", 400, kInvalid},
        {"bob", R"({"conference_tag":"lecture","rating":6})", 400, kInvalid},
        {"bob", R"({"conference_tag":"","rating":4})", 400, kInvalid},
        {"bob", json{{"conference_tag", std::string(257, 't')}, {"rating", 4}}.dump(), 400, kInvalid},
        {"bob", json{{"conference_tag", "lecture"}, {"rating", 4}, {"comment", std::string(2001, 'c')}}.dump(), 400,
         kInvalid},
        {"bob", R"({"conference_tag":"lecture","rating":"4"})", 400, Error(400, "Bad request")},
        {"dave", R"({"conference_tag":"lecture","rating":4})", 404, Error(404, "Conference session not found")},
        {"bob", json{{"conference_tag", "lecture"}, {"rating", 5}, {"comment", std::string(2000, 'c')}}.dump(), 200,
         Error(200, "Review saved")},
    };
    for (const auto& c : cases) {
        // An empty login stands for a request without a token, as in the first row.
        const Reply r = Post("conference_review", c.login.empty() ? "" : Token(c.login), c.body);
        EXPECT_EQ(r.status, c.status) << c.login << " " << c.body.substr(0, 80);
        EXPECT_EQ(r.body, c.reply) << c.login << " " << c.body.substr(0, 80);
    }
    // The database file is read directly with the sqlite3 tool. Comparing the whole output also
    // proves that no refused review was stored, since a second row would add a line.
    const auto stored = zvtest::Run({"sqlite3", (server.dir() / "db" / "stats.db").string(),
                                     "select client_id, rating, length(comment) from conference_reviews"});
    EXPECT_EQ(stored.out, "2|5|2000\n") << stored.err;
}

}  // namespace
