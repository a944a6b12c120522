// A peer connection's media sent from its I/O thread and other threads at once, and socket readers
// stopped while datagrams pour in.
#include "media/transport/RTCPPacket.h"
#include "media/transport/RTPPacket.h"
#include "media/transport/UDPSocket.h"
#include "tests/webrtc/FakeBrowser.h"
#include "tests/webrtc/PeerConnectionSupport.h"
#include "webrtc/rtc/Rtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using rtctest::Bytes;
using rtctest::kConnected;
using rtctest::Rtp;
using rtctest::Session;
using rtctest::WaitFor;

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
