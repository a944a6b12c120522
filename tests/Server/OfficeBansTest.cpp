// The ban list against an office behind one address, through the real server: the wrong passwords
// of colleagues who logged on from the office lately lock only their own accounts there, never the
// office's address, while guesses at logins that never logged on from an address ban it for them;
// and a ban of the office's address refuses none of its known users' passwords, after a restart
// too.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Server/AccountServer.h"

namespace {

using Result = Proto::CONNECT_RESPONSE::Result;

constexpr const char* kOffice = "127.0.0.2";
constexpr const char* kHome = "127.0.0.3";
constexpr const char* kSprayer = "127.0.0.4";
// A login as it is stored (composed) and as another keyboard types it (e, combining diaeresis).
constexpr const char* kZoe = "zo\u00eb";
constexpr const char* kZoeTyped = "zoe\u0308";

class OfficeBans : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::vector<zvtest::FixtureUser> users;
        for (const char* login : {"c1", "c2", "c3", "c4", "c5", "s1", "s2", "s3", kZoe})
            users.push_back({login, std::string(login) + "-pw", login});
        ASSERT_NO_FATAL_FAILURE(running.Start(users));
    }

    // One control logon from `from` with the login's own password (`typo`: a wrong one).
    Proto::CONNECT_RESPONSE::Command LogOn(const char* from, const std::string& login, bool typo = false)
    {
        return zvtest::LogonOnce(running.server.port(), login, typo ? "typo" : login + "-pw", "", from);
    }
    Result Typo(const char* from, const std::string& login) { return LogOn(from, login, true).result; }

    zvtest::AccountServer running;
};

// Three colleagues mistype 2, 2 and 1 times at the office: everybody there still logs on. The one
// who mistypes five times in all is locked out of password logons from the office alone: his token
// logon, his password from home and his colleagues' passwords at the office are served. Guesses at
// logins that never logged on from an address ban that address at the fifth: a sprayer's
// elsewhere, and the office's own, where the colleagues' typos added nothing to the count.
TEST_F(OfficeBans, ColleaguesTyposLockOnlyTheirOwnAccountsWhileSprayersAreBanned)
{
    std::string c1_token;
    for (const char* login : {"c1", "c2", "c3", "c4", "c5", "s1"}) {
        const auto reply = LogOn(kOffice, login);
        ASSERT_EQ(reply.result, Result::Success) << login << running.server.Log();
        if (std::string(login) == "c1")
            c1_token = reply.access_token;
    }

    for (const auto& [login, typos] : std::vector<std::pair<std::string, int>>{{"c1", 2}, {"c2", 2}, {"c3", 1}})
        for (int i = 0; i < typos; ++i)
            EXPECT_EQ(Typo(kOffice, login), Result::CredentialsError) << login << i;
    for (const char* login : {"c1", "c2", "c3", "c4", "c5"})
        EXPECT_EQ(LogOn(kOffice, login).result, Result::Success) << login << " after five typos at the office";

    // c1's fifth typo within the window locks c1 at the office, and nobody else anywhere.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Typo(kOffice, "c1"), Result::CredentialsError) << i;
    EXPECT_TRUE(running.server.WaitLog("Fail2Ban::Locked: c1 from 127.0.0.2, interface: ClientApplication, for 900 s"))
        << running.server.Log();
    EXPECT_EQ(LogOn(kOffice, "c1").result, Result::Banned) << "the right password, from the office";
    EXPECT_EQ(LogOn(kHome, "c1").result, Result::Success) << "from home";
    EXPECT_EQ(zvtest::LogonOnce(running.server.port(), "c1", "", c1_token, kOffice).result, Result::Success)
        << "a valid token, from the office";
    for (const char* login : {"c2", "c3", "c4"})
        EXPECT_EQ(LogOn(kOffice, login).result, Result::Success) << login;

    // Guesses at logins that never logged on from `from` (the last one's nobody's): four leave it
    // open to c2, the fifth bans it: for `stranger`, who never logged on from there; c2, who did,
    // is still let in.
    const auto spray = [&](const char* from, const std::vector<std::string>& logins, const std::string& stranger) {
        SCOPED_TRACE(from);
        for (size_t i = 0; i + 1 < logins.size(); ++i)
            EXPECT_NE(Typo(from, logins[i]), Result::Success) << logins[i];
        EXPECT_EQ(LogOn(from, "c2").result, Result::Success) << "four guesses do not ban";
        EXPECT_EQ(Typo(from, logins.back()), Result::AccountNotFound);
        EXPECT_TRUE(running.server.WaitLog("Fail2Ban::Banned: " + std::string(from) + ", interface: ClientApplication"));
        EXPECT_EQ(LogOn(from, stranger).result, Result::Banned);
        EXPECT_EQ(LogOn(from, "c2").result, Result::Success) << "c2 logged on from there";
    };
    // A sprayer elsewhere: s1 logged on from the office, never from there.
    spray(kSprayer, {"s1", "s2", "s3", "ghost1", "ghost2"}, "c3");
    // A sprayer at the office: the colleagues' seven typos counted nothing against the address, so
    // it is banned at the fifth guess, not before.
    spray(kOffice, {"s2", "s3", "ghost1", "ghost2", "ghost3"}, "s2");
    EXPECT_EQ(running.server.Log().find("Fail2Ban::Banned: 127.0.0.3"), std::string::npos);
}

// Five guesses at logins that never logged on from the office ban its address, and c1's own five
// mistypes lock c1 there: the colleagues who logged on from the office still log on by password
// (a typo of theirs is answered as one, and a login typed decomposed is the same account), c1 and
// the logins never seen there are refused. After a restart the ban stands and so does what the
// office's users logged on from.
TEST_F(OfficeBans, TheOfficesBanRefusesNoneOfItsKnownUsersPasswordsAlsoAfterARestart)
{
    for (const char* login : {"c1", "c2", "c3", "c4", "c5", kZoe})
        ASSERT_EQ(LogOn(kOffice, login).result, Result::Success) << login << running.server.Log();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Typo(kOffice, "c1"), Result::CredentialsError) << i;
    for (const char* ghost : {"ghost1", "ghost2", "ghost3", "ghost4", "ghost5"})
        EXPECT_EQ(Typo(kOffice, ghost), Result::AccountNotFound) << ghost;
    ASSERT_TRUE(running.server.WaitLog("Fail2Ban::Banned: 127.0.0.2, interface: ClientApplication"))
        << running.server.Log();

    const auto check = [&](const std::vector<const char*>& known) {
        for (const char* login : known)
            EXPECT_EQ(LogOn(kOffice, login).result, Result::Success) << login;
        // The same account, its login typed decomposed.
        EXPECT_EQ(zvtest::LogonOnce(running.server.port(), kZoeTyped, std::string(kZoe) + "-pw", "", kOffice).result,
                  Result::Success);
        EXPECT_EQ(Typo(kOffice, known.front()), Result::CredentialsError) << known.front();
        EXPECT_EQ(LogOn(kOffice, "s1").result, Result::Banned) << "s1 never logged on from the office";
        EXPECT_EQ(Typo(kOffice, "ghost6"), Result::Banned);
    };
    {
        SCOPED_TRACE("before a restart");
        check({"c2", "c3"});
        EXPECT_EQ(LogOn(kOffice, "c1").result, Result::Banned) << "c1's own lock at the office";
    }
    ASSERT_EQ(running.server.Stop(), 0);
    std::filesystem::rename(running.server.log_path(), running.server.log_path() + ".1");
    ASSERT_TRUE(running.server.Start()) << running.server.Log();
    ASSERT_TRUE(running.server.WaitLog("Fail2Ban::Loaded: 1 bans")) << running.server.Log();
    {
        SCOPED_TRACE("after a restart");
        check({"c4", "c5", "c1"});
    }
}

}  // namespace
