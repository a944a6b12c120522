#pragma once
// A banned-address list on a security database of its own with a clock the test sets (shared by
// the list's tests and its concurrency test).
#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "security/Fail2Ban.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

namespace securitytest {

constexpr auto kClient = Security::InterfaceType::ClientApplication;

inline std::string Sqlite(const std::string& path, const std::string& sql)
{
    const auto r = zvtest::Run({"sqlite3", path, sql});
    EXPECT_EQ(r.exit_code, 0) << sql << ": " << r.err;
    return r.out;
}

class Fail2BanTest : public ::testing::Test {
protected:
    std::unique_ptr<Security::Fail2Ban> Started(bool enabled = true, time_t ban_seconds = 0)
    {
        auto list = std::make_unique<Security::Fail2Ban>([this] { return now.load(); });
        EXPECT_TRUE(list->Start(path, enabled, ban_seconds));
        return list;
    }
    // `times` failures from the address: guesses, or mistypes of `account` when it names one.
    void Fail(Security::Fail2Ban& list, const std::string& address, int times, Security::InterfaceType type = kClient,
              const std::string& account = "")
    {
        for (int i = 0; i < times; ++i)
            list.AddFail(address, type, account);
    }

    zvtest::LogCapture log;
    zvtest::TempDir dir;
    std::string path = (dir / "security.db").string();
    std::atomic<time_t> now{1700000000};
};

}  // namespace securitytest
