// Logins that hold HTML's special characters on the real server: main.db keeps them escaped, as it
// keeps every account text, and every path that takes a login compares them as they are typed, the
// same before and after a restart: the password logon, the token's login, a refresh, a
// registration, a rename, the administration's creations and its lookup by login. The clients
// come from 127.0.0.2.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Text.h"
#include "tests/Server/AccountServer.h"
#include "tests/Server/StorageHttp.h"

namespace {

using nlohmann::json;
using Result = Proto::CONNECT_RESPONSE::Result;

constexpr const char* kClient = "127.0.0.2";
// Platform owner and administrator: the administration API's caller.
constexpr int kAdminGrants = 3145729;

// The claims of a signed access token.
json Claims(const std::string& token)
{
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    return json::parse(Common::fromBase64Url(token.substr(first + 1, second - first - 1)), nullptr, false);
}

TEST(EscapedLogins, AreOneLoginBeforeAndAfterARestart)
{
    zvtest::AccountServer running;
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    running.server.ini()["Auth"]["RegistrationsPerAddress"] = "0";
    ASSERT_NO_FATAL_FAILURE(running.Start(
        {{"admin", "admin-pw", "Admin"}, {"renamer", "renamer-pw", "Renamer"}},
        "update clients set grants = " + std::to_string(kAdminGrants) +
            " where login = 'admin'; update enterprise set value = '1' where key = 'allow_register_on_client'"));
    const zvtest::StorageHttp http(running.server);
    const auto post = [&](const std::string& path, const json& body, const std::string& token = "") {
        std::vector<std::string> args = {"--interface", kClient, "--data-binary", body.dump()};
        return http.Curl("POST", path, token.empty() ? args : zvtest::Bearer(token, args));
    };

    const struct {
        std::string login;   // as typed
        std::string stored;  // as main.db keeps it
        std::string other;   // the same but for letter case
    } users[] = {
        {"Eve&Co", "Eve&amp;Co", "EVE&CO"},
        {"O'Brien", "O&apos;Brien", "o'brien"},
        {"a<b>\"c", "a&lt;b&gt;&quot;c", "A<B>\"C"},
        {"Plain.User", "Plain.User", "PLAIN.USER"},
    };
    for (const auto& u : users) {
        const auto registered = post("/api/v1/register_user", {{"name", "N"}, {"login", u.login}, {"password", "pw"}});
        ASSERT_EQ(registered.status, 200) << u.login << " " << registered.body;
        EXPECT_EQ(zvtest::Sqlite(running.Main(), "select count(*) from clients where login = '" + u.stored + "'"),
                  "1\n")
            << u.login;
    }

    const auto check = [&] {
        Proto::CONNECT_RESPONSE::Command admin;
        auto admin_session = running.Logon("admin", "admin-pw", admin, nullptr, kClient);
        ASSERT_EQ(admin.result, Result::Success);
        Proto::CONNECT_RESPONSE::Command renamer;
        auto renamer_session = running.Logon("renamer", "renamer-pw", renamer, nullptr, kClient);
        ASSERT_EQ(renamer.result, Result::Success);
        for (const auto& u : users) {
            SCOPED_TRACE(u.login);
            // The password logon finds the account, and its token names the login as typed.
            Proto::CONNECT_RESPONSE::Command reply;
            auto session = running.Logon(u.login, "pw", reply, nullptr, kClient);
            EXPECT_EQ(reply.result, Result::Success);
            EXPECT_EQ(Claims(reply.access_token).value("login", ""), u.login);
            // A refresh naming the login knows it (a wrong token: 401, not "account not found").
            const auto refresh = [&](const std::string& token) {
                return post("/api/v1.0/auth_refresh", {{"login", u.login}, {"refresh_token", token}}).status;
            };
            EXPECT_EQ(refresh("wrong"), 401);
            EXPECT_EQ(refresh(reply.refresh_token), 200);
            // Nobody registers, renames, or is made, under the login or its other case.
            for (const std::string& taken : {u.login, u.other}) {
                EXPECT_EQ(
                    post("/api/v1/register_user", {{"name", "N"}, {"login", taken}, {"password", "pw"}}).status,
                    409)
                    << taken;
                EXPECT_EQ(zvtest::RenameOwnAccount(*renamer_session, taken), 3) << taken;
                EXPECT_EQ(post("/api/v1/create_user",
                               {{"group_id", 0}, {"name", "N"}, {"login", taken}, {"password", "pw"}, {"number", 0}},
                               admin.access_token)
                              .status,
                          409)
                    << taken;
                EXPECT_EQ(post("/api/v1/admin_save_user",
                               {{"name", "N"}, {"login", taken}, {"password", "pw"}, {"grants", 1}},
                               admin.access_token)
                              .status,
                          409)
                    << taken;
            }
        }
        EXPECT_EQ(zvtest::Sqlite(running.Main(), "select count(*) from clients"), "6\n");
    };
    {
        SCOPED_TRACE("before the restart");
        check();
    }
    ASSERT_EQ(running.server.Stop(), 0);
    running.server.Launch();
    ASSERT_TRUE(running.server.WaitLog("The service is ready", 2, std::chrono::seconds(60))) << running.server.Log();
    {
        SCOPED_TRACE("after the restart");
        check();
    }

    // The administration finds an account by its login as typed.
    Proto::CONNECT_RESPONSE::Command admin;
    auto admin_session = running.Logon("admin", "admin-pw", admin, nullptr, kClient);
    ASSERT_EQ(admin.result, Result::Success);
    EXPECT_EQ(post("/api/v1/delete_user", {{"login", "a<b>\"c"}}, admin.access_token).status, 200);
    Proto::CONNECT_RESPONSE::Command gone;
    auto refused = running.Logon("a<b>\"c", "pw", gone, nullptr, kClient);
    EXPECT_EQ(gone.result, Result::AccountNotFound);
    EXPECT_EQ(running.server.Stop(), 0);
}

}  // namespace
