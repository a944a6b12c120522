// Receivers added, removed and moved while packets flow, with statistics, feedback and the
// translator's challenges and their answers on other threads: meant for the ThreadSanitizer build
// (scripts/build tsan), meaningful in every build.
#include "media/Translator.h"
#include "media/transport/Address.h"
#include "tests/media/Peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using mediatest::App;
using mediatest::Bytes;
using mediatest::Counter;
using mediatest::Peer;
using mediatest::Rtp;
using Transport::IPAddress;

TEST(TranslatorConcurrency, ReceiversChangeWhilePacketsFlow)
{
    const auto local = IPAddress::Parse("127.0.0.1");
    constexpr uint32_t kAuthor = 0xA0000001;
    constexpr uint32_t kAuthor2 = 0xA0000002;
    constexpr int kReceivers = 8;
    constexpr uint32_t kPackets = 20000;

    Translator::Translator translator;
    // The bound addresses are asked again all along, on the translator's consent thread, while the
    // receivers' threads answer.
    translator.SetConsentTimings(20, 60000);
    translator.Start(0, false);
    const uint16_t port = translator.GetPort();
    ASSERT_NE(port, 0);

    Peer author;
    std::vector<std::unique_ptr<Peer>> receivers;
    translator.AddTranslation(kAuthor, Transport::MediaSource::Session(local));
    for (int i = 0; i < kReceivers; ++i) {
        receivers.push_back(std::make_unique<Peer>());
        translator.AddReceiver(kAuthor, 100 + i, Transport::MediaSource::Session(local));
        ASSERT_TRUE(mediatest::Introduce(*receivers.back(), port, 100 + i));
    }
    ASSERT_TRUE(mediatest::Introduce(author, port, kAuthor));

    std::atomic<bool> done{false};
    std::atomic<uint64_t> corrupt{0};
    std::vector<std::atomic<uint64_t>> received(kReceivers);
    std::vector<std::thread> threads;

    // Each receiver is drained on its own thread, which answers the translator's challenges, and
    // checks every copy against what the author sent (the counter in the payload fixes every other
    // byte).
    for (int i = 0; i < kReceivers; ++i)
        threads.emplace_back([&, i] {
            while (!done.load()) {
                auto got = receivers[i]->Receive(20);
                if (!got || got->size() < 16 || (*got)[1] != 96)
                    continue;
                if (*got != Rtp(kAuthor, Counter(*got), 120))
                    ++corrupt;
                ++received[i];
            }
        });

    // Receiver 0 stays; the others are removed, added again, moved to a second author and back,
    // and announce themselves again each time.
    threads.emplace_back([&] {
        unsigned round = 0;
        while (!done.load()) {
            const int i = 1 + int(round % (kReceivers - 1));
            const uint32_t ssrc = 100 + i;
            switch (round % 4) {
            case 0:
                translator.DeleteReceiver(kAuthor, ssrc);
                translator.AddReceiver(kAuthor, ssrc, Transport::MediaSource::Session(local));
                break;
            case 1:
                translator.AddTranslation(kAuthor2, Transport::MediaSource::Session(local));
                translator.AddReceiver(kAuthor2, ssrc, Transport::MediaSource::Session(local));
                translator.AddReceiver(kAuthor, ssrc, Transport::MediaSource::Session(local));
                break;
            case 2:
                translator.SetSource(ssrc, Transport::MediaSource::Session(local));
                translator.DeleteTranslation(kAuthor2);
                break;
            default:
                translator.SetEchoLimit(100, 5);
                break;
            }
            receivers[i]->SendTo(port, Rtp(ssrc));
            ++round;
            std::this_thread::yield();
        }
    });

    // Statistics, feedback and reachability tests from other threads.
    threads.emplace_back([&] {
        while (!done.load()) {
            const auto stats = translator.GetStatsSnapshot();
            EXPECT_GE(stats.translations, 1u);
            receivers[0]->SendTo(port, App(100, 1));
            receivers[1]->SendTo(port, App(101, 5));
            std::this_thread::yield();
        }
    });

    for (uint32_t n = 1; n <= kPackets; ++n) {
        author.SendTo(port, Rtp(kAuthor, n, 120));
        if (n % 32 == 0)
            std::this_thread::yield();
    }
    // The last packets reach receiver 0 before the threads stop.
    for (uint32_t n = 0; n < 50 && received[0].load() == 0; ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done.store(true);
    for (auto& t : threads)
        t.join();
    translator.Stop();

    EXPECT_EQ(corrupt.load(), 0u);
    EXPECT_GT(received[0].load(), 0u);
    EXPECT_LE(received[0].load(), kPackets);
    const auto stats = translator.GetStatsSnapshot();
    EXPECT_LE(stats.packets_in, uint64_t(kPackets) + 64);
}
