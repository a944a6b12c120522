// The node channel as the manager sees it: the refusals and which of them end the session, the
// hello and heartbeat, duplicate nodes, control nodes, and the statistics of nodes.
#include "tests/nodes/NodeTestSupport.h"

using namespace nodetest;
using Processor::CanManager;

namespace {

// Feeds raw JSON text to a node manager through scripted sessions and checks the replies, the
// closed flag of the session and the statistics. Each test creates its settings before the
// manager, then opens or registers sessions and sends messages. A hello with a good token turns an
// opened session into a registered node; from then on jobs can be dispatched to it and its
// heartbeats are kept. The later tests register two nodes under one id, or a control node that
// never says hello, and follow what happens to their jobs through the statistics.
struct Refusal {
    const char* name;
    bool authorized;       // the session opened with the bearer token
    bool registered;       // the session exists in the registry
    // Passed on as raw text, not as a JSON object, so that a row can also hold input that does not
    // parse.
    std::string text;
    const char* code;      // empty: no error
    // Independent of the code: bad_json leaves the session open, while bad_hello and unauthorized
    // end it.
    bool closes;
};

}  // namespace

TEST(CanChannel, RefusalsInTheirOrderAndWhichCloseTheSession)
{
    Settings settings;
    // The authorized flag has no effect in the unknown session row, because Open is skipped there.
    // Two rows expect no error: a hello that brings its own good token to an unauthorised session,
    // and a heartbeat on a session opened with the bearer token, which needs no hello before it.
    const Refusal cases[] = {
        {"array", true, true, "[1,2]", "bad_json", false},
        {"number", true, true, "17", "bad_json", false},
        {"string", true, true, "\"hello\"", "bad_json", false},
        {"broken", true, true, "{\"type\":", "bad_json", false},
        {"empty type", true, true, R"({"type":""})", "bad_message", false},
        {"no type", true, true, R"({"node_id":"a"})", "bad_message", false},
        {"unknown session", true, false, R"({"type":"heartbeat"})", "unknown_session", true},
        {"wrong token", false, true, R"({"type":"hello","token":"nope","node_id":"n","role":"r"})", "unauthorized",
         true},
        {"no token", false, true, R"({"type":"hello","node_id":"n","role":"r"})", "unauthorized", true},
        {"bad hello", true, true, R"({"type":"hello","node_id":"n","role":""})", "bad_hello", true},
        {"hello token good", false, true,
         std::string(R"({"type":"hello","token":")") + kToken + R"(","node_id":"n","role":"r"})", "", false},
        {"heartbeat before auth", false, true, R"({"type":"heartbeat"})", "unauthorized", true},
        {"heartbeat with bearer", true, true, R"({"type":"heartbeat"})", "", false},
        {"unknown type", true, true, R"({"type":"gossip"})", "unknown_type", false},
    };
    for (const auto& c : cases) {
        // A new manager for each row keeps nodes and sessions of earlier rows out of the registry.
        CanManager can;
        auto session = std::make_shared<Session>();
        // Without Open the manager meets the session for the first time in Message, which is what
        // unknown_session stands for.
        if (c.registered)
            can.Open(session, c.authorized ? kToken : "");
        can.Message(session, c.text);
        std::vector<json> errors;
        // Other replies are dropped, so a success row asks for nothing more than the absence of
        // errors. The messages are not const: indexing one without a type adds a null, which does
        // not match.
        for (auto& m : session->TakeParsed())
            if (m["type"] == "error")
                errors.push_back(m);
        if (*c.code == '\0') {
            // Calling front on the empty vector is no problem when the check passes, since the
            // streamed part is evaluated only on failure.
            EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front().dump();
        } else {
            // Fatal, because the next lines index the first error; a failure here also ends the
            // remaining rows.
            ASSERT_EQ(errors.size(), 1u) << c.name;
            EXPECT_EQ(errors[0]["code"], c.code) << c.name;
            EXPECT_TRUE(errors[0]["server_time"].is_number_integer()) << c.name;
        }
        EXPECT_EQ(session->closed(), c.closes) << c.name;
    }
}

TEST(CanChannel, DisabledUnlessFlagOrToken)
{
    // With the last argument false the manager starts out disabled, which the checks below rely
    // on.
    Settings settings(nullptr, nullptr, nullptr, nullptr, false);
    CanManager can;
    auto session = std::make_shared<Session>();
    // A disabled manager refuses in Open itself: one error is written and the session closed
    // before it has sent anything.
    can.Open(session, "");
    const auto written = session->Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find(R"("code":"can_disabled","message":"CAN is disabled")"), std::string::npos);
    EXPECT_TRUE(session->closed());
    int status = 0;
    // The HTTP-like status comes back twice, through the pointer and as result in the body, and
    // the two must agree.
    EXPECT_EQ(can.SubmitJobJson(R"({"job_type":"x"})", &status), R"({"message":"CAN is disabled","result":503})");
    EXPECT_EQ(status, 503);
    // Statistics still answer while disabled. They also pin the limits that apply when none is
    // set: 1000 jobs, 100 events per job, 100 jobs in statistics and 3600 seconds for finished
    // jobs.
    EXPECT_EQ(can.StatsJson(), R"({"enabled":false,"finished_job_ttl_sec":3600,"jobs":[],"max_events_per_job":100,)"
                               R"("max_jobs":1000,"max_stats_jobs":100,"nodes":[]})");

    // Flag on, no token: sessions open unauthorised and no hello can pass.
    zvtest::ScopedEnv on("ZV_CAN_ENABLED", "1");
    // The manager was built before the variable was set, so the flag has to be looked up again
    // after construction for this to hold.
    EXPECT_TRUE(can.IsEnabled());
    EXPECT_FALSE(can.CheckToken(""));
    auto second = std::make_shared<Session>();
    can.Open(second, "");
    can.Message(second, R"({"type":"hello","token":"","node_id":"n","role":"r"})");
    EXPECT_NE(second->Written().back().find("Invalid CAN service token"), std::string::npos);
    EXPECT_TRUE(second->closed());
}

TEST(CanChannel, HelloHeartbeatAndTheNodeInStatistics)
{
    Settings settings;
    CanManager can;
    std::vector<std::string> registered;
    can.SetNodeRegisteredHandler([&](std::string id, std::string role, std::vector<std::string> caps) {
        // Only the number of capabilities is noted. Of the three sent below, the number 7 is no
        // string and is dropped, which gives n1/recorder/2.
        registered.push_back(id + "/" + role + "/" + std::to_string(caps.size()));
    });
    auto session = std::make_shared<Session>();
    // The session opens unauthorised, so the token inside the hello is what lets it in.
    can.Open(session, "");
    can.Message(session, std::string(R"({"type":"hello","token":")") + kToken +
                             R"(","node_id":"n1","role":"recorder","version":"1.2","capabilities":["recording",7,"x"]})");
    const auto hello = session->Written().at(0);
    // A search from position 0 tests for a prefix. It stops before the value of server_time, which
    // differs from run to run.
    EXPECT_EQ(hello.rfind(R"({"heartbeat_ms":10000,"node_id":"n1","role":"recorder","server_time":)", 0), 0u) << hello;
    EXPECT_EQ(hello.find(' '), std::string::npos);
    EXPECT_EQ(registered, std::vector<std::string>{"n1/recorder/2"});

    can.Message(session, R"({"type":"heartbeat","load":{"cpu":0.5},"rtc":[1]})");
    const json ok = json::parse(session->Written().back());
    EXPECT_EQ(ok["type"], "heartbeat_ok");
    json node = json::parse(can.StatsJson())["nodes"][0];
    // The stored report is the heartbeat message without its type.
    EXPECT_EQ(node["heartbeat"], json::parse(R"({"load":{"cpu":0.5},"rtc":[1]})"));
    // One clock reading serves both the reply and the record, so the two can be compared for
    // equality.
    EXPECT_EQ(node["last_heartbeat_ms"], ok["server_time"]);
    EXPECT_EQ(node["capabilities"], json::parse(R"(["recording","x"])"));
    EXPECT_EQ(node["version"], "1.2");

    // A bare heartbeat clears the report; a refused message counts as a message, not an event.
    can.Message(session, R"({"type":"heartbeat"})");
    can.Message(session, R"({"type":"gossip"})");
    // The parsed statistics are a snapshot and have to be fetched again after further messages.
    node = json::parse(can.StatsJson())["nodes"][0];
    EXPECT_FALSE(node.contains("heartbeat"));
    // Four messages: the hello, two heartbeats and the unknown type. The events number two, as
    // many as the heartbeats.
    EXPECT_EQ(node["messages_in"], 4);
    EXPECT_EQ(node["events_in"], 2);

    // Listed only when authorised and registered.
    auto silent = std::make_shared<Session>();
    can.Open(silent, kToken);
    // The silent session was authorised by its token but sent no hello. Statistics count it as a
    // second entry, while the list of nodes still has one.
    EXPECT_EQ(json::parse(can.StatsJson())["nodes"].size(), 2u);
    EXPECT_EQ(can.ListNodes("", "").size(), 1u);
    EXPECT_TRUE(can.HasNode("recorder", "recording"));
    EXPECT_FALSE(can.HasNode("recorder", "rtc"));
    can.Close(session);
    // Empty role and capability match any registered node. The silent session is still open here
    // and does not count.
    EXPECT_FALSE(can.HasNode("", ""));
}

TEST(CanChannel, SecondNodeWithTheSameIdAndRoleReplacesTheFirst)
{
    Settings settings;
    CanManager can;
    std::vector<std::string> closed;
    can.SetNodeClosedHandler([&](std::string id, std::string role) { closed.push_back(id + "/" + role); });
    Node first(can, "n1", "recorder");
    // Same id, different role: nodes are told apart by the pair, so this one must survive the
    // replacement below.
    Node other_role(can, "n1", "transcriber");
    // Goes to the first node and stays unfinished, so that the replacement has a job to fail.
    const json job = Submit(can, {{"job_type", "recording.start"}, {"target_role", "recorder"}});
    ASSERT_EQ(first.Jobs().size(), 1u);

    Node second(can, "n1", "recorder");
    EXPECT_TRUE(first.session->closed());
    EXPECT_FALSE(other_role.session->closed());
    EXPECT_EQ(closed, std::vector<std::string>{"n1/recorder"});
    // The job fails with its node. It is not handed to the second one, although that has the
    // wanted role.
    const json stored = StatsJob(can, job["job"]["job_id"]);
    EXPECT_EQ(stored["status"], "failed");
    EXPECT_EQ(stored["events"].back()["type"], "node_closed");
    // The message separates a replacement from a plain close, which records can_node_closed.
    EXPECT_EQ(stored["events"].back()["message"], "can_duplicate_node_replaced");
    EXPECT_EQ(can.ListNodes("", "").size(), 2u);

    // The replaced session's own close is then a no-op for the registry.
    can.Close(first.session);
    EXPECT_EQ(closed.size(), 1u);
    can.Close(second.session);
    // The second node's own close is reported under the same id and role. The extra parentheses
    // keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(closed, (std::vector<std::string>{"n1/recorder", "n1/recorder"}));
}

TEST(CanChannel, ControlNodesTakeOnlyDiagnosticWorkAddressedToThem)
{
    Settings settings;
    CanManager can;
    auto browser = std::make_shared<Session>();
    can.RegisterControlNode(browser, "web-client-1-1", "", "", {"client-diagnostics"});
    EXPECT_TRUE(can.ListNodes("", "").empty());  // an empty role registers nothing
    can.RegisterControlNode(browser, "web-client-1-1", "browser-client", "", {"client-diagnostics", "rtc"});
    EXPECT_TRUE(browser->Written().empty());  // no hello_ok for a control node

    Submit(can, {{"job_type", "client.diag.ping"}});  // addressed to nobody in particular
    // Addressed to the right node, which even has the rtc capability, but the type is not a
    // client.diag one.
    Submit(can, {{"job_type", "rtc.endpoint.start"}, {"target_node_id", "web-client-1-1"}});
    // A diagnostic type, but the role asked for is diagnostics and this node's role is
    // browser-client.
    Submit(can, {{"job_type", "client.diag.event"}, {"target_role", "diagnostics"}});
    EXPECT_TRUE(browser->TakeOfType("job").empty());
    const json mine = Submit(can, {{"job_type", "client.diag.run"}, {"target_node_id", "web-client-1-1"}});
    const auto got = browser->TakeOfType("job");
    // Exactly one: the three jobs submitted before must not come along with it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["job_id"], mine["job"]["job_id"]);

    // Its report completes the job, through the same message path as a node's.
    can.Message(browser, json{{"type", "job_event"}, {"job_id", mine["job"]["job_id"]}, {"status", "completed"}}.dump());
    EXPECT_EQ(StatsJob(can, mine["job"]["job_id"])["status"], "completed");
}
