// The places front_limits shares out, claimed (at once, or pending until settled), given way and
// given back from many threads at once: every claim is taken or refused, every one that gives way
// is told once, and the counts settle at nothing held once every claim has ended. Each thread alone
// holds more than there are places, so places give way however the threads interleave.
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Server/Http/FrontLimits.h"

namespace {

TEST(FrontShares, ClaimsGivingWayFromManyThreadsSettleAtNothingHeld)
{
    front_limits limits(0, 0, {16, 12, 2});
    std::atomic<int> taken{0}, refused{0}, told{0};
    constexpr int kThreads = 6, kEach = 500;
    constexpr std::size_t kKept = 64;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each claim's place, kept a while and then given back; one told it gave way is let go
            // by its own thread, as a session ending after its close.
            struct held {
                front_limits::unit_claim claim;
                std::shared_ptr<std::atomic<bool>> gave_way = std::make_shared<std::atomic<bool>>(false);
            };
            std::vector<held> mine;
            for (int i = 0; i < kEach; ++i) {
                const std::string address = "10.0." + std::to_string(t % 3) + "." + std::to_string(i % 4);
                held h;
                auto flag = h.gave_way;
                const auto give_way = [flag, &told](const std::string&) {
                    EXPECT_FALSE(flag->exchange(true)) << "told twice";
                    ++told;
                };
                std::string why;
                switch (i % 3) {
                case 0:
                    h.claim = limits.claim_logon(address, give_way, why);
                    break;
                case 1:
                    h.claim = limits.claim_session(address, "u" + std::to_string(i % 5), give_way, why);
                    break;
                default:
                    if (i % 4 == 1) {
                        h.claim = limits.claim_channel("token-" + std::to_string(i % 7), give_way,
                                                       front_limits::displace::once_settled);
                        if (!h.claim.settle(why))
                            break;
                    } else {
                        h.claim = limits.claim_channel("token-" + std::to_string(i % 7), give_way);
                    }
                    break;
                }
                (h.claim ? taken : refused) += 1;
                if (h.claim)
                    mine.push_back(std::move(h));
                if (mine.size() > kKept)
                    mine.erase(mine.begin());
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_GT(taken.load(), 0);
    EXPECT_GT(told.load(), 0);
    EXPECT_EQ(limits.pending_logons(), 0u);
    EXPECT_EQ(limits.sessions(), 0u);
}

}  // namespace
