// A receiving browser's keyframe gate, all on loopback: a plain RTP author sends video into a real
// translator, which hands it to the media binding of a "video-subscribe" peer of the bridge, whose
// browser is the transport's own client side (ICE check, DTLS client, SRTP). The keyframe asked
// for when the browser's track opened never comes whole (its first packet lost on the way): while
// the gate holds the author's pictures back, the subscriber asks the author again through the
// translator, and stops once a keyframe has opened the gate.
#include "foundation/ServerConfig.h"
#include "media/Translator.h"
#include "media/transport/Packet.h"
#include "tests/media/Peer.h"
#include "tests/support/WaitFor.h"
#include "tests/webrtc/FakeBrowser.h"
#include "webrtc/bridge/Bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAuthor = 0x5A000001;
constexpr uint32_t kReceiver = 0x5A000100;

// One packet of a picture: a non-IDR slice, or the start of an IDR one (its NAL header).
mediatest::Bytes Picture(uint16_t seq, bool idr)
{
    mediatest::Bytes p = mediatest::Rtp(kAuthor, seq, 300);
    p[12] = idr ? 0x65 : 0x41;
    return p;
}

// The translator's keyframe requests for the author on behalf of the receiver, among what the
// author got since the last call.
int KeyframeRequests(const mediatest::Peer& author)
{
    int requests = 0;
    for (const auto& d : author.DrainQueued())
        if (d.size() >= 12 && d[1] == 204 && mediatest::GetBE32(d, 4) == kReceiver && mediatest::GetBE32(d, 8) == 1)
            ++requests;
    return requests;
}

}  // namespace

TEST(SubscriberGate, AsksAgainForAKeyframeWhileClosedAndStopsOnceOpen)
{
    const auto loopback = Transport::IPAddress::Parse("127.0.0.1");
    Translator::Translator translator;
    translator.Start(0, false);
    const uint16_t port = translator.GetPort();
    ASSERT_NE(port, 0);
    translator.AddTranslation(kAuthor, Transport::MediaSource::Session(loopback));
    translator.AddReceiver(kAuthor, kReceiver, Transport::MediaSource::Session(loopback));
    mediatest::Peer author;
    uint16_t seq = 1;
    ASSERT_TRUE(mediatest::Introduce(author, port, kAuthor));  // the translator learns where the author is

    auto bridge = RTC::CreateLibDataChannelBridge(Common::ServerConfig::Read());
    rtctest::FakeBrowser browser;
    std::mutex mutex;
    std::string answer;
    uint16_t bridge_port = 0;
    RTC::BridgeCallbacks callbacks;
    callbacks.on_answer = [&](const RTC::Answer& a) {
        std::lock_guard lock(mutex);
        answer = a.sdp;
    };
    callbacks.on_local_candidate = [&](const RTC::LocalIceCandidate& c) {
        unsigned candidate_port = 0;
        if (std::sscanf(c.candidate.c_str(), "candidate:%*s %*u %*s %*u %*s %u", &candidate_port) == 1) {
            std::lock_guard lock(mutex);
            bridge_port = uint16_t(candidate_port);
        }
    };
    // The binding's socket, the server's own, carries the receiver (as the hub hands it over).
    callbacks.on_media_binding = [&](const Transport::Address& local) {
        translator.SetSource(kReceiver, Transport::MediaSource::Socket(local));
    };
    RTC::Offer offer;
    offer.owner = "viewer";
    offer.peer_id = "from-author";
    offer.conference_tag = "room";
    offer.scope = "video-subscribe";
    offer.sdp = browser.offer("recvonly");
    offer.device_id = 7;
    offer.author_ssrc = kAuthor;
    offer.receiver_ssrc = kReceiver;
    offer.translator_port = port;
    bridge->HandleBridgeOffer(offer, std::move(callbacks));
    ASSERT_TRUE(zvtest::WaitFor([&] {
        std::lock_guard lock(mutex);
        return !answer.empty() && bridge_port != 0;
    }, 10s));
    browser.useAnswer(answer, bridge_port);
    ASSERT_TRUE(browser.check(true));
    ASSERT_TRUE(browser.handshake());

    // The pictures that follow the lost keyframe start: the gate holds them back, and the
    // subscriber asks again (the first request went out when its track opened).
    int requests = 0;
    ASSERT_TRUE(zvtest::WaitFor([&] {
        author.SendTo(port, Picture(seq++, false));
        requests += KeyframeRequests(author);
        return requests >= 2;
    }, 15s, 20ms)) << requests << " keyframe request(s) for " << seq << " packets held back";
    EXPECT_EQ(bridge->GetBridgeStats().rtp_to_browser, 0u);

    // The keyframe comes: the browser gets it, and nobody asks any more.
    const uint16_t idr = seq;
    author.SendTo(port, Picture(seq++, true));
    std::optional<rtctest::FakeBrowser::Bytes> media;
    while ((media = browser.receiveMedia(5s)) && Transport::IsRTCP(media->data(), media->size())) {
    }
    ASSERT_TRUE(media.has_value()) << "the keyframe did not reach the browser";
    EXPECT_EQ(Transport::ReadBE16(media->data() + 2), idr);
    requests = KeyframeRequests(author);
    // Longer than the subscriber waited before its last request.
    for (int i = 0; i < 125; ++i) {
        author.SendTo(port, Picture(seq++, false));
        std::this_thread::sleep_for(20ms);
        requests += KeyframeRequests(author);
    }
    EXPECT_EQ(requests, 0);
    EXPECT_GE(bridge->GetBridgeStats().rtp_to_browser, 100u);

    bridge.reset();
    translator.Stop();
}
