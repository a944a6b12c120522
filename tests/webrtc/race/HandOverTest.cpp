// Datagrams handed to a socket reader in memory by a sender of this process: they reach the
// receiver on its I/O thread, in order, as if from the registered sender; the socket keeps
// serving everyone else; a full inbox says so, a stopped reader refuses them.
//
// Every address these tests name is one of their own sockets, held for the whole test: a port
// merely named could be the one the system hands to another socket (of this test, or of a test
// beside it), whose datagrams would then come "from the sender". And the readers' sockets take
// ports the system hands out, which a test that ran before may still be sending to: what comes
// through a socket from none of the test's own addresses is such a stray, counted apart.
#include "media/transport/LocalDelivery.h"
#include "media/transport/UDPSocket.h"
#include "webrtc/rtc/IoThread.h"
#include "tests/webrtc/race/HoldThread.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Transport::Address;
using Taken = Transport::LocalReceiver::Taken;
namespace LocalDelivery = Transport::LocalDelivery;

namespace {

using zvtest::WaitFor;

struct Bound {
    std::shared_ptr<Transport::UDPSocket> socket = std::make_shared<Transport::UDPSocket>();
    Bound()
    {
        Transport::UDPSocket::Binding where;
        where.loopback = true;
        std::string error;
        if (!socket->Open(where, &error))
            ADD_FAILURE() << error;
    }
    const Address& address() const { return socket->LocalAddress(); }
};

// A datagram of `size` bytes: producer number, then its sequence.
std::vector<uint8_t> Numbered(uint8_t producer, uint32_t sequence, size_t size = 100)
{
    std::vector<uint8_t> d(size, 0x5A);
    d[0] = producer;
    std::memcpy(d.data() + 1, &sequence, sizeof sequence);
    return d;
}

}  // namespace

TEST(HandOver, DatagramsArriveInOrderOnTheIoThreadFromTheSenderAndTheSocketStillServes)
{
    Bound bound;
    // The sender's address is a socket of this test that never sends: only the hand-overs come
    // from it. The plain datagram comes through the socket from another one of its own.
    const Bound sending, other;
    const Address sender = sending.address();
    const Address plain_from = other.address();
    std::mutex mutex;
    std::vector<uint32_t> next(3, 0);
    std::atomic<int> handed{0}, through_socket{0}, wrong{0}, strays{0};
    rtc::IoThread& io = rtc::IoThread::Pick();
    auto reader = rtc::SocketReader::Start(io, bound.socket, [&](const uint8_t* data, size_t size, const Address& from) {
        if (!io.isCurrent())
            ++wrong;
        if (from != sender) {
            if (from == plain_from && size == 7)
                ++through_socket;
            else if (from == plain_from)
                ++wrong;
            else
                ++strays;
            return;
        }
        uint32_t sequence = 0;
        std::memcpy(&sequence, data + 1, sizeof sequence);
        std::lock_guard lock(mutex);
        if (from != sender || data[0] >= next.size() || sequence != next[data[0]]++)
            ++wrong;
        ++handed;
    }, &sender);

    const Address bound_address = bound.socket->LocalAddress();
    EXPECT_EQ(LocalDelivery::Find(bound_address, plain_from), nullptr);
    auto receiver = LocalDelivery::Find(bound_address, sender);
    ASSERT_NE(receiver, nullptr);

    // Two senders at once (the inbox takes several), and a datagram through the socket.
    constexpr uint32_t kEach = 2000;
    std::vector<std::thread> producers;
    for (uint8_t p = 1; p <= 2; ++p)
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kEach; ++i) {
                const auto d = Numbered(p, i);
                while (receiver->Deliver(d.data(), d.size()) == Taken::Full)  // wait for the thread
                    std::this_thread::sleep_for(100us);
                if (i % 16 == 15)
                    receiver->Flush();
            }
            receiver->Flush();
        });
    const uint8_t plain[7] = {1, 2, 3, 4, 5, 6, 7};
    other.socket->Send(plain, sizeof plain, bound_address);
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(WaitFor([&] { return handed == int(2 * kEach) && through_socket == 1; }, 30s));
    EXPECT_EQ(wrong, 0);
    if (strays > 0)
        std::printf("datagrams from outside the test, left aside: %d\n", strays.load());

    reader->stop();
    EXPECT_EQ(LocalDelivery::Find(bound_address, sender), nullptr);
    const auto late = Numbered(1, kEach);
    EXPECT_EQ(receiver->Deliver(late.data(), late.size()), Taken::Refused);
    receiver->Flush();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(handed, int(2 * kEach));
}

TEST(HandOver, AFullInboxOrAnOversizedDatagramIsRefused)
{
    Bound bound;
    const Bound sending;  // never sends: only the hand-overs come from it
    const Address sender = sending.address();
    std::atomic<int> handed{0};
    rtc::IoThread& io = rtc::IoThread::Pick();
    auto reader = rtc::SocketReader::Start(
        io, bound.socket,
        [&](const uint8_t*, size_t, const Address& from) {
            if (from == sender)
                ++handed;
        },
        &sender);
    auto receiver = LocalDelivery::Find(bound.socket->LocalAddress(), sender);
    ASSERT_NE(receiver, nullptr);
    const auto big = Numbered(0, 0, rtc::IoThread::kSendSlot + 1);
    EXPECT_EQ(receiver->Deliver(big.data(), big.size()), Taken::Refused);

    // The thread is held by a task while the inbox fills; what it took is handled afterwards.
    std::promise<void> release = rtctest::HoldThread(io);
    int taken = 0;
    const auto d = Numbered(0, 0);
    Taken last;
    while ((last = receiver->Deliver(d.data(), d.size())) == Taken::Yes)
        ++taken;
    EXPECT_EQ(last, Taken::Full);
    EXPECT_GT(taken, 0);
    EXPECT_LT(taken, 100000);
    release.set_value();
    receiver->Flush();
    EXPECT_TRUE(WaitFor([&] { return handed == taken; }, 30s));
    EXPECT_EQ(receiver->Deliver(d.data(), d.size()), Taken::Yes);
    receiver->Flush();
    EXPECT_TRUE(WaitFor([&] { return handed == taken + 1; }, 30s));
    reader->stop();
}

TEST(HandOver, ManyReadersOfOneThreadEachGetTheirOwnDatagramsInOrder)
{
    // Taken together in one turn, the readers' states are fetched ahead of their turns: that must
    // not change what each one gets, whether its receiver came as a lambda or as a Receiver, and
    // whatever its owner named for fetching ahead (here memory freed meanwhile).
    constexpr int kReaders = 6;
    constexpr uint32_t kRounds = 3;
    const Bound sending;  // never sends: only the hand-overs come from it
    const Address sender = sending.address();
    rtc::IoThread& io = rtc::IoThread::Pick();
    std::vector<Bound> bound(kReaders);
    std::vector<std::vector<uint32_t>> got(kReaders);
    std::atomic<int> handed{0}, wrong{0};
    std::vector<std::shared_ptr<rtc::SocketReader>> readers;
    for (int r = 0; r < kReaders; ++r) {
        auto receive = [&, r](const uint8_t* data, size_t size, const Address& from) {
            if (from != sender)
                return;  // not one of the test's own
            uint32_t sequence = 0;
            std::memcpy(&sequence, data + 1, sizeof sequence);
            if (!io.isCurrent() || from != sender || size != 100 || data[0] != r)
                ++wrong;
            got[r].push_back(sequence);
            ++handed;
        };
        if (r % 2)
            readers.push_back(rtc::SocketReader::Start(io, bound[r].socket, rtc::SocketReader::Receiver(receive), &sender));
        else
            readers.push_back(rtc::SocketReader::Start(io, bound[r].socket, receive, &sender));
        auto gone = std::make_unique<int[]>(64);
        // Freed below, one empty and one longer than a span is fetched.
        readers.back()->prefetchAlso({{gone.get(), 64}, {nullptr, 0}, {gone.get() + 32, 1 << 20}});
    }

    std::promise<void> release = rtctest::HoldThread(io);
    for (uint32_t round = 0; round < kRounds; ++round)
        for (int r = 0; r < kReaders; ++r) {
            auto receiver = LocalDelivery::Find(bound[r].socket->LocalAddress(), sender);
            ASSERT_NE(receiver, nullptr);
            const auto d = Numbered(uint8_t(r), round);
            EXPECT_EQ(receiver->Deliver(d.data(), d.size()), Taken::Yes);
        }
    release.set_value();
    LocalDelivery::Find(bound[0].socket->LocalAddress(), sender)->Flush();
    EXPECT_TRUE(WaitFor([&] { return handed == kReaders * int(kRounds); }, 30s));
    for (auto& reader : readers)
        reader->stop();
    // The thread lets go of stopped readers at the end of its turn; one more turn, and this test
    // drops the last of them, not the thread while the process already exits.
    io.runAndWait([] {});
    EXPECT_EQ(wrong, 0);
    for (int r = 0; r < kReaders; ++r)
        EXPECT_EQ(got[r], (std::vector<uint32_t>{0, 1, 2})) << "reader " << r;
}
