// A real translator handing its copies to socket readers of one I/O thread in memory, while that
// thread is held and its inbox fills: every reader still gets the author's packets in the order
// they were sent (a copy without room is dropped, never sent around the inbox), and the drops are
// counted. With readers on two threads, one held and one not, a run of drops is logged once.
#include "media/Translator.h"
#include "media/transport/Address.h"
#include "media/transport/Packet.h"
#include "media/transport/UDPSocket.h"
#include "tests/hub/LogCapture.h"
#include "tests/media/Peer.h"
#include "webrtc/rtc/IoThread.h"
#include "tests/webrtc/race/HoldThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Transport::Address;

namespace {

constexpr uint32_t kAuthor = 0x30000001;
constexpr uint32_t kFirstReceiver = 0x30000100;
constexpr int kReaders = 6;
// More than the inbox holds for six readers (4096 slots).
constexpr uint32_t kPackets = 1500;

using zvtest::WaitFor;

// Holds the I/O thread in the middle of handing datagrams over, from the first author packet it
// hands to a binding until released.
struct Hold {
    std::atomic<bool> armed{true};
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    void AtAuthorPacket()
    {
        if (!armed.exchange(false))
            return;
        holding.set_value();
        released.wait();
    }
};

// A media binding's socket on 127.0.0.1 read by the I/O thread, taking the translator's copies in
// memory: keeps the sequence numbers of the author's packets, and counts the reachability echoes.
struct Binding {
    std::shared_ptr<Transport::UDPSocket> socket = std::make_shared<Transport::UDPSocket>();
    std::shared_ptr<rtc::SocketReader> reader;
    std::mutex mutex;
    std::vector<uint16_t> sequences;
    int echoes = 0;

    // `hold`: called at every author packet (none: not held).
    Binding(rtc::IoThread& io, const Address& translator, Hold* hold)
    {
        Transport::UDPSocket::Binding where;
        where.loopback = true;
        std::string error;
        if (!socket->Open(where, &error))
            ADD_FAILURE() << error;
        reader = rtc::SocketReader::Start(
            io, socket,
            [this, hold](const uint8_t* data, size_t size, const Address&) {
                if (Transport::IsRTCP(data, size)) {
                    std::lock_guard lock(mutex);
                    ++echoes;
                } else if (size >= 12 && Transport::ReadBE32(data + 8) == kAuthor) {
                    {
                        std::lock_guard lock(mutex);
                        sequences.push_back(Transport::ReadBE16(data + 2));
                    }
                    if (hold)
                        hold->AtAuthorPacket();
                }
            },
            &translator);
    }
    ~Binding() { reader->stop(); }
    // What the translator takes its receiver's datagrams from: this socket, the server's own.
    Transport::MediaSource Source() const
    {
        return Transport::MediaSource::Socket(Address::Parse("127.0.0.1", socket->GetBindedPort()));
    }
    // Makes itself known to the translator as the receiver `ssrc`, as a binding does.
    void Introduce(uint32_t ssrc, const Address& translator)
    {
        const auto hello = mediatest::Rtp(ssrc);
        const auto test = mediatest::App(ssrc, 5);
        socket->Send(hello.data(), uint16_t(hello.size()), translator);
        socket->Send(test.data(), uint16_t(test.size()), translator);
    }
    // The echo of its reachability test that followed shows it was learned.
    bool Learned()
    {
        return WaitFor([&] {
            std::lock_guard lock(mutex);
            return echoes == 1;
        }, 20s);
    }
    size_t received()
    {
        std::lock_guard lock(mutex);
        return sequences.size();
    }
};

// A started translator on a port of its own, with the author registered.
struct Relay {
    const Transport::IPAddress loopback = Transport::IPAddress::Parse("127.0.0.1");
    Translator::Translator translator;
    uint16_t port = 0;
    Address at;

    Relay()
    {
        translator.Start(0, false);
        port = translator.GetPort();
        at = Address::Parse("127.0.0.1", port);
        translator.AddTranslation(kAuthor, Transport::MediaSource::Session(loopback));
    }
};

}  // namespace

TEST(HandOverConcurrency, AFullInboxDropsCopiesInsteadOfReorderingThem)
{
    Relay relay;
    Translator::Translator& translator = relay.translator;
    const uint16_t port = relay.port;
    const Address& at = relay.at;

    // The author's hello binds its SSRC at once on its session's host: it comes before the readers
    // register, so their first copy is the author's first packet.
    mediatest::Peer author;
    ASSERT_TRUE(mediatest::Introduce(author, port, kAuthor));
    const uint64_t introduced = translator.GetStatsSnapshot().packets_in;  // copied to nobody
    // The readers share one I/O thread, whose inbox they fill together.
    rtc::IoThread& io = rtc::IoThread::Pick();
    Hold hold;
    std::vector<std::unique_ptr<Binding>> bindings;
    for (int i = 0; i < kReaders; ++i) {
        bindings.push_back(std::make_unique<Binding>(io, at, &hold));
        const uint32_t ssrc = kFirstReceiver + uint32_t(i);
        translator.AddReceiver(kAuthor, ssrc, bindings.back()->Source());  // the server's own socket
        bindings.back()->Introduce(ssrc, at);
    }
    for (auto& b : bindings)
        ASSERT_TRUE(b->Learned());

    // The thread is held while it hands over the author's first packet, and the author sends on;
    // the echo of its reachability test shows the translator has handled every packet before it.
    author.SendTo(port, mediatest::Rtp(kAuthor, 0, 200));
    ASSERT_EQ(hold.holding.get_future().wait_for(20s), std::future_status::ready);
    for (uint32_t seq = 1; seq < kPackets; ++seq) {
        author.SendTo(port, mediatest::Rtp(kAuthor, seq, 200));
        if (seq % 100 == 99)
            std::this_thread::sleep_for(1ms);  // the translator's socket keeps up
    }
    const auto fence = mediatest::App(kAuthor, 5);
    author.SendTo(port, fence);
    const auto echoed = author.Receive(20000);
    hold.release.set_value();
    ASSERT_TRUE(echoed.has_value());
    ASSERT_EQ(*echoed, fence);

    const auto counted = translator.GetStatsSnapshot();
    const uint64_t dropped = counted.packets_dropped;
    const size_t copies = size_t(counted.packets_in - introduced) * kReaders;  // of the packets that reached it
    EXPECT_GT(dropped, 0u) << "the inbox never filled";
    ASSERT_TRUE(WaitFor([&] {
        size_t all = 0;
        for (auto& b : bindings)
            all += b->received();
        return all + dropped >= copies;
    }, 20s));
    // Nothing more comes: whatever was not handed over was dropped, not sent through the sockets.
    std::this_thread::sleep_for(50ms);
    size_t received = 0;
    for (int i = 0; i < kReaders; ++i) {
        Binding& b = *bindings[size_t(i)];
        std::lock_guard lock(b.mutex);
        received += b.sequences.size();
        for (size_t k = 1; k < b.sequences.size(); ++k)
            if (b.sequences[k] <= b.sequences[k - 1]) {
                ADD_FAILURE() << "reader " << i << " got " << b.sequences[k] << " after " << b.sequences[k - 1];
                break;
            }
    }
    EXPECT_EQ(received + dropped, copies);
    const auto stats = translator.GetStatsSnapshot();
    EXPECT_EQ(stats.packets_dropped, dropped);
    EXPECT_EQ(stats.packets_out, received);
    translator.Stop();
}

TEST(HandOverConcurrency, ARunOfDropsIsLoggedOncePerReceivingThread)
{
    zvtest::LogCapture log;  // before the translator, which takes its loggers as it is made
    // Threads of their own: one is held while the author sends, the other takes its copies.
    rtc::IoThread held_io, free_io;
    Relay relay;
    Translator::Translator& translator = relay.translator;
    const uint16_t port = relay.port;
    const Address& at = relay.at;
    Binding held(held_io, at, nullptr), served(free_io, at, nullptr);
    for (Binding* b : {&held, &served}) {
        const uint32_t ssrc = kFirstReceiver + (b == &served);
        translator.AddReceiver(kAuthor, ssrc, b->Source());  // the server's own socket
        b->Introduce(ssrc, at);
        ASSERT_TRUE(b->Learned());
    }

    mediatest::Peer author;
    ASSERT_TRUE(mediatest::Introduce(author, port, kAuthor));
    uint32_t seq = 0;
    // Twice: the held thread's inbox fills while the author sends on (it holds 4096), a few
    // hundred copies more are dropped, then the thread catches up.
    for (int run = 1; run <= 2; ++run) {
        std::promise<void> release = rtctest::HoldThread(held_io);
        const uint64_t dropped_before = translator.GetStatsSnapshot().packets_dropped;
        bool dropping = false;
        for (int sent = 0, more = 300; more > 0 && sent < 50000; ++sent) {
            author.SendTo(port, mediatest::Rtp(kAuthor, seq++, 200));
            more -= dropping;
            if (seq % 10 == 0) {
                std::this_thread::sleep_for(1ms);  // the translator's socket keeps up
                dropping = dropping || translator.GetStatsSnapshot().packets_dropped > dropped_before;
            }
        }
        // The echo of the reachability test shows the translator has handled every packet before it.
        std::optional<mediatest::Bytes> echoed;
        for (int i = 0; i < 5 && !echoed; ++i) {
            author.SendTo(port, mediatest::App(kAuthor, 5));
            echoed = author.Receive(4000);
        }
        release.set_value();
        ASSERT_TRUE(echoed.has_value()) << "run " << run;
        const auto stats = translator.GetStatsSnapshot();
        EXPECT_GT(stats.packets_dropped, dropped_before) << "run " << run << ": the inbox never filled";
        EXPECT_EQ(log.Count("drops copies"), size_t(run)) << "one warning per run of drops";
        // Every copy is counted as sent or dropped, never both; the sent ones arrive.
        EXPECT_EQ(stats.packets_out + stats.packets_dropped, 2 * stats.packets_in);
        ASSERT_TRUE(WaitFor([&] { return held.received() + served.received() == stats.packets_out; }, 20s))
            << held.received() << " + " << served.received() << " of " << stats.packets_out;
    }
    EXPECT_EQ(served.received(), translator.GetStatsSnapshot().packets_in) << "the thread not held lost nothing";
    translator.Stop();
}
