// The relay's per-datagram path allocates nothing: this binary's malloc family counts the calls
// made on translator receive threads (named "udp:<port>") while traffic flows. The sanitizers bring
// their own malloc, so under them the test is left out.
#include "tests/support/CountingMalloc.h"

#ifdef ZV_COUNTING_MALLOC
#include "media/Translator.h"
#include "media/transport/Address.h"
#include "tests/media/Peer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace {

std::atomic<bool> g_watch{false};
std::atomic<uint64_t> g_relay_allocations{0};

void Note()
{
    if (!g_watch.load(std::memory_order_relaxed))
        return;
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strncmp(name, "udp:", 4) == 0)
        g_relay_allocations.fetch_add(1);
}

}  // namespace

TEST(RelayAllocation, ForwardingFeedbackEchoAndProofsAllocateNothing)
{
    using mediatest::App;
    using mediatest::Peer;
    using mediatest::Rtp;
    const auto local = Transport::IPAddress::Parse("127.0.0.1");
    constexpr uint32_t kAuthor = 0xC0000001;

    zvtest::SetAllocationHook(Note);
    for (bool batched : {true, false}) {
        Translator::Translator translator;
        translator.SetBatchSend(batched);
        translator.Start(0, false);
        const uint16_t port = translator.GetPort();
        ASSERT_NE(port, 0);
        Peer author;
        Peer receivers[3];
        const auto proof = std::make_shared<Transport::MediaProof>("secret");
        translator.AddTranslation(kAuthor, Transport::MediaSource::Session(local));
        for (uint32_t i = 0; i < 3; ++i) {
            translator.AddReceiver(kAuthor, 10 + i, Transport::MediaSource::Session(local, {}, proof));
            receivers[i].SendTo(port, Rtp(10 + i));
            receivers[i].SendTo(port, App(10 + i, 5));
            ASSERT_TRUE(receivers[i].Receive());
        }
        author.SendTo(port, Rtp(kAuthor, 0));  // learns the author
        for (auto& r : receivers)
            ASSERT_TRUE(r.Receive());

        g_relay_allocations.store(0);
        g_watch.store(true);
        for (uint32_t n = 1; n <= 300; ++n) {
            author.SendTo(port, Rtp(kAuthor, n, 200 + n));
            if (n % 10 == 0) {
                receivers[n % 3].SendTo(port, App(10 + n % 3, 1));  // feedback
                // A compound datagram whose report in another SSRC's name is cut out.
                auto compound = App(10 + n % 3, 3);
                compound.insert(compound.end(), {0x80, 201, 0, 1, 0, 0, 0, 99});
                receivers[n % 3].SendTo(port, compound);
                receivers[0].SendTo(port, Rtp(10));                  // a receiver keeping its mapping
                // A proof (from where the receiver is) and a replay of it (refused).
                const auto test = mediatest::ProvingTest("secret", 10 + n % 3, n);
                receivers[n % 3].SendTo(port, test);
                receivers[n % 3].SendTo(port, test);
            }
        }
        author.SendTo(port, App(kAuthor, 5));  // the echo closes the traffic
        while (auto got = author.Receive())
            if (got->size() == 20 && (*got)[11] == 5)
                break;
        g_watch.store(false);
        EXPECT_EQ(g_relay_allocations.load(), 0u) << (batched ? "batched" : "per-datagram");
        // Loopback may drop a datagram on a loaded machine; every one the relay took went to all three.
        const auto stats = translator.GetStatsSnapshot();
        EXPECT_GT(stats.packets_in, 250u);
        EXPECT_EQ(stats.packets_out, 3u * stats.packets_in);
    }
}

#endif  // ZV_COUNTING_MALLOC
