// What one user's or one address's logons may take from everybody else, through the real server: a
// session logged on that asks to log on again, the sessions one user and one address may hold, and
// the places the password checks of one address or one account hold while they wait for the
// credential pool.
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Server/AccountServer.h"

namespace {

using namespace std::chrono_literals;
using zvtest::WsClient;
using Result = Proto::CONNECT_RESPONSE::Result;
using Channel = Proto::CONNECT_REQUEST::ChannelType;

std::string Request(Channel channel, const std::string& login, const std::string& password,
                    const std::string& token = "", const std::string& instance = "")
{
    return Proto::CONNECT_REQUEST::Command(Proto::CONNECT_REQUEST::ClientType::Undefined, channel, 0, "test", login,
                                           password, token, instance)
        .Serialize();
}

// The next connect_response of the client (a default one, result 0, when none comes).
Proto::CONNECT_RESPONSE::Command Answer(WsClient& ws, std::chrono::milliseconds timeout = 10s)
{
    Proto::CONNECT_RESPONSE::Command reply;
    if (const auto text = ws.ReceiveUntil("connect_response", nullptr, timeout)) {
        EXPECT_TRUE(reply.Parse(*text)) << *text;
    }
    return reply;
}

// A client from `address` (told to the server as a trusted proxy would), or from loopback.
std::unique_ptr<WsClient> Open(int port, const std::string& address = "")
{
    auto ws = std::make_unique<WsClient>(port, "/", address.empty() ? "" : "X-Forwarded-For: " + address + "\r\n");
    EXPECT_TRUE(ws->open()) << address;
    return ws;
}

// Logs a new client on; its connect_response.
Proto::CONNECT_RESPONSE::Command LogOn(std::unique_ptr<WsClient>& ws, int port, const std::string& request,
                                       const std::string& address = "")
{
    ws = Open(port, address);
    EXPECT_TRUE(ws->Send(request));
    return Answer(*ws);
}

TEST(LogonShares, ALoggedOnSessionAskingToLogOnAgainIsAnsweredAtOnceWithNothingChecked)
{
    zvtest::AccountServer running;
    running.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> alice;
    const auto first = LogOn(alice, port, Request(Channel::Control, "alice", "alice-pw", "", "desk"));
    ASSERT_EQ(first.result, Result::Success);

    // Wrong passwords, her own, her token, the same instance: each the registry's answer to a
    // second logon, and none checked (a wrong one would count against the address, five ban it).
    const std::vector<std::string> again = {
        Request(Channel::Control, "alice", "wrong"),
        Request(Channel::Control, "bob", "guess", "", "desk"),
        Request(Channel::Control, "alice", "alice-pw", "", "desk"),
        Request(Channel::Control, "alice", "", first.access_token),
        Request(Channel::Media, "", "", first.access_token),
    };
    for (int round = 0; round < 6; ++round)
        for (const auto& request : again) {
            ASSERT_TRUE(alice->Send(request));
            EXPECT_EQ(Answer(*alice).result, Result::ServerError) << request;
        }
    EXPECT_EQ(running.server.Log().find("Credentials error"), std::string::npos);
    EXPECT_EQ(running.server.Log().find("Adopting active command session"), std::string::npos);

    // Her session goes on as it was, and the address is not banned.
    std::unique_ptr<WsClient> bob;
    ASSERT_EQ(LogOn(bob, port, Request(Channel::Control, "bob", "bob-pw")).result, Result::Success);
    std::unique_ptr<WsClient> media;
    EXPECT_EQ(LogOn(media, port, Request(Channel::Media, "", "", first.access_token)).result, Result::Success);
    EXPECT_TRUE(alice->Send(R"({"disconnect":{}})"));
    EXPECT_TRUE(running.server.WaitLog("Logouted (client_id: " + std::to_string(running.IdOf("alice"))));
}

// A user holds at most SessionsPerUser records: command sessions (a dropped one included until
// it is taken over or swept) and channels. A dropped session is taken over at the bound; one
// logged out gives its place back.
TEST(LogonShares, OneUserHoldsHisBoundOfSessionsOfEveryKind)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["SessionsPerUser"] = "4";
    running.server.ini()["Network"]["StaleSessionGraceSec"] = "120";
    running.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}});
    const int port = running.server.port();

    std::unique_ptr<WsClient> desk, laptop, media, blob;
    const auto a = LogOn(desk, port, Request(Channel::Control, "alice", "alice-pw", "", "desk"));
    ASSERT_EQ(a.result, Result::Success);
    ASSERT_EQ(LogOn(laptop, port, Request(Channel::Control, "alice", "", a.access_token, "laptop")).result,
              Result::Success);
    ASSERT_EQ(LogOn(media, port, Request(Channel::Media, "", "", a.access_token)).result, Result::Success);
    ASSERT_EQ(LogOn(blob, port, Request(Channel::Blob, "", "", a.access_token)).result, Result::Success);

    // One more of any kind is refused, by password or token, and the refused sessions hold nothing.
    std::vector<std::unique_ptr<WsClient>> refused(4);
    EXPECT_EQ(LogOn(refused[0], port, Request(Channel::Control, "alice", "alice-pw", "", "phone")).result,
              Result::ServerError);
    EXPECT_EQ(LogOn(refused[1], port, Request(Channel::Control, "alice", "", a.access_token, "tablet")).result,
              Result::ServerError);
    EXPECT_EQ(LogOn(refused[2], port, Request(Channel::Media, "", "", a.access_token)).result, Result::ServerError);
    EXPECT_EQ(LogOn(refused[3], port, Request(Channel::Blob, "", "", a.access_token)).result, Result::ServerError);
    EXPECT_TRUE(running.server.WaitLog("LogonClient :: The user holds as many sessions as he may", 2));
    EXPECT_TRUE(running.server.WaitLog("LogonChannel :: The user holds as many sessions as he may", 2));

    // Another user is not held to alice's bound.
    std::unique_ptr<WsClient> bob;
    EXPECT_EQ(LogOn(bob, port, Request(Channel::Control, "bob", "bob-pw")).result, Result::Success);

    // The desk's connection drops: its session, stale, still counts, and the desk takes it over.
    desk.reset();
    ASSERT_TRUE(running.server.WaitLog("Command session stale"));
    EXPECT_EQ(LogOn(refused[0], port, Request(Channel::Control, "alice", "alice-pw", "", "phone")).result,
              Result::ServerError);
    const auto back = LogOn(desk, port, Request(Channel::Control, "alice", "alice-pw", "", "desk"));
    EXPECT_EQ(back.result, Result::Success);
    EXPECT_EQ(back.connection_id, a.connection_id);

    // The laptop logs out: its place is free for the phone.
    ASSERT_TRUE(laptop->Send(R"({"disconnect":{}})"));
    EXPECT_FALSE(laptop->ReceiveUntil("never", nullptr, 10s).has_value());
    EXPECT_EQ(LogOn(refused[0], port, Request(Channel::Control, "alice", "alice-pw", "", "phone")).result,
              Result::Success);
}

// One address (an IPv6 one by its /64) holds at most SessionsPerAddress sessions logged on or
// logging on; a logon that fails gives its place back, and so does a session that ends.
TEST(LogonShares, OneAddressHoldsItsBoundOfSessions)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["TrustedProxies"] = "127.0.0.1";
    running.server.ini()["Network"]["SessionsPerAddress"] = "3";
    std::vector<zvtest::FixtureUser> users;
    for (int i = 1; i <= 5; ++i)
        users.push_back({"u" + std::to_string(i), "pw" + std::to_string(i), "U" + std::to_string(i)});
    running.Start(users);
    const int port = running.server.port();
    const auto as = [](int i) { return Request(Channel::Control, "u" + std::to_string(i), "pw" + std::to_string(i)); };

    std::unique_ptr<WsClient> s1, s2, s3, wrong, other, s5;
    ASSERT_EQ(LogOn(s1, port, as(1), "2001:db8:5:6::1").result, Result::Success);
    ASSERT_EQ(LogOn(s2, port, as(2), "2001:db8:5:6::2").result, Result::Success);
    // A wrong password is refused for what it is, and the attempt keeps no place.
    EXPECT_EQ(LogOn(wrong, port, Request(Channel::Control, "u4", "nope"), "2001:db8:5:6::3").result,
              Result::CredentialsError);
    ASSERT_EQ(LogOn(s3, port, as(3), "2001:db8:5:6:ffff::4").result, Result::Success);

    // The /64 is full: its next logon, over the connection that failed before too, is refused at once.
    ASSERT_TRUE(wrong->Send(as(4)));
    EXPECT_EQ(Answer(*wrong).result, Result::ServerError);
    EXPECT_TRUE(running.server.WaitLog("WS command refused, the address holds as many sessions as it may"));
    EXPECT_EQ(running.server.Log().find("Connected (sid_login: u4"), std::string::npos);
    // Another /64 and another IPv4 address are not.
    EXPECT_EQ(LogOn(other, port, as(4), "2001:db8:5:7::1").result, Result::Success);
    EXPECT_EQ(LogOn(s5, port, as(5), "203.0.113.20").result, Result::Success);

    // A session that ends gives its place back once its connection is gone.
    ASSERT_TRUE(s1->Send(R"({"disconnect":{}})"));
    EXPECT_FALSE(s1->ReceiveUntil("never", nullptr, 10s).has_value());
    s1.reset();
    ASSERT_TRUE(running.server.WaitLog("WS read"));
    Proto::CONNECT_RESPONSE::Command reply;
    std::unique_ptr<WsClient> again;
    for (int i = 0; i < 50 && reply.result != Result::Success; ++i) {
        reply = LogOn(again, port, as(1), "2001:db8:5:6::99");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reply.result, Result::Success);
}

// Password checks wait for a credential pool of one thread and a short queue. One address that
// sends a burst of password logons for several accounts, and one account that many addresses log
// on to at once, each hold only a few places; a stranger's logon sent behind both finds room.
TEST(LogonShares, PasswordChecksOfOneAddressOrAccountLeaveRoomForAStranger)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["TrustedProxies"] = "127.0.0.1";
    running.server.ini()["System"]["CredentialThreads"] = "1";
    running.server.ini()["System"]["WorkerQueue"] = "12";
    std::vector<zvtest::FixtureUser> users = {{"alice", "alice-pw", "Alice"}, {"erin", "erin-pw", "Erin"}};
    for (int i = 1; i <= 6; ++i)
        users.push_back({"a" + std::to_string(i), "pw", "A" + std::to_string(i)});
    running.Start(users);
    const int port = running.server.port();

    constexpr int kBurst = 12;
    std::vector<std::unique_ptr<WsClient>> burst;
    for (int i = 0; i < kBurst; ++i)
        burst.push_back(Open(port, "203.0.113.7"));
    for (int i = 0; i < kBurst; ++i)
        burst.push_back(Open(port, "198.51.100." + std::to_string(i + 1)));
    std::unique_ptr<WsClient> stranger = Open(port, "192.0.2.50");
    for (int i = 0; i < kBurst; ++i)
        ASSERT_TRUE(burst[i]->Send(Request(Channel::Control, "a" + std::to_string(1 + i % 6), "pw")));
    for (int i = kBurst; i < 2 * kBurst; ++i)
        ASSERT_TRUE(burst[i]->Send(Request(Channel::Control, "erin", "erin-pw")));
    ASSERT_TRUE(stranger->Send(Request(Channel::Control, "alice", "alice-pw")));

    EXPECT_EQ(Answer(*stranger, 30s).result, Result::Success);
    // Every logon of the bursts is answered: checked, or refused at once past its share.
    int refused_address = 0, refused_account = 0;
    for (int i = 0; i < 2 * kBurst; ++i) {
        const Result r = Answer(*burst[i], 30s).result;
        EXPECT_TRUE(r == Result::Success || r == Result::ServerError) << i << ": " << static_cast<int>(r);
        (i < kBurst ? refused_address : refused_account) += r == Result::ServerError ? 1 : 0;
    }
    EXPECT_GE(refused_address, 1);
    EXPECT_GE(refused_account, 1);
    EXPECT_TRUE(running.server.WaitLog("has as many credential checks waiting as it may"));
    EXPECT_EQ(running.server.Log().find("worker queue full"), std::string::npos);
}

}  // namespace
