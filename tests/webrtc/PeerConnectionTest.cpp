// A peer connection against a scripted browser over real UDP (the browser on 127.0.0.2, the
// transport on 127.0.0.1): checks, DTLS, SRTP both ways through tracks and their handlers, and
// what it must refuse.
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "media/transport/UDPSocket.h"
#include "tests/webrtc/FakeBrowser.h"
#include "tests/support/Process.h"
#include "tests/webrtc/PeerConnectionSupport.h"
#include "webrtc/rtc/Rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using rtc::PeerConnection;
using rtctest::Bytes;
using rtctest::kClosed;
using rtctest::kConnected;
using rtctest::kFailed;
using rtctest::Rtp;
using rtctest::Session;
using rtctest::WaitFor;

TEST(PeerConnection, MediaFlowsBothWaysThroughTracksAndHandlers)
{
    rtctest::FakeBrowser browser;
    Session s;
    auto track = s.start(browser, "sendrecv", rtc::Description::Direction::SendRecv);
    std::atomic<int> plis{0};
    auto receiving = std::make_shared<rtc::RtcpReceivingSession>();
    track->setMediaHandler(receiving);
    track->chainMediaHandler(std::make_shared<rtc::RtcpNackResponder>());
    track->chainMediaHandler(std::make_shared<rtc::PliHandler>([&] { ++plis; }));
    std::mutex mutex;
    std::vector<Bytes> received;
    std::atomic<bool> opened{false};
    track->onOpen([&] { opened = true; });
    track->onMessage([&](const rtc::binary& packet) {
        std::lock_guard lock(mutex);
        received.push_back(packet);
    });

    {
        std::lock_guard lock(s.mutex);
        // The answer comes first, the candidates after it, then gathering completes.
        EXPECT_EQ(s.events.front(), "description");
        EXPECT_EQ(s.events.back(), "gathering 2");
        EXPECT_EQ(s.answer->find("a=candidate"), std::string::npos);
        EXPECT_EQ(s.candidates[0].mid(), "0");
        EXPECT_EQ(s.candidates[0].type(), "host");
    }
    EXPECT_FALSE(track->isOpen());
    EXPECT_FALSE(track->send(Rtp(1, 0x0C0C0C0C, 10)));

    ASSERT_TRUE(browser.check(false));
    ASSERT_TRUE(browser.handshake());  // before nomination, as browsers do
    ASSERT_TRUE(WaitFor([&] { return s.lastState() == kConnected && opened; }));
    ASSERT_TRUE(browser.check(true));
    // The state changes right after the response went out.
    EXPECT_TRUE(WaitFor([&] { return s.pc->iceState() == PeerConnection::IceState::Connected; }));
    EXPECT_TRUE(track->isOpen());

    // Browser to track: decrypted, bytes unchanged, also a padding-only packet.
    Bytes in = Rtp(500, 0x0B0B0B0B, 900);
    ASSERT_TRUE(browser.sendMedia(in));
    Bytes padding = Rtp(501, 0x0B0B0B0B, 0);
    padding[0] |= std::byte{0x20};
    padding.insert(padding.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{4}});
    ASSERT_TRUE(browser.sendMedia(padding));
    ASSERT_TRUE(WaitFor([&] { std::lock_guard lock(mutex); return received.size() >= 2; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(received[0], in);
        EXPECT_EQ(received[1], padding);
    }
    EXPECT_EQ(receiving->packetsReceived(), 2u);

    // Track to browser; 12 and 13 get lost on the way.
    browser.lose = {12, 13};
    std::vector<Bytes> sent;
    for (uint16_t seq = 10; seq < 20; ++seq) {
        sent.push_back(Rtp(seq, 0x0C0C0C0C, 1000));
        ASSERT_TRUE(track->send(sent.back()));
    }
    for (const auto& expected : sent) {
        uint16_t seq = Transport::ReadBE16(expected.data() + 2);
        if (seq == 12 || seq == 13)
            continue;
        std::optional<Bytes> got;
        do
            got = browser.receiveMedia(2s);
        while (got && Transport::IsRTCP(got->data(), got->size()));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, expected);
    }

    // A NACK from the browser brings the packets back; a PLI reaches the handler.
    std::byte fb[32];
    size_t n = Transport::WriteNack(fb, sizeof fb, 0x0B0B0B0B, 0x0C0C0C0C, 12, 0b1);
    ASSERT_TRUE(browser.sendMedia(Bytes(fb, fb + n)));
    std::vector<uint16_t> resent;
    while (resent.size() < 2) {
        auto got = browser.receiveMedia(2s);
        ASSERT_TRUE(got);
        if (!Transport::IsRTCP(got->data(), got->size())) {
            resent.push_back(Transport::ReadBE16(got->data() + 2));
            EXPECT_EQ(*got, sent[resent.back() - 10]);
        }
    }
    EXPECT_EQ(resent, (std::vector<uint16_t>{12, 13}));
    n = Transport::WritePli(fb, sizeof fb, 0x0B0B0B0B, 0x0C0C0C0C);
    ASSERT_TRUE(browser.sendMedia(Bytes(fb, fb + n)));
    EXPECT_TRUE(WaitFor([&] { return plis == 1; }));

    // Our keyframe request reaches the browser as a PLI for its stream.
    ASSERT_TRUE(track->requestKeyframe());
    bool pliSeen = false;
    for (int i = 0; i < 20 && !pliSeen; ++i) {
        auto got = browser.receiveMedia(2s);
        ASSERT_TRUE(got);
        Transport::RTCPReader reader(got->data(), got->size());
        Transport::RTCPBlock p;
        while (Transport::IsRTCP(got->data(), got->size()) && reader.Next(p))
            if (p.type == Transport::RTCP::kPayloadFeedback && p.count == 1 && Transport::FeedbackMediaSSRC(p) == 0x0B0B0B0Bu)
                pliSeen = true;
    }
    EXPECT_TRUE(pliSeen);

    s.pc->close();
    EXPECT_EQ(s.lastState(), kClosed);
    EXPECT_FALSE(track->isOpen());
    EXPECT_FALSE(track->send(sent[0]));
}

TEST(PeerConnection, DatagramsFromUncheckedAddressesAreDropped)
{
    rtctest::FakeBrowser browser;
    Session s;
    auto track = s.start(browser, "sendonly", rtc::Description::Direction::RecvOnly);
    std::atomic<int> messages{0};
    track->onMessage([&](const rtc::binary&) { ++messages; });

    // DTLS before any check gets no answer.
    int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(s.candidates.at(0).port());
    std::byte hello[40] = {std::byte{22}, std::byte{0xFE}, std::byte{0xFD}};
    sendto(other, hello, sizeof hello, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    ASSERT_TRUE(browser.check(true));
    ASSERT_TRUE(browser.handshake(256));  // the ClientHello in several datagrams
    ASSERT_TRUE(WaitFor([&] { return track->isOpen(); }));

    // Correctly protected SRTP from a socket that never passed a check is ignored...
    Bytes packet = browser.protect(Rtp(1, 0x0B0B0B0B, 100));
    sendto(other, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // ...while the next packet from the checked address arrives.
    ASSERT_TRUE(browser.sendMedia(Rtp(2, 0x0B0B0B0B, 100)));
    ASSERT_TRUE(WaitFor([&] { return messages >= 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(messages, 1);
    close(other);
}

TEST(PeerConnection, CertificateNotMatchingTheOfferIsRefused)
{
    rtctest::FakeBrowser browser;
    rtctest::FakeBrowser impostor;  // its certificate is the one the offer names
    Session s;
    auto track = s.start(browser, "sendonly", rtc::Description::Direction::RecvOnly, impostor.fingerprint());
    ASSERT_TRUE(browser.check(true));
    EXPECT_FALSE(browser.handshake());
    EXPECT_TRUE(WaitFor([&] { return s.lastState() == kFailed; }));
    EXPECT_FALSE(track->isOpen());
}

TEST(PeerConnection, ConsentExpiryFailsTheConnection)
{
    rtc::Configuration config;
    config.iceConsentTimeout = 600ms;
    {
        // Checks stop after the connection was established.
        rtctest::FakeBrowser browser;
        Session s(config);
        auto track = s.start(browser, "sendonly", rtc::Description::Direction::RecvOnly);
        ASSERT_TRUE(browser.check(true));
        ASSERT_TRUE(browser.handshake());
        ASSERT_TRUE(WaitFor([&] { return s.lastState() == kConnected; }));
        ASSERT_TRUE(WaitFor([&] { return s.lastState() == kFailed; }));
        EXPECT_EQ(s.pc->iceState(), PeerConnection::IceState::Failed);
        std::lock_guard lock(s.mutex);
        EXPECT_EQ(s.states, (std::vector<int>{1, 2, 3, 4}));  // connecting, connected, disconnected, failed
    }
    {
        // No check ever arrives.
        rtctest::FakeBrowser browser;
        Session s(config);
        s.start(browser, "sendonly", rtc::Description::Direction::RecvOnly);
        EXPECT_TRUE(WaitFor([&] { return s.lastState() == kFailed; }));
    }
}

TEST(PeerConnection, AConnectionNotUpInTimeFailsLongBeforeConsentWouldExpire)
{
    rtc::Configuration config;
    config.iceConsentTimeout = 600s;
    config.connectTimeout = 2s;
    // Connected in time: it stays, checked for consent, while the others fail.
    rtctest::FakeBrowser live;
    Session connected(config);
    connected.start(live, "sendonly", rtc::Description::Direction::RecvOnly);
    ASSERT_TRUE(live.check(true));
    ASSERT_TRUE(live.handshake());
    ASSERT_TRUE(WaitFor([&] { return connected.lastState() == kConnected; }));
    // No check ever arrives; checks arrive and the handshake never comes.
    rtctest::FakeBrowser silent, checking;
    Session never(config), halfway(config);
    never.start(silent, "sendonly", rtc::Description::Direction::RecvOnly);
    halfway.start(checking, "sendonly", rtc::Description::Direction::RecvOnly);
    ASSERT_TRUE(checking.check(true));
    EXPECT_TRUE(WaitFor([&] {
        live.check(false);
        checking.check(false);
        return never.lastState() == kFailed && halfway.lastState() == kFailed;
    }, 20s));
    EXPECT_EQ(never.pc->iceState(), PeerConnection::IceState::Failed);
    EXPECT_EQ(connected.lastState(), kConnected);
}

TEST(PeerConnection, PortRangeAndGatheringFailure)
{
    // Hold one port and offer only that one: gathering cannot bind.
    int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    uint16_t port = ntohs(a.sin_port);

    rtctest::FakeBrowser browser;
    rtc::Configuration config;
    config.portRangeBegin = config.portRangeEnd = port;
    PeerConnection pc(config);
    pc.setRemoteDescription(rtc::Description(browser.offer("sendonly"), "offer"));
    try {
        pc.setLocalDescription();
        ADD_FAILURE() << "setLocalDescription bound a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to gather local ICE candidates"), std::string::npos);
    }
    close(held);

    // A free range is used.
    const int begin = zvtest::FreeUdpPorts(8);
    config.portRangeBegin = static_cast<uint16_t>(begin);
    config.portRangeEnd = static_cast<uint16_t>(begin + 7);
    Session s(config);
    s.start(browser, "sendonly", rtc::Description::Direction::RecvOnly);
    std::lock_guard lock(s.mutex);
    EXPECT_GE(s.candidates.at(0).port(), begin);
    EXPECT_LE(s.candidates.at(0).port(), begin + 7);
}

TEST(PeerConnection, CloseFromItsOwnCallbackAndDestructionWithoutClose)
{
    rtctest::FakeBrowser browser;
    Session s;
    auto pc = s.pc;
    std::atomic<bool> closedInCallback{false};
    pc->onGatheringStateChange([&, weak = std::weak_ptr<PeerConnection>(pc)](PeerConnection::GatheringState st) {
        if (st == PeerConnection::GatheringState::Complete)
            if (auto p = weak.lock()) {
                p->close();  // must not deadlock on the connection's own thread
                closedInCallback = true;
            }
    });
    pc->setRemoteDescription(rtc::Description(browser.offer("sendonly"), "offer"));
    rtc::Description::Video video("0", rtc::Description::Direction::RecvOnly);
    video.addH264Codec(96);
    pc->addTrack(video);
    pc->setLocalDescription();
    EXPECT_TRUE(WaitFor([&] { return closedInCallback && s.lastState() == kClosed; }));
    s.pc.reset();
    pc.reset();

    // Destroyed while running, without close: no callback afterwards, nothing left behind.
    rtctest::FakeBrowser other;
    auto quiet = std::make_unique<Session>();
    quiet->start(other, "sendonly", rtc::Description::Direction::RecvOnly);
    quiet->pc.reset();
}

}  // namespace
