// Exchanges of refresh tokens racing with each other on one main database.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/hub/RefreshTokensFixture.h"

namespace {

using hubtest::kAlice;
using hubtest::kBob;
using hubtest::RefreshTokens;

TEST_F(RefreshTokens, ParallelExchangesOfOneTokenGiveExactlyOneSuccess)
{
    constexpr int kThreads = 8;
    // A new token per round gives the race five chances to show, since a token can be exchanged
    // once.
    for (int round = 0; round < 5; ++round) {
        const std::string token = Issue(kAlice);
        std::atomic<int> ok{0}, refused{0}, other{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                // The threads are created one after another; spinning on the flag lets them start
                // their exchanges close together.
                while (!go.load())
                    std::this_thread::yield();
                // Statuses other than 200 and 401 are counted apart, so a server error cannot pass
                // for a refusal.
                const int status = Refresh(token).status;
                (status == 200 ? ok : status == 401 ? refused : other)++;
            });
        go = true;
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(ok.load(), 1);
        EXPECT_EQ(refused.load(), kThreads - 1);
        EXPECT_EQ(other.load(), 0);
    }
    // Different tokens exchanged at once all succeed: the writers wait for each other.
    std::vector<std::string> tokens;
    // Odd indexes belong to Alice and even ones to Bob, four tokens each, so writers of the same
    // user meet as well.
    for (int i = 0; i < kThreads; ++i)
        tokens.push_back(Issue(i % 2 ? kAlice : kBob));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { ok += Refresh(tokens[i], "").status == 200; });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok.load(), kThreads);
}

}  // namespace
