// Logins that only look like another's, on the real server: a new login with white space at an
// end, a blank-looking or invisible character or a combining accent, or one equal to an existing
// login but for letter case, is refused, by the registration of the API and by a client's own
// registration alike; nothing is made under it and nobody logs on with it. An account that holds
// such a login already keeps it and logs on as before. The clients come from 127.0.0.2.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Server/AccountServer.h"
#include "tests/support/Process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Result = Proto::CONNECT_RESPONSE::Result;

constexpr const char* kClient = "127.0.0.2";

// A registration through the API from the client's address: the HTTP status.
int Register(int port, const std::string& login)
{
    const std::string body = json{{"name", "Alice"}, {"login", login}, {"password", "lookalike-pw"}}.dump();
    zvtest::Conn c(port, kClient);
    EXPECT_TRUE(c.connected());
    c.Send("POST /api/v1/register_user HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    const std::string raw = c.ReadUntilClose(30s);
    return raw.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(raw.substr(9, 3)) : 0;
}

TEST(LookalikeLogins, AreNobodysNewLogin)
{
    zvtest::AccountServer running;
    // Carol's login, with its no-break space, was given before such logins were refused.
    const std::string carol = "carol\u00a0";
    // The logons of the logins refused below find no account: not guesses to ban the client for.
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    running.Start({{"alice", "alice-pw", "Alice"}, {carol, "carol-pw", "Carol"}});
    const int port = running.server.port();

    const struct {
        const char* name;
        std::string login;
        int status;  // 400 could pass for another, 409 taken
    } cases[] = {
        {"Braille blank after", "alice\u2800", 400},
        {"Braille blank before", "\u2800alice", 400},
        {"ideographic space", "alice\u3000", 400},
        {"en quad", "alice\u2000", 400},
        {"no-break space", "alice\u00a0", 400},
        {"narrow no-break space", "alice\u202f", 400},
        {"medium mathematical space", "alice\u205f", 400},
        {"Arabic number sign", "alice\u0600", 400},
        {"Syriac abbreviation mark", "alice\u070f", 400},
        {"combining acute accent", "alice\u0301", 400},
        {"combining acute accent before", "\u0301alice", 400},
        {"musical null notehead", "alice\U0001D159", 400},
        {"space before", " alice", 400},
        {"space after", "alice ", 400},
        {"capitals", "ALICE", 409},
        {"a capital", "Alice", 409},
        {"another's case of a login that is not clear itself", "CAROL\u00a0", 409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Register(port, c.login), c.status);
        EXPECT_EQ(running.IdOf(c.login), -1);
        Proto::CONNECT_RESPONSE::Command reply;
        auto ws = running.Logon(c.login, "lookalike-pw", reply, nullptr, kClient);
        EXPECT_EQ(reply.result, Result::AccountNotFound);
    }
    EXPECT_EQ(zvtest::Sqlite(running.Main(), "select count(*) from clients where name = 'Alice'"), "1\n");

    // A client's own registration is held to the same check.
    Proto::CONNECT_RESPONSE::Command reply;
    auto alice = running.Logon("alice", "alice-pw", reply, nullptr, kClient);
    ASSERT_EQ(reply.result, Result::Success);
    const auto registers = [&](const std::string& login) {
        EXPECT_TRUE(alice->Send(json{{"user_update_request",
                                      {{"action", 1}, {"id", 7}, {"name", "Alice"}, {"login", login},
                                       {"password", "lookalike-pw"}}}}
                                    .dump()));
        const auto text = alice->ReceiveUntil("user_update_response");
        return text ? json::parse(*text)["user_update_response"].value("result", -1) : -1;
    };
    EXPECT_EQ(registers("ALICE"), 3);  // taken
    EXPECT_NE(registers("alice\u2800"), 1);
    EXPECT_EQ(running.IdOf("ALICE"), -1);
    EXPECT_EQ(running.IdOf("alice\u2800"), -1);
    EXPECT_EQ(registers("alice2"), 1);
    EXPECT_NE(running.IdOf("alice2"), -1);
    EXPECT_EQ(Register(port, "alicia"), 200);

    // The account that holds a login of the old kind keeps it.
    auto back = running.Logon(carol, "carol-pw", reply, nullptr, kClient);
    EXPECT_EQ(reply.result, Result::Success);
    EXPECT_EQ(running.server.Stop(), 0);
}

}  // namespace
