// The shares and rate bounds that HTTP and WebSocket requests are counted by, behind a real
// reverse proxy (nginx, which the server trusts and which names each client in X-Forwarded-For, or
// in X-Real-IP alone where the server is told so):
// every client behind it holds its own part, as if it came straight to the server; what one
// client uses up or earns (a ban) falls on it alone. The clients reach the proxy from 127.0.0.2
// and up, the proxy reaches the server from 127.0.0.9.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Server/AccountServer.h"
#include "tests/Server/StorageHttp.h"
#include "tests/Server/WsClient.h"
#include "tests/support/Peers.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Result = Proto::CONNECT_RESPONSE::Result;

constexpr const char* kProxy = "127.0.0.9";

class ProxyShares : public ::testing::Test {
protected:
    // The server behind nginx, trusting it, with the users given; nginx names the client as
    // `names_client` says.
    void Start(const std::vector<zvtest::FixtureUser>& users,
               const std::string& names_client = zvtest::NginxProxy::kAppendsForwardedFor)
    {
        running.server.ini()["Network"]["TrustedProxies"] = kProxy;
        ASSERT_NO_FATAL_FAILURE(running.Start(users));
        proxy = std::make_unique<zvtest::NginxProxy>(running.server.port(), kProxy, names_client);
    }

    // A request through the proxy from `from`.
    zvtest::CurlAnswer Curl(const char* from, const std::string& method, const std::string& target,
                            std::vector<std::string> args = {})
    {
        std::vector<std::string> argv = {"curl", "-s", "-i", "--interface", from, "-X", method};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(proxy->port()) + target);
        const auto r = zvtest::Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return zvtest::ParseCurlAnswer(r.out);
    }

    // A control logon through the proxy from `from`.
    Proto::CONNECT_RESPONSE::Command Logon(const char* from, const std::string& login, const std::string& password,
                                           const std::string& token = "")
    {
        return zvtest::LogonOnce(proxy->port(), login, password, token, from);
    }

    zvtest::AccountServer running;
    std::unique_ptr<zvtest::NginxProxy> proxy;
};

std::string NewUser(const std::string& login)
{
    return json{{"login", login}, {"name", login}, {"password", login + "-pw"}}.dump();
}

// Five wrong passwords from one client behind the proxy ban that client: its password logons are
// refused, while another client behind the same proxy logs on; the banned client's valid tokens
// are still served (a token logon, a refresh).
TEST_F(ProxyShares, ABanFallsOnTheForwardedClientAndSparesItsValidTokens)
{
    ASSERT_NO_FATAL_FAILURE(Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}}));
    const auto bob = Logon("127.0.0.2", "bob", "bob-pw");
    ASSERT_EQ(bob.result, Result::Success) << running.server.Log() << proxy->Log();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Logon("127.0.0.2", "alice", "typo").result, Result::CredentialsError) << i;
    EXPECT_TRUE(running.server.WaitLog("Fail2Ban::Banned: 127.0.0.2, interface: ClientApplication"))
        << running.server.Log();
    EXPECT_EQ(Logon("127.0.0.2", "alice", "alice-pw").result, Result::Banned);
    EXPECT_EQ(Logon("127.0.0.3", "alice", "alice-pw").result, Result::Success) << "another client of the proxy";
    EXPECT_EQ(Logon("127.0.0.2", "bob", "", bob.access_token).result, Result::Success) << "a valid token";
    const auto refreshed = Curl("127.0.0.2", "POST", "/api/v1.0/auth_refresh",
                                {"--data-binary", json{{"login", "bob"}, {"refresh_token", bob.refresh_token}}.dump()});
    EXPECT_EQ(refreshed.status, 200) << refreshed.body;
    EXPECT_EQ(running.server.Log().find("Fail2Ban::Banned: 127.0.0.9"), std::string::npos);
}

// Self-registrations are counted per client behind the proxy.
TEST_F(ProxyShares, RegistrationsAreCountedPerForwardedClient)
{
    running.server.ini()["Auth"]["RegistrationsPerAddress"] = "2";
    ASSERT_NO_FATAL_FAILURE(Start({{"alice", "alice-pw", "Alice"}}));
    for (const char* login : {"r1", "r2"})
        EXPECT_EQ(Curl("127.0.0.2", "POST", "/api/v1/register_user", {"--data-binary", NewUser(login)}).status, 200)
            << login;
    const auto refused = Curl("127.0.0.2", "POST", "/api/v1/register_user", {"--data-binary", NewUser("r3")});
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_TRUE(running.server.WaitLog("registration refused, the address made as many as it may within the hour "
                                       "(client: 127.0.0.2, limit: 2)"));
    const auto other = Curl("127.0.0.3", "POST", "/api/v1/register_user", {"--data-binary", NewUser("r4")});
    EXPECT_EQ(other.status, 200) << "another client of the proxy: " << other.body;
}

// Password reset requests are counted per client behind the proxy: one past its bound is refused
// (429) and sends nothing, while another client's request sends its mail.
TEST_F(ProxyShares, ResetRequestsAreCountedPerForwardedClient)
{
    zvtest::SmtpRelay relay({});
    running.server.ini()["Mail"] = {{"Enabled", "1"},           {"Host", "127.0.0.1"},
                                    {"Port", std::to_string(relay.port())},
                                    {"Security", "none"},       {"FromAddress", "noreply@example.org"},
                                    {"TimeoutSec", "5"}};
    running.server.ini()["Auth"]["ResetsPerAddress"] = "2";
    ASSERT_NO_FATAL_FAILURE(Start({{"alice", "alice-pw", "Alice"}}));
    zvtest::Sqlite(running.Main(), "update clients set email = 'alice@example.org' where login = 'alice'");
    const auto reset = [&](const char* from, const std::string& email) {
        return Curl(from, "POST", "/api/v1/password_reset/request", {"--data-binary", json{{"email", email}}.dump()});
    };
    EXPECT_EQ(reset("127.0.0.2", "x1@example.net").status, 200);
    EXPECT_EQ(reset("127.0.0.2", "x2@example.net").status, 200);
    const auto refused = reset("127.0.0.2", "alice@example.org");
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_EQ(refused.body, R"({"message":"Too many password reset requests from this address","result":429})");
    EXPECT_TRUE(running.server.WaitLog("Password reset refused, the address made as many requests as it may within "
                                       "the hour (client: 127.0.0.2, limit: 2)"));
    EXPECT_EQ(reset("127.0.0.3", "alice@example.org").status, 200) << "another client of the proxy";
    EXPECT_EQ(relay.WaitForMessages(1, 30s).size(), 1u);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(relay.Messages().size(), 1u) << "no mail for the refused request";
}

// Behind a proxy that names the client in X-Real-IP alone, and passes whatever X-Forwarded-For
// the client sends through as it came, the server reads the one header it is told the proxy
// writes: a client that sends a fresh X-Forwarded-For (and X-Real-IP) of its own with every
// request is still itself, for the registrations' bound and for the ban list alike, and another
// client of the proxy is served meanwhile.
TEST_F(ProxyShares, BehindAProxyThatSetsXRealIpTheClientsOwnForwardedForIsNotBelieved)
{
    running.server.ini()["Network"]["TrustedProxyHeader"] = "X-Real-IP";
    running.server.ini()["Auth"]["RegistrationsPerAddress"] = "2";
    ASSERT_NO_FATAL_FAILURE(Start({{"alice", "alice-pw", "Alice"}}, zvtest::NginxProxy::kSetsRealIp));
    int fresh = 0;
    const auto own_headers = [&fresh] {
        ++fresh;
        return std::vector<std::string>{"X-Forwarded-For: 10.1.2." + std::to_string(fresh),
                                        "X-Real-IP: 10.9.9." + std::to_string(fresh)};
    };
    const auto register_from = [&](const char* from, const std::string& login) {
        std::vector<std::string> args;
        for (const auto& h : own_headers())
            args.insert(args.end(), {"-H", h});
        args.insert(args.end(), {"--data-binary", NewUser(login)});
        return Curl(from, "POST", "/api/v1/register_user", args);
    };
    EXPECT_EQ(register_from("127.0.0.2", "r1").status, 200);
    EXPECT_EQ(register_from("127.0.0.2", "r2").status, 200);
    const auto refused = register_from("127.0.0.2", "r3");
    EXPECT_EQ(refused.status, 429) << refused.body << running.server.Log();
    EXPECT_TRUE(running.server.WaitLog("registration refused, the address made as many as it may within the hour "
                                       "(client: 127.0.0.2, limit: 2)"));
    EXPECT_EQ(register_from("127.0.0.3", "r4").status, 200) << "another client of the proxy";

    // Five wrong passwords, each on a connection of its own naming yet another address.
    const auto logon_from = [&](const char* from, const std::string& password) {
        std::string headers;
        for (const auto& h : own_headers())
            headers += h + "\r\n";
        zvtest::WsClient ws(proxy->port(), "/", headers, from);
        EXPECT_TRUE(ws.open());
        EXPECT_TRUE(ws.Send(zvtest::ConnectRequest(Proto::CONNECT_REQUEST::ChannelType::Control, "alice", password)));
        return zvtest::ConnectAnswer(ws, 30s).result;
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(logon_from("127.0.0.2", "typo"), Result::CredentialsError) << i;
    EXPECT_TRUE(running.server.WaitLog("Fail2Ban::Banned: 127.0.0.2, interface: ClientApplication"))
        << running.server.Log();
    EXPECT_EQ(logon_from("127.0.0.2", "alice-pw"), Result::Banned);
    EXPECT_EQ(logon_from("127.0.0.3", "alice-pw"), Result::Success) << "another client of the proxy";
    const std::string log = running.server.Log();
    EXPECT_EQ(log.find("Fail2Ban::Banned: 10."), std::string::npos);
    EXPECT_EQ(log.find("Fail2Ban::Banned: 127.0.0.9"), std::string::npos);
}

// Request bodies still arriving are held within the share of the client that sends them: one
// client behind the proxy that fills its share is refused further bodies, while another client's
// requests through the same proxy are served.
TEST_F(ProxyShares, BodyMemoryIsSharedByTheForwardedClients)
{
    running.server.ini()["Network"]["BodyMemoryLimit"] = std::to_string(16 << 20);
    ASSERT_NO_FATAL_FAILURE(Start({{"alice", "alice-pw", "Alice"}}));
    // Six bodies of 4 MiB from 127.0.0.2, 3 MiB of each sent: at most two fit into its 8 MiB.
    const std::string sent(3 << 20, ' ');
    std::vector<std::unique_ptr<zvtest::Conn>> bodies;
    for (int i = 0; i < 6; ++i) {
        bodies.push_back(std::make_unique<zvtest::Conn>(proxy->port(), "127.0.0.2"));
        ASSERT_TRUE(bodies.back()->connected());
        bodies.back()->Send("POST /api/v1.0/auth_refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                            std::to_string(4 << 20) + "\r\n\r\n" + sent);
    }
    ASSERT_TRUE(running.server.WaitLog("HTTP body refused", 4)) << running.server.Log().substr(0, 3000);
    EXPECT_NE(running.server.Log().find("of them by 127.0.0.2)"), std::string::npos);
    EXPECT_EQ(running.server.Log().find("of them by 127.0.0.9)"), std::string::npos);
    // Another client of the proxy is served meanwhile.
    EXPECT_EQ(Curl("127.0.0.3", "POST", "/api/v1.0/auth_refresh", {"--data-binary", "{}"}).status, 401);
    const auto registered = Curl("127.0.0.3", "POST", "/api/v1/register_user", {"--data-binary", NewUser("newbie")});
    EXPECT_EQ(registered.status, 200) << registered.body;
}

}  // namespace
