#include "foundation/ServerConfig.h"
#include "security/Fail2Ban.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Config.h"
#include "tests/hub/LogCapture.h"
#include "tests/security/Fail2BanFixture.h"
#include "tests/support/Process.h"
#include "tests/support/TempDir.h"

using namespace zvtest;
using Security::Fail2Ban;
using Security::InterfaceType;

namespace {

using securitytest::Fail2BanTest;
using securitytest::kClient;
using securitytest::Sqlite;

TEST_F(Fail2BanTest, FifthFailureWithinTheWindowBansAndTheBanSurvivesARestart)
{
    auto list = Started();
    EXPECT_TRUE(log.Has("Fail2Ban started"));
    EXPECT_EQ(Sqlite(path, "select db_version from db_version"), "2.2.250525\n");

    Fail(*list, "10.0.0.1", 4);
    EXPECT_FALSE(list->CheckBanned("10.0.0.1", kClient));
    EXPECT_EQ(log.Count("Fail2Ban::AddFail: 10.0.0.1, interface: ClientApplication"), 4u);
    now += 300;  // the first failure is now exactly 300 seconds old and still counts
    list->AddFail("10.0.0.1", kClient);
    EXPECT_TRUE(list->CheckBanned("10.0.0.1", kClient));
    EXPECT_EQ(log.Count("Fail2Ban::Banned: 10.0.0.1, interface: ClientApplication"), 1u);
    EXPECT_EQ(Sqlite(path, "select dt, address, interface_type, status from bans"), "1700000300|10.0.0.1|1|1\n");
    EXPECT_EQ(list->FailureCount(), 0u);  // the pair's failures are gone from memory

    // The same address on another entry point is another key; written as IPv4-mapped IPv6 it is
    // the same.
    EXPECT_FALSE(list->CheckBanned("10.0.0.1", InterfaceType::AdminPanel));
    EXPECT_TRUE(list->CheckBanned("::ffff:10.0.0.1", kClient));
    EXPECT_FALSE(list->CheckBanned("10.0.0.10", kClient));

    // More failures of a banned pair add no second ban.
    Fail(*list, "10.0.0.1", 5);
    EXPECT_EQ(Sqlite(path, "select count(*) from bans"), "1\n");

    list.reset();
    EXPECT_TRUE(log.Has("Fail2Ban stoped"));
    log.Clear();
    auto restarted = Started();
    EXPECT_TRUE(log.Has("Fail2Ban::Loaded: 1 bans"));
    EXPECT_TRUE(restarted->CheckBanned("10.0.0.1", kClient));
    EXPECT_EQ(restarted->FailureCount(), 0u);  // counts of failures start from zero
}

TEST_F(Fail2BanTest, FailuresOlderThanTheWindowDoNotCount)
{
    auto list = Started();
    for (int i = 0; i < 10; ++i) {
        list->AddFail("10.0.0.2", kClient);
        now += 76;  // five failures span 304 seconds
    }
    EXPECT_FALSE(list->CheckBanned("10.0.0.2", kClient));
    EXPECT_EQ(Sqlite(path, "select count(*) from bans"), "0\n");
}

TEST_F(Fail2BanTest, AtMost4096FailuresAreHeld)
{
    auto list = Started();
    for (int i = 0; i < 4096; ++i)
        list->AddFail("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), kClient);
    EXPECT_EQ(list->FailureCount(), 4096u);
    list->AddFail("10.9.9.9", kClient);
    EXPECT_EQ(list->FailureCount(), 4096u);
}

TEST_F(Fail2BanTest, ProtectedPairsAreNeverCountedOrBanned)
{
    auto list = Started();
    ASSERT_TRUE(list->Protect("10.0.0.3", kClient));
    log.Clear();
    Fail(*list, "10.0.0.3", 10);
    EXPECT_FALSE(list->CheckBanned("10.0.0.3", kClient));
    EXPECT_EQ(list->FailureCount(), 0u);
    EXPECT_FALSE(log.Has("AddFail"));

    // A banned pair that is protected is let in; unprotecting bans it again, across restarts.
    Fail(*list, "10.0.0.4", 5);
    ASSERT_TRUE(list->CheckBanned("10.0.0.4", kClient));
    ASSERT_TRUE(list->Protect("10.0.0.4", kClient));
    EXPECT_FALSE(list->CheckBanned("10.0.0.4", kClient));
    list.reset();
    list = Started();
    EXPECT_FALSE(list->CheckBanned("10.0.0.3", kClient));
    EXPECT_FALSE(list->CheckBanned("10.0.0.4", kClient));
    ASSERT_TRUE(list->Unprotect("10.0.0.4", kClient));
    EXPECT_TRUE(list->CheckBanned("10.0.0.4", kClient));
    ASSERT_TRUE(list->Unban("10.0.0.4", kClient));
    EXPECT_FALSE(list->CheckBanned("10.0.0.4", kClient));
    EXPECT_EQ(Sqlite(path, "select address, status from bans order by id"), "10.0.0.3|2\n");
}

TEST_F(Fail2BanTest, IPv6AddressesAreCountedBannedAndProtectedByTheirSlash64)
{
    auto list = Started();
    // Five guesses, each from another address of one /64, ban the whole /64 and only it.
    for (const char* address : {"2001:db8:7:1::1", "2001:db8:7:1::2", "2001:db8:7:1:ffff::3", "2001:db8:7:1::4"})
        list->AddFail(address, kClient);
    EXPECT_FALSE(list->CheckBanned("2001:db8:7:1::1", kClient));
    list->AddFail("2001:db8:7:1:a:b:c:d", kClient);
    EXPECT_TRUE(log.Has("Fail2Ban::AddFail: 2001:db8:7:1:a:b:c:d, interface: ClientApplication"));
    EXPECT_TRUE(log.Has("Fail2Ban::Banned: 2001:db8:7:1::/64, interface: ClientApplication"));
    for (const char* address : {"2001:db8:7:1::1", "2001:db8:7:1::99", "[2001:DB8:7:1:FFFF:FFFF:FFFF:FFFF]"})
        EXPECT_TRUE(list->CheckBanned(address, kClient)) << address;
    for (const char* address : {"2001:db8:7:2::1", "2001:db8:7::1", "2001:db9:7:1::1"})
        EXPECT_FALSE(list->CheckBanned(address, kClient)) << address;
    EXPECT_EQ(Sqlite(path, "select address, status from bans"), "2001:db8:7:1::/64|1\n");

    // A whole address stored before addresses were counted by their /64 bans its /64, and is
    // removed with it.
    Sqlite(path, "insert into bans (dt, address, interface_type, status) values (1, '2001:db8:8:1::5', 1, 1)");
    list.reset();
    list = Started();
    EXPECT_TRUE(list->CheckBanned("2001:db8:7:1::3", kClient));
    EXPECT_TRUE(list->CheckBanned("2001:db8:8:1::77", kClient));
    ASSERT_TRUE(list->Unban("2001:db8:8:1::1", kClient));
    EXPECT_FALSE(list->CheckBanned("2001:db8:8:1::5", kClient));
    EXPECT_EQ(Sqlite(path, "select address from bans"), "2001:db8:7:1::/64\n");

    // Protecting an address protects its /64: none of it is counted.
    ASSERT_TRUE(list->Protect("2001:db8:9:1::1", kClient));
    log.Clear();
    Fail(*list, "2001:db8:9:1::2", 10);
    EXPECT_FALSE(list->CheckBanned("2001:db8:9:1::3", kClient));
    EXPECT_FALSE(log.Has("AddFail"));
}

// Mistypes of an account from an address it logged on from lately count against that account
// there: the fifth within the window locks its password logons from that address (its /64) for the
// ban time, never the address, nor the account elsewhere, nor its colleagues; they add nothing to
// the address's count of guesses, which bans it at its own fifth as ever.
TEST_F(Fail2BanTest, MistypesOfAnAccountLockItAtTheAddressAndLeaveTheAddressOpen)
{
    auto list = Started(true, 900);
    // Colleagues' typos, and four guesses, from one office.
    Fail(*list, "10.0.0.8", 4, kClient, "alice");
    Fail(*list, "10.0.0.8", 4, kClient, "bob");
    Fail(*list, "10.0.0.8", 4, kClient);
    EXPECT_FALSE(list->CheckBanned("10.0.0.8", kClient));
    for (const char* account : {"alice", "bob"})
        EXPECT_FALSE(list->CheckLocked("10.0.0.8", kClient, account)) << account;
    EXPECT_TRUE(log.Has("Fail2Ban::AddFail: 10.0.0.8, interface: ClientApplication, account: alice"));

    now += 100;
    list->AddFail("10.0.0.8", kClient, "alice");
    EXPECT_TRUE(log.Has("Fail2Ban::Locked: alice from 10.0.0.8, interface: ClientApplication, for 900 s"));
    struct Case {
        const char* address;
        InterfaceType type;
        const char* account;
        bool locked;
    } cases[] = {
        {"10.0.0.8", kClient, "alice", true},
        {"::ffff:10.0.0.8", kClient, "alice", true},
        {"10.0.0.8", kClient, "bob", false},
        {"10.0.0.8", kClient, "Alice", false},
        {"10.0.0.8", kClient, "", false},
        {"10.0.0.9", kClient, "alice", false},
        {"10.0.0.8", InterfaceType::AdminPanel, "alice", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(list->CheckLocked(c.address, c.type, c.account), c.locked) << c.address << " " << c.account;
    EXPECT_FALSE(list->CheckBanned("10.0.0.8", kClient));
    EXPECT_EQ(Sqlite(path, "select count(*) from bans"), "0\n");
    EXPECT_EQ(list->Locks().size(), 1u);

    // The address's fifth guess bans it; alice's typos counted nothing towards it.
    list->AddFail("10.0.0.8", kClient);
    EXPECT_TRUE(list->CheckBanned("10.0.0.8", kClient));
    EXPECT_FALSE(list->CheckLocked("10.0.0.8", kClient, "bob"));

    // The lock lifts with the ban time; Unban lets the address's locked accounts in too.
    now += 899;
    EXPECT_TRUE(list->CheckLocked("10.0.0.8", kClient, "alice"));
    now += 1;
    EXPECT_FALSE(list->CheckLocked("10.0.0.8", kClient, "alice"));
    Fail(*list, "2001:db8:7:1::1", 4, kClient, "carol");
    list->AddFail("2001:db8:7:1:ffff::2", kClient, "carol");
    EXPECT_TRUE(list->CheckLocked("2001:db8:7:1::99", kClient, "carol")) << "one /64, one key";
    EXPECT_FALSE(list->CheckBanned("2001:db8:7:1::99", kClient));
    ASSERT_TRUE(list->Unban("2001:db8:7:1::3", kClient));
    EXPECT_FALSE(list->CheckLocked("2001:db8:7:1::99", kClient, "carol"));

    // A protected address is not counted for its accounts either; a stopped list forgets locks.
    ASSERT_TRUE(list->Protect("10.0.0.10", kClient));
    Fail(*list, "10.0.0.10", 5, kClient, "dave");
    EXPECT_FALSE(list->CheckLocked("10.0.0.10", kClient, "dave"));
    Fail(*list, "10.0.0.11", 5, kClient, "erin");
    ASSERT_TRUE(list->CheckLocked("10.0.0.11", kClient, "erin"));
    list.reset();
    list = Started(true, 900);
    EXPECT_FALSE(list->CheckLocked("10.0.0.11", kClient, "erin"));
}

TEST_F(Fail2BanTest, DisabledListTouchesNoFileAndBansNothing)
{
    auto list = Started(false);
    EXPECT_TRUE(log.Has("Fail2Ban disabled"));
    Fail(*list, "10.0.0.5", 10);
    list->Ban("10.0.0.5", kClient);
    EXPECT_FALSE(list->CheckBanned("10.0.0.5", kClient));
    EXPECT_FALSE(std::filesystem::exists(path));
    list.reset();
    EXPECT_FALSE(log.Has("Fail2Ban stoped"));
}

TEST_F(Fail2BanTest, ExistingDatabasesAreUsedAsTheyAre)
{
    // Any version text: nothing is created or changed.
    Sqlite(path, "create table db_version (db_version text); insert into db_version values ('1.0'); "
                 "create table bans (id integer primary key, dt integer, address text, interface_type integer, "
                 "status integer); insert into bans (dt, address, interface_type, status) values (1, 'a', 1, 1), "
                 "(2, 'b', 2, 2);");
    const std::string before = Sqlite(path, ".dump");
    auto list = Started();
    EXPECT_EQ(Sqlite(path, ".dump"), before);
    EXPECT_TRUE(list->CheckBanned("a", kClient));
    EXPECT_FALSE(list->CheckBanned("b", InterfaceType::AdminPanel));
    EXPECT_TRUE(log.Errors().empty()) << Dump(log.Errors());

    // An empty version table gets its row; the existing objects stay.
    TempDir other;
    const std::string second = (other / "security.db").string();
    Sqlite(second, "CREATE TABLE \"bans\" (\"id\" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, \"dt\" integer, "
                   "\"address\" TEXT NOT NULL, \"interface_type\" INTEGER, \"status\" integer); "
                   "CREATE TABLE `db_version` ( `db_version` TEXT );");
    Fail2Ban again([this] { return now.load(); });
    EXPECT_TRUE(again.Start(second, true));
    EXPECT_EQ(Sqlite(second, "select db_version from db_version"), "2.2.250525\n");
    EXPECT_TRUE(log.Errors().empty()) << Dump(log.Errors());
}

TEST_F(Fail2BanTest, AFailedWriteIsReportedAndTheBanStillHolds)
{
    auto list = Started();
    Sqlite(path, "drop table bans");
    Fail(*list, "10.0.0.6", 4);
    EXPECT_FALSE(list->Ban("10.0.0.6", kClient));
    EXPECT_TRUE(list->CheckBanned("10.0.0.6", kClient));
    EXPECT_TRUE(log.Has("Fail2Ban::Ban: statement failed (path: " + path));
    // Maintenance that cannot be written changes nothing in memory either.
    EXPECT_FALSE(list->Unban("10.0.0.6", kClient));
    EXPECT_TRUE(list->CheckBanned("10.0.0.6", kClient));

    // A database that cannot be opened: the list runs empty and says so.
    Fail2Ban broken([this] { return now.load(); });
    EXPECT_FALSE(broken.Start((dir / "missing" / "security.db").string(), true));
    EXPECT_FALSE(broken.CheckBanned("10.0.0.6", kClient));
}

TEST(Fail2BanNames, EnumerationTexts)
{
    EXPECT_STREQ(Security::toString(InterfaceType::ClientApplication), "ClientApplication");
    EXPECT_STREQ(Security::toString(InterfaceType::AdminPanel), "AdminPanel");
    EXPECT_STREQ(Security::toString(InterfaceType::API), "API");
    EXPECT_STREQ(Security::toString(InterfaceType::Mesh), "Mesh");
    EXPECT_STREQ(Security::toString(static_cast<InterfaceType>(9)), "Undefined");
    EXPECT_STREQ(Security::toString(Security::BanStatus::Banned), "Banned");
    EXPECT_STREQ(Security::toString(Security::BanStatus::Protected), "Protected");
    EXPECT_STREQ(Security::toString(static_cast<Security::BanStatus>(0)), "Undefined");
}

TEST(Fail2BanSetting, EnvironmentWinsOverTheIniFile)
{
    TempDir d;
    WriteFile(d / "zv.conf", "[Security]\nFail2Ban = 0\n");
    ASSERT_TRUE(kiv::config::use_ini_file((d / "zv.conf").string()));
    EXPECT_FALSE(Common::ServerConfig::Read().security.fail2ban);
    setenv("ZV_FAIL2BAN", "1", 1);
    EXPECT_TRUE(Common::ServerConfig::Read().security.fail2ban);
    unsetenv("ZV_FAIL2BAN");
    WriteFile(d / "zv.conf", "");
    ASSERT_TRUE(kiv::config::use_ini_file((d / "zv.conf").string()));
    EXPECT_TRUE(Common::ServerConfig::Read().security.fail2ban);  // on by default
}

}  // namespace
