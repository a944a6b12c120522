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
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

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

TEST(RelayAllocation, ForwardingFeedbackEchoProofsAndChallengesAllocateNothing)
{
    using mediatest::App;
    using mediatest::Peer;
    using mediatest::Rtp;
    const auto local = Transport::IPAddress::Parse("127.0.0.1");
    // The receivers' sessions log on from another host: their proofs bind them by a challenge, and
    // such bindings are asked again.
    const auto other = Transport::IPAddress::Parse("127.0.0.9");
    constexpr uint32_t kAuthor = 0xC0000001;

    zvtest::SetAllocationHook(Note);
    for (bool batched : {true, false}) {
        Translator::Translator translator;
        translator.SetBatchSend(batched);
        translator.SetConsentTimings(50, 60000);  // the bound addresses are asked again all along
        translator.Start(0, false);
        const uint16_t port = translator.GetPort();
        ASSERT_NE(port, 0);
        Peer author, elsewhere("127.0.0.2"), silent;
        Peer receivers[3];
        elsewhere.SetAnswering(false);
        silent.SetAnswering(false);
        const auto proof = std::make_shared<Transport::MediaProof>("secret");
        translator.AddTranslation(kAuthor, Transport::MediaSource::Session(local));
        uint32_t proofs = 1000;
        for (uint32_t i = 0; i < 3; ++i) {
            receivers[i].SetSecret("secret");
            translator.AddReceiver(kAuthor, 10 + i, Transport::MediaSource::Session(other, {}, proof));
            receivers[i].SendTo(port, mediatest::ProvingTest("secret", 10 + i, ++proofs));
            ASSERT_TRUE(mediatest::Introduce(receivers[i], port, 10 + i));  // the challenge answered
        }
        // A receiver whose port never answers its proofs' challenges; and one whose proofs come
        // from another address, which never answers either.
        translator.AddReceiver(kAuthor, 13, Transport::MediaSource::Session(other, {}, proof));
        translator.AddReceiver(kAuthor, 14, Transport::MediaSource::Session(other, {}, proof));
        ASSERT_TRUE(mediatest::Introduce(author, port, kAuthor));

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
                const auto test = mediatest::ProvingTest("secret", 10 + n % 3, ++proofs);
                receivers[n % 3].SendTo(port, test);
                receivers[n % 3].SendTo(port, test);
                // A proof from another address (challenged there, never answered), and a wrong
                // answer from there.
                elsewhere.SendTo(port, mediatest::ProvingTest("secret", 14, ++proofs));
                elsewhere.SendTo(port, App(14, 6));
                silent.SendTo(port, mediatest::ProvingTest("secret", 13, ++proofs));
                // The receivers answer the challenges that ask them again.
                for (auto& r : receivers)
                    while (r.Queued()) {
                    }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        author.SendTo(port, App(kAuthor, 5));  // the echo closes the traffic
        while (auto got = author.Receive())
            if (got->size() == 20 && (*got)[11] == 5)
                break;
        g_watch.store(false);
        EXPECT_EQ(g_relay_allocations.load(), 0u) << (batched ? "batched" : "per-datagram");
        elsewhere.DrainQueued();
        silent.DrainQueued();
        EXPECT_GT(elsewhere.Challenges(), 0u);
        EXPECT_GT(silent.Challenges(), 0u);
        size_t asked_again = 0;
        for (auto& r : receivers)
            asked_again += r.Challenges();
        EXPECT_GT(asked_again, 3u) << "the bound receivers were asked again";
        // Loopback may drop a datagram on a loaded machine; every one the relay took went to all three.
        const auto stats = translator.GetStatsSnapshot();
        EXPECT_GT(stats.packets_in, 250u);
        EXPECT_EQ(stats.packets_out, 3u * stats.packets_in);
    }
}

#endif  // ZV_COUNTING_MALLOC
