// Partner rooms' conferences on the real server: join tokens give their roles' rights to real
// WebSocket clients, the room gets its layout, concurrent joins start one recording job on a
// recorder node playing on "/can", and the node's artefact becomes the partner's
// "recording.ready" webhook, also when the server is killed before the webhook is queued or the
// recording could not be indexed at first.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "foundation/Db.h"
#include "protocol/CmdConferenceJoin.h"
#include "tests/Server/PartnerServer.h"
#include "tests/integration/WebhookReceiver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zvtest::WsClient;

constexpr const char* kTag = "lesson-0badc0de";
const std::string kTeacherToken(32, 'T'), kStudentToken(32, 'S');
constexpr unsigned kModerator = 0x1000;

class PartnerRoomJoin : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(partner_.Start(
            "insert into service_accounts (name, client_id, scopes, enabled, created_at) values ('recorder', "
            "(select id from clients where login = 'recbot'), '[\"blob\"]', 1, 1);"
            "insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values (50, '" +
            std::string(kTag) + "', 'Algebra', '', (select id from clients where login = 'lms'), 1, 83886080, 0);"
            // A member list, so that only members, the founder and holders of a join token enter.
            "insert into conference_clients (conference_id, client_id, grants, rank) values (50, "
            "(select id from clients where login = 'lms'), 0, 0);"
            // Someone with the recordings right, who reads the archive.
            "insert into clients (name, login, password, type, number, grants, time_limit, creation_time) values "
            "('Archivist', 'archivist', '" + Processor::Password::Hash("archivist-pw") + "', 1, 199, 8388609, 0, 1)"));
        zvtest::Sqlite(partner_.IntegrationDb(),
                       "insert into rooms(external_id, conference_id, founder_id, conference_type, conference_grants, "
                       "tag, title, status, teacher_token, student_token, created_at, updated_at) values ('algebra-1', "
                       "50, " + std::to_string(partner_.running.IdOf("lms")) + ", 1, 83886080, '" + kTag +
                           "', 'Algebra', 'scheduled', '" + kTeacherToken + "', '" + kStudentToken + "', 1, 1)");
    }

    std::unique_ptr<WsClient> Logon(const std::string& login)
    {
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = partner_.running.Logon(login, login + "-pw", reply);
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success) << login;
        return ws;
    }

    // The join's reply, with "my_flags": the joiner's own member flags as the conference lists them.
    json Join(WsClient& ws, const std::string& token, const std::string& login)
    {
        const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command cmd(kTag, false, false, false, false, token);
        EXPECT_TRUE(ws.Send(cmd.Serialize()));
        std::vector<std::string> seen;
        const auto text = ws.ReceiveUntil("connect_to_conference_response", &seen);
        EXPECT_TRUE(text.has_value());
        if (!text)
            return json();
        json reply = json::parse(*text)["connect_to_conference_response"];
        const auto id = partner_.running.IdOf(login);
        for (const auto& m : seen) {
            const json msg = json::parse(m, nullptr, false);
            if (msg.is_object() && msg.contains("change_member_state"))
                for (const auto& e : msg["change_member_state"])
                    if (e.value("id", std::int64_t{0}) == id)
                        reply["my_flags"] = e.value("grants", 0ull) & 0xFFFFFFFFull;
        }
        return reply;
    }

    std::unique_ptr<WsClient> RecorderNode()
    {
        auto node = std::make_unique<WsClient>(partner_.running.server.port(), "/can",
                                               std::string("Authorization: Bearer ") +
                                                   zvtest::PartnerServer::kNodeToken + "\r\n");
        EXPECT_TRUE(node->Send(R"({"type":"hello","node_id":"rec-1","role":"recorder","capabilities":["recording"]})"));
        EXPECT_TRUE(node->ReceiveUntil("hello_ok").has_value());
        return node;
    }

    // The partner's webhook subscription, then a recorder node and the teacher in the room, until
    // the node runs the room's recording job; the job as the node got it.
    json RecordingRuns(zvtest::WebhookReceiver& receiver, std::unique_ptr<WsClient>& node,
                       std::unique_ptr<WsClient>& teacher)
    {
        EXPECT_EQ(partner_
                      .Call("PUT", "integration/webhook", partner_.Token("lms"),
                            json{{"url", receiver.Url("/lms/hooks")}, {"secret", "ready-hook-secret-001"}}.dump())
                      .status,
                  200);
        node = RecorderNode();
        teacher = Logon("teacher");
        EXPECT_EQ(Join(*teacher, kTeacherToken, "teacher")["result"], 1);
        const auto job_text = node->ReceiveUntil("\"type\":\"job\"");
        EXPECT_TRUE(job_text.has_value()) << partner_.running.server.Log();
        if (!job_text)
            return json();
        json job = json::parse(*job_text);
        EXPECT_TRUE(node->Send(json{{"type", "job_ack"}, {"job_id", job["job_id"]}, {"status", "running"}}.dump()));
        return job;
    }

    static std::string ArtifactReady(const json& job)
    {
        const json artifact{{"schema", "zentrovia.recording.artifact.v1"},
                            {"recording",
                             {{"conference_tag", kTag},
                              {"job_id", job["job_id"]},
                              {"conference_session_id", job["payload"]["conference_session_id"]},
                              {"duration_ms", 1200}}}};
        return json{{"type", "job_event"}, {"job_id", job["job_id"]}, {"status", "artifact_ready"}, {"data", artifact}}
            .dump();
    }

    std::string RecordsDb() const { return (partner_.running.server.dir() / "db" / "records.db").string(); }

    // Holds a write transaction on a database file, as a busy writer elsewhere would.
    class BusyDatabase {
    public:
        explicit BusyDatabase(const std::string& path) : con_(db::dbms::sqlite, path) { Exec("begin exclusive"); }
        ~BusyDatabase() { Exec("rollback"); }

    private:
        void Exec(const char* sql)
        {
            db::query q(con_);
            EXPECT_EQ(q.prepare(sql), db::result::ok) << con_.get_error_message();
            q.step();
            EXPECT_EQ(q.last_result(), db::result::done) << sql << ": " << con_.get_error_message();
        }
        db::connection con_;
    };

    zvtest::PartnerServer partner_;
};

TEST_F(PartnerRoomJoin, RolesLayoutOneRecordingAndTheReadyWebhook)
{
    zvtest::WebhookReceiver receiver(partner_.pki);
    ASSERT_EQ(partner_
                  .Call("PUT", "integration/webhook", partner_.Token("lms"),
                        json{{"url", receiver.Url("/lms/hooks")}, {"secret", "ready-hook-secret-001"}}.dump())
                  .status,
              200);
    auto node = RecorderNode();

    // Not a member, no token: refused. A token of nobody's room: refused too.
    auto stranger = Logon("other");
    EXPECT_EQ(Join(*stranger, "", "other")["result"], 3);
    EXPECT_EQ(Join(*stranger, std::string(32, 'X'), "other")["result"], 3);

    // Teacher and pupil join at the same time.
    auto teacher = Logon("teacher");
    auto pupil = Logon("pupil");
    json teacher_reply, pupil_reply;
    std::thread a([&] { teacher_reply = Join(*teacher, kTeacherToken, "teacher"); });
    std::thread b([&] { pupil_reply = Join(*pupil, kStudentToken, "pupil"); });
    a.join();
    b.join();
    ASSERT_EQ(teacher_reply["result"], 1) << teacher_reply;
    ASSERT_EQ(pupil_reply["result"], 1) << pupil_reply;
    EXPECT_EQ(teacher_reply.value("my_flags", 0u) & kModerator, kModerator) << teacher_reply;
    EXPECT_EQ(pupil_reply.value("my_flags", 0u) & kModerator, 0u) << pupil_reply;
    // The room's layout is set for whoever joins next.

    // Exactly one recording job reached the recorder.
    const auto job_text = node->ReceiveUntil("\"type\":\"job\"");
    ASSERT_TRUE(job_text.has_value()) << partner_.running.server.Log();
    const json job = json::parse(*job_text);
    EXPECT_EQ(job["job_type"], "recording.start");
    EXPECT_EQ(job["payload"]["conference_tag"], kTag);
    EXPECT_EQ(job["payload"]["external_id"], "algebra-1");
    EXPECT_EQ(job["payload"]["scope"], "partner_auto");
    EXPECT_FALSE(node->ReceiveUntil("\"type\":\"job\"", nullptr, 1s).has_value());
    EXPECT_EQ(zvtest::Count(partner_.running.server.Log(), "Partner conference automatic recording submitted"), 1u);

    // A third joiner while the job runs starts nothing new.
    ASSERT_TRUE(node->Send(json{{"type", "job_ack"}, {"job_id", job["job_id"]}}.dump()));
    auto late = Logon("lms");
    EXPECT_EQ(Join(*late, "", "lms")["result"], 1);  // the founder needs no token
    const auto layout = late->ReceiveUntil("member_action");
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(json::parse(*layout)["member_action"]["grants"], 5) << *layout;
    EXPECT_FALSE(node->ReceiveUntil("\"type\":\"job\"", nullptr, 1s).has_value());

    // The recorder stores its report with the job's token.
    const std::string port = std::to_string(partner_.running.server.port());
    const auto stored = zvtest::Run({"curl", "-s", "-H",
                                     "Authorization: Bearer " + job["payload"]["auth"]["access_token"].get<std::string>(),
                                     "--data-binary", "recorded lesson", "http://127.0.0.1:" + port + "/api/storage/blobs"});
    const json blob = json::parse(stored.out, nullptr, false);
    ASSERT_TRUE(blob.is_object() && blob.contains("id")) << stored.out;
    const std::string blob_id = blob["id"];

    // The node's artefact: the partner hears "recording.ready" with links made absolute.
    const json artifact{
        {"schema", "zentrovia.recording.artifact.v1"},
        {"report_blob_id", blob_id},
        {"report_url", "/api/storage/blobs/report-1"},
        {"manifest_url", "https://cdn.example.org/m.json"},
        {"files", {{{"url", "/api/storage/blobs/f1"}}, {{"url", 5}}}},
        {"recording",
         {{"conference_tag", kTag},
          {"job_id", job["job_id"]},
          {"conference_session_id", job["payload"]["conference_session_id"]},
          {"duration_ms", 1200}}}};
    ASSERT_TRUE(node->Send(
        json{{"type", "job_event"}, {"job_id", job["job_id"]}, {"status", "artifact_ready"}, {"data", artifact}}
            .dump()));
    ASSERT_TRUE(receiver.WaitForRequests(1)) << partner_.running.server.Log();
    const auto request = receiver.Requests()[0];
    EXPECT_EQ(request["target"], "/lms/hooks");
    const json body = json::parse(request["body"].get<std::string>());
    EXPECT_EQ(body["type"], "recording.ready");
    EXPECT_EQ(body["data"]["room"], (json{{"external_id", "algebra-1"}, {"tag", kTag}}));
    const json rec = body["data"]["recording"];
    EXPECT_EQ(rec["id"], job["job_id"]);
    EXPECT_EQ(rec["status"], "ready");
    EXPECT_EQ(rec["duration_ms"], 1200);
    EXPECT_EQ(rec["report_url"], "https://lessons.example.org/api/storage/blobs/report-1");
    EXPECT_EQ(rec["manifest_url"], "https://cdn.example.org/m.json");
    EXPECT_EQ(rec["files"], (json{{{"url", "https://lessons.example.org/api/storage/blobs/f1"}}, {{"url", 5}}}));

    // The partner that created the room reads the recording with its service token; another
    // partner does not.
    const auto download = [&](const std::string& token) {
        return zvtest::Run({"curl", "-s", "-w", "\n%{http_code}", "-H", "Authorization: Bearer " + token,
                            "http://127.0.0.1:" + port + "/api/storage/blobs/" + blob_id})
            .out;
    };
    EXPECT_EQ(download(partner_.Token("lms")), "recorded lesson\n200");
    EXPECT_NE(download(partner_.Token("other-lms")).substr(0, 15), "recorded lesson");

    // The same artefact again queues nothing new.
    ASSERT_TRUE(node->Send(
        json{{"type", "job_event"}, {"job_id", job["job_id"]}, {"status", "artifact_ready"}, {"data", artifact}}
            .dump()));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(receiver.Requests().size(), 1u);
}

// A kill -9 after the recording's row is committed but before its webhook is queued (here the
// queue's database is busy, so the queueing waits): the restarted server queues it and the
// partner hears of the recording.
TEST_F(PartnerRoomJoin, AReadyRecordingSurvivesAKillBeforeItsWebhookIsQueued)
{
    zvtest::WebhookReceiver receiver(partner_.pki);
    std::unique_ptr<WsClient> node, teacher;
    const json job = RecordingRuns(receiver, node, teacher);
    ASSERT_TRUE(job.is_object());
    const std::string job_id = job["job_id"];
    auto& server = partner_.running.server;
    {
        BusyDatabase busy(partner_.IntegrationDb());
        ASSERT_TRUE(node->Send(ArtifactReady(job)));
        ASSERT_TRUE(server.WaitLog("Recording artifact indexed (id: " + job_id)) << server.Log();
        server.process().Signal(SIGKILL);
        ASSERT_TRUE(server.process().Wait(10s).has_value());
    }
    EXPECT_EQ(zvtest::Sqlite(RecordsDb(), "select count(*) from recordings where id = '" + job_id + "'"), "1\n");
    EXPECT_EQ(zvtest::Sqlite(partner_.IntegrationDb(), "select count(*) from webhook_deliveries"), "0\n");

    server.Launch();
    ASSERT_TRUE(server.WaitLog("The service is ready", 2)) << server.Log();
    ASSERT_TRUE(receiver.WaitForRequests(1)) << server.Log();
    const json body = json::parse(receiver.Requests()[0]["body"].get<std::string>());
    EXPECT_EQ(body["type"], "recording.ready");
    EXPECT_EQ(body["data"]["recording"]["id"], job_id);
    EXPECT_EQ(body["data"]["room"], (json{{"external_id", "algebra-1"}, {"tag", kTag}}));
}

// A recording whose indexing failed (records.db busy when the artefact came) is indexed when the
// archive is read, from the node service's job list, and its partner hears of it then.
TEST_F(PartnerRoomJoin, ARecordingWhoseIndexingFailedIsIndexedWithTheArchive)
{
    zvtest::WebhookReceiver receiver(partner_.pki);
    std::unique_ptr<WsClient> node, teacher;
    const json job = RecordingRuns(receiver, node, teacher);
    ASSERT_TRUE(job.is_object());
    const std::string job_id = job["job_id"];
    auto& server = partner_.running.server;
    {
        BusyDatabase busy(RecordsDb());
        ASSERT_TRUE(node->Send(ArtifactReady(job)));
        ASSERT_TRUE(server.WaitLog("Cannot index recording artifact: ")) << server.Log();
    }
    EXPECT_EQ(zvtest::Sqlite(RecordsDb(), "select count(*) from recordings"), "0\n");

    Proto::CONNECT_RESPONSE::Command reply;
    auto archivist = partner_.running.Logon("archivist", "archivist-pw", reply);
    ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    const auto archive = partner_.Call("GET", "recordings", reply.access_token);
    ASSERT_EQ(archive.status, 200) << archive.text;
    ASSERT_EQ(archive.body["recordings"].size(), 1u) << archive.text;
    EXPECT_EQ(archive.body["recordings"][0]["id"], job_id);
    EXPECT_EQ(archive.body["recordings"][0]["conference_tag"], kTag);
    ASSERT_TRUE(receiver.WaitForRequests(1)) << server.Log();
    const json body = json::parse(receiver.Requests()[0]["body"].get<std::string>());
    EXPECT_EQ(body["type"], "recording.ready");
    EXPECT_EQ(body["data"]["recording"]["id"], job_id);
}

// The first to enter a partner room is told the layout it gets, with his join like everybody after
// him: before the answer to his next request.
TEST_F(PartnerRoomJoin, TheFirstJoinerIsToldTheRoomsLayout)
{
    for (const auto& [login, token] : {std::pair{"pupil", kStudentToken}, std::pair{"teacher", kTeacherToken}}) {
        auto ws = Logon(login);
        ASSERT_EQ(Join(*ws, token, login)["result"], 1) << login;
        ASSERT_TRUE(ws->Send(R"({"request_media_addresses":{}})"));
        std::vector<std::string> seen;
        ASSERT_TRUE(ws->ReceiveUntil("media_addresses_list", &seen).has_value()) << login;
        json layout;
        for (const auto& m : seen) {
            const json msg = json::parse(m, nullptr, false);
            if (msg.is_object() && msg.contains("member_action"))
                layout = msg["member_action"];
        }
        ASSERT_TRUE(layout.is_object()) << login;
        EXPECT_EQ(layout["action"], 11) << layout;
        EXPECT_EQ(layout["grants"], 5) << layout;
    }
}

TEST_F(PartnerRoomJoin, CancelledRoomsAdmitNoToken)
{
    zvtest::Sqlite(partner_.IntegrationDb(), "update rooms set status = 'cancelled'");
    auto teacher = Logon("teacher");
    EXPECT_EQ(Join(*teacher, kTeacherToken, "teacher")["result"], 3);
}

}  // namespace
