// WebSocket sessions end to end: a real WebSocket client against zvserver with a recording hub
// (every operation answers {"op":...,"rec":...} on its session).
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "tests/Server/ServerTestSupport.h"
#include "tests/support/Peers.h"
#include "tests/Server/WsClient.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zvtest::Count;
using zvtest::ServerRun;

// The start of a Python peer that opens a WebSocket by hand on the port given as its argument,
// with `s` its socket and `read_to_end` to read what comes until the server closes (or 15 s).
const std::string kRawUpgrade = R"(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")

def read_to_end(data):
    s.settimeout(15)
    try:
        while True:
            d = s.recv(65536)
            if not d:
                break
            data += d
    except Exception as e:
        print("ERR", e)
    return data
)";

class WebSocket : public ::testing::Test {
protected:
    WebSocket() : server(ZV_RECORDING_SERVER) {}

    void Start(const std::map<std::string, std::string>& network = {})
    {
        for (const auto& [k, v] : network)
            server.ini()["Network"][k] = v;
        ASSERT_TRUE(server.Start()) << server.Log();
    }

    // Runs the scripted client; its output lines.
    std::vector<std::string> Client(const std::string& path, const json& steps, bool tls = false,
                                    const std::vector<std::string>& headers = {})
    {
        const auto steps_file = server.dir() / ("steps" + std::to_string(++runs_) + ".json");
        zvtest::WriteFile(steps_file, steps.dump());
        std::vector<std::string> argv = {
            "/usr/bin/python3", (zvtest::SourceDir() / "tests/Server/Http/ws_client.py").string(),
            (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(server.port()) + path,
            steps_file.string(), tls ? server.ca() : ""};
        argv.insert(argv.end(), headers.begin(), headers.end());
        const auto r = zvtest::Run(argv, {}, 120s);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    ServerRun server;
    int runs_ = 0;
};

// The hub's answer lines as (op, rec) pairs; other lines as ("", line).
std::vector<std::pair<std::string, std::string>> Ops(const std::vector<std::string>& lines)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : lines) {
        if (l.rfind("T {\"op\"", 0) == 0) {
            const auto j = json::parse(l.substr(2));
            out.emplace_back(j["op"], j["rec"]);
        } else {
            out.emplace_back("", l);
        }
    }
    return out;
}

struct WireCase {
    std::string text;
    std::string op;   // the operation that must be reached; empty: none
    std::string rec;  // a piece of the record as the hub saw it
};

}  // namespace

TEST_F(WebSocket, EveryWireNameReachesItsOperation)
{
    Start();
    const std::vector<WireCase> cases = {
        {R"({"user_update_request":{"action":1,"id":5,"name":"Neo","avatar":"a"}})", "UserUpdate", R"("name":"Neo")"},
        {R"({"sso_negotiate_request":{"step":1,"spn":"HTTP/x","in_token_b64":"QUJD"}})", "SSONegotiate", "QUJD"},
        {R"({"connect_request":{"client_type":1,"login":"alice","password":"pw"}})", "Logon", R"("login":"alice")"},
        {R"({"disconnect":{}})", "Logout", "explicit"},
        {R"({"set_max_bitrate":{"bitrate":777}})", "SetMaxBitrate", "777"},
        {R"({"search_contact":{"query":"bob"}})", "SearchContact", "bob"},
        {R"({"contacts_update":{"action":1,"client_id":88}})", "UpdateContacts", R"("client_id":88)"},
        {R"({"group_list":{"whatever":1}})", "GroupList", ""},
        {R"({"conferences_list":{}})", "ConferencesList", ""},
        {R"({"device_params":{"id":7,"ssrc":8,"device_type":1,"ord":2,"name":"cam","metadata":"m","resolution":5,"color_space":0}})",
         "GetNewDeviceParams", R"("name":"cam")"},
        {R"({"device_connect":{"connect_type":1,"device_type":1,"device_id":44,"client_id":9,"name":"c"}})",
         "AddCaptureDevice", R"("device_id":44)"},
        {R"({"device_disconnect":{"device_type":4,"device_id":45,"client_id":9}})", "DeleteCaptureDevice",
         R"("device_id":45)"},
        {R"({"renderer_connect":{"device_id":46,"ssrc":1}})", "AddReceiverToTranslation", R"("device_id":46)"},
        {R"({"renderer_disconnect":{"device_id":47,"ssrc":1}})", "DeleteReceiverFromTranslation",
         R"("device_id":47)"},
        {R"({"resolution_change":{"id":48,"resolution":1}})", "ChangeResolution", R"("id":48)"},
        {R"({"microphone_active":{"active_type":1,"device_id":49,"client_id":2}})", "MicrophoneActive",
         R"("device_id":49)"},
        {R"({"call_request":{"name":"carol","id":3,"connection_id":1,"type":1}})", "CallRequest", "carol"},
        {R"({"call_response":{"id":4,"connection_id":1,"name":"x","type":1}})", "CallResponse", R"("id":4)"},
        {R"({"conference_update_request":{"action":1,"conference":{"id":50,"tag":"t50","name":"n"}}})",
         "UpdateConference", "t50"},
        {R"({"create_temp_conference":{"tag":"tmp1"}})", "CreateTempConference", "tmp1"},
        {R"({"send_connect_to_conference":{"tag":"inv1","connecter_id":9,"connecter_connection_id":1,"flags":2}})",
         "SendConnectToConference", "inv1"},
        {R"({"connect_to_conference_request":{"tag":"room1","join_token":"jt","has_camera":true}})",
         "ConnectToConference", "room1"},
        {R"({"disconnect_from_conference":{}})", "DisconnectFromConference", ""},
        {R"({"group_update_request":{"action":1,"group":{"id":12,"name":"g12","tag":"t12"}}})", "UpdateGroup", "g12"},
        {R"({"turn_speaker":{}})", "TurnSpeaker", ""},
        {R"({"member_action":{"id":[51],"action":3}})", "MemberAction", "51"},
        {R"({"want_speak":{"user_id":52,"user_name":"u","is_speak":1}})", "WantSpeak", R"("user_id":52)"},
        {R"({"schedule_connect":{"tag":"s1","decline":true}})", "DeclineConferenceInvite", "s1"},
        {R"({"schedule_connect":{"tag":"s2","decline":false}})", "", ""},
        {R"({"schedule_connect":{"tag":"s3"}})", "", ""},
        {R"({"delivery_messages":[]})", "DeliveryMessages", "delivery_messages"},
        {R"({"load_messages":{"conference_tag":"t53"}})", "LoadMessages", "t53"},
        {R"({"load_blobs":["00000000-0000-0000-0000-000000000001"]})", "LoadBlobs", "000000000001"},
        {R"({"request_media_addresses":{}})", "RequestMediaAddresses", ""},
        {R"({"webrtc_offer":{"peer_id":"p54","sdp":"v=0"}})", "WebRTCOffer", "p54"},
        {R"({"webrtc_ice_candidate":{"peer_id":"p55","candidate":"c"}})", "WebRTCIceCandidate", "p55"},
        {R"({"webrtc_routes_request":{}})", "WebRTCRoutes", ""},
        {R"({"push_subscription_update":{"endpoint":"https://push.example/1","permission":"granted"}})",
         "PushSubscriptionUpdate", "push.example"},
        // No row of their own: the diagnostic handler gets the whole text.
        {R"({"ping":{}})", "Diagnostic", R"({"ping":{}})"},
        {R"({"connect_response":{"result":1}})", "Diagnostic", "connect_response"},
        {R"({"webrtc_answer":{}})", "Diagnostic", "webrtc_answer"},
        {R"({"no_such_command":{}})", "Diagnostic", "no_such_command"},
        {"hello", "Diagnostic", "hello"},
        {"", "Diagnostic", ""},
        // A record that does not parse reaches nothing; one that raises is logged.
        {R"({"device_params":{)", "", ""},
        {R"({"want_speak":{"user_id":"abc"}})", "", ""},
        {R"({"connect_request":{"login":"alice",)", "", ""},
        // The hub operation itself throws.
        {R"({"resolution_change":{"id":666,"resolution":1}})", "", ""},
        {R"({"connect_request":{"login":"throw","password":"secret-pw"}})", "", ""},
    };
    json steps = json::array();
    for (size_t i = 0; i < cases.size(); ++i) {
        steps.push_back({{"send", cases[i].text}});
        const std::string marker = "{\"marker\":" + std::to_string(i) + "}";
        steps.push_back({{"send", marker}});
        steps.push_back({{"until", "marker\\\":" + std::to_string(i) + "}"}});
    }
    steps.push_back({{"close", true}});
    const auto ops = Ops(Client("/", steps));

    // Between one marker and the next lies exactly what the case reached.
    size_t at = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        std::vector<std::pair<std::string, std::string>> got;
        while (at < ops.size() && !(ops[at].first == "Diagnostic" &&
                                    ops[at].second == "{\"marker\":" + std::to_string(i) + "}"))
            got.push_back(ops[at++]);
        ASSERT_LT(at, ops.size()) << "marker " << i << " never came back";
        ++at;
        if (cases[i].op.empty()) {
            EXPECT_TRUE(got.empty()) << got.front().first << " " << got.front().second;
            continue;
        }
        std::string seen;
        for (const auto& [op, rec] : got)
            seen += op + " " + rec + " / ";
        ASSERT_EQ(got.size(), 1u) << seen;
        EXPECT_EQ(got[0].first, cases[i].op);
        EXPECT_NE(got[0].second.find(cases[i].rec), std::string::npos) << got[0].second;
    }

    const std::string log = server.Log();
    EXPECT_NE(log.find("command_type=39 error="), std::string::npos) << log;
    EXPECT_NE(log.find("command_type=22 error=boom payload={\"resolution_change\":{\"id\":666"), std::string::npos);
    // A failed logon is logged without its text: it carries the password.
    EXPECT_NE(log.find("command_type=5 error=x payload=***"), std::string::npos);
    EXPECT_EQ(log.find("secret-pw"), std::string::npos);
    EXPECT_EQ(Count(log, "WS text command failed"), 3u);
}

TEST_F(WebSocket, BlockingWorkRunsOnABoundedPool)
{
    // One worker, one waiting place: a held job, one queued behind it, and the next refused.
    server.ini()["System"]["WorkerThreads"] = "1";
    server.ini()["System"]["CredentialThreads"] = "1";
    server.ini()["System"]["WorkerQueue"] = "1";
    Start();
    const std::string hold = R"({"connect_request":{"login":"hold","password":"pw"}})";
    const std::string light = R"({"set_max_bitrate":{"bitrate":321}})";
    zvtest::WsClient a(server.port()), b(server.port()), c(server.port());
    ASSERT_TRUE(a.open() && b.open() && c.open());

    // A session's next message waits for the one before, even a light one behind a pool job.
    ASSERT_TRUE(a.Send(hold));
    ASSERT_TRUE(a.Send(light));
    ASSERT_TRUE(server.WaitLog("HOLD logon", 1)) << server.Log();
    // One of the next two waits in the queue; the other finds it full and is refused with the
    // command's own error reply, and its session goes on with light commands.
    for (zvtest::WsClient* w : {&b, &c})
        ASSERT_TRUE(w->Send(hold) && w->Send(light));
    std::vector<std::string> firsts;
    for (zvtest::WsClient* w : {&a, &b, &c}) {
        std::vector<std::string> seen;
        ASSERT_TRUE(w->ReceiveUntil("SetMaxBitrate", &seen, 20s));
        ASSERT_EQ(seen.size(), 2u) << seen.front();
        const bool refused = seen[0].rfind(R"({"connect_response":{"result":9)", 0) == 0;
        firsts.push_back(seen[0].find("\"op\":\"Logon\"") != std::string::npos ? "Logon"
                         : refused                                             ? "refused"
                                                                               : seen[0]);
    }
    EXPECT_EQ(firsts[0], "Logon");
    std::sort(firsts.begin() + 1, firsts.end());
    EXPECT_EQ(firsts[1], "Logon");
    EXPECT_EQ(firsts[2], "refused");
    EXPECT_EQ(Count(server.Log(), "HOLD logon"), 2u);
    EXPECT_NE(server.Log().find("WS command refused, worker queue full"), std::string::npos);

    // HTTP the same way: one of the requests behind the held one gets 503, the other waits.
    zvtest::Conn h1(server.port()), h2(server.port()), h3(server.port());
    const std::string get = "GET /assets/hold HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(h1.Send(get));
    ASSERT_TRUE(server.WaitLog("HOLD file", 1)) << server.Log();
    ASSERT_TRUE(h2.Send(get));
    ASSERT_TRUE(h3.Send(get));
    std::vector<std::string> statuses;
    for (zvtest::Conn* h : {&h1, &h2, &h3}) {
        std::string answer = h->ReadUntil("\r\n\r\n", 1, 20s);
        if (answer.find("503") != std::string::npos) {
            EXPECT_NE(answer.find("Retry-After: 1"), std::string::npos) << answer;
        }
        statuses.push_back(answer.substr(0, 12));
    }
    EXPECT_EQ(statuses[0], "HTTP/1.1 200");
    std::sort(statuses.begin() + 1, statuses.end());
    EXPECT_EQ(statuses[1], "HTTP/1.1 200");
    EXPECT_EQ(statuses[2], "HTTP/1.1 503");
    EXPECT_EQ(Count(server.Log(), "HOLD file"), 2u);
    EXPECT_EQ(server.Stop(), 0);
}

// Behind a trusted reverse proxy (a real nginx) the worker line counts each client by the address
// the proxy forwards: one client past its part of the waiting places is refused (503, logged with
// its address), while another client of the same proxy waits for its turn and is served.
TEST_F(WebSocket, BehindAReverseProxyTheWorkerLineCountsEachClient)
{
    server.ini()["System"]["WorkerThreads"] = "1";
    server.ini()["System"]["WorkerQueue"] = "2";  // one waiting place for one address
    Start({{"TrustedProxies", "127.0.0.9"}});
    const zvtest::NginxProxy proxy(server.port(), "127.0.0.9");
    const std::string get = "GET /assets/hold-long HTTP/1.1\r\nHost: x\r\n\r\n";
    zvtest::Conn h1(proxy.port(), "127.0.0.2"), h2(proxy.port(), "127.0.0.2"), h3(proxy.port(), "127.0.0.2"),
        other(proxy.port(), "127.0.0.3");
    ASSERT_TRUE(h1.Send(get));
    ASSERT_TRUE(server.WaitLog("HOLD file", 1)) << server.Log();
    ASSERT_TRUE(h2.Send(get));
    ASSERT_TRUE(other.Send(get));
    ASSERT_TRUE(h3.Send(get));
    std::vector<std::string> statuses;
    for (zvtest::Conn* h : {&h1, &h2, &h3, &other})
        statuses.push_back(h->ReadUntil("\r\n\r\n", 1, 60s).substr(0, 12));
    EXPECT_EQ(statuses[0], "HTTP/1.1 200");
    EXPECT_EQ(statuses[3], "HTTP/1.1 200") << "another client of the proxy waits for its turn";
    std::vector<std::string> same(statuses.begin() + 1, statuses.begin() + 3);
    std::sort(same.begin(), same.end());
    EXPECT_EQ(same, (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 503"})) << server.Log();
    EXPECT_TRUE(server.WaitLog("HTTP request refused, worker queue full"));
    EXPECT_TRUE(server.WaitLog("(address: 127.0.0.2)"))
        << server.Log();
    EXPECT_EQ(Count(server.Log(), "HOLD file"), 3u);
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(WebSocket, BinaryMessagesAndTheCanChannel)
{
    Start();
    auto ops = Ops(Client("/", json::array({{{"sendb", "02ff0001aa"}}, {{"until", "WSBinary"}}, {{"close", true}}})));
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].first, "WSBinary");
    EXPECT_EQ(ops[0].second.substr(0, 2), "5:");

    for (const std::string path : {"/can", "/can/", "/can?token=x", "/can/?x=1"}) {
        SCOPED_TRACE(path);
        ops = Ops(Client(path,
                         json::array({{{"until", "CanOpen"}},
                                      {{"send", R"({"connect_request":{"login":"a"}})"}},
                                      {{"until", "CanMessage"}},
                                      {{"sendb", "0102"}},
                                      {{"until", "binary_not_supported"}},
                                      {{"send", "after"}},
                                      {{"until", "CanMessage"}},
                                      {{"close", true}}}),
                         false, {"Authorization:Bearer node-secret"}));
        ASSERT_EQ(ops.size(), 5u);
        EXPECT_EQ(ops[0], std::make_pair(std::string("CanOpen"), std::string("node-secret")));
        EXPECT_EQ(ops[1].first, "CanMessage");  // never classified as a client command
        EXPECT_EQ(ops[2].second,
                  R"(T {"type":"error","code":"binary_not_supported","message":"CAN supports JSON text frames only"})");
        EXPECT_EQ(ops[3], std::make_pair(std::string("CanMessage"), std::string("after")));
    }
    for (const std::string path : {"/can//", "/Can", "/can/x"}) {
        SCOPED_TRACE(path);
        ops = Ops(Client(path, json::array({{{"send", "hi"}}, {{"until", "hi"}}, {{"close", true}}})));
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops[0].first, "Diagnostic");
    }
    // Tokens in the target never reach the log.
    EXPECT_EQ(server.Log().find("token=x"), std::string::npos);
    EXPECT_NE(server.Log().find("target=/can?token=***"), std::string::npos);
}

TEST_F(WebSocket, TlsAndTheHandshakeLog)
{
    Start();
    const auto ops = Ops(Client("/x?y=1", json::array({{{"send", R"({"group_list":{}})"}}, {{"until", "GroupList"}},
                                                        {{"close", true}}}),
                                true));
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].first, "GroupList");
    const std::string log = server.Log();
    EXPECT_NE(log.find("HTTP upgrade request: 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("WS accept start: 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("target=/x?y=1 ua=Python"), std::string::npos);
    EXPECT_NE(log.find("WS accept ok: 127.0.0.1:"), std::string::npos);
}

TEST_F(WebSocket, SessionEndsAndLogouts)
{
    Start();
    // An explicit disconnect, then the peer's close frame: two logouts, one of each kind.
    auto lines = Client("/", json::array({{{"send", R"({"disconnect":{}})"}}, {{"until", "Logout"}}, {{"close", true}}}));
    EXPECT_TRUE(server.WaitLog("WS read closed: 127.0.0.1:"));
    EXPECT_TRUE(server.WaitLog("LOGOUT end"));
    EXPECT_EQ(Count(server.Log(), "LOGOUT explicit"), 1u);
    EXPECT_EQ(Count(server.Log(), "LOGOUT end"), 1u);

    // The server closes: what was written before the close still arrives, then code 1000.
    lines = Client("/", json::array({{{"send", R"({"test_close":1})"}}, {{"closed", 5}}}));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"op\":\"Close\""), std::string::npos);
    EXPECT_EQ(lines[1], "CLOSED 1000");
    EXPECT_TRUE(server.WaitLog("LOGOUT end", 2));
}

TEST_F(WebSocket, SlowConsumersAreCutOff)
{
    Start();
    // 300 messages pile up before the first can go out: the 257th is refused and the peer cut off.
    auto lines = Client("/", json::array({{{"send", R"({"test_flood":{"count":300,"size":10}})"}}, {{"closed", 10}}}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("CLOSED", 0), 0u);
    EXPECT_LE(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("B 78", 0) == 0; }),
              256);
    EXPECT_TRUE(server.WaitLog(
        "WS slow consumer disconnected (pending limit: 256 messages / 16777216 bytes, rejected message: 10 bytes)"));
    EXPECT_TRUE(server.WaitLog("LOGOUT end"));

    // The byte limit, with the writes coming from another thread.
    lines = Client("/", json::array({{{"send", R"({"test_flood":{"count":2,"size":9000000,"thread":true}})"}},
                                     {{"closed", 10}}}));
    EXPECT_TRUE(server.WaitLog("rejected message: 9000000 bytes)"));
    EXPECT_TRUE(server.WaitLog("LOGOUT end", 2));

    // Within the limits everything arrives, text or binary by the first byte.
    lines = Client("/", json::array({{{"send", R"({"test_flood":{"count":200,"size":3}})"}},
                                     {{"send", R"({"marker":1})"}},
                                     {{"until", "marker"}},
                                     {{"close", true}}}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "B 787878"), 200);
}

// Messages written together leave as one run of frames: every length form of the frame header,
// text and binary, arrives whole and in order, and a lone message afterwards too.
TEST_F(WebSocket, MessagesWrittenTogetherKeepTheirFraming)
{
    Start();
    const std::vector<size_t> sizes = {1, 125, 126, 127, 65535, 65536, 70000, 2};
    for (const bool text : {false, true}) {
        SCOPED_TRACE(text ? "text" : "binary");
        const auto lines = Client("/", json::array({{{"send", json{{"test_flood", {{"sizes", sizes}, {"text", text}}}}.dump()}},
                                                    {{"send", R"({"marker":1})"}},
                                                    {{"until", "marker"}},
                                                    {{"close", true}}}));
        ASSERT_GE(lines.size(), sizes.size() + 1);
        for (size_t i = 0; i < sizes.size(); ++i) {
            std::string expected;
            if (text)
                expected = "T {" + std::string(sizes[i] - 1, 'x');
            else
                for (size_t b = 0; b < sizes[i]; ++b)
                    expected += b == 0 ? "B 78" : "78";
            EXPECT_TRUE(lines[i] == expected) << "message " << i << ": " << lines[i].substr(0, 40) << "... ("
                                              << lines[i].size() << " characters)";
        }
        EXPECT_NE(lines[sizes.size()].find("marker"), std::string::npos);
    }
}

TEST_F(WebSocket, PeersThatStopAnsweringAreCutOff)
{
    Start({{"WsIdleTimeout", "2"}, {"WsHandshakeTimeout", "2"}});
    // A peer that completes the handshake and then neither reads nor answers pings.
    const auto script = server.dir() / "mute.py";
    zvtest::WriteFile(script, kRawUpgrade + R"(
data = read_to_end(b"")
print("101" if b"101 Switching Protocols" in data else "no-101")
print("ping" if b"\x89" in data else "no-ping")
)");
    const auto mute = zvtest::Run({"/usr/bin/python3", script.string(), std::to_string(server.port())}, {}, 30s);
    EXPECT_NE(mute.out.find("101"), std::string::npos) << mute.out;
    EXPECT_NE(mute.out.find("ping"), std::string::npos) << mute.out;  // a keep-alive ping went out first
    EXPECT_TRUE(server.WaitLog("WS read failed: 127.0.0.1:"));
    EXPECT_TRUE(server.WaitLog("LOGOUT end"));

    // A peer that never answers the server's close: the connection ends at the handshake limit.
    const auto deaf = server.dir() / "deaf.py";
    zvtest::WriteFile(deaf, kRawUpgrade + R"(
data = b""
while b"\r\n\r\n" not in data:
    data += s.recv(65536)
text = b'{"test_close":1}'
mask = b"\x01\x02\x03\x04"
s.sendall(bytes([0x81, 0x80 | len(text)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
start = time.time()
data = read_to_end(data)
print("close frame" if b"\x88" in data else "no close frame")
print("cut" if time.time() - start < 12 else "kept")
)");
    const auto deaf_run = zvtest::Run({"/usr/bin/python3", deaf.string(), std::to_string(server.port())}, {}, 30s);
    EXPECT_NE(deaf_run.out.find("close frame\ncut"), std::string::npos) << deaf_run.out;
    EXPECT_EQ(deaf_run.out.find("no close"), std::string::npos) << deaf_run.out;
    EXPECT_TRUE(server.WaitLog("handshake not finished within 2 s"));

    // A peer that answers pings but sends nothing else stays.
    const auto ops = Ops(Client("/", json::array({{{"quiet", 5}}, {{"send", R"({"group_list":{}})"}},
                                                  {{"until", "GroupList"}}, {{"close", true}}})));
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].first, "GroupList");
    EXPECT_EQ(ops[1].second, "CLOSED 1000");
}

TEST_F(WebSocket, RestartRebuildsThePassWithoutReadingTheFileAgain)
{
    Start();
    // Change the file on disk: a restart must keep the settings already in memory.
    const int old_port = server.port();
    server.ini()["Network"]["Port"] = std::to_string(zvtest::FreePort());
    server.WriteConfig();

    zvtest::Conn held(old_port);
    ASSERT_TRUE(held.Send("GET /x.svg HTTP/1.1\r\n\r\n"));
    ASSERT_NE(held.ReadUntil("/x.svg").find("400"), std::string::npos);

    const auto lines = Client("/", json::array({{{"send", R"({"test_restart":1})"}}, {{"closed", 10}}}));
    ASSERT_TRUE(server.WaitLog("The service is ready", 2)) << server.Log();
    const std::string log = server.Log();
    EXPECT_EQ(Count(log, "HUB DOWN"), 1u);
    EXPECT_EQ(Count(log, "HUB RUN"), 2u);
    EXPECT_EQ(Count(log, "The service launched on port"), 1u);
    EXPECT_EQ(Count(log, "[+] TLS started!"), 2u);  // the certificate is chosen again

    // The old pass's connections are gone; the port is bound again and serves.
    bool closed = false;
    held.ReadUntilClose(5s, &closed);
    EXPECT_TRUE(closed);
    const auto ops = Ops(Client("/", json::array({{{"send", R"({"group_list":{}})"}}, {{"until", "GroupList"}},
                                                  {{"close", true}}})));
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops[0].first, "GroupList");

    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("The service is stopped"), std::string::npos);
}

TEST_F(WebSocket, InvalidUpgradeIsRefused)
{
    Start();
    zvtest::Conn c(server.port());
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"));
    bool closed = false;
    const std::string answer = c.ReadUntilClose(10s, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
    EXPECT_TRUE(server.WaitLog("WS accept failed: 127.0.0.1:"));
    // No session existed, so nothing was logged out.
    EXPECT_EQ(server.Log().find("LOGOUT"), std::string::npos);
}
