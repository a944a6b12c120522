// What reaches the server's log from outside, on the real server: tokens in query strings are
// hidden, and text a client chose (logins, display names) can neither end a log line nor start a
// forged one.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Server/AccountServer.h"

namespace {

using nlohmann::json;

// A line of our own making, as a client would try to slip it into the log.
const std::string kForged = "\r\n[2030-01-01 00:00:00.000] [System] [info] FORGED";
const std::string kForgedShown = "\\x0d\\x0a[2030-01-01 00:00:00.000] [System] [info] FORGED";

class LogLines : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(running_.server.Stop(), 0); }

    // One HTTP/1.1 exchange on a fresh connection; the whole answer.
    std::string Http(const std::string& method, const std::string& target, const std::string& body = "")
    {
        zvtest::Conn conn(running_.server.port());
        EXPECT_TRUE(conn.connected());
        conn.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                  (body.empty() ? "" : "Content-Type: application/json\r\n") +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return conn.ReadUntilClose();
    }

    // No line of the log begins with the forged time stamp.
    static bool HasForgedLine(const std::string& log) { return log.find("\n[2030-01-01") != std::string::npos; }

    zvtest::AccountServer running_;
};

TEST_F(LogLines, TokensInQueryStringsAreHidden)
{
    running_.Start({{"alice", "alice-pw", "Alice"}});
    struct Case {
        std::string target, logged;
    } cases[] = {
        // The API's unknown route logs the query it was given.
        {"/api/v1/no_such_view?x=1&access_token=SECRET-A1&t=SECRET-A2",
         "API bad request (method: 2, version: 1, query: 'v1/no_such_view?x=1&access_token=***&t=***'"},
        // A static file that is not there is logged with its target.
        {"/assets/missing.js?t=SECRET-B1&token=SECRET-B2&v=3",
         "WebServer :: Missing resource requested: /assets/missing.js?t=***&token=***&v=3"},
    };
    for (const auto& c : cases) {
        const std::string answer = Http("GET", c.target);
        EXPECT_FALSE(answer.empty()) << c.target;
        EXPECT_TRUE(running_.server.WaitLog(c.logged)) << running_.server.Log();
    }
    const std::string log = running_.server.Log();
    EXPECT_EQ(log.find("SECRET-"), std::string::npos) << log;
}

TEST_F(LogLines, ClientTextCannotForgeLines)
{
    running_.Start({{"alice", "alice-pw", "Alice"}},
                   "update enterprise set value = '1' where key = 'allow_register_on_client'");

    // A logon naming an unknown login: its login is logged with the refusal.
    Proto::CONNECT_RESPONSE::Command reply;
    running_.Logon("ghost" + kForged, "x", reply);
    EXPECT_TRUE(running_.server.WaitLog("Account not found (login: ghost" + kForgedShown)) << running_.server.Log();

    // A logged-on user renames himself and registers an account through his client; the
    // escape sequence that would clear a terminal is shown, not run.
    auto alice = running_.Logon("alice", "alice-pw", reply);
    ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    ASSERT_TRUE(alice->Send(json{{"user_update_request", {{"action", 2}, {"name", "Alice\x1b[2J" + kForged}}}}.dump()));
    ASSERT_TRUE(alice->ReceiveUntil("user_update_response").has_value());
    ASSERT_TRUE(alice->Send(json{{"user_update_request",
                                  {{"action", 1}, {"name", "Newbie"}, {"login", "newbie" + kForged}, {"password", "pw"}}}}
                                .dump()));
    ASSERT_TRUE(alice->ReceiveUntil("user_update_response").has_value());
    EXPECT_TRUE(running_.server.WaitLog("ChangeMeta received (client_id: " + std::to_string(running_.IdOf("alice")) +
                                        ", name: Alice\\x1b[2J" + kForgedShown))
        << running_.server.Log();
    EXPECT_TRUE(running_.server.WaitLog("login: newbie" + kForgedShown)) << running_.server.Log();

    // A login with line breaks is no login: the API refuses to register it, and a logon that names
    // it is logged escaped.
    const std::string login = "api-user" + kForged;
    const std::string answer =
        Http("POST", "/api/v1/register_user", json{{"name", "Api"}, {"login", login}, {"password", "api-pw"}}.dump());
    EXPECT_EQ(answer.find("\"user_id\""), std::string::npos) << answer;
    auto api_user = running_.Logon(login, "api-pw", reply);
    EXPECT_NE(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    EXPECT_TRUE(running_.server.WaitLog("api-user" + kForgedShown)) << running_.server.Log();

    const std::string log = running_.server.Log();
    EXPECT_FALSE(HasForgedLine(log)) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(LogLines, BytesThatAreNoUtf8AndC1ControlsAreShownEscaped)
{
    running_.Start({{"alice", "alice-pw", "Alice"}});
    // A User-Agent with a lone CSI (0x9b, which a terminal may run as "ESC ["), the same as UTF-8,
    // stray bytes and a cut sequence, around text in UTF-8 that is kept as it is.
    const std::string agent = "probe\x9b" "2J \xc2\x9b" "31m \xff\xfe \xe9t\xe9 \xd0\x96\xd1\x83\xd0\xba \xe2\x82";
    zvtest::Conn conn(running_.server.port());
    ASSERT_TRUE(conn.connected());
    conn.Send("GET /?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_NE(conn.ReadUntil("\r\n\r\n").find("101"), std::string::npos);
    const std::string shown = "ua=probe\\x9b2J \\xc2\\x9b31m \\xff\\xfe \\xe9t\\xe9 \xd0\x96\xd1\x83\xd0\xba \\xe2\\x82";
    EXPECT_TRUE(running_.server.WaitLog("HTTP upgrade request: 127.0.0.1:")) << running_.server.Log();
    EXPECT_TRUE(running_.server.WaitLog("WS accept start: 127.0.0.1:")) << running_.server.Log();
    const std::string log = running_.server.Log();
    size_t at = 0, seen = 0;
    while ((at = log.find(shown, at)) != std::string::npos) {
        ++seen;
        at += shown.size();
    }
    EXPECT_EQ(seen, 2u) << log;  // the upgrade's line and the WebSocket's
    for (const std::string raw : {"\x9b" "2J", "\xc2\x9b", "\xff", "\xfe", "\xe9t\xe9"})
        EXPECT_EQ(log.find(raw), std::string::npos) << raw;
}

}  // namespace
