// Worker nodes against the real server: a WebSocket client plays the node on "/can" (service
// token, hello, heartbeats, the refusals that end the channel, a second node with the same id),
// and a logged-on client takes part as a diagnostic control node whose events become jobs for a
// diagnostics node. The job queue holds clients' jobs to their share, lets unserved pending jobs
// expire, and never takes a client's control node for the node whose id it names: a client's node
// id is the server's, his own.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/Server/AccountServer.h"
#include "tests/Server/StorageHttp.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using zvtest::WsClient;

constexpr const char* kToken = "can-server-token";

json Next(WsClient& ws, const std::string& type)
{
    const auto text = ws.ReceiveUntil("\"type\":\"" + type + "\"");
    EXPECT_TRUE(text.has_value()) << "no " << type;
    return text ? json::parse(*text) : json();
}

// True when the server ends the connection without sending anything more.
bool EndedByServer(WsClient& ws)
{
    return !ws.Receive(5s).has_value() && !ws.open();
}

std::unique_ptr<WsClient> NodeChannel(int port, bool bearer = true)
{
    auto ws = std::make_unique<WsClient>(port, "/can",
                                         bearer ? std::string("Authorization: Bearer ") + kToken + "\r\n" : "");
    EXPECT_TRUE(ws->open());
    return ws;
}

class CanNode : public ::testing::Test {
protected:
    void SetUp() override
    {
        accounts_.server.ini()["CAN"]["ServiceToken"] = kToken;
        accounts_.Start({{"alice", "alice-password", "Alice"}, {"bob", "bob-password", "Bob"}});
    }
    int port() const { return accounts_.server.port(); }

    zvtest::AccountServer accounts_;
};

TEST_F(CanNode, HelloHeartbeatRefusalsAndReplacement)
{
    auto node = NodeChannel(port());
    ASSERT_TRUE(node->Send(R"({"type":"hello","node_id":"n1","role":"recorder","capabilities":["recording"]})"));
    const auto hello = node->Receive();
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->rfind(R"({"heartbeat_ms":10000,"node_id":"n1","role":"recorder","server_time":)", 0), 0u);
    ASSERT_TRUE(node->Send(R"({"type":"heartbeat","load":{"cpu":1}})"));
    EXPECT_EQ(Next(*node, "heartbeat_ok")["type"], "heartbeat_ok");

    // Refusals that keep the channel open.
    for (const auto& [text, code] : std::vector<std::pair<std::string, std::string>>{
             {"[1]", "bad_json"}, {R"({"type":""})", "bad_message"}, {R"({"type":7})", "bad_message"},
             {R"({"type":["hello"]})", "bad_message"}, {R"({"type":"gossip"})", "unknown_type"}}) {
        ASSERT_TRUE(node->Send(text));
        EXPECT_EQ(Next(*node, "error")["code"], code) << text;
    }
    ASSERT_TRUE(node->Send(R"({"type":"heartbeat"})"));
    EXPECT_EQ(Next(*node, "heartbeat_ok")["type"], "heartbeat_ok");

    // Without the bearer token a wrong token in the hello ends the channel; so does a bad hello.
    auto intruder = NodeChannel(port(), false);
    ASSERT_TRUE(intruder->Send(R"({"type":"hello","token":"guess","node_id":"n9","role":"recorder"})"));
    const json refused = Next(*intruder, "error");
    EXPECT_EQ(refused["code"], "unauthorized");
    EXPECT_EQ(refused["message"], "Invalid CAN service token");
    EXPECT_TRUE(EndedByServer(*intruder));
    auto sloppy = NodeChannel(port());
    ASSERT_TRUE(sloppy->Send(R"({"type":"hello","node_id":"n2","role":""})"));
    EXPECT_EQ(Next(*sloppy, "error")["code"], "bad_hello");
    EXPECT_TRUE(EndedByServer(*sloppy));
    // Members of another type than text are refused the same way, whatever they hold.
    struct Refusal {
        bool bearer;
        std::string hello, code;
    } refusals[] = {
        {false, R"({"type":"hello","token":12345,"node_id":"n9","role":"recorder"})", "unauthorized"},
        {false, R"({"type":"hello","token":null,"node_id":"n9","role":"recorder"})", "unauthorized"},
        {false, std::string(R"({"type":"hello","token":[")") + kToken + R"("],"node_id":"n9","role":"x"})",
         "unauthorized"},
        {false, std::string(R"({"type":"hello","token":{"t":")") + kToken + R"("},"node_id":"n9","role":"x"})",
         "unauthorized"},
        {true, R"({"type":"hello","node_id":5,"role":"recorder"})", "bad_hello"},
        {true, R"({"type":"hello","node_id":"n9","role":true})", "bad_hello"},
        {true, R"({"type":"hello","node_id":"n9","role":"x","version":3})", "bad_hello"},
    };
    for (const auto& r : refusals) {
        auto channel = NodeChannel(port(), r.bearer);
        ASSERT_TRUE(channel->Send(r.hello));
        const json error = Next(*channel, "error");
        EXPECT_EQ(error["code"], r.code) << r.hello;
        EXPECT_EQ(error["message"],
                  r.code == "unauthorized" ? "Invalid CAN service token" : "CAN hello requires node_id and role")
            << r.hello;
        EXPECT_TRUE(EndedByServer(*channel)) << r.hello;
    }
    // The token in the hello serves a node without the bearer header.
    auto plain = NodeChannel(port(), false);
    ASSERT_TRUE(plain->Send(std::string(R"({"type":"hello","token":")") + kToken + R"(","node_id":"n3","role":"x"})"));
    EXPECT_EQ(Next(*plain, "hello_ok")["node_id"], "n3");

    // A second node with the same id and role replaces the first, whose channel is closed.
    auto second = NodeChannel(port());
    ASSERT_TRUE(second->Send(R"({"type":"hello","node_id":"n1","role":"recorder"})"));
    EXPECT_EQ(Next(*second, "hello_ok")["node_id"], "n1");
    EXPECT_TRUE(EndedByServer(*node));
    EXPECT_TRUE(accounts_.server.WaitLog("CAN duplicate node replaced (node_id: n1, role: recorder"));

    // A node whose connection drops is removed.
    plain.reset();
    EXPECT_TRUE(accounts_.server.WaitLog("CAN session closed (node_id: n3, role: x"));
    EXPECT_EQ(accounts_.server.Log().find(kToken), std::string::npos);
}

// A node that proved the token is no longer held to the limits of peers not yet known: it outlives
// the logon deadline, while a channel that never proves it is closed.
TEST(CanNodeLogon, ProvenNodesOutliveTheLogonDeadline)
{
    zvtest::AccountServer accounts;
    accounts.server.ini()["CAN"]["ServiceToken"] = kToken;
    accounts.server.ini()["Network"]["LogonTimeout"] = "1";
    accounts.Start({{"alice", "alice-password", "Alice"}});
    const int port = accounts.server.port();
    auto bearer = NodeChannel(port);
    auto hello = NodeChannel(port, false);
    ASSERT_TRUE(hello->Send(std::string(R"({"type":"hello","token":")") + kToken + R"(","node_id":"n4","role":"x"})"));
    EXPECT_EQ(Next(*hello, "hello_ok")["node_id"], "n4");
    auto silent = NodeChannel(port, false);
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(EndedByServer(*silent));
    for (auto* node : {bearer.get(), hello.get()}) {
        ASSERT_TRUE(node->Send(R"({"type":"heartbeat"})"));
        EXPECT_EQ(Next(*node, "heartbeat_ok")["type"], "heartbeat_ok");
    }
}

TEST_F(CanNode, ClientDiagnosticsBecomeJobsOfADiagnosticsNode)
{
    auto worker = NodeChannel(port());
    ASSERT_TRUE(worker->Send(
        R"({"type":"hello","node_id":"diag-1","role":"diagnostics","capabilities":["client-diagnostics"]})"));
    Next(*worker, "hello_ok");

    Proto::CONNECT_RESPONSE::Command reply;
    auto alice = accounts_.Logon("alice", "alice-password", reply);
    ASSERT_TRUE(alice->Send(R"({"client_diag_hello":{}})"));
    const auto hello = alice->ReceiveUntil("client_diag_hello_response");
    ASSERT_TRUE(hello.has_value());
    const json registered = json::parse(*hello)["client_diag_hello_response"];
    EXPECT_EQ(registered["node_id"], "web-client-" + std::to_string(accounts_.IdOf("alice")) + "-1");
    EXPECT_EQ(registered["role"], "browser-client");

    // A free event becomes a job for the diagnostics node, with who sent it.
    ASSERT_TRUE(alice->Send(R"({"client_diag_event":{"data":{"rtt_ms":42}}})"));
    const json job = Next(*worker, "job");
    EXPECT_EQ(job["job_type"], "client.diag.event");
    EXPECT_EQ(job["payload"]["rtt_ms"], 42);
    EXPECT_EQ(job["payload"]["client_id"], accounts_.IdOf("alice"));
    EXPECT_EQ(job["payload"]["client_socket"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    ASSERT_TRUE(worker->Send(json{{"type", "job_event"}, {"job_id", job["job_id"]}, {"status", "completed"}}.dump()));
    EXPECT_TRUE(accounts_.server.WaitLog("CAN event received (node_id: diag-1, type: job_event, job_id: " +
                                         job["job_id"].get<std::string>() + ", status: completed)"));

    // A report on a job from a client that never said hello ends that client's session.
    auto bob = accounts_.Logon("bob", "bob-password", reply);
    ASSERT_TRUE(bob->Send(R"({"client_diag_report":{"job_id":"x"}})"));
    const auto error = bob->ReceiveUntil("unknown_session");
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(EndedByServer(*bob));
}

// The job queue seen by an administrator (alice) over the API, with clients (bob, carol, dave)
// sending diagnostic events.
class CanQueue : public ::testing::Test {
protected:
    void Start(const std::map<std::string, std::string>& can_settings = {})
    {
        accounts_.server.ini()["CAN"]["ServiceToken"] = kToken;
        for (const auto& [key, value] : can_settings)
            accounts_.server.ini()["CAN"][key] = value;
        accounts_.Start({{"alice", "alice-password", "Alice"},
                         {"bob", "bob-password", "Bob"},
                         {"carol", "carol-password", "Carol"},
                         {"dave", "dave-password", "Dave"}},
                        "update clients set grants = 2097153 where login = 'alice'");
        Proto::CONNECT_RESPONSE::Command reply;
        admin_ = accounts_.Logon("alice", "alice-password", reply);
        ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
        admin_token_ = reply.access_token;
    }
    int port() const { return accounts_.server.port(); }

    std::unique_ptr<WsClient> Client(const std::string& login)
    {
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = accounts_.Logon(login, login + "-password", reply);
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
        return ws;
    }
    // `count` free diagnostic events, then a hello whose answer tells that all were handled.
    static void SendEvents(WsClient& client, int count)
    {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(client.Send(json{{"client_diag_event", {{"data", {{"n", i}}}}}}.dump()));
        ASSERT_TRUE(client.Send(R"({"client_diag_hello":{}})"));
        ASSERT_TRUE(client.ReceiveUntil("client_diag_hello_response").has_value());
    }

    zvtest::CurlAnswer Submit(const json& job)
    {
        return http_.Curl("POST", "/api/v1/admin_can_submit_job",
                          zvtest::Bearer(admin_token_, {"--data-binary", job.dump()}));
    }
    json Stats()
    {
        const auto a = http_.Curl("GET", "/api/v1/admin_can", zvtest::Bearer(admin_token_));
        EXPECT_EQ(a.status, 200) << a.body;
        return json::parse(a.body, nullptr, false);
    }
    json Job(const std::string& id)
    {
        const json stats = Stats();
        for (const auto& job : stats["jobs"])
            if (job["job_id"] == id)
                return job;
        return nullptr;
    }
    // The unfinished diagnostic jobs of each client.
    std::map<std::int64_t, int> ClientJobs()
    {
        std::map<std::int64_t, int> out;
        const json stats = Stats();
        for (const auto& job : stats["jobs"])
            if (job["job_type"] == "client.diag.event" && job["status"] == "pending")
                ++out[job["payload"]["client_id"].get<std::int64_t>()];
        return out;
    }

    zvtest::AccountServer accounts_;
    zvtest::StorageHttp http_{accounts_.server};
    std::unique_ptr<WsClient> admin_;
    std::string admin_token_;
};

const json kOrphanJob = {{"job_type", "report.render"}, {"target_role", "renderer"}};

// 1,100 events of one client once left 1,000 pending jobs and every other submission refused.
TEST_F(CanQueue, AClientsEventsHoldOnlyItsShare)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    auto bob = Client("bob");
    ASSERT_NO_FATAL_FAILURE(SendEvents(*bob, 1100));
    EXPECT_EQ(ClientJobs(), (std::map<std::int64_t, int>{{accounts_.IdOf("bob"), 20}}));
    const auto submitted = Submit(kOrphanJob);
    EXPECT_EQ(submitted.status, 200) << submitted.body;
}

// Clients' jobs together take at most half of the queue, each client at most his own number: the
// other half stays for administrative and media jobs.
TEST_F(CanQueue, ClientJobsTakeAtMostHalfOfTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(Start({{"MaxJobs", "40"}, {"MaxJobsPerClient", "8"}}));
    for (const char* login : {"bob", "carol", "dave"}) {
        auto client = Client(login);
        ASSERT_NO_FATAL_FAILURE(SendEvents(*client, 30));
    }
    const std::map<std::int64_t, int> held = {
        {accounts_.IdOf("bob"), 8}, {accounts_.IdOf("carol"), 8}, {accounts_.IdOf("dave"), 4}};
    EXPECT_EQ(ClientJobs(), held);
    for (int i = 0; i < 20; ++i) {
        const auto submitted = Submit(kOrphanJob);
        ASSERT_EQ(submitted.status, 200) << i << " " << submitted.body;
    }
    const auto full = Submit(kOrphanJob);
    EXPECT_EQ(full.status, 429);
    EXPECT_EQ(json::parse(full.body)["message"], "CAN job queue limit exceeded");
}

// A pending job that no node takes fails once its time to live has passed, and makes room.
TEST_F(CanQueue, PendingJobsNobodyServesExpire)
{
    ASSERT_NO_FATAL_FAILURE(Start({{"MaxJobs", "2"}, {"PendingJobTtlSec", "1"}}));
    ASSERT_EQ(Submit(kOrphanJob).status, 200);
    ASSERT_EQ(Submit(kOrphanJob).status, 200);
    // Full of unfinished jobs until they expire.
    int status = 0;
    for (int i = 0; i < 200 && status != 200; ++i) {
        status = Submit(kOrphanJob).status;
        if (status != 200)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(accounts_.server.WaitLog("CAN pending jobs expired, no node took them (jobs: "));
    // The expired job still held (the other made room) is shown failed.
    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
        const json stats = Stats();
        for (const auto& job : stats["jobs"])
            shown = shown || (job["status"] == "failed" && job["events"].back()["message"] == "pending_job_expired");
        if (!shown)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown);
}

// A client's control node that names itself after a transcriber is not that transcriber: its
// session's end leaves the transcriber's job running, and the transcriber goes on taking jobs.
TEST_F(CanQueue, AClientNamingANodeLeavesThatNodesJobsAlone)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    auto node = NodeChannel(port());
    ASSERT_TRUE(node->Send(
        R"({"type":"hello","node_id":"stt-1","role":"transcriber","capabilities":["speech_to_text"]})"));
    Next(*node, "hello_ok");
    const json stop = {{"job_type", "transcriber.stop"},
                       {"target_role", "transcriber"},
                       {"required_capability", "speech_to_text"},
                       {"payload", {{"conference_tag", "team"}}}};
    const auto submitted = Submit(stop);
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    const std::string running = Next(*node, "job")["job_id"];

    auto bob = Client("bob");
    ASSERT_TRUE(bob->Send(R"({"client_diag_hello":{"node_id":"stt-1"}})"));
    const auto hello = bob->ReceiveUntil("client_diag_hello_response");
    ASSERT_TRUE(hello.has_value());
    const std::string bob_node = json::parse(*hello)["client_diag_hello_response"]["node_id"];
    EXPECT_EQ(bob_node, "web-client-" + std::to_string(accounts_.IdOf("bob")) + "-1");
    const std::string waiting = json::parse(Submit(stop).body)["job"]["job_id"];
    bob.reset();
    ASSERT_TRUE(accounts_.server.WaitLog("CAN session closed (node_id: " + bob_node + ", role: browser-client"));
    const json job = Job(running);
    ASSERT_TRUE(job.is_object()) << running;
    EXPECT_EQ(job["status"], "dispatched");
    EXPECT_EQ(accounts_.server.Log().find("CAN node active jobs failed on close"), std::string::npos);

    ASSERT_TRUE(node->Send(json{{"type", "job_event"}, {"job_id", running}, {"status", "completed"}}.dump()));
    EXPECT_EQ(Next(*node, "job")["job_id"], waiting);
}

// A client's diagnostic node is named by the server after the client and his connection: naming
// another client's node (or a worker's) gets a client only his own, and the jobs addressed to the
// other node, with their payloads, reach that node's session alone, which alone reports on them.
TEST_F(CanQueue, AClientsNodeIdIsHisOwn)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto hello = [](WsClient& client, const json& fields) {
        EXPECT_TRUE(client.Send(json{{"client_diag_hello", fields}}.dump()));
        const auto text = client.ReceiveUntil("client_diag_hello_response");
        return text ? json::parse(*text)["client_diag_hello_response"]["node_id"].get<std::string>() : std::string();
    };
    auto bob = Client("bob");
    auto carol = Client("carol");
    const std::string bob_node = "web-client-" + std::to_string(accounts_.IdOf("bob")) + "-1";
    const std::string carol_node = "web-client-" + std::to_string(accounts_.IdOf("carol")) + "-1";
    ASSERT_EQ(hello(*bob, json::object()), bob_node);
    for (const std::string& asked : {carol_node, std::string("diag-1"), bob_node})
        EXPECT_EQ(hello(*carol, {{"node_id", asked}}), carol_node) << asked;

    // Two jobs for bob's node: the first goes to bob, the second waits for him; carol gets none.
    std::string ids[2];
    for (int i = 0; i < 2; ++i) {
        const auto submitted = Submit({{"job_type", "client.diag.run"},
                                       {"target_node_id", bob_node},
                                       {"payload", {{"probe", "for bob " + std::to_string(i)}}}});
        ASSERT_EQ(submitted.status, 200) << submitted.body;
        ids[i] = json::parse(submitted.body)["job"]["job_id"];
    }
    const json first = Next(*bob, "job");
    EXPECT_EQ(first["job_id"], ids[0]);
    EXPECT_EQ(first["payload"]["probe"], "for bob 0");
    // Jobs are written before their submission is answered: a job for carol would come before this.
    std::vector<std::string> seen;
    ASSERT_TRUE(carol->Send(R"({"client_diag_hello":{}})"));
    ASSERT_TRUE(carol->ReceiveUntil("client_diag_hello_response", &seen).has_value());
    for (const auto& text : seen)
        EXPECT_EQ(text.find("\"type\":\"job\""), std::string::npos) << text;

    // Carol's report on bob's waiting job is refused and changes nothing.
    ASSERT_TRUE(carol->Send(json{{"client_diag_report", {{"job_id", ids[1]}, {"data", {{"forged", true}}}}}}.dump()));
    EXPECT_TRUE(carol->ReceiveUntil("job_not_assigned").has_value());
    EXPECT_EQ(Job(ids[1])["status"], "pending");
    // Bob's own report completes his job; the second then comes to him.
    ASSERT_TRUE(bob->Send(json{{"client_diag_report", {{"job_id", ids[0]}, {"data", {{"ok", true}}}}}}.dump()));
    const json second = Next(*bob, "job");
    EXPECT_EQ(second["job_id"], ids[1]);
    EXPECT_EQ(Job(ids[0])["status"], "completed");
}

TEST(CanNodeDisabled, NodesAreToldAndTheChannelClosed)
{
    zvtest::ServerRun server;
    ASSERT_TRUE(server.Start()) << server.Log();
    WsClient node(server.port(), "/can");
    ASSERT_TRUE(node.open());
    const auto text = node.Receive();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(json::parse(*text)["code"], "can_disabled");
    EXPECT_TRUE(EndedByServer(node));
}

}  // namespace
