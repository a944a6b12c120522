#pragma once
// A peer connection against a scripted browser, as the peer connection's tests drive it: one
// connection with what its callbacks reported, RTP packets to send, and a wait on a condition.
#include "media/transport/RTPPacket.h"
#include "tests/webrtc/FakeBrowser.h"
#include "tests/support/WaitFor.h"
#include "webrtc/rtc/Rtc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rtctest {

using namespace std::chrono_literals;
using rtc::PeerConnection;
using Bytes = std::vector<std::byte>;

inline Bytes Rtp(uint16_t seq, uint32_t ssrc, size_t payload)
{
    Bytes p(12 + payload);
    p[0] = std::byte{0x80};
    p[1] = std::byte{96};
    Transport::WriteBE16(p.data() + 2, seq);
    Transport::WriteBE32(p.data() + 4, seq * 3000u);
    Transport::WriteBE32(p.data() + 8, ssrc);
    for (size_t i = 0; i < payload; ++i)
        p[12 + i] = static_cast<std::byte>(i + seq);
    return p;
}

using zvtest::WaitFor;

// One connection and what its callbacks reported.
struct Session {
    explicit Session(rtc::Configuration config = {}) : pc(std::make_shared<PeerConnection>(config))
    {
        if (std::getenv("ZV_RTC_TEST_DEBUG"))
            rtc::InitLogger(rtc::LogLevel::Verbose);
        pc->onLocalDescription([this](rtc::Description d) {
            std::lock_guard lock(mutex);
            answer = std::string(d);
            events.push_back("description");
        });
        pc->onLocalCandidate([this](rtc::Candidate c) {
            std::lock_guard lock(mutex);
            candidates.push_back(c);
            events.push_back("candidate");
        });
        pc->onGatheringStateChange([this](PeerConnection::GatheringState s) {
            std::lock_guard lock(mutex);
            events.push_back("gathering " + std::to_string(static_cast<int>(s)));
        });
        pc->onStateChange([this](PeerConnection::State s) {
            std::lock_guard lock(mutex);
            states.push_back(static_cast<int>(s));
        });
    }

    // Offer from the fake browser, one track, answer; the browser learns our port.
    std::shared_ptr<rtc::Track> start(rtctest::FakeBrowser& browser, const std::string& browserDirection,
                                      rtc::Description::Direction ours, std::optional<std::string> fingerprint = {})
    {
        pc->setRemoteDescription(rtc::Description(browser.offer(browserDirection, fingerprint), "offer"));
        rtc::Description::Video video("0", ours);
        video.addH264Codec(96);
        if (ours != rtc::Description::Direction::RecvOnly)
            video.addSSRC(0x0C0C0C0C, "video-send");
        auto track = pc->addTrack(video);
        pc->setLocalDescription();
        EXPECT_TRUE(WaitFor([&] {
            std::lock_guard lock(mutex);
            return answer && !candidates.empty() &&
                   std::find(events.begin(), events.end(), "gathering 2") != events.end();
        }));
        std::lock_guard lock(mutex);
        browser.useAnswer(*answer, candidates.at(0).port());
        return track;
    }

    int lastState()
    {
        std::lock_guard lock(mutex);
        return states.empty() ? 0 : states.back();
    }

    std::mutex mutex;
    std::optional<std::string> answer;
    std::vector<rtc::Candidate> candidates;
    std::vector<std::string> events;
    std::vector<int> states;
    // Last, so it goes first: no callback runs once the members it writes are gone.
    std::shared_ptr<PeerConnection> pc;
};

inline constexpr int kConnected = static_cast<int>(PeerConnection::State::Connected);
inline constexpr int kFailed = static_cast<int>(PeerConnection::State::Failed);
inline constexpr int kClosed = static_cast<int>(PeerConnection::State::Closed);

}  // namespace rtctest
