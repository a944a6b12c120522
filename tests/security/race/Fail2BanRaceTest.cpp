// Failures of one address, and mistypes of one account there, reported on several threads at once.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/security/Fail2BanFixture.h"

namespace {

using securitytest::Fail2BanTest;
using securitytest::kClient;
using securitytest::Sqlite;

TEST_F(Fail2BanTest, ConcurrentFailuresOfOnePairBanItOnce)
{
    auto list = Started();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                list->AddFail("10.0.0.7", kClient);
                list->CheckBanned("10.0.0.7", kClient);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(list->CheckBanned("10.0.0.7", kClient));
    EXPECT_EQ(Sqlite(path, "select count(*) from bans"), "1\n");
}

// Mistypes of one account from one address on several threads at once lock it there once, and
// never ban the address.
TEST_F(Fail2BanTest, ConcurrentMistypesOfOneAccountLockItOnce)
{
    auto list = Started(true, 900);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                list->AddFail("10.0.0.8", kClient, "alice");
                list->CheckLocked("10.0.0.8", kClient, "alice");
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(list->CheckLocked("10.0.0.8", kClient, "alice"));
    EXPECT_EQ(list->Locks().size(), 1u);
    EXPECT_FALSE(list->CheckBanned("10.0.0.8", kClient));
}

}  // namespace
