// What anyone may make on the server, through the real server: the accounts one address may
// register, and the chat one user may have stored over time. The attackers use several accounts
// from few addresses; a user elsewhere is served beside them.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/Server/AccountServer.h"
#include "tests/support/Process.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Result = Proto::CONNECT_RESPONSE::Result;
using zvtest::HttpAnswer;
using zvtest::Register;

// Each of two addresses registers accounts until refused: the bound of the hour, then 429 in the
// command's own answer; a registration that fails (a login already taken) does not count. An
// address elsewhere registers, and its new account logs on.
TEST(AccountBounds, OneAddressRegistersOnlyItsBoundOfAccountsAnHour)
{
    zvtest::AccountServer running;
    running.server.ini()["Auth"]["RegistrationsPerAddress"] = "6";
    running.Start({{"alice", "alice-pw", "Alice"}});
    const int port = running.server.port();

    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        const std::string prefix = std::string("a") + from[8] + "-";
        EXPECT_EQ(Register(port, from, "alice").status, 409) << "taken: it does not count";
        int made = 0;
        for (int i = 0; i < 10; ++i) {
            const HttpAnswer a = Register(port, from, prefix + std::to_string(i));
            if (a.status == 200) {
                ++made;
                continue;
            }
            EXPECT_EQ(a.status, 429) << a.body;
            EXPECT_EQ(json::parse(a.body, nullptr, false),
                      (json{{"code", 429}, {"message", "Too many registrations from this address"}}));
        }
        EXPECT_EQ(made, 6) << from;
        EXPECT_EQ(running.IdOf(prefix + "9"), -1);
    }
    EXPECT_TRUE(running.server.WaitLog("registration refused, the address made as many as it may"));

    const HttpAnswer own = Register(port, "127.0.0.4", "newcomer");
    EXPECT_EQ(own.status, 200) << own.body;
    Proto::CONNECT_RESPONSE::Command reply;
    auto ws = running.Logon("newcomer", "newcomer-pw", reply, nullptr, "127.0.0.4");
    EXPECT_EQ(reply.result, Result::Success);
}

std::string Chat(const std::string& guid, std::int64_t to, const std::string& text)
{
    return json{{"delivery_messages", {{{"guid", guid}, {"type", 1}, {"subscriber_id", to}, {"text", text}}}}}.dump();
}

// Two accounts of one address write large messages to bob as fast as they can: each has only his
// budget of the hour stored, the rest refused (dropped, as the chat drops a message it refuses).
// alice, elsewhere, still writes to bob, and he gets it.
TEST(AccountBounds, StoredChatOfOneUserIsBoundedOverTime)
{
    zvtest::AccountServer running;
    running.server.ini()["Chat"]["BytesPerUserPerHour"] = "1048576";
    running.Start({{"alice", "alice-pw", "Alice"},
                   {"bob", "bob-pw", "Bob"},
                   {"m1", "m1-pw", "M1"},
                   {"m2", "m2-pw", "M2"}});
    const std::int64_t bob_id = running.IdOf("bob");
    const auto history = [&](const std::string& sql) {
        const auto r = zvtest::Run({"sqlite3", (running.server.dir() / "db" / "history.db").string(),
                                    ".timeout 5000", sql});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return r.out;
    };

    Proto::CONNECT_RESPONSE::Command reply;
    auto bob = running.Logon("bob", "bob-pw", reply, nullptr, "127.0.0.5");
    ASSERT_EQ(reply.result, Result::Success);
    constexpr int kMessages = 30;
    const std::string large(60000, 'x');
    std::vector<std::unique_ptr<zvtest::WsClient>> attackers;
    for (const char* login : {"m1", "m2"}) {
        attackers.push_back(running.Logon(login, std::string(login) + "-pw", reply, nullptr, "127.0.0.2"));
        ASSERT_EQ(reply.result, Result::Success);
    }
    for (int i = 0; i < kMessages; ++i)
        for (size_t a = 0; a < attackers.size(); ++a)
            ASSERT_TRUE(attackers[a]->Send(Chat("m" + std::to_string(a) + "-" + std::to_string(i), bob_id, large)));

    // Each batch is either stored or refused.
    for (const char* login : {"m1", "m2"}) {
        const std::int64_t id = running.IdOf(login);
        const auto settled = [&] {
            const std::string stored = history("select count(*) from messages where author_id = " + std::to_string(id));
            const size_t refused = zvtest::Count(running.server.Log(), "Chat bytes per hour used up (sender_id: " +
                                                                           std::to_string(id) + ",");
            return !stored.empty() && std::stoul(stored) + refused == kMessages;
        };
        EXPECT_TRUE(zvtest::WaitFor(settled, 60s, 50ms)) << login;
        const std::string stored = history("select count(*) || '|' || coalesce(sum(length(text_value)), 0) from "
                                           "messages where author_id = " + std::to_string(id));
        const auto bar = stored.find('|');
        ASSERT_NE(bar, std::string::npos) << stored;
        EXPECT_GE(std::stoul(stored.substr(0, bar)), 1u) << login;
        EXPECT_LT(std::stoul(stored.substr(0, bar)), 18u) << login;
        EXPECT_LE(std::stoul(stored.substr(bar + 1)), 1048576u) << login;
    }

    auto alice = running.Logon("alice", "alice-pw", reply, nullptr, "127.0.0.4");
    ASSERT_EQ(reply.result, Result::Success);
    ASSERT_TRUE(alice->Send(Chat("from-alice", bob_id, "hello bob")));
    EXPECT_TRUE(bob->ReceiveUntil("hello bob", nullptr, 30s).has_value());
    EXPECT_EQ(history("select count(*) from messages where guid = 'from-alice'"), "1\n");
}

}  // namespace
