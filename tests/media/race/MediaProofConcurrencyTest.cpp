// One session's proof shared by the translators' receive threads: each number proves once, however
// many threads are handed it at once. Meant for the ThreadSanitizer build, meaningful in every one.
#include "media/transport/MediaSource.h"
#include "tests/media/Peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(MediaProofConcurrency, EachNumberProvesOnceAcrossThreads)
{
    constexpr int kThreads = 4;
    constexpr uint32_t kNumbers = 2000;
    Transport::MediaProof proof("shared-secret");
    // Every thread offers every number (for SSRCs of its own), in the same order.
    std::vector<std::vector<std::vector<uint8_t>>> offers(kThreads);
    for (int t = 0; t < kThreads; ++t)
        for (uint32_t n = 1; n <= kNumbers; ++n)
            offers[t].push_back(mediatest::ProofData("shared-secret", 100 + t, n));
    std::atomic<uint32_t> taken{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (const auto& data : offers[t])
                taken += proof.Take(100 + t, data.data());
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    // Each number once: whichever thread offers it first takes it (every thread counts up, so no
    // number beyond it was taken before), and the others are refused.
    EXPECT_EQ(taken.load(), kNumbers);
}
