// A peer connection against a scripted browser over real UDP on 127.0.0.1: checks, DTLS,
// SRTP both ways through tracks and their handlers, and what it must refuse.
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "media/transport/UDPSocket.h"
#include "tests/webrtc/FakeBrowser.h"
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
using Bytes = std::vector<std::byte>;

Bytes Rtp(uint16_t seq, uint32_t ssrc, size_t payload)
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

template <typename F>
bool WaitFor(F&& condition, std::chrono::milliseconds timeout = 5s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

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

constexpr int kConnected = static_cast<int>(PeerConnection::State::Connected);
constexpr int kFailed = static_cast<int>(PeerConnection::State::Failed);
constexpr int kClosed = static_cast<int>(PeerConnection::State::Closed);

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
    config.portRangeBegin = 41000;
    config.portRangeEnd = 41999;
    Session s(config);
    s.start(browser, "sendonly", rtc::Description::Direction::RecvOnly);
    std::lock_guard lock(s.mutex);
    EXPECT_GE(s.candidates.at(0).port(), 41000);
    EXPECT_LE(s.candidates.at(0).port(), 41999);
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

// Media from the connection's I/O thread (a socket it reads, as the bridge's bindings are) and
// from other threads at once: everything arrives, each sender's packets in order.
TEST(PeerConnectionConcurrency, SendsFromTheIoThreadAndOtherThreadsAtOnce)
{
    rtctest::FakeBrowser browser;
    Session s;
    auto track = s.start(browser, "recvonly", rtc::Description::Direction::SendOnly);
    ASSERT_TRUE(browser.check(true));
    ASSERT_TRUE(browser.handshake());
    ASSERT_TRUE(WaitFor([&] { return s.lastState() == kConnected && track->isOpen(); }));

    auto binding = std::make_shared<Transport::UDPSocket>();
    Transport::UDPSocket::Binding where;
    where.loopback = true;
    std::string error;
    ASSERT_TRUE(binding->Open(where, &error)) << error;
    std::atomic<int> relayed{0};
    auto reader = rtc::SocketReader::Start(s.pc->ioThread(), binding,
                                           [&](const uint8_t* data, size_t size, const Transport::Address&) {
                                               EXPECT_TRUE(s.pc->ioThread().isCurrent());
                                               if (track->send(reinterpret_cast<const std::byte*>(data), size))
                                                   ++relayed;
                                           });
    // The memory of the send path, named on the connection's thread for the reader to fetch
    // ahead: the track, its connection and the keys it protects with.
    rtc::MemorySpans spans;
    s.pc->ioThread().runAndWait([&] { track->sendState(spans); });
    ASSERT_GE(spans.size(), 8u);
    EXPECT_EQ(spans.front().address, track.get());
    reader->prefetchAlso(spans);
    // One stream per sender, as SRTP keeps a replay window per SSRC. The browser's socket holds
    // everything, however slowly this thread reads.
    int room = 4 << 20;
    setsockopt(browser.fd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    constexpr int kSenders = 3, kEach = 150;
    struct Joined : std::vector<std::thread> {
        ~Joined()
        {
            for (auto& t : *this)
                t.join();
        }
    } senders;
    for (int t = 0; t <= kSenders; ++t)
        senders.emplace_back([&, t] {
            const uint32_t ssrc = 0x0C0C0C00u + static_cast<uint32_t>(t);
            Transport::UDPSocket out;
            if (t == kSenders) {  // through the binding
                ASSERT_TRUE(out.Open(where, &error));
            }
            for (uint16_t i = 0; i < kEach; ++i) {
                Bytes p = Rtp(i, ssrc, 200);
                if (t == kSenders)
                    out.Send(reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint16_t>(p.size()),
                             binding->LocalAddress());
                else
                    EXPECT_TRUE(track->send(p));
                if (i % 8 == 0)
                    std::this_thread::sleep_for(1ms);
            }
        });
    std::map<uint32_t, uint16_t> next;
    int got = 0;
    while (got < (kSenders + 1) * kEach) {
        auto packet = browser.receiveMedia(2s);
        ASSERT_TRUE(packet) << got << " packets arrived, " << relayed << " relayed";
        if (Transport::IsRTCP(packet->data(), packet->size()))
            continue;
        const uint32_t ssrc = Transport::ReadBE32(packet->data() + 8);
        EXPECT_EQ(Transport::ReadBE16(packet->data() + 2), next[ssrc]++) << "sender " << ssrc;
        ++got;
    }
    reader->stop();
    EXPECT_EQ(relayed, kEach);
    s.pc->close();
}

// Readers stopped while datagrams pour in: after stop() no receiver call, and the pool stays small.
TEST(IoThreadConcurrency, ReadersStopWhileDatagramsArrive)
{
    constexpr int kReaders = 12;
    struct Reader {
        std::shared_ptr<Transport::UDPSocket> socket = std::make_shared<Transport::UDPSocket>();
        std::shared_ptr<rtc::SocketReader> reader;
        std::atomic<int> received{0};
        std::atomic<bool> stopped{false};
        std::atomic<bool> lateCall{false};
    };
    std::vector<std::unique_ptr<Reader>> readers;
    Transport::UDPSocket::Binding where;
    where.loopback = true;
    std::string error;
    for (int i = 0; i < kReaders; ++i) {
        auto r = std::make_unique<Reader>();
        ASSERT_TRUE(r->socket->Open(where, &error)) << error;
        Reader* raw = r.get();
        r->reader = rtc::SocketReader::Start(rtc::IoThread::Pick(), r->socket,
                                             [raw](const uint8_t*, size_t, const Transport::Address&) {
                                                 if (raw->stopped)
                                                     raw->lateCall = true;
                                                 ++raw->received;
                                             });
        readers.push_back(std::move(r));
    }
    std::vector<Transport::Address> targets;
    for (auto& r : readers)
        targets.push_back(r->socket->LocalAddress());
    std::atomic<bool> done{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&] {
            Transport::UDPSocket out;
            ASSERT_TRUE(out.Open(where, &error));
            const uint8_t datagram[64] = {0x80, 96};
            while (!done)
                for (const auto& to : targets)
                    out.Send(datagram, sizeof datagram, to);
        });
    for (auto& r : readers) {
        EXPECT_TRUE(WaitFor([&] { return r->received > 10; }));
        r->reader->stop();
        r->stopped = true;
    }
    done = true;
    for (auto& t : senders)
        t.join();
    for (auto& r : readers)
        EXPECT_FALSE(r->lateCall);
    EXPECT_GE(rtc::IoThread::PoolSize(), 1u);
    EXPECT_LE(rtc::IoThread::PoolSize(), 4u);
}

}  // namespace
