// Offers, candidates and session ends of the in-process gateway racing on several threads.
#include "foundation/ServerConfig.h"
#include "protocol/CmdWebRTC.h"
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

}  // namespace
