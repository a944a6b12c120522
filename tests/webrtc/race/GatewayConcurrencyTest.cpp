// Offers, candidates and session ends of the in-process gateway racing on several threads.
#include "foundation/ServerConfig.h"
#include "protocol/CmdWebRTC.h"
#include "tests/support/Process.h"
#include "tests/webrtc/GatewaySupport.h"
#include "webrtc/WebRTCServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtctest::Candidate;
using rtctest::Fixture;
using rtctest::RecordingSession;

// Offers, candidates, restores, statistics and session ends of several sessions on several
// threads, with the peers' own threads calling back meanwhile.
TEST(WebRTCGatewayConcurrency, RacingOffersCandidatesAndSessionEnds)
{
    auto gateway = Processor::CreateLibDataChannelGateway(Common::ServerConfig::Read());
    const std::string offers[] = {Fixture("chromium-h264-offer.sdp"), Fixture("chromium-opus-offer.sdp"),
                                  Fixture("chromium-h264-receive-offer.sdp")};
    const char* scopes[] = {"video", "audio", "video-subscribe"};
    std::vector<std::thread> threads;
    std::atomic<int> answers{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; ++round) {
                auto s = std::make_shared<RecordingSession>();
                auto restored = std::make_shared<RecordingSession>();
                for (int i = 0; i < 3; ++i) {
                    Proto::WEBRTC_OFFER::Command o("p" + std::to_string(i % 2), "room" + std::to_string(t), scopes[i],
                                                   offers[i], 7, 1000, 1001, 0);
                    gateway->HandleOffer(s, o, "", t + 1);
                    gateway->HandleIceCandidate(s, Candidate(o.peer_id, scopes[i]));
                    gateway->GetStats();
                }
                if (round % 2)
                    gateway->ReplaceSession(s, restored);
                std::this_thread::sleep_for(5ms);
                gateway->EndSession(s);
                gateway->EndSession(restored);
                answers += static_cast<int>(s->Named("webrtc_answer").size() + restored->Named("webrtc_answer").size());
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(gateway->GetStats().peers, 0u);
    gateway.reset();
    EXPECT_GT(answers.load(), 0);
}

// A port range that offers from several addresses keep full: each newcomer's offer makes a peer of
// the address holding the most give way and waits on the cleanup worker for its port, while
// sessions end and statistics are read on other threads.
TEST(WebRTCGatewayConcurrency, AFullRangeGivesWayWhileSessionsComeAndGo)
{
    constexpr int kPorts = 6;
    auto config = Common::ServerConfig::Read();
    config.webrtc.port_range_begin = zvtest::FreeUdpPorts(kPorts);
    ASSERT_NE(config.webrtc.port_range_begin, 0);
    config.webrtc.port_range_end = config.webrtc.port_range_begin + kPorts - 1;
    auto gateway = Processor::CreateLibDataChannelGateway(config);
    const std::string sdp = Fixture("chromium-h264-offer.sdp");
    std::vector<std::thread> threads;
    std::atomic<int> described{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                auto s = std::make_shared<RecordingSession>("127.0.0." + std::to_string(2 + t));
                for (int i = 0; i < 3; ++i)
                    gateway->HandleOffer(s, Proto::WEBRTC_OFFER::Command("p" + std::to_string(i), "room", "video", sdp),
                                         "", 10 + t);
                gateway->GetStats();
                std::this_thread::sleep_for(20ms);
                for (const auto& a : s->Named("webrtc_answer"))
                    described += a["sdp"].get<std::string>().empty() ? 0 : 1;
                gateway->EndSession(s);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(gateway->GetStats().peers, 0u);
    gateway.reset();
    EXPECT_GT(described.load(), kPorts);
}

}  // namespace
