// The in-process gateway: session routes through restores and ends (with a recording bridge),
// the browser notices, and the real bridge answering real Chromium offers, counted in the
// statistics (offers, candidates and session ends racing on several threads are in race/).
#include "foundation/ServerConfig.h"
#include "seam/IWSSession.h"
#include "tests/support/RecordingSession.h"
#include "protocol/CmdWebRTC.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"
#include "tests/webrtc/GatewaySupport.h"
#include "webrtc/WebRTCServer.h"
#include "webrtc/bridge/Bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using rtctest::Candidate;
using rtctest::Fixture;
using zvtest::RecordingSession;

struct Recorded {
    std::mutex mutex;
    std::vector<RTC::Offer> offers;
    std::vector<RTC::BridgeCallbacks> callbacks;
    std::vector<RTC::IceCandidate> candidates;
    std::vector<std::string> ended;
};

class RecordingBridge : public RTC::ILibDataChannelBridge {
public:
    explicit RecordingBridge(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
    bool Available() const override { return true; }
    RTC::BridgeStats GetBridgeStats() const override { return {}; }
    void HandleBridgeOffer(const RTC::Offer& offer, RTC::BridgeCallbacks callbacks) override
    {
        std::lock_guard lock(r_->mutex);
        r_->offers.push_back(offer);
        r_->callbacks.push_back(std::move(callbacks));
    }
    void HandleBridgeIceCandidate(const RTC::IceCandidate& c) override
    {
        std::lock_guard lock(r_->mutex);
        r_->candidates.push_back(c);
    }
    void EndOwner(std::string_view owner) override
    {
        std::lock_guard lock(r_->mutex);
        r_->ended.emplace_back(owner);
    }

private:
    std::shared_ptr<Recorded> r_;
};

Proto::WEBRTC_OFFER::Command Offer(const std::string& peer, const std::string& scope, const std::string& sdp = "v=0")
{
    Proto::WEBRTC_OFFER::Command o(peer, "room", scope, sdp, 7, 1000, 0, 41000);
    o.rtc_node_id = "node";
    o.endpoint_id = "ep";
    return o;
}

TEST(WebRTCGateway, RestoredSessionKeepsItsPeersAndEndsThemLater)
{
    auto r = std::make_shared<Recorded>();
    auto gateway = Processor::CreateLibDataChannelGateway(std::make_unique<RecordingBridge>(r));
    auto a = std::make_shared<RecordingSession>();
    auto b = std::make_shared<RecordingSession>();

    gateway->HandleOffer(a, Offer("p1", "video"), "key", 5);
    gateway->HandleIceCandidate(a, Candidate("p1", "video"));
    const std::string owner_a = r->offers.at(0).owner;
    EXPECT_EQ(r->candidates.at(0).owner, owner_a);
    EXPECT_EQ(r->offers[0].translator_port, 41000);
    EXPECT_EQ(r->offers[0].translator_host, "127.0.0.1");
    EXPECT_EQ(r->offers[0].user, 5) << "the bridge counts the peer against its user";

    gateway->ReplaceSession(a, b);
    gateway->HandleIceCandidate(b, Candidate("p1", "video"));
    EXPECT_EQ(r->candidates.at(1).owner, owner_a) << "a candidate on the new session reaches the old peer";
    r->callbacks[0].on_answer({owner_a, "p1", "room", "video", "v=0 answer"});
    EXPECT_TRUE(a->Named("webrtc_answer").empty());
    ASSERT_EQ(b->Named("webrtc_answer").size(), 1u);
    EXPECT_EQ(b->Named("webrtc_answer")[0]["endpoint_id"], "ep");

    // The restored session is the same owner: what it offers now counts with what it offered
    // before the restore.
    gateway->HandleOffer(b, Offer("p2", "audio"), "key", 5);
    const std::string owner_b = r->offers.at(1).owner;
    EXPECT_EQ(owner_b, owner_a);
    gateway->EndSession(a);
    EXPECT_TRUE(r->ended.empty()) << "the stale session's end leaves the peers to the restored one";
    gateway->EndSession(b);
    EXPECT_EQ(r->ended, std::vector<std::string>{owner_a});

    // A hard logout of a session that was never restored ends its peers.
    auto c = std::make_shared<RecordingSession>();
    gateway->HandleOffer(c, Offer("p3", "video-subscribe"), "key", 1);
    const std::string owner_c = r->offers.at(2).owner;
    gateway->EndSession(c);
    EXPECT_EQ(r->ended.back(), owner_c);

    // A later session never inherits an ended session's owner, whatever its address.
    c.reset();
    auto d = std::make_shared<RecordingSession>();
    gateway->HandleIceCandidate(d, Candidate("p3", "video-subscribe"));
    for (const auto& owner : {owner_a, owner_b, owner_c})
        EXPECT_NE(r->candidates.back().owner, owner);
}

TEST(WebRTCGateway, NoticesToTheBrowser)
{
    auto r = std::make_shared<Recorded>();
    auto gateway = Processor::CreateLibDataChannelGateway(std::make_unique<RecordingBridge>(r));
    auto s = std::make_shared<RecordingSession>();
    gateway->HandleOffer(s, Offer("pub", "video"), "", 1);
    gateway->HandleOffer(s, Offer("sub", "video-subscribe"), "", 1);
    gateway->HandleOffer(s, Offer("pub", "Video"), "", 1);
    r->callbacks[0].on_peer_closed("1|pub|room|video", 5);
    r->callbacks[1].on_peer_closed("1|sub|room|video-subscribe", 4);
    r->callbacks[2].on_peer_closed("1|pub|room|Video", 4);
    EXPECT_EQ(s->Count(), 1u);
    EXPECT_EQ(s->Written().at(0),
              R"({"webrtc_publish_lost":{"author_ssrc":1000,"conference_tag":"room","device_id":7,"endpoint_id":"ep",)"
              R"("peer_id":"pub","peer_key":"1|pub|room|video","port":41000,"rtc_node_id":"node","scope":"video",)"
              R"("state":5}})");
    r->callbacks[0].on_video_profile_required({"1|pub|room|video", "room", 7, 1000, "42e01f", 1, "x=\"1\""});
    EXPECT_EQ(s->Written().at(1),
              R"({"webrtc_video_profile_required":{"author_ssrc":1000,"conference_tag":"room","device_id":7,)"
              R"("fmtp":"x=\"1\"","packetization_mode":1,"peer_key":"1|pub|room|video","profile_level_id":"42e01f"}})");

    Processor::WebRTCServer none(std::unique_ptr<Processor::IWebRTCGateway>{});
    EXPECT_FALSE(none.Available());
    none.HandleOffer(s, Offer("x", "audio"), "", 1);
    EXPECT_EQ(none.GetStats().peers, 0u);
}

// A bridge whose offers fail with the given text.
class FailingBridge : public RTC::ILibDataChannelBridge {
public:
    explicit FailingBridge(std::string what) : what_(std::move(what)) {}
    bool Available() const override { return true; }
    RTC::BridgeStats GetBridgeStats() const override { return {}; }
    void HandleBridgeOffer(const RTC::Offer&, RTC::BridgeCallbacks) override { throw std::runtime_error(what_); }
    void HandleBridgeIceCandidate(const RTC::IceCandidate&) override {}
    void EndOwner(std::string_view) override {}

private:
    std::string what_;
};

// A failed offer is logged, with the hint about the port range when ICE gathering was what failed;
// the browser, which waits for an answer, gets one without a description.
TEST(WebRTCGateway, FailedOffersAreLoggedWithTheGatheringHint)
{
    const std::string hint = "WebRTC ICE gathering failed before local candidates were produced. Check that [WebRTC] "
                             "PortRangeBegin/PortRangeEnd has enough free UDP ports and that the same UDP range is "
                             "open in firewall/NAT.";
    const struct {
        std::string what;
        bool gathering;
    } cases[] = {
        {"Failed to gather local ICE candidates: no free port", true},
        {"setRemoteDescription: bad fingerprint", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::LogCapture logs;
        auto gateway = Processor::CreateLibDataChannelGateway(std::make_unique<FailingBridge>(c.what));
        auto s = std::make_shared<RecordingSession>();
        gateway->HandleOffer(s, Offer("p1", "video"), "", 1);
        std::vector<std::string> errors;
        for (const auto& line : logs.Errors())
            errors.push_back("[" + line.logger + "] " + line.text);
        std::vector<std::string> want = {"[Error] WebRTC offer handling failed (peer_id: p1, conference: room, "
                                         "scope: video, error: " + c.what + ")"};
        if (c.gathering)
            want.push_back("[Error] " + hint);
        EXPECT_EQ(errors, want);
        EXPECT_EQ(s->Count(), 1u);
        const auto answers = s->Named("webrtc_answer");
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]["peer_id"], "p1");
        EXPECT_EQ(answers[0]["scope"], "video");
        EXPECT_EQ(answers[0]["sdp"], "");
    }
}

template <typename F>
bool WaitFor(F&& f, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!f() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    return f();
}

TEST(WebRTCGateway, RealBridgeAnswersChromiumOffersAndCountsPeers)
{
    auto gateway = Processor::CreateLibDataChannelGateway(Common::ServerConfig::Read());
    ASSERT_TRUE(gateway->Available());
    auto s = std::make_shared<RecordingSession>();
    // No translator binding (port 0): negotiated all the same.
    Proto::WEBRTC_OFFER::Command video("pub", "room", "video", Fixture("chromium-h264-offer.sdp"));
    Proto::WEBRTC_OFFER::Command audio("mic", "room", "audio", Fixture("chromium-opus-offer.sdp"));
    Proto::WEBRTC_OFFER::Command sub("view", "room", "video-subscribe", Fixture("chromium-h264-receive-offer.sdp"));
    gateway->HandleOffer(s, video, "", 1);
    gateway->HandleOffer(s, audio, "", 1);
    gateway->HandleOffer(s, sub, "", 1);
    ASSERT_TRUE(WaitFor([&] { return s->Named("webrtc_answer").size() == 3 && s->Named("webrtc_ice_candidate").size() >= 3; }, 5s));
    for (const auto& answer : s->Named("webrtc_answer")) {
        const std::string sdp = answer["sdp"];
        EXPECT_NE(sdp.find("a=ice-lite"), std::string::npos);
        if (answer["scope"] == "video") {
            EXPECT_NE(sdp.find("a=rtpmap:108 H264/90000"), std::string::npos) << sdp;
        }
        if (answer["scope"] == "video-subscribe") {
            EXPECT_NE(sdp.find("b=AS:3000"), std::string::npos) << sdp;
        }
    }
    for (const auto& c : s->Named("webrtc_ice_candidate"))
        EXPECT_EQ(c["candidate"]["candidate"].get<std::string>().rfind("candidate:", 0), 0u) << c.dump();

    auto stats = gateway->GetStats();
    EXPECT_EQ(stats.peers, 3u);
    EXPECT_EQ(stats.publishers, 2u);
    EXPECT_EQ(stats.subscribers, 1u);
    EXPECT_EQ(stats.audio_peers, 1u);
    EXPECT_EQ(stats.video_peers, 2u);
    EXPECT_EQ(stats.conferences, 1u);

    // A new offer for the publisher replaces it: the old peer closes and its browser is told.
    gateway->HandleOffer(s, video, "", 1);
    ASSERT_TRUE(WaitFor([&] { return s->Named("webrtc_publish_lost").size() == 1; }, 5s));
    EXPECT_EQ(s->Named("webrtc_publish_lost")[0]["state"], 5);
    EXPECT_EQ(gateway->GetStats().peers, 3u);

    gateway->EndSession(s);
    EXPECT_EQ(gateway->GetStats().peers, 0u);
}

}  // namespace

namespace {

// Offers the bridge cannot negotiate fail alone: answered without a description, no peer, nothing
// else touched.
TEST(WebRTCGateway, UnusableOffersLeaveNoPeer)
{
    auto gateway = Processor::CreateLibDataChannelGateway(Common::ServerConfig::Read());
    auto s = std::make_shared<RecordingSession>();
    for (const char* scope : {"video-subscribe", "video", "audio", "audio-subscribe", "screen"}) {
        Proto::WEBRTC_OFFER::Command bad("p1", "room", scope, "v=0");
        bad.device_id = 3;
        gateway->HandleOffer(s, bad, "", 1);
        gateway->HandleOffer(s, Proto::WEBRTC_OFFER::Command("p2", "room", scope, "not an sdp"), "", 1);
    }
    EXPECT_EQ(gateway->GetStats().peers, 0u);
    gateway.reset();
    const auto answers = s->Named("webrtc_answer");
    EXPECT_EQ(answers.size(), 10u);
    for (const auto& a : answers)
        EXPECT_EQ(a["sdp"], "") << a.dump();
}

// A receiving peer ends when its device is withdrawn from its session; the session's other peers,
// and another session's peer of the same device, stay.
TEST(WebRTCGateway, AReceivingPeerEndsWithItsDevice)
{
    auto gateway = Processor::CreateLibDataChannelGateway(Common::ServerConfig::Read());
    auto viewer = std::make_shared<RecordingSession>("127.0.0.2");
    auto other = std::make_shared<RecordingSession>("127.0.0.3");
    const auto subscribe = [](const std::string& peer, uint32_t device) {
        Proto::WEBRTC_OFFER::Command o(peer, "room", "video-subscribe", Fixture("chromium-h264-receive-offer.sdp"));
        o.device_id = device;
        return o;
    };
    gateway->HandleOffer(viewer, subscribe("cam9", 9), "", 1);
    gateway->HandleOffer(viewer, subscribe("cam10", 10), "", 1);
    gateway->HandleOffer(other, subscribe("cam9", 9), "", 2);
    ASSERT_TRUE(WaitFor([&] { return viewer->Named("webrtc_answer").size() == 2 && other->Named("webrtc_answer").size() == 1; }, 5s));
    EXPECT_EQ(gateway->GetStats().peers, 3u);
    gateway->EndReceiving(viewer, 9);
    EXPECT_EQ(gateway->GetStats().peers, 2u);
    gateway->EndReceiving(viewer, 9);      // once is enough
    gateway->EndReceiving(viewer, 77);     // a device it does not receive
    gateway->EndReceiving(std::make_shared<RecordingSession>("127.0.0.4"), 10);  // a session that never offered
    EXPECT_EQ(gateway->GetStats().peers, 2u);
    gateway->EndSession(viewer);
    EXPECT_EQ(gateway->GetStats().peers, 1u);
    gateway->EndSession(other);
}

// One address takes every place of the bridge while there is room, whatever its sessions and
// accounts; once they are all taken, another address's offer is served by ending a peer of the
// address holding the most (its browser told as of any ended peer) while that one holds more than
// its part; an offer no holder of more than its part can make room for (another account of an
// address at its part whose accounts hold one each) is answered without a description. An ended session gives its places back.
TEST(WebRTCGateway, AFullBridgeGivesWayToAnotherAddressAndRefusesOneAtItsPart)
{
    auto config = Common::ServerConfig::Read();
    config.webrtc.peers = 6;
    config.webrtc.connect_timeout_sec = 300;  // nobody connects here: only the test ends a peer
    auto gateway = Processor::CreateLibDataChannelGateway(config);
    const auto offer = [&](const std::shared_ptr<RecordingSession>& s, const std::string& id, int64_t user) {
        gateway->HandleOffer(s, Proto::WEBRTC_OFFER::Command(id, "room", "video", Fixture("chromium-h264-offer.sdp")),
                             "", user);
    };
    const auto answers = [&](const std::shared_ptr<RecordingSession>& s) {
        size_t described = 0, empty = 0;
        for (const auto& a : s->Named("webrtc_answer"))
            ++(a["sdp"].get<std::string>().empty() ? empty : described);
        return std::make_pair(described, empty);
    };
    const auto answered = [&](const std::vector<std::shared_ptr<RecordingSession>>& sessions, size_t n) {
        return WaitFor(
            [&] {
                size_t all = 0;
                for (const auto& s : sessions)
                    all += s->Named("webrtc_answer").size();
                return all == n;
            },
            10s);
    };
    const auto lost = [](const std::vector<std::shared_ptr<RecordingSession>>& sessions) {
        size_t all = 0;
        for (const auto& s : sessions)
            all += s->Named("webrtc_publish_lost").size();
        return all;
    };

    // An office of three accounts on one address takes all six places.
    std::vector<std::shared_ptr<RecordingSession>> office;
    for (int i = 0; i < 3; ++i)
        office.push_back(std::make_shared<RecordingSession>("127.0.0.2", std::to_string(40000 + i)));
    for (int i = 0; i < 6; ++i)
        offer(office[i % 3], "p" + std::to_string(i), 10 + i % 3);
    ASSERT_TRUE(answered(office, 6));
    for (const auto& s : office)
        EXPECT_EQ(answers(s), std::make_pair(size_t{2}, size_t{0}));
    EXPECT_EQ(gateway->GetStats().peers, 6u);

    // Newcomers from another address (four users): each offer ends one office peer, up to the
    // address's part (three of six); past it, the fourth user's offer ends nobody's peer (the
    // address's own accounts hold one each, what is held for good goes only from one holding more
    // than its part): it is refused, and so is his second.
    std::vector<std::shared_ptr<RecordingSession>> newcomers;
    for (int i = 0; i < 4; ++i) {
        newcomers.push_back(std::make_shared<RecordingSession>("127.0.0.3", std::to_string(41000 + i)));
        offer(newcomers.back(), "v", 2 + i);
        ASSERT_TRUE(answered({newcomers.back()}, 1));
        EXPECT_EQ(answers(newcomers.back()).first, i < 3 ? 1u : 0u) << i;
    }
    ASSERT_TRUE(WaitFor([&] { return lost(office) == 3; }, 10s));
    for (const auto& s : office)
        EXPECT_EQ(s->Named("webrtc_publish_lost").size(), 1u) << "the accounts holding the most give way in turn";
    EXPECT_EQ(lost(newcomers), 0u);
    offer(newcomers[3], "w", 5);
    ASSERT_TRUE(answered({newcomers[3]}, 2));
    EXPECT_EQ(answers(newcomers[3]), std::make_pair(size_t{0}, size_t{2}));
    EXPECT_EQ(gateway->GetStats().peers, 6u);

    // The office holds its part too: its next offer is refused, nobody's peer ends for it.
    offer(office[0], "more", 10);
    ASSERT_TRUE(answered(office, 7));
    EXPECT_EQ(answers(office[0]), std::make_pair(size_t{2}, size_t{1}));
    EXPECT_EQ(gateway->GetStats().peers, 6u);

    // The newcomers' sessions end: their places are free for the office again.
    for (auto& s : newcomers)
        gateway->EndSession(s);
    offer(office[1], "again", 11);
    ASSERT_TRUE(answered(office, 8));
    EXPECT_EQ(answers(office[1]), std::make_pair(size_t{3}, size_t{0}));
    EXPECT_EQ(lost(office), 3u);
    for (auto& s : office)
        gateway->EndSession(s);
    EXPECT_EQ(gateway->GetStats().peers, 0u);
}

// A port range full of one address's peers: a newcomer's offer takes the port of the peer that
// gives way to it, once that one is closed, and is answered with a description.
TEST(WebRTCGateway, ANewcomerTakesItsPortFromTheHolderOfTheMostInAFullRange)
{
    constexpr int kPorts = 4;
    auto config = Common::ServerConfig::Read();
    config.webrtc.port_range_begin = zvtest::FreeUdpPorts(kPorts);
    ASSERT_NE(config.webrtc.port_range_begin, 0);
    config.webrtc.port_range_end = config.webrtc.port_range_begin + kPorts - 1;
    config.webrtc.connect_timeout_sec = 300;
    auto gateway = Processor::CreateLibDataChannelGateway(config);
    auto office = std::make_shared<RecordingSession>("127.0.0.2");
    for (int i = 0; i < kPorts; ++i)
        gateway->HandleOffer(office, Proto::WEBRTC_OFFER::Command("p" + std::to_string(i), "room", "video",
                                                                  Fixture("chromium-h264-offer.sdp")),
                             "", 10);
    ASSERT_TRUE(WaitFor([&] { return office->Named("webrtc_ice_candidate").size() >= kPorts; }, 10s));
    for (const auto& a : office->Named("webrtc_answer"))
        EXPECT_FALSE(a["sdp"].get<std::string>().empty());

    auto newcomer = std::make_shared<RecordingSession>("127.0.0.3");
    for (int round = 0; round < 2; ++round) {
        gateway->HandleOffer(newcomer, Proto::WEBRTC_OFFER::Command("n" + std::to_string(round), "room", "video",
                                                                    Fixture("chromium-h264-offer.sdp")),
                             "", 2);
        ASSERT_TRUE(WaitFor([&] { return newcomer->Named("webrtc_answer").size() == static_cast<size_t>(round + 1); }, 10s));
        EXPECT_FALSE(newcomer->Named("webrtc_answer").back()["sdp"].get<std::string>().empty()) << round;
    }
    ASSERT_TRUE(WaitFor([&] { return office->Named("webrtc_publish_lost").size() == 2; }, 10s));
    // Each holds its part now: neither takes another port.
    gateway->HandleOffer(newcomer, Proto::WEBRTC_OFFER::Command("n2", "room", "video", Fixture("chromium-h264-offer.sdp")),
                         "", 2);
    ASSERT_TRUE(WaitFor([&] { return newcomer->Named("webrtc_answer").size() == 3; }, 10s));
    EXPECT_TRUE(newcomer->Named("webrtc_answer").back()["sdp"].get<std::string>().empty());
    EXPECT_EQ(gateway->GetStats().peers, static_cast<uint32_t>(kPorts));
    gateway->EndSession(office);
    gateway->EndSession(newcomer);
}

// The places the bridge's peers share: [WebRTC] Peers, and at most one per port of a port range.
TEST(WebRTCGateway, TheBridgeHoldsItsPeersAndOnePerPortOfItsRange)
{
    const struct {
        int peers, begin, end;
        size_t places;
    } cases[] = {
        {8192, -1, -1, 8192}, {8192, 46200, 46399, 200}, {100, 46200, 46399, 100}, {0, 46200, 46399, 200},
        {0, -1, -1, 0},       {8192, 5000, 4000, 8192}, {8192, 43000, -1, 8192},    {-5, 46200, 46200, 1},
    };
    for (const auto& c : cases) {
        auto config = Common::ServerConfig::Read();
        config.webrtc.peers = c.peers;
        config.webrtc.port_range_begin = c.begin;
        config.webrtc.port_range_end = c.end;
        EXPECT_EQ(RTC::peer_places(config), c.places) << c.peers << " " << c.begin << "-" << c.end;
    }
}

}  // namespace
