// The token endpoints of the real server, called with curl: refresh tokens from a password logon
// exchanged once, racing exchanges, logout, and the browser's refresh cookie.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <thread>

#include "tests/Server/AccountServer.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct HttpAnswer {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
};

HttpAnswer ParseCurl(const std::string& out)
{
    HttpAnswer a;
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos)
        return a;
    std::istringstream head(out.substr(0, end));
    std::string line;
    std::getline(head, line);
    if (line.size() > 12)
        a.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        a.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    a.body = out.substr(end + 4);
    return a;
}

class TokenEndpoints : public ::testing::Test {
protected:
    void SetUp() override { running_.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}}); }
    void TearDown() override
    {
        sessions_.clear();
        EXPECT_EQ(running_.server.Stop(), 0);
    }

    std::string Url(const std::string& endpoint) const
    {
        return "http://127.0.0.1:" + std::to_string(running_.server.port()) + "/api/v1.0/" + endpoint;
    }

    HttpAnswer Post(const std::string& endpoint, const std::string& body, const std::vector<std::string>& headers = {})
    {
        std::vector<std::string> argv = {"curl", "-s", "-i", "-X", "POST", "-H", "Content-Type: application/json",
                                         "--data-binary", body};
        for (const auto& h : headers) {
            argv.push_back("-H");
            argv.push_back(h);
        }
        argv.push_back(Url(endpoint));
        const auto r = zvtest::Run(argv);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return ParseCurl(r.out);
    }

    Proto::CONNECT_RESPONSE::Command LogonAlice()
    {
        Proto::CONNECT_RESPONSE::Command reply;
        sessions_.push_back(running_.Logon("alice", "alice-pw", reply));
        EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
        EXPECT_EQ(reply.refresh_token.size(), 64u);
        return reply;
    }

    static std::string RefreshBody(const std::string& token)
    {
        return json{{"login", "alice"}, {"refresh_token", token}}.dump();
    }

    zvtest::AccountServer running_;
    std::vector<std::unique_ptr<zvtest::WsClient>> sessions_;
};

TEST_F(TokenEndpoints, RefreshTokenIsExchangedOnce)
{
    const auto logon = LogonAlice();
    // Only the keyed hash is stored.
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select count(*), length(token_hash) from refresh_tokens"), "1|43\n");
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select count(*) from refresh_tokens where token_hash = '" +
                                                  logon.refresh_token + "'"),
              "0\n");

    const HttpAnswer first = Post("auth_refresh", RefreshBody(logon.refresh_token));
    ASSERT_EQ(first.status, 200) << first.body;
    const json tokens = json::parse(first.body);
    EXPECT_EQ(tokens["result"], 200);
    EXPECT_EQ(tokens["token_type"], "Bearer");
    EXPECT_EQ(tokens["refresh_expires_in"], 2592000);
    EXPECT_EQ(tokens["expires_in"], 604800);
    const std::string successor = tokens["refresh_token"];
    EXPECT_EQ(successor.size(), 64u);

    const HttpAnswer reuse = Post("auth_refresh", RefreshBody(logon.refresh_token));
    EXPECT_EQ(reuse.status, 401);
    EXPECT_EQ(reuse.body, R"({"message":"Unauthorized","result":401})");
    EXPECT_EQ(Post("auth_refresh", RefreshBody(successor)).status, 200);
    EXPECT_EQ(Post("auth_refresh", json{{"login", "nobody"}, {"refresh_token", "x"}}.dump()).status, 404);
    EXPECT_EQ(Post("auth_refresh", "not json").status, 400);
}

TEST_F(TokenEndpoints, ParallelExchangesOfOneTokenGiveExactlyOneSuccess)
{
    const auto logon = LogonAlice();
    constexpr int kClients = 8;
    std::vector<std::unique_ptr<zvtest::Process>> curls;
    for (int i = 0; i < kClients; ++i)
        curls.push_back(std::make_unique<zvtest::Process>(
            std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                     "--data-binary", RefreshBody(logon.refresh_token), Url("auth_refresh")},
            std::map<std::string, std::string>{},
            (running_.server.dir() / ("curl" + std::to_string(i) + ".out")).string()));
    std::map<std::string, int> statuses;
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(curls[i]->Wait(60s), 0);
        ++statuses[zvtest::ReadFile(running_.server.dir() / ("curl" + std::to_string(i) + ".out"))];
    }
    EXPECT_EQ(statuses, (std::map<std::string, int>{{"200", 1}, {"401", kClients - 1}}));
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select count(*) from refresh_tokens where revoked_at is null"), "1\n");
}

TEST_F(TokenEndpoints, LogoutRevokesBothTokens)
{
    const auto logon = LogonAlice();
    const HttpAnswer out = Post("auth_logout", json{{"refresh_token", logon.refresh_token}}.dump(),
                                {"Authorization: Bearer " + logon.access_token});
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(out.body, R"({"message":"OK","result":200})");
    EXPECT_EQ(Post("auth_refresh", RefreshBody(logon.refresh_token)).status, 401);
    // The access token is refused from then on.
    EXPECT_EQ(Post("auth_logout", "", {"Authorization: Bearer " + logon.access_token}).status, 401);
    EXPECT_EQ(zvtest::Sqlite(running_.Main(), "select reason from jwt_revoked"), "logout\n");
}

TEST_F(TokenEndpoints, BrowserKeepsTheRefreshTokenInAnHttpOnlyCookie)
{
    const auto logon = LogonAlice();
    const std::string slot = "browser-tab-0001";
    const std::string cookie = "zv_refresh_" + slot;
    const std::string body = json{{"login", "alice"}, {"cookie_slot", slot}}.dump();

    const HttpAnswer refreshed = Post("auth_refresh", body, {"Cookie: " + cookie + "=" + logon.refresh_token});
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    ASSERT_EQ(refreshed.headers.count("set-cookie"), 1u);
    const std::string set_cookie = refreshed.headers.find("set-cookie")->second;
    const std::string prefix = cookie + "=";
    ASSERT_EQ(set_cookie.rfind(prefix, 0), 0u) << set_cookie;
    const std::string successor = set_cookie.substr(prefix.size(), 64);
    EXPECT_EQ(set_cookie, prefix + successor + "; Path=/api/v1.0; Max-Age=2592000; HttpOnly; Secure; SameSite=Strict");
    const json answer = json::parse(refreshed.body);
    EXPECT_EQ(answer["refresh_cookie"], true);
    EXPECT_FALSE(answer.contains("refresh_token"));
    EXPECT_FALSE(answer.contains("refresh_expires_in"));
    EXPECT_TRUE(answer.contains("access_token"));

    // Another site's page cannot use the cookie.
    const HttpAnswer foreign = Post("auth_refresh", body,
                                    {"Cookie: " + cookie + "=" + successor, "Origin: https://evil.example"});
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.headers.count("set-cookie"), 0u);

    // The cookie alone refreshes again; a logout deletes it.
    EXPECT_EQ(Post("auth_refresh", body, {"Cookie: " + cookie + "=" + successor}).status, 200);
    const HttpAnswer out = Post("auth_logout", json{{"cookie_slot", slot}}.dump(),
                                {"Authorization: Bearer " + logon.access_token});
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.headers.find("set-cookie")->second,
              cookie + "=; Path=/api/v1.0; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace

namespace {

// One refusal of a control logon, by its result code.
int LogonResult(int port, const std::string& login, const std::string& password, const std::string& token)
{
    zvtest::WsClient ws(port);
    EXPECT_TRUE(ws.open());
    const Proto::CONNECT_REQUEST::Command request(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                  Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test", login,
                                                  password, token, "");
    EXPECT_TRUE(ws.Send(request.Serialize()));
    const auto text = ws.ReceiveUntil("connect_response");
    Proto::CONNECT_RESPONSE::Command reply;
    if (!text || !reply.Parse(*text))
        return -1;
    return static_cast<int>(reply.result);
}

// Refresh tokens guessed for a login, whether it exists (401) or not (404), count towards the ban
// of the address as wrong passwords do; a refresh consumed by its holder's other request does not.
// The ban guards passwords: a valid refresh token is still exchanged from the banned address, a
// guessed one is answered "Banned".
TEST_F(TokenEndpoints, GuessedRefreshTokensBanTheAddress)
{
    const auto logon = LogonAlice();
    const HttpAnswer used = Post("auth_refresh", RefreshBody(logon.refresh_token));
    ASSERT_EQ(used.status, 200) << used.body;
    EXPECT_EQ(Post("auth_refresh", RefreshBody(logon.refresh_token)).status, 401) << "raced, not guessed";
    const std::string successor = json::parse(used.body)["refresh_token"];
    for (const auto& [login, status] : std::vector<std::pair<std::string, int>>{
             {"nobody", 404}, {"alice", 401}, {"ghost", 404}, {"bob", 401}}) {
        const HttpAnswer a = Post("auth_refresh", json{{"login", login}, {"refresh_token", "guess"}}.dump());
        EXPECT_EQ(a.status, status) << login << ": " << a.body;
    }
    const HttpAnswer fresh = Post("auth_refresh", RefreshBody(successor));
    ASSERT_EQ(fresh.status, 200) << "four guesses do not ban: " << fresh.body;
    EXPECT_EQ(Post("auth_refresh", json{{"login", "alice"}, {"refresh_token", "guess"}}.dump()).status, 403)
        << "the fifth bans, and is answered so";
    const HttpAnswer served = Post("auth_refresh", RefreshBody(json::parse(fresh.body)["refresh_token"]));
    EXPECT_EQ(served.status, 200) << "a valid refresh token proves no guessing: " << served.body;
    const HttpAnswer banned = Post("auth_refresh", json{{"login", "alice"}, {"refresh_token", "guess"}}.dump());
    EXPECT_EQ(banned.status, 403);
    EXPECT_EQ(banned.body, R"({"message":"Banned","result":403})");
    EXPECT_EQ(LogonResult(running_.server.port(), "bob", "bob-pw", ""), 7) << "the password logon is banned";
}

// A probe of logins with tokens that are not the server's: a login nobody has is answered 8 and
// costs nothing, however often; every login it finds taken (2) is a guess, and the fifth bans.
TEST_F(TokenEndpoints, TokenLogonsNamingALoginBanTheAddress)
{
    const int port = running_.server.port();
    for (int round = 0; round < 3; ++round)
        for (const char* login : {"nobody", "ghost", "someone"})
            EXPECT_EQ(LogonResult(port, login, "", "bad.token.here"), 8) << login;
    for (const char* login : {"alice", "bob", "alice", "bob"})
        EXPECT_EQ(LogonResult(port, login, "", "bad.token.here"), 2) << login;
    EXPECT_EQ(LogonResult(port, "alice", "alice-pw", ""), 1) << "four guesses do not ban";
    EXPECT_EQ(LogonResult(port, "bob", "", "bad.token.here"), 2);
    EXPECT_EQ(LogonResult(port, "bob", "bob-pw", ""), 7);
    EXPECT_EQ(LogonResult(port, "alice", "alice-pw", ""), 1) << "alice logged on from the address";
}

// A password change ends every token issued up to it, those refreshed in its own second
// included; the logon with the new password right after it keeps its token, and the session that
// made the change goes on.
TEST_F(TokenEndpoints, APasswordChangeEndsTheTokensOfItsOwnSecond)
{
    const int port = running_.server.port();
    const auto logon = LogonAlice();
    zvtest::WsClient& own = *sessions_.back();
    // The refreshes and the change share one second (on a machine too busy for that, some share
    // it and the others come before it).
    std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 10ms);
    std::vector<std::string> refreshed;
    std::string refresh = logon.refresh_token;
    for (int i = 0; i < 2; ++i) {
        const HttpAnswer a = Post("auth_refresh", RefreshBody(refresh));
        ASSERT_EQ(a.status, 200) << a.body;
        refreshed.push_back(json::parse(a.body)["access_token"]);
        refresh = json::parse(a.body)["refresh_token"];
    }
    ASSERT_TRUE(own.Send(json{{"user_update_request", {{"action", 2}, {"password", "alice-pw2"}}}}.dump()));
    ASSERT_TRUE(own.ReceiveUntil("user_update_response").has_value());
    Proto::CONNECT_RESPONSE::Command after;
    sessions_.push_back(running_.Logon("alice", "alice-pw2", after));
    ASSERT_EQ(after.result, Proto::CONNECT_RESPONSE::Result::Success);

    for (size_t i = 0; i < refreshed.size(); ++i)
        EXPECT_EQ(LogonResult(port, "", "", refreshed[i]), 2) << "refreshed token " << i;
    EXPECT_EQ(LogonResult(port, "", "", logon.access_token), 2) << "the changing session's own token";
    EXPECT_EQ(Post("auth_refresh", RefreshBody(refresh)).status, 401);
    EXPECT_EQ(LogonResult(port, "", "", after.access_token), 1) << "the logon after the change";
    EXPECT_EQ(Post("auth_refresh", RefreshBody(after.refresh_token)).status, 200);
    // The session that made the change still acts.
    ASSERT_TRUE(own.Send(json{{"user_update_request", {{"action", 2}, {"phone", "1"}}}}.dump()));
    EXPECT_TRUE(own.ReceiveUntil("user_update_response").has_value());
}

// The office every colleague of the ban test logs on from.
constexpr const char* kOffice = "127.0.0.2";

// Many people share one address (an office, a carrier's NAT): five wrong passwords for accounts that
// never logged on from there (three colleagues who mistype 2, 2 and 1 times before their first logon
// there) ban it, but the ban guards passwords only. Everyone else's token logons and token
// refreshes from there are still served, and so are the password logons of accounts that logged on
// from there (also after a restart); the others' password logons are refused until the ban lifts
// after [Security] BanSeconds, and served after; a ban made before a restart lifts as well.

TEST(BanList, ColleaguesWhoMistypeLockNobodyOutForGood)
{
    zvtest::AccountServer running;
    running.server.ini()["Security"]["BanSeconds"] = "20";
    ASSERT_NO_FATAL_FAILURE(running.Start({{"alice", "alice-pw", "Alice"},
                                           {"bob", "bob-pw", "Bob"},
                                           {"carol", "carol-pw", "Carol"},
                                           {"dave", "dave-pw", "Dave"},
                                           {"erin", "erin-pw", "Erin"}}));
    const int port = running.server.port();
    using Result = Proto::CONNECT_RESPONSE::Result;
    const auto logon = [&](const std::string& login, const std::string& password, const std::string& token,
                           const char* from = kOffice) {
        return zvtest::LogonOnce(port, login, password, token, from);
    };
    const auto refresh = [&](const std::string& login, const std::string& token) {
        const auto r = zvtest::Run({"curl", "-s", "-i", "--interface", kOffice, "-X", "POST", "-H",
                                    "Content-Type: application/json", "--data-binary",
                                    json{{"login", login}, {"refresh_token", token}}.dump(),
                                    "http://127.0.0.1:" + std::to_string(port) + "/api/v1.0/auth_refresh"});
        return ParseCurl(r.out);
    };
    const auto mistype = [&](const std::vector<std::pair<std::string, int>>& colleagues) {
        for (const auto& [login, times] : colleagues)
            for (int i = 0; i < times; ++i)
                EXPECT_EQ(logon(login, "typo", "").result, Result::CredentialsError) << login;
    };

    // Dave and Erin logged on this morning: they hold their tokens.
    auto dave = logon("dave", "dave-pw", "");
    auto erin = logon("erin", "erin-pw", "");
    ASSERT_EQ(dave.result, Result::Success);
    ASSERT_EQ(erin.result, Result::Success);
    std::string erin_refresh = erin.refresh_token;

    mistype({{"alice", 2}, {"bob", 2}, {"carol", 1}});
    ASSERT_TRUE(running.server.WaitLog("Fail2Ban::Banned: 127.0.0.2, interface: ClientApplication, for 20 s"));
    const auto banned_for_now = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(logon("dave", "", dave.access_token).result, Result::Success) << "a token logon";
        const HttpAnswer refreshed = refresh("erin", erin_refresh);
        EXPECT_EQ(refreshed.status, 200) << refreshed.body;
        if (refreshed.status == 200)
            erin_refresh = json::parse(refreshed.body)["refresh_token"];
        EXPECT_EQ(logon("erin", "", json::parse(refreshed.body).value("access_token", "")).result, Result::Success);
        EXPECT_EQ(logon("erin", "erin-pw", "").result, Result::Success) << "the password of one known here";
        EXPECT_EQ(logon("carol", "carol-pw", "").result, Result::Banned) << "a password never logged on with here";
        EXPECT_EQ(logon("erin", "erin-pw", "", "127.0.0.3").result, Result::Success) << "another address";
    };
    banned_for_now("right after the ban");
    EXPECT_TRUE(zvtest::WaitFor([&] { return logon("alice", "alice-pw", "").result == Result::Success; },
                                std::chrono::seconds(90), std::chrono::seconds(1)))
        << "the ban lifts";

    // A ban made before a restart lifts too. Alice has logged on from the office meanwhile: her
    // mistypes there would count against her account, so the guesses are at the others'.
    mistype({{"bob", 3}, {"carol", 2}});
    ASSERT_TRUE(running.server.WaitLog("Fail2Ban::Banned: 127.0.0.2, interface: ClientApplication, for 20 s", 2));
    ASSERT_EQ(running.server.Stop(), 0);
    std::filesystem::rename(running.server.log_path(), running.server.log_path() + ".1");
    ASSERT_TRUE(running.server.Start()) << running.server.Log();
    ASSERT_TRUE(running.server.WaitLog("Fail2Ban::Loaded: 1 bans"));
    banned_for_now("after the restart");
    // Tokens that are not the server's are guesses, refused as the ban's (and counted).
    EXPECT_EQ(logon("dave", "", "not.a.token").result, Result::Banned) << "a token that is not the server's";
    EXPECT_EQ(refresh("erin", "guess").status, 403) << "a guessed refresh token";
    EXPECT_TRUE(zvtest::WaitFor([&] { return logon("bob", "bob-pw", "").result == Result::Success; },
                                std::chrono::seconds(90), std::chrono::seconds(1)))
        << "the ban lifts after the restart";
    EXPECT_EQ(running.server.Stop(), 0);
}

}  // namespace
