// A recording end to end against the real server: two clients hold a conference (so its
// statistics session is open), an administrator submits the recording job, a recorder node on
// "/can" takes it, stores the recording with the service token the job carries and reports the
// artefact; the file then belongs to the conference's recording scope, indexed in records.db, and
// only users with the recording right download it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/Grants.h"
#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/StorageHttp.h"
#include "tests/Server/WsClient.h"

namespace {

using namespace conftest;
using zvtest::Bearer;
using zvtest::Field;

// The test gives this value to the server as its CAN service token and presents the same value as
// the node's bearer token on "/can", so the two uses must stay identical.
constexpr const char* kCanToken = "recording-flow-can-token";
constexpr int kRecorder = 5, kAdmin = 6;

// Sets a single flag, chosen by pointer to member, on a default Grants and returns the serialized
// number, which SetUp writes straight into the grants column of clients.
std::uint32_t Rights(bool License::Grants::*flag)
{
    License::Grants g;
    g.*flag = true;
    return License::Serialize(g);
}

// Bytes of every value, so that the download is compared byte for byte.
std::string RecordingBytes(std::size_t size)
{
    std::string out(size, '\0');
    // The multiplier is odd, so its low byte runs through all 256 values in every 256 steps, and i
    // / 251 shifts the pattern so that it does not simply repeat: byte 0 is 0, byte 256 is 1 and
    // byte 65536 is 5 (261 & 0xFF). Data displaced by a whole block therefore fails the
    // comparison.
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return out;
}

class RecordingFlow : public ConferenceServer {
protected:
    // Rows and settings are put in place here, before the test calls Start(), so the server comes
    // up with them. Only clients 1 and 2 are made members of "team"; Carol is not, so her later
    // access rests on her right alone.
    void SetUp() override
    {
        ConferenceServer::SetUp();
        AddUser(kRecorder, "recorder", "Recorder");
        AddUser(kAdmin, "erin", "Erin");
        Sql("update clients set grants = " + std::to_string(Rights(&License::Grants::recordings_access)) +
            " where login = 'carol'");
        Sql("update clients set grants = " + std::to_string(Rights(&License::Grants::platform_admin)) +
            " where id = " + std::to_string(kAdmin));
        // Ties the service account to client 5 with the storage:write scope. What is uploaded with
        // the job's token is then owned by that client, which the test checks in storage.db.
        Sql("insert into service_accounts (name, client_id, scopes, enabled, created_at) values ('recorder', " +
            std::to_string(kRecorder) + ", '[\"storage:write\"]', 1, 0)");
        AddConference(1, "team", 1);
        AddMember(1, 1, 1, 0);
        AddMember(1, 2, 2, 0);
        server.ini()["CAN"]["ServiceToken"] = kCanToken;
    }

    // Returns the text sqlite prints: columns separated by '|' and a newline after each row, so
    // expected values need the trailing "\n", and no matching row gives an empty string.
    std::string DbSql(const char* file, const std::string& sql)
    {
        return zvtest::Sqlite((server.dir() / "db" / file).string(), sql);
    }

    zvtest::StorageHttp http{server};
};

TEST_F(RecordingFlow, RecorderArtefactIsDownloadedByUsersWithTheRecordingRightOnly)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    auto alice = Logon("alice");
    auto bob = Logon("bob");
    auto carol = Logon("carol");
    auto dave = Logon("dave");
    auto erin = Logon("erin");
    EXPECT_EQ(JoinReply(alice->Do(Join("team")))["result"], 1);
    EXPECT_EQ(JoinReply(bob->Do(Join("team")))["result"], 1);
    // The session row is open only once the joins have been answered, so this query must follow
    // them. The value keeps its newline, which later comparisons either add to their own side or
    // cut off.
    const std::string session_id =
        DbSql("stats.db", "select id from conference_sessions where conference_tag = 'team' and ended_at is null");
    ASSERT_FALSE(session_id.empty());

    // The role and capability in the hello match target_role and required_capability of the job
    // submitted below. Waiting for hello_ok makes sure the node is registered before that job
    // exists.
    zvtest::WsClient node(server.port(), "/can", std::string("Authorization: Bearer ") + kCanToken + "\r\n");
    ASSERT_TRUE(node.Send(R"({"type":"hello","node_id":"rec-1","role":"recorder","capabilities":["recording"]})"));
    ASSERT_TRUE(node.ReceiveUntil("hello_ok").has_value());

    const std::string submission =
        R"({"job_type":"recording.start","target_role":"recorder","required_capability":"recording",)"
        R"("payload":{"conference_tag":"team","profile":"audio"}})";
    const auto submitted = http.Curl("POST", "/api/v1/admin_can_submit_job",
                                     Bearer(erin->access_token, {"--data-binary", submission}));
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    const auto received = node.ReceiveUntil("\"type\":\"job\"");
    ASSERT_TRUE(received.has_value());
    const json job = json::parse(*received);
    const std::string job_id = job["job_id"];
    EXPECT_EQ(job["job_type"], "recording.start");
    // The submission named only the conference tag and profile; the session id and the token in
    // the payload were added by the server.
    EXPECT_EQ(std::to_string(job["payload"]["conference_session_id"].get<std::int64_t>()) + "\n", session_id);
    const std::string service_token = job["payload"]["auth"]["access_token"];
    EXPECT_EQ(job["payload"]["auth"]["type"], "bearer");
    ASSERT_TRUE(node.Send(json{{"type", "job_ack"}, {"job_id", job_id}, {"status", "running"}}.dump()));
    // The administration's listing never shows the token.
    const auto listing = http.Curl("GET", "/api/v1/admin_can", Bearer(erin->access_token));
    EXPECT_EQ(listing.status, 200);
    // Finding the job id first shows that the listing does contain this job, so the token's
    // absence on the next line means something.
    EXPECT_NE(listing.body.find(job_id), std::string::npos);
    EXPECT_EQ(listing.body.find(service_token), std::string::npos);

    // The node stores the recording and its manifest with the service token; a user's own file
    // that the node names as well is not the service's to hand over.
    const std::string media = RecordingBytes(150000);
    const std::string file = http.Upload(service_token, media, 65536, "team.webm", "video/webm");
    const std::string manifest =
        http.Upload(service_token, R"({"tracks":1})", 1024, "manifest.json", "application/json");
    const std::string foreign = http.Upload(dave->access_token, "dave's notes", 1024);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(DbSql("storage.db", "select owner_id from blobs where id = '" + file + "'"),
              std::to_string(kRecorder) + "\n");
    // Before the artefact is reported only its owner reads it.
    EXPECT_EQ(http.Curl("GET", "/api/storage/blobs/" + file, Bearer(carol->access_token)).status, 403);

    // The nested braces make "files" an array of two objects, the second being Dave's blob. The
    // times agree with each other: 61000 - 1000 = 60000 ms.
    const json artefact{
        {"schema", "zentrovia.recording.artifact.v1"},
        {"manifest_blob_id", manifest},
        {"files", {{{"blob_id", file}, {"name", "team.webm"}}, {{"blob_id", foreign}}}},
        {"recording",
         {{"conference_tag", "team"},
          {"conference_session_id", job["payload"]["conference_session_id"]},
          {"profile", "audio"},
          {"started_at_ms", 1000},
          {"ended_at_ms", 61000},
          {"duration_ms", 60000}}}};
    ASSERT_TRUE(node.Send(
        json{{"type", "job_event"}, {"job_id", job_id}, {"status", "artifact_ready"}, {"data", artefact}}.dump()));
    // The event is handled asynchronously, so the database checks below have to wait for this log
    // line or they could run before the rows are written.
    ASSERT_TRUE(server.WaitLog("Recording artifact indexed (id: " + job_id)) << server.Log();

    // There is no where clause, so this also proves that exactly one recording was indexed. The
    // stored JSON is compared as text; json keeps object keys sorted, which makes dump()
    // repeatable.
    EXPECT_EQ(DbSql("records.db", "select id, job_id, conference_tag, conference_session_id, profile, status, "
                                  "duration_ms, manifest_blob_id, artifact_json from recordings"),
              job_id + "|" + job_id + "|team|" + session_id.substr(0, session_id.size() - 1) +
                  "|audio|artifact_ready|60000|" + manifest + "|" + artefact.dump() + "\n");
    // Each comparison in the order by yields 0 or 1, so the rows come as file (0,0), manifest
    // (0,1), foreign (1,0), whatever ids were generated. Dave's blob keeps its upload scope
    // although the artefact lists it.
    EXPECT_EQ(DbSql("storage.db", "select id, scope from blobs where id in ('" + file + "', '" + manifest + "', '" +
                                      foreign + "') order by id = '" + foreign + "', id = '" + manifest + "'"),
              file + "|recording:team\n" + manifest + "|recording:team\n" + foreign + "|upload\n");

    // The recording right (and the administrator's) reads it; taking part in the conference does not.
    struct Reader {
        const char* who;
        std::string token;
        int status;
    } const readers[] = {
        {"recording right", carol->access_token, 200}, {"administrator", erin->access_token, 200},
        {"participant", bob->access_token, 403},       {"stranger", dave->access_token, 403},
        {"no token", "", 401},
    };
    // An empty token sends no Authorization header at all, which separates 401 (not identified)
    // from 403 (identified but without the right).
    for (const auto& r : readers) {
        const auto a = http.Curl("GET", "/api/storage/blobs/" + file,
                                 r.token.empty() ? std::vector<std::string>{} : Bearer(r.token));
        EXPECT_EQ(a.status, r.status) << r.who;
        if (r.status == 200) {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 150000-byte strings;
            // the size is reported instead.
            EXPECT_TRUE(a.body == media) << r.who << ": " << a.body.size() << " bytes";
            EXPECT_EQ(a.headers.at("content-type"), "video/webm") << r.who;
        }
    }
    EXPECT_EQ(http.Curl("GET", "/api/storage/blobs/" + manifest, Bearer(carol->access_token)).body, R"({"tracks":1})");
    // Carol's right covers the recording's scope only, so being named in the artefact does not
    // open Dave's file to her.
    EXPECT_EQ(http.Curl("GET", "/api/storage/blobs/" + foreign, Bearer(carol->access_token)).status, 403);

    ASSERT_TRUE(node.Send(json{{"type", "job_event"}, {"job_id", job_id}, {"status", "completed"}}.dump()));
    EXPECT_TRUE(server.WaitLog("CAN event received (node_id: rec-1, type: job_event, job_id: " + job_id +
                               ", status: completed)"));
    // Checked last, once the completed event is logged, so that the search covers the log of the
    // whole job.
    EXPECT_EQ(server.Log().find(service_token), std::string::npos);
}

}  // namespace
