/*
 * Checks the address types by value and the two socket classes with real UDP traffic from a Peer
 * on loopback. A started socket hands each datagram it accepts to a callback, which records it
 * under a mutex and signals a condition variable. The test thread waits for a number of records
 * and then reads them under the same mutex. Callbacks and batching are set before Start, and the
 * port is read back after it, since port 0 leaves the choice to the system.
 */
#include "media/transport/Address.h"
#include "media/transport/RTPSocket.h"
#include "media/transport/UDPSocket.h"
#include "Peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace Transport;
using mediatest::Bytes;
using mediatest::Peer;

TEST(Address, FromHostPortAndEquality)
{
    Address a("127.0.0.1", 5060);
    EXPECT_EQ(a.GetType(), Address::IPv4);
    EXPECT_EQ(a.toString(), "127.0.0.1:5060");
    EXPECT_EQ(a.getPort(), 5060);
    EXPECT_EQ(a, Address("127.0.0.1", 5060));
    EXPECT_NE(a, Address("127.0.0.1", 5061));

    Address v6("::1", 7000);
    EXPECT_EQ(v6.GetType(), Address::IPv6);
    // An IPv6 host is printed without brackets, so this text cannot be split at its first colon to
    // get the port back.
    EXPECT_EQ(v6.toString(), "::1:7000");
    EXPECT_NE(a, v6);

    // A name with both IPv4 and IPv6 results is IPv4.
    EXPECT_EQ(Address("localhost", 1).GetType(), Address::IPv4);

    // A default address equals nothing, not even another default one, so comparing with Address()
    // is no test for an unset address.
    EXPECT_FALSE(Address() == Address());
    EXPECT_EQ(Address().toString(), "");

    // A host that does not resolve leaves the zero IPv4 address, to which sends fail.
    const Address nowhere("", 5060);
    EXPECT_EQ(nowhere.GetType(), Address::IPv4);
    // The port is lost along with the host: 5060 was passed in, yet 0 is what remains.
    EXPECT_EQ(nowhere.toString(), "0.0.0.0:0");
}

TEST(IPAddress, MatchesTheHostWhateverThePortAndMapping)
{
    const auto ip = IPAddress::Parse("127.0.0.1");
    ASSERT_TRUE(ip.IsSet());
    EXPECT_TRUE(ip.Matches(Address("127.0.0.1", 1)));
    EXPECT_TRUE(ip.Matches(Address("::ffff:127.0.0.1", 2)));  // as a dual-stack socket sees it
    EXPECT_FALSE(ip.Matches(Address("127.0.0.2", 1)));
    EXPECT_FALSE(ip.Matches(Address()));
    // Parsing reduces the mapped form to plain IPv4. Address keeps the two forms apart, so hosts
    // are to be compared as IPAddress.
    EXPECT_EQ(IPAddress::Parse("::ffff:127.0.0.1"), ip);
    EXPECT_EQ(IPAddress::Parse("[::1]"), IPAddress::Parse("::1"));
    EXPECT_EQ(IPAddress::Of(Address("10.1.2.3", 9)).toString(), "10.1.2.3");

    // Parse takes complete literals only: no names, no port, no missing parts, no unclosed
    // bracket. A failed parse gives an unset value that matches no host, so it cannot act as a
    // wildcard.
    for (const char* bad : {"", "localhost", "1.2.3", "1.2.3.4:5", "::1::2", "[::1"}) {
        const auto none = IPAddress::Parse(bad);
        EXPECT_FALSE(none.IsSet()) << bad;
        EXPECT_FALSE(none.Matches(Address("127.0.0.1", 1))) << bad;
    }
}

namespace {

// Collects what a socket receives, for the test thread to wait on.
struct Inbox {
    // Guards got, which the socket's callback fills while the test thread reads it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<Bytes, Address>> got;

    // The callback keeps a pointer to this Inbox, so the Inbox has to outlive the socket. The
    // tests declare it first, which makes the socket the first to be destroyed.
    UDPSocket::Receiver Receiver()
    {
        return [this](const uint8_t* d, uint16_t n, const Address& from, uint16_t) {
            std::lock_guard l(m);
            got.emplace_back(Bytes(d, d + n), from);
            cv.notify_all();
        };
    }
    bool WaitFor(size_t count)
    {
        std::unique_lock l(m);
        // Datagrams that came before the call count too, because the predicate is tested before
        // any waiting. It is met by count or more, so a test that needs an exact number checks the
        // size afterwards.
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return got.size() >= count; });
    }
};

}  // namespace

TEST(UDPSocket, EphemeralIPv4PortReceivesAndSends)
{
    Inbox inbox;
    UDPSocket socket(inbox.Receiver());
    socket.Start(Address::IPv4, 0);
    ASSERT_TRUE(socket.Runned());
    ASSERT_NE(socket.GetBindedPort(), 0);

    Peer peer;
    peer.SendTo(socket.GetBindedPort(), {1, 2, 3});
    peer.SendTo(socket.GetBindedPort(), {});  // empty datagrams are never delivered
    peer.SendTo(socket.GetBindedPort(), {4});
    // The third datagram shows that the empty one was dropped: it was sent later, so a delivered
    // empty datagram would already sit between the two records.
    ASSERT_TRUE(inbox.WaitFor(2));
    {
        std::lock_guard l(inbox.m);
        ASSERT_EQ(inbox.got.size(), 2u);
        EXPECT_EQ(inbox.got[0].first, (Bytes{1, 2, 3}));
        EXPECT_EQ(inbox.got[1].first, (Bytes{4}));
        EXPECT_EQ(inbox.got[0].second, Address("127.0.0.1", peer.port()));
    }

    socket.Send(reinterpret_cast<const uint8_t*>("hi"), 2, Address("127.0.0.1", peer.port()));
    auto back = peer.Receive();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (Bytes{'h', 'i'}));

    socket.Stop();
    EXPECT_FALSE(socket.Runned());
    socket.Stop();  // twice is harmless
    socket.Send(reinterpret_cast<const uint8_t*>("x"), 1, Address("127.0.0.1", peer.port()));
    // Nothing later is sent that could be waited for, so only a short timeout can show that the
    // stopped socket sent nothing.
    EXPECT_FALSE(peer.Receive(50));
}

TEST(UDPSocket, DualStackSeesIPv4PeersAsMappedAddresses)
{
    Inbox inbox;
    UDPSocket socket(inbox.Receiver());
    socket.Start(Address::IPv6, 0);
    ASSERT_TRUE(socket.Runned());
    Peer peer;
    peer.SendTo(socket.GetBindedPort(), {9});
    ASSERT_TRUE(inbox.WaitFor(1));
    Address from;
    {
        // Copied out so that the checks and the Send below run without holding the lock the
        // callback needs.
        std::lock_guard l(inbox.m);
        from = inbox.got[0].second;
    }
    EXPECT_EQ(from.GetType(), Address::IPv6);
    EXPECT_EQ(from.toString(), "::ffff:127.0.0.1:" + std::to_string(peer.port()));
    // Address equality treats the mapped form as a different address, unlike IPAddress::Matches.
    EXPECT_NE(from, Address("127.0.0.1", peer.port()));
    // Answered the way it came.
    socket.Send(reinterpret_cast<const uint8_t*>("ok"), 2, from);
    EXPECT_TRUE(peer.Receive());
}

TEST(UDPSocket, LoopbackBindStaysOnLoopback)
{
    UDPSocket socket([](const uint8_t*, uint16_t, const Address&, uint16_t) {});
    socket.Start(Address::IPv4, 0, true);
    ASSERT_TRUE(socket.Runned());
    sockaddr_storage bound{};
    // getsockname reads this as the buffer's size and overwrites it with the address's length, so
    // it must be set before the call.
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(socket.GetSocketNumber(), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    // The address comes from the kernel, not from the socket object, so a bind to all interfaces
    // would show here as 0.0.0.0.
    EXPECT_EQ(Address(&bound).toString(), "127.0.0.1:" + std::to_string(socket.GetBindedPort()));
}

TEST(UDPSocket, BusyPortLeavesTheSocketStoppedAndRestartable)
{
    // Occupies the port on all interfaces, so the Start below, which is not limited to loopback,
    // collides with it.
    Peer holder("0.0.0.0");
    UDPSocket socket([](const uint8_t*, uint16_t, const Address&, uint16_t) {});
    socket.Start(Address::IPv4, holder.port());
    EXPECT_FALSE(socket.Runned());
    // Stop has to be harmless after a Start that failed, and the same object must then start on
    // another port.
    socket.Stop();
    socket.Start(Address::IPv4, 0);
    EXPECT_TRUE(socket.Runned());
}

// A steady stream switches the receive thread to taking datagrams once per window; every datagram
// still arrives, in order; a lone datagram after the stream ends
// is handed on too, and Stop ends a thread that is between windows.
TEST(UDPSocket, BatchingWindowLosesNothingAndEndsWithTheTraffic)
{
    Inbox inbox;
    UDPSocket socket(inbox.Receiver());
    socket.SetReceiveBatch(8);
    socket.SetCoalescing(1000);
    socket.Start(Address::IPv4, 0);
    ASSERT_TRUE(socket.Runned());

    Peer peer;
    constexpr int kStream = 300;
    for (int i = 0; i < kStream; ++i) {
        // The index needs two bytes because the stream is longer than 256: 299 goes out as {1,
        // 43}. The closing {0xff, 0xff} would be 65535, so it cannot be taken for part of the
        // stream.
        peer.SendTo(socket.GetBindedPort(), {uint8_t(i >> 8), uint8_t(i)});
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(inbox.WaitFor(kStream));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past any window
    peer.SendTo(socket.GetBindedPort(), {0xff, 0xff});
    ASSERT_TRUE(inbox.WaitFor(kStream + 1));
    {
        std::lock_guard l(inbox.m);
        // The exact size rules out duplicates, which WaitFor would let through.
        ASSERT_EQ(inbox.got.size(), size_t(kStream + 1));
        for (int i = 0; i < kStream; ++i)
            EXPECT_EQ(inbox.got[size_t(i)].first, (Bytes{uint8_t(i >> 8), uint8_t(i)})) << i;
        EXPECT_EQ(inbox.got.back().first, (Bytes{0xff, 0xff}));
    }

    for (int i = 0; i < 50; ++i)  // steady again, then stopped in the middle of it
        peer.SendTo(socket.GetBindedPort(), {1});
    // How many of the 50 arrived is left unchecked, since Stop may come while some are still
    // queued.
    socket.Stop();
    EXPECT_FALSE(socket.Runned());
}

TEST(RTPSocket, SortsRtpAndRtcpAndDropsTheRest)
{
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> kinds;
    // Kind 1 is recorded by the first callback (RTP) and kind 2 by the second (RTCP).
    auto note = [&](int kind) {
        std::lock_guard l(m);
        kinds.push_back(kind);
        cv.notify_all();
    };
    RTPSocket socket;
    socket.SetRawReceiver([&](const uint8_t*, uint16_t, const Address&) { note(1); },
                          [&](const uint8_t*, uint16_t, const Address&) { note(2); });
    socket.Start(Address::IPv4, 0);
    ASSERT_TRUE(socket.Runned());
    Peer peer;
    peer.SendTo(socket.GetBindedPort(), mediatest::Rtp(1));
    peer.SendTo(socket.GetBindedPort(), {0x80, 97, 0, 0});  // payload type 97: neither
    peer.SendTo(socket.GetBindedPort(), mediatest::App(1, 5));
    // Declared after the socket, so the mutex is released before the socket is destroyed and a
    // callback waiting for it can finish.
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return kinds.size() >= 2; }));
    // The rejected datagram was sent between the two good ones, so had it been passed on, its kind
    // would stand second or the list would be longer.
    EXPECT_EQ(kinds, (std::vector<int>{1, 2}));
}
