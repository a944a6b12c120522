// The WebRTC bridge end to end, alone in its own network namespace: the real server with its
// translators, two headless Chromium browsers that log on over the command WebSocket (A publishes
// its fake camera and microphone, B subscribes), and Carol, a plain RTP client on UDP. Each client
// is on a host of its own, none on the server's: A's WebSocket reaches the server from 127.0.0.2
// and B's from 127.0.0.3 (through a forwarder each), Carol's sockets are bound to 127.0.0.4.
#include <net/if.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "media/transport/Packet.h"
#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/support/TcpForwarder.h"
#include "tests/webrtc/Chromium.h"
#include "webrtc/bridge/H264KeyframeGate.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kInNamespace = "ZV_BRIDGE_TEST_IN_NETNS";

using zvtest::BringUpLoopback;

// In the namespace the loopback interface must be up before any fixture picks a port.
const bool loopback_up = std::getenv(kInNamespace) && BringUpLoopback();

template <typename F>
bool WaitFor(F&& condition, std::chrono::milliseconds timeout, std::chrono::milliseconds step = 100ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

std::string Quote(const std::string& s)
{
    return json(s).dump();
}

std::string KeyframeRequest(uint32_t receiver_ssrc)
{
    std::string p(20, '\0');
    auto* b = reinterpret_cast<uint8_t*>(p.data());
    b[0] = 0x80;
    b[1] = 204;
    b[3] = 4;
    Transport::WriteBE32(b + 4, receiver_ssrc);
    Transport::WriteBE32(b + 8, 1);
    return p;
}

struct Browser {
    Browser(const std::string& url, const std::string& dir) : dir_(dir), chrome(url, dir)
    {
        ready = chrome.attach(15s) && WaitFor([&] {
                    try {
                        return chrome.evaluate("window.ready === true", 2s) == true;
                    } catch (...) {
                        return false;
                    }
                }, 15s);
    }
    json Eval(const std::string& expression, std::chrono::milliseconds timeout = 30s)
    {
        json v = chrome.evaluate(expression, timeout);
        return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v;
    }
    std::string dir_;
    rtctest::HeadlessChromium chrome;
    bool ready = false;
};

// Announcements of another participant's devices, by device type.
std::map<int, json> Announced(const std::vector<json>& messages, std::int64_t author)
{
    std::map<int, json> out;
    for (const auto& d : conftest::Named(messages, "device_connect"))
        if (d.value("connect_type", 0) == 2 && d.value("client_id", 0) == author)
            out[d.value("device_type", 0)] = d;
    return out;
}

class WebRTCBridge : public conftest::ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        if (HasFatalFailure())
            return;
        AddConference(1, "room", 1);
        for (int id = 1; id <= 3; ++id)
            AddMember(1, id, id == 1 ? 1 : 2, 2048);
    }

    void TearDown() override
    {
        a.reset();  // the browsers end before the server
        page.reset();
        via_b.reset();
        via_a.reset();
        ConferenceServer::TearDown();
    }

    void Scenario();
    void ProfileScenario();

    // What both scenarios start from: the server with its WebRTC ports, the page the browsers
    // load, and browser A logged on as alice and publishing in "room" (`codecs`: the H264
    // packetization modes it offers, in order) until `streams` of its streams reached the
    // translators.
    void StartWithPublisher(const std::string& codecs, int streams)
    {
        ASSERT_TRUE(loopback_up) << "cannot bring up lo in the network namespace";
        const int ports = zvtest::FreeUdpPorts(64);  // far more than the few peers of the scenarios
        server.ini()["WebRTC"] = {{"PortRangeBegin", std::to_string(ports)},
                                  {"PortRangeEnd", std::to_string(ports + 63)}};
        Start();
        via_a = std::make_unique<zvtest::TcpForwarder>("127.0.0.2", server.port());
        via_b = std::make_unique<zvtest::TcpForwarder>("127.0.0.3", server.port());
        ws = "ws://127.0.0.2:" + std::to_string(via_a->port()) + "/";
        ws_b = "ws://127.0.0.3:" + std::to_string(via_b->port()) + "/";
        page = std::make_unique<rtctest::PageServer>(
            zvtest::ReadFile(zvtest::SourceDir() / "tests/webrtc/data/bridge_page.html"));
        url = "http://127.0.0.1:" + std::to_string(page->port()) + "/";
        a = std::make_unique<Browser>(url, dir_a.str());
        ASSERT_TRUE(a->ready) << a->chrome.log();
        published = a->Eval("publish(" + Quote(ws) + ", 'alice', 'room'" + (codecs.empty() ? "" : ", " + codecs) + ")");
        ASSERT_TRUE(published.contains("camera")) << published.dump() << server.Log();
        ASSERT_TRUE(server.WaitLog("WebRTC first browser RTP sent to translator", streams, 20s))
            << a->Eval("states()").dump() << server.Log();
    }
    // Browser B, logged on as bob and in "room".
    std::unique_ptr<Browser> Viewer()
    {
        auto b = std::make_unique<Browser>(url, dir_b.str());
        EXPECT_TRUE(b->ready) << b->chrome.log();
        if (b->ready) {
            EXPECT_EQ(b->Eval("viewer(" + Quote(ws_b) + ", 'bob', 'room')"), true);
        }
        return b;
    }

    // A's and B's command WebSockets, through the forwarders that put them on hosts of their own.
    std::string ws, ws_b, url;
    std::unique_ptr<zvtest::TcpForwarder> via_a, via_b;
    std::unique_ptr<rtctest::PageServer> page;
    zvtest::TempDir dir_a, dir_b;
    std::unique_ptr<Browser> a;
    json published;

    // The access token of a fresh logon of the user.
    std::string AccessToken(const std::string& login)
    {
        conftest::Peer peer(server.port());
        peer.Send(json{{"connect_request",
                        {{"login", login}, {"password", login + "-pw"}, {"client_version", 612},
                         {"control_instance_id", "api-" + login}}}});
        for (const auto& m : peer.ws.Until("connect_response")) {
            const json j = json::parse(m, nullptr, false);
            if (conftest::Name(j) == "connect_response")
                return j["connect_response"].value("access_token", "");
        }
        return {};
    }
};

void WebRTCBridge::Scenario()
{
    // A publishes camera and microphone.
    StartWithPublisher("", 2);
    if (HasFatalFailure())
        return;
    const uint32_t camera_ssrc = published["camera"]["author_ssrc"];
    const uint32_t mic_ssrc = published["microphone"]["author_ssrc"];

    // Carol, on plain UDP, receives A's media through the translators.
    auto carol = Logon("carol", "", conftest::Route::At("127.0.0.4"));
    auto devices = Announced(carol->Do(Join("room")), 1);
    ASSERT_TRUE(devices.count(1) && devices.count(4)) << server.Log();
    for (int type : {1, 4}) {
        const json& d = devices[type];
        ASSERT_TRUE(carol->Consent(d["port"], d["receiver_ssrc"])) << server.Log();
    }
    // A's video as the translator relays it, until it holds an IDR picture that some other
    // pictures precede; Carol asks for one through the translator until it comes.
    std::vector<std::string> captured;
    size_t audio = 0, idr_at = 0;
    auto last_sync = std::chrono::steady_clock::now() - 10s;
    WaitFor([&] {
        if (std::chrono::steady_clock::now() - last_sync > 1s) {
            carol->Sync();  // keeps her command session read
            if (idr_at == 0 && captured.size() > 20)
                carol->udp.SendTo(devices[1]["port"], KeyframeRequest(devices[1]["receiver_ssrc"]));
            last_sync = std::chrono::steady_clock::now();
        }
        for (auto& d : carol->udp.Drain(2ms)) {
            if (d.size() < 13)
                continue;
            const auto* b = reinterpret_cast<const uint8_t*>(d.data());
            const uint32_t ssrc = Transport::ReadBE32(b + 8);
            EXPECT_EQ(b[0] & 0x3F, 0) << "no CSRCs or extension towards the translator";
            if ((b[1] & 0x7F) == 96 && ssrc == camera_ssrc) {
                if (idr_at == 0 && captured.size() > 20 && RTC::H264PayloadStartsIdr(b + 12, d.size() - 12))
                    idr_at = captured.size();
                captured.push_back(std::move(d));
            } else if ((b[1] & 0x7F) == 111 && ssrc == mic_ssrc) {
                ++audio;
            } else {
                ADD_FAILURE() << "unexpected packet: pt " << (b[1] & 0x7F) << " ssrc " << ssrc;
            }
        }
        return idr_at != 0 && captured.size() > idr_at + 100 && audio > 100;
    }, 30s, 1ms);
    ASSERT_NE(idr_at, 0u) << "no IDR after Carol's keyframe requests";
    EXPECT_GT(audio, 100u);

    // B joins while A streams and subscribes to A's camera and microphone.
    auto viewer = Viewer();
    ASSERT_FALSE(HasFailure());
    Browser& b = *viewer;
    ASSERT_EQ(b.Eval("subscribe('room', 1, 'from-a', true)"), true);
    json got;
    EXPECT_TRUE(WaitFor([&] {
        got = b.Eval("received('from-a')");
        return got.value("frames", 0) > 10 && got.value("audio_packets", 0) > 50;
    }, 30s, 20ms)) << got.dump() << b.Eval("states()").dump() << server.Log();
    std::printf("browser B from A: %s\n", got.dump().c_str());
    RecordProperty("offer_to_first_frame_ms", got.value("first_frame_ms", -1));

    carol->Sync();
    // Carol's camera: A's captured video under Carol's SSRC, from a packet that is no IDR.
    carol->Send(json{{"device_params", {{"device_type", 1}, {"name", "cam"}}}});
    std::uint32_t carol_device = 0, carol_ssrc = 0, carol_port = 0;
    for (const auto& m : carol->Sync()) {
        if (conftest::Name(m) == "device_params") {
            carol_device = m["device_params"]["id"];
            carol_ssrc = m["device_params"]["ssrc"];
        }
    }
    ASSERT_NE(carol_device, 0u) << server.Log().substr(server.Log().size() > 6000 ? server.Log().size() - 6000 : 0);
    carol->Send(json{{"device_connect",
                      {{"device_type", 1}, {"device_id", carol_device}, {"author_ssrc", carol_ssrc}, {"name", "cam"}}}});
    for (const auto& d : conftest::Named(carol->Sync(), "device_connect"))
        if (d.value("connect_type", 0) == 1)
            carol_port = d["port"];
    ASSERT_NE(carol_port, 0u);
    // Her first datagram binds her camera's SSRC: B is told of it.
    conftest::SendFirst(*carol, conftest::Device{carol_device, carol_ssrc, 1, static_cast<std::uint16_t>(carol_port)});
    ASSERT_EQ(b.Eval("subscribe('room', " + std::to_string(carol->id) + ", 'from-carol', false)"), true);
    ASSERT_TRUE(WaitFor([&] { return b.Eval("received('from-carol')").value("video_state", "") == "connected"; }, 20s));
    std::this_thread::sleep_for(300ms);  // the send track opens right after the connection
    // From the first picture after a marker: the pictures before the IDR cannot be decoded alone.
    size_t first = 0;
    while (first < idr_at && (reinterpret_cast<const uint8_t*>(captured[first].data())[1] & 0x80) == 0)
        ++first;
    ++first;
    ASSERT_LT(first, idr_at);
    ASSERT_TRUE(carol->Consent(static_cast<std::uint16_t>(carol_port), carol_ssrc)) << server.Log();
    for (size_t i = first; i < captured.size(); ++i) {
        std::string p = captured[i];
        Transport::WriteBE32(reinterpret_cast<uint8_t*>(p.data()) + 8, carol_ssrc);
        ASSERT_TRUE(carol->udp.SendTo(carol_port, p));
        std::this_thread::sleep_for(2ms);
    }
    json from_carol;
    EXPECT_TRUE(WaitFor([&] {
        from_carol = b.Eval("received('from-carol')");
        return from_carol.value("frames", 0) > 0;
    }, 15s)) << from_carol.dump() << server.Log();
    const std::string log = server.Log();
    // The gate's opening for Carol's camera (other lines name the same peer).
    const std::string opened = "WebRTC H264 subscriber keyframe gate opened (key: ";
    const std::string carol_peer = "|from-carol-video|room|video-subscribe, device_id: " + std::to_string(carol_device) +
                                   ", author_ssrc: " + std::to_string(carol_ssrc);
    std::string line;
    for (size_t at = log.find(opened); at != std::string::npos && line.empty(); at = log.find(opened, at + 1))
        if (const std::string l = log.substr(at, log.find('\n', at) - at); l.find(carol_peer) != std::string::npos)
            line = l;
    ASSERT_FALSE(line.empty()) << log;
    EXPECT_EQ(line.find("dropped_packets: 0)"), std::string::npos) << "the pictures before the IDR were held back: " << line;
    std::printf("browser B from Carol: %s\n", from_carol.dump().c_str());

    // Each peer's media counted from its binding, whatever host its session logged on from.
    EXPECT_EQ(zvtest::Count(log, "drops media of ssrc "), 0u) << log;

    b.Eval("closeAll()");
    a->Eval("closeAll()");
    EXPECT_TRUE(server.WaitLog("WebRTC peer state changed", 1, 10s));
}

// Runs the current test again, alone in new network and process namespaces; its output comes
// back for the lines a caller wants shown.
std::string RunAlone()
{
    if (access("/usr/bin/chromium", X_OK) != 0) {
        ADD_FAILURE() << "chromium is not installed (scripts/deps --tests)";
        return {};
    }
    auto r = zvtest::RerunAlone({"--net", "--pid", "--fork", "--kill-child"}, kInNamespace, 150s);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
}

TEST_F(WebRTCBridge, BrowsersAndPlainClientsExchangeMediaThroughTheServer)
{
    if (std::getenv(kInNamespace)) {
        Scenario();
        return;
    }
    const std::string out = RunAlone();
    for (const char* what : {"browser B from A", "browser B from Carol"})
        if (auto line = out.find(what); line != std::string::npos)
            std::printf("%s", out.substr(line, out.find('\n', line) - line + 1).c_str());
}

// A publishes H264 in both packetization modes and sends mode 1; B can only take mode 0. A is
// told which variant to send so that B can decode it.
void WebRTCBridge::ProfileScenario()
{
    Sql("update clients set grants = 1048577 where login = 'dave'");  // the owner, who reads the figures
    StartWithPublisher("[1, 0]", 1);
    if (HasFatalFailure())
        return;
    EXPECT_EQ(a->Eval("notices()"), json::array());

    auto viewer = Viewer();
    ASSERT_FALSE(HasFailure());
    Browser& b = *viewer;
    ASSERT_EQ(b.Eval("subscribe('room', 1, 'from-a', false, [0])"), true);
    json notices;
    ASSERT_TRUE(WaitFor([&] {
        notices = a->Eval("notices()");
        return notices.is_array() && !notices.empty();
    }, 20s)) << server.Log();
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    const json& n = notices[0]["webrtc_video_profile_required"];
    EXPECT_EQ(n["profile_level_id"], "42e01f") << notices.dump();
    EXPECT_EQ(n["packetization_mode"], 0) << notices.dump();
    EXPECT_NE(n["fmtp"].get<std::string>().find("packetization-mode=0"), std::string::npos) << notices.dump();
    EXPECT_EQ(n["conference_tag"], "room");
    EXPECT_EQ(n["device_id"], published["camera"]["device_id"]);
    EXPECT_EQ(n["author_ssrc"], published["camera"]["author_ssrc"]);
    EXPECT_TRUE(n["peer_key"].get<std::string>().ends_with("|pub-video|room|video")) << notices.dump();

    // The server information counts the gateway's peers: A's camera and microphone, B's camera.
    const std::string token = AccessToken("dave");
    ASSERT_FALSE(token.empty());
    const auto info = zvtest::Run({"curl", "-s", "-H", "Authorization: Bearer " + token,
                                   "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/server_info"});
    const json figures = json::parse(info.out, nullptr, false);
    for (const auto& [name, count] : std::vector<std::pair<std::string, int>>{{"active_webrtc_peers", 3},
                                                                              {"active_webrtc_publishers", 2},
                                                                              {"active_webrtc_subscribers", 1},
                                                                              {"active_webrtc_audio_peers", 1},
                                                                              {"active_webrtc_video_peers", 2},
                                                                              {"active_webrtc_conferences", 1}})
        EXPECT_EQ(figures.value(name, -1), count) << name << ": " << info.out;
    b.Eval("closeAll()");
    a->Eval("closeAll()");
}

TEST_F(WebRTCBridge, PublisherIsAskedForTheVariantASubscriberNeeds)
{
    if (std::getenv(kInNamespace)) {
        ProfileScenario();
        return;
    }
    RunAlone();
}

}  // namespace
