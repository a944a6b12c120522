// The hub's job submission and recording artefacts, on a whole hub with its real databases:
// media jobs carry a service access token for their account and the conference's live statistics
// session, statistics never show the token, and a recorder node's artefact event is indexed into
// records.db with the blobs of the job's service account, or of the credentials the job carries,
// moved into the conference's recording scope.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "hub/logon/tokens/AccessToken.h"
#include "foundation/Log.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/RunningHub.h"

namespace {

using json = nlohmann::json;
using zvtest::RecordingSession;

// The hub gets this value as its ServiceToken setting in SetUp, and Node() hands the same value to
// CanOpen. The two must match for a node's session to be opened as a node.
constexpr const char* kToken = "hub-node-token";

// Each test gets a whole hub of its own. Tests act through the hub's public calls and then look at
// the outcome from outside: SQL on the database files, the messages written to a node's session,
// or the captured log.
class NodeJobs : public ::testing::Test {
protected:
    // The hub starts first because the inserts go into tables that no test creates, and the
    // recorder's user must exist before the service account rows can name its id.
    void SetUp() override
    {
        running_.Start({{"CAN", {{"ServiceToken", kToken}}}});
        recorder_id_ = hub().CreateUser({}, "Recorder", "svc-rec", "", 0, 0, false, false, false, "");
        // Both service accounts point at the one user recorder_id_ and differ in their scopes. A
        // blob owned by recorder_id_ therefore counts as the service account's in the artefact
        // tests.
        Db(Main(), "insert into service_accounts (name, client_id, scopes, enabled, created_at) values ('recorder', " +
                       std::to_string(recorder_id_) + ", '[\"storage:write\"]', 1, 1), ('transcriber', " +
                       std::to_string(recorder_id_) + ", '[\"control\"]', 1, 1)");
        // Id 17 is what the hub is expected to put into the payload of jobs for "room". No row
        // exists for the tag "gone", which is how a job without a live session is produced.
        Db(Stats(), "insert into conference_sessions (id, conference_tag, started_at, last_activity_at) "
                    "values (17, 'room', 1, 1)");
    }

    Processor::Processor& hub() { return running_.hub(); }
    std::string Main() const { return running_.Main(); }
    std::string Stats() const { return (running_.dir() / "stats.db").string(); }
    std::string Storage() const { return (running_.dir() / "storage.db").string(); }
    std::string Records() const { return (running_.dir() / "records.db").string(); }
    // The result comes back as plain text, columns parted by "|" and each row ended by a newline,
    // so a count of one compares as "1\n".
    static std::string Db(const std::string& path, const std::string& sql) { return zvtest::Sqlite(path, sql); }

    // The hub writes the status through the pointer, so a caller may reuse one variable: each call
    // replaces the last value. A reply that is not JSON throws in parse and fails the test.
    json Submit(const json& job, int& status) { return json::parse(hub().SubmitCanJob(job.dump(), &status)); }

    // A node on its own session, registered with the hub.
    std::shared_ptr<RecordingSession> Node(const std::string& id, const std::string& role)
    {
        auto session = std::make_shared<RecordingSession>();
        // The session is opened with the token before "hello" names the node. The id and role sent
        // there are what target_node_id and target_role of later jobs refer to.
        hub().CanOpen(session, kToken);
        hub().CanMessage(session, json{{"type", "hello"}, {"node_id", id}, {"role", role}}.dump());
        return session;
    }
    // Goes through the written messages in order and keeps the latest of type "job". The result is
    // a null value when the session got no job.
    static json LastJob(const RecordingSession& session)
    {
        json last;
        for (const auto& text : session.Written()) {
            json m = json::parse(text);
            // Indexing a non-const object adds a null for a missing key, so a message without
            // "type" is passed over instead of ending the test.
            if (m["type"] == "job")
                last = std::move(m);
        }
        return last;
    }

    // An "artifact_ready" event of the job naming these blobs of the conference "room".
    static json ArtefactEvent(const std::string& job_id, const std::vector<std::string>& blobs)
    {
        // Starting from an explicit array makes an empty blob list come out as [] and not null,
        // which the last test relies on when it passes no blobs.
        json files = json::array();
        for (const auto& b : blobs)
            files.push_back({{"blob_id", b}});
        // The session id 17 matches the row seeded in SetUp. There is no report blob and no
        // duration here; the indexing test builds a fuller description by hand.
        return {{"type", "job_event"},
                {"job_id", job_id},
                {"status", "artifact_ready"},
                {"data",
                 {{"schema", "zentrovia.recording.artifact.v1"},
                  {"files", files},
                  {"recording", {{"conference_tag", "room"}, {"conference_session_id", 17}}}}}};
    }
    // Every blob starts in the scope 'upload', so a later 'recording:room' shows that the hub
    // moved it. The owner is what decides whether it may move.
    void AddBlob(const std::string& id, std::int64_t owner)
    {
        Db(Storage(), "insert into blobs (id, owner_id, scope, object_key) values ('" + id + "', " +
                          std::to_string(owner) + ", 'upload', 'k-" + id + "')");
    }

    // Members are destroyed in reverse order, so the capture also outlives the hub and can take
    // what is logged while the hub shuts down.
    zvtest::LogCapture logs_;  // before the hub, which takes its loggers when it is built
    zvtest::RunningHub running_;
    std::int64_t recorder_id_ = 0;
};

// Follows one recording job from the submitter's reply to the copy the node receives, then the
// refusals, then transcription jobs, and last a job type that gets nothing added.
TEST_F(NodeJobs, MediaJobsCarryAServiceTokenAndTheLiveSession)
{
    auto recorder = Node("rec-1", "recorder");
    int status = 0;
    // The payload names neither credentials nor a session id, so the "auth" and the 17 checked
    // below were put there by the hub.
    json reply = Submit({{"job_type", "recording.start"},
                         {"target_role", "recorder"},
                         {"payload", {{"conference_tag", "room"}, {"include_audio", true}}}},
                        status);
    ASSERT_EQ(status, 200) << reply.dump();
    // The submitter sees the mask in place of the whole auth object, while the node's copy below
    // holds the object itself.
    EXPECT_EQ(reply["job"]["payload"]["auth"], "***");
    EXPECT_EQ(reply["job"]["payload"]["conference_session_id"], 17);

    // The node gets the real token, a bearer token of the recorder's account.
    const json job = LastJob(*recorder);
    ASSERT_EQ(job["job_type"], "recording.start");
    const json auth = job["payload"]["auth"];
    EXPECT_EQ(auth["type"], "bearer");
    Processor::AccessTokenClaims claims;
    // The token is checked against the main database, where the service account rows are. The
    // claims are read only after this assertion, since they mean nothing unless verification
    // succeeded.
    ASSERT_EQ(Processor::VerifyAccessToken(*Common::ErrorLog(), auth["access_token"].get<std::string>(), "blob", Main(), claims),
              Processor::TokenStatus::ok);
    EXPECT_EQ(claims.service_account, "recorder");
    // The search is for the raw token in the whole statistics text, so it would be found under
    // whatever key it appeared.
    EXPECT_EQ(hub().GetCanStats().find(auth["access_token"].get<std::string>()), std::string::npos);

    struct Case {
        json job;
        int status;
        std::string message;
    };
    // One row for each refusal: a tag with no session, no tag at all, and an unknown service
    // account. The last names the live conference "room", so that the missing account is the
    // reason for the refusal and not the session.
    const Case cases[] = {
        {{{"job_type", "recording.start"}, {"payload", {{"conference_tag", "gone"}}}}, 409,
         "Active conference session not found"},
        {{{"job_type", "recording.start"}, {"payload", json::object()}}, 400,
         "conference_tag is required for recording.start"},
        {{{"job_type", "recording.start"}, {"payload", {{"conference_tag", "room"}, {"service_account", "none"}}}},
         400, "Cannot issue service token"},
    };
    for (const auto& c : cases) {
        reply = Submit(c.job, status);
        EXPECT_EQ(status, c.status) << c.job.dump();
        EXPECT_EQ(reply["message"], c.message) << reply.dump();
    }

    // A transcription payload that is no object becomes one with the token only; one with the
    // submitter's own credentials is left as it is.
    auto transcriber = Node("tr-1", "transcriber");
    // The payload is a plain string, which has no place for an "auth" key, so the hub has to
    // replace it with an object.
    reply = Submit({{"job_type", "transcriber.start"}, {"target_role", "transcriber"}, {"payload", "text"}}, status);
    ASSERT_EQ(status, 200);
    json payload = LastJob(*transcriber)["payload"];
    // A size of one shows that neither the text nor a conference session id was carried over
    // beside the token.
    EXPECT_EQ(payload.size(), 1u);
    EXPECT_EQ(payload["auth"]["type"], "bearer");
    transcriber->Written();
    // The first job is reported as completed before the second is submitted, so the node is not
    // still busy with it.
    hub().CanMessage(transcriber,
                     json{{"type", "job_event"}, {"job_id", reply["job"]["job_id"]}, {"status", "completed"}}.dump());
    Submit({{"job_type", "transcriber.start"},
            {"target_role", "transcriber"},
            {"payload", {{"login", "me"}, {"password", "pw"}}}},
           status);
    payload = LastJob(*transcriber)["payload"];
    EXPECT_FALSE(payload.contains("auth"));
    // This also shows that the second job did arrive: the first job's payload held a token and no
    // password.
    EXPECT_EQ(payload["password"], "pw");

    // Other jobs pass unchanged.
    reply = Submit({{"job_type", "rtc.endpoint.stop"}, {"payload", {{"endpoint_id", "e"}}}}, status);
    // Comparing the whole payload shows that no token and no session id were added.
    EXPECT_EQ(reply["job"]["payload"], json::parse(R"({"endpoint_id":"e"})"));
}

TEST_F(NodeJobs, RecorderArtefactsAreIndexedAndTheirBlobsMoveIntoTheRecordingScope)
{
    // Two blobs belong to the recorder's user and one to the user 999, who has no part in the job.
    // The foreign one has to stay in 'upload' although the event names it.
    for (const auto& [id, owner] : std::vector<std::pair<std::string, std::int64_t>>{
             {"blob-report", recorder_id_}, {"blob-file", recorder_id_}, {"blob-foreign", 999}})
        Db(Storage(), "insert into blobs (id, owner_id, scope, object_key) values ('" + id + "', " +
                          std::to_string(owner) + ", 'upload', 'k-" + id + "')");
    auto recorder = Node("rec-1", "recorder");
    int status = 0;
    const json reply =
        Submit({{"job_type", "recording.start"}, {"target_role", "recorder"}, {"payload", {{"conference_tag", "room"}}}},
               status);
    ASSERT_EQ(status, 200);
    const std::string job_id = reply["job"]["job_id"];
    // The list holds a bare 5 among the objects. The hub must step over it, still move the valid
    // blob, and keep the 5 in the stored description. The report blob is named outside "files" and
    // has to move as well.
    const json data{{"schema", "zentrovia.recording.artifact.v1"},
                    {"report_blob_id", "blob-report"},
                    {"files", {{{"blob_id", "blob-file"}}, {{"blob_id", "blob-foreign"}}, 5}},
                    {"recording", {{"conference_tag", "room"}, {"conference_session_id", 17}, {"duration_ms", 900}}}};
    const json event{{"type", "job_event"}, {"job_id", job_id}, {"status", "artifact_ready"}, {"data", data}};
    hub().CanMessage(recorder, event.dump());

    // The job's id serves as the row's own id too, so one job has one row and a repeated event
    // meets the row already there.
    EXPECT_EQ(Db(Records(), "select id, job_id, conference_tag, conference_session_id, status, duration_ms, "
                            "report_blob_id from recordings"),
              job_id + "|" + job_id + "|room|17|artifact_ready|900|blob-report\n");
    // The JSON library writes object keys in sorted order, so dumping the same data gives the same
    // text whatever order the keys were written in.
    EXPECT_EQ(Db(Records(), "select artifact_json from recordings"), data.dump() + "\n");
    EXPECT_EQ(Db(Storage(), "select id, scope from blobs order by id"),
              "blob-file|recording:room\nblob-foreign|upload\nblob-report|recording:room\n");

    // The administration figures read them back: the archive's row with its files, the object counts.
    const json archive = json::parse(hub().GetRecordingsArchive());
    ASSERT_EQ(archive["recordings"].size(), 1u) << archive.dump();
    const json& row = archive["recordings"][0];
    EXPECT_EQ(row["job_id"], job_id);
    EXPECT_EQ(row["conference_session_id"], 17);
    EXPECT_EQ(row["duration_ms"], 900);
    EXPECT_EQ(row["files"], data["files"]);
    EXPECT_EQ(row["artifact"], data);
    const json storage = json::parse(hub().GetStorageStats());
    EXPECT_EQ(storage["objects_total"], 3);
    // This is 0 although blob-foreign still has the scope 'upload', so the figure is not a count
    // of blobs in that scope.
    EXPECT_EQ(storage["uploads_total"], 0);
    EXPECT_FALSE(storage.contains("db_error")) << storage.dump();

    // The same description again writes nothing new; an event of another node's job is not indexed.
    const std::string updated = Db(Records(), "select updated_at from recordings");
    hub().CanMessage(recorder, event.dump());
    EXPECT_EQ(Db(Records(), "select updated_at from recordings"), updated);
    auto diag = Node("d-1", "diagnostics");
    // The job is addressed by node id, which lets a diagnostics node receive a recording job. The
    // node then reports on its own job, so what sets this event apart from the indexed one is the
    // sender's role.
    const json other =
        Submit({{"job_type", "recording.start"}, {"target_node_id", "d-1"}, {"payload", {{"conference_tag", "room"}}}},
               status);
    ASSERT_EQ(status, 200);
    json forged = event;
    // The new job id matters: had the event been indexed, it would have made a second row instead
    // of meeting the first, and the count would be 2.
    forged["job_id"] = other["job"]["job_id"];
    hub().CanMessage(diag, forged.dump());
    EXPECT_EQ(Db(Records(), "select count(*) from recordings"), "1\n");

    // Scopes that went astray are put back at start.
    Db(Storage(), "update blobs set scope = 'upload'");
    hub().RepairRecordingArtifactStorageScopes();
    EXPECT_EQ(Db(Storage(), "select id, scope from blobs order by id"),
              "blob-file|recording:room\nblob-foreign|upload\nblob-report|recording:room\n");
}

// A recording submitted with credentials of its own: the blobs stored under those credentials join
// the recording's scope (with the service account's), provided the credentials hold; nobody
// else's do.
TEST_F(NodeJobs, ArtefactsStoredWithTheJobsOwnCredentialsMoveToo)
{
    // A user apart from recorder_id_, so its blobs move on the strength of the job's credentials
    // and not through the service account.
    const std::int64_t own =
        hub().CreateUser({}, "Lecture recorder", "rec-own", "own-pw", 0, 0, false, false, false, "");
    ASSERT_GT(own, 0);
    const std::string own_token = Processor::MakeAccessToken({own, "rec-own", "Lecture recorder", 0});
    // Same user, the ordinary user scopes and an hour of validity from now: the token differs from
    // a good one in its signing secret, so it is not refused for its age.
    const std::string forged = Processor::MakeServiceAccessToken({own, "rec-own", "Lecture recorder", 0}, "",
                                                                 Processor::UserTokenScopes(), "another-secret",
                                                                 std::time(nullptr), 3600);
    // The credentials become the top level of the job's payload. "moves" concerns the user's own
    // blobs alone; the service account's blob moves in every row and the stranger's in none.
    const struct {
        std::string name;
        json credentials;
        bool moves;
    } cases[] = {
        {"login and password", {{"login", "rec-own"}, {"password", "own-pw"}}, true},
        {"login and password in auth", {{"auth", {{"login", "rec-own"}, {"password", "own-pw"}}}}, true},
        {"bearer token in auth", {{"auth", {{"access_token", own_token}, {"type", "bearer"}}}}, true},
        {"access token", {{"access_token", own_token}}, true},
        {"wrong password", {{"login", "rec-own"}, {"password", "guess"}}, false},
        {"login without password", {{"login", "rec-own"}}, false},
        {"token under another secret", {{"auth", {{"access_token", forged}, {"type", "bearer"}}}}, false},
        {"unknown login", {{"login", "nobody"}, {"password", "own-pw"}}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one hub and its databases, so the number keeps their blobs and nodes
        // apart.
        const std::string k = std::to_string(++n);
        AddBlob("own-" + k, own);
        AddBlob("svc-" + k, recorder_id_);
        AddBlob("other-" + k, 999);
        auto recorder = Node("rec-" + k, "recorder");
        json payload = c.credentials;
        payload["conference_tag"] = "room";
        int status = 0;
        // Nodes of earlier rows have the same role and were never closed, so the job is addressed
        // by id to reach this row's node.
        const json reply =
            Submit({{"job_type", "recording.start"}, {"target_node_id", "rec-" + k}, {"payload", payload}}, status);
        // Submission succeeds with wrong credentials too; their effect shows when the artefact
        // event is handled.
        ASSERT_EQ(status, 200) << reply.dump();
        const std::string job_id = reply["job"]["job_id"];
        hub().CanMessage(recorder, ArtefactEvent(job_id, {"own-" + k, "svc-" + k, "other-" + k}).dump());
        EXPECT_EQ(Db(Records(), "select count(*) from recordings where id = '" + job_id + "'"), "1\n");
        // There are eight rows, so k is a single digit and the pattern picks just this row's three
        // blobs. For the wrong password k is 5, and the result is other-5 in upload, own-5 in
        // upload, svc-5 in recording:room.
        EXPECT_EQ(Db(Storage(), "select id, scope from blobs where id like '%-" + k + "' order by id"),
                  "other-" + k + "|upload\nown-" + k + (c.moves ? "|recording:room\n" : "|upload\n") + "svc-" + k +
                      "|recording:room\n");
    }
}

// A recording row that cannot be written is reported with the database's result code.
TEST_F(NodeJobs, ArtefactThatCannotBeStoredIsReportedWithTheResultCode)
{
    // The trigger leaves the table readable but makes each insert fail. SQLite reports
    // raise(abort) as a constraint error, result code 19, with the trigger's text as the message.
    Db(Records(), "create trigger refuse_recordings before insert on recordings begin "
                  "select raise(abort, 'recordings are read-only here'); end");
    auto recorder = Node("rec-1", "recorder");
    int status = 0;
    const json reply =
        Submit({{"job_type", "recording.start"}, {"target_role", "recorder"}, {"payload", {{"conference_tag", "room"}}}},
               status);
    ASSERT_EQ(status, 200);
    const std::string job_id = reply["job"]["job_id"];
    // No blobs are named, so the failing row is the whole matter of the event.
    hub().CanMessage(recorder, ArtefactEvent(job_id, {}).dump());
    EXPECT_EQ(logs_.Count("Cannot index recording artifact: insert failed (id: " + job_id + ", db: " + Records() +
                          ", result: 19, error: recordings are read-only here)"),
              1u)
        << zvtest::Dump(logs_.Lines());
    // The failure was not retried into a row; the read still works because the trigger concerns
    // inserts alone.
    EXPECT_EQ(Db(Records(), "select count(*) from recordings"), "0\n");
}

}  // namespace
