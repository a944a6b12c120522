// What one user's or one address's logons may take from everybody else, through the real server: a
// session logged on that asks to log on again, the sessions one user and one address may hold, the
// channels of one session, and the places and threads the password checks of one address or one
// account hold while they wait for the credential pool.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Server/AccountServer.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using zvtest::WsClient;
using Result = Proto::CONNECT_RESPONSE::Result;
using Channel = Proto::CONNECT_REQUEST::ChannelType;

std::string Request(Channel channel, const std::string& login, const std::string& password,
                    const std::string& token = "", const std::string& instance = "")
{
    return zvtest::ConnectRequest(channel, login, password, token, instance);
}

Proto::CONNECT_RESPONSE::Command Answer(WsClient& ws, std::chrono::milliseconds timeout = 10s)
{
    return zvtest::ConnectAnswer(ws, timeout);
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

// The same from a loopback address of the client's own.
Proto::CONNECT_RESPONSE::Command LogOn(std::unique_ptr<WsClient>& ws, int port, const std::string& request,
                                       WsClient::From from, std::chrono::milliseconds timeout = 10s)
{
    ws = std::make_unique<WsClient>(port, from);
    EXPECT_TRUE(ws->open()) << from.address;
    EXPECT_TRUE(ws->Send(request));
    return Answer(*ws, timeout);
}

// Logs the session out and waits for the server to close it.
void LogOut(WsClient& ws)
{
    ASSERT_TRUE(ws.Send(R"({"disconnect":{}})"));
    EXPECT_FALSE(ws.ReceiveUntil("never", nullptr, 10s).has_value());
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

// The control sessions all accounts hold together: while there is room one address (an IPv6 one
// by its /64) takes them, however many of its accounts; once they are all held, they are shared by
// account first: a newcomer account takes the place of the oldest session of the account holding
// the most (more than its part, and more than the two an account keeps), which is closed and told
// to try again later (1013); an account at its part is answered busy (9); a logon that fails
// gives its place back, and so does a session that ends.
TEST(LogonShares, SessionsAreSharedByAccountFirst)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["TrustedProxies"] = "127.0.0.1";
    running.server.ini()["Network"]["ControlSessions"] = "4";
    std::vector<zvtest::FixtureUser> users;
    for (int i = 1; i <= 4; ++i)
        users.push_back({"u" + std::to_string(i), "pw" + std::to_string(i), "U" + std::to_string(i)});
    running.Start(users);
    const int port = running.server.port();
    const auto as = [](int i, const std::string& instance = "") {
        return Request(Channel::Control, "u" + std::to_string(i), "pw" + std::to_string(i), "", instance);
    };

    std::unique_ptr<WsClient> desk, laptop, tablet, s2, wrong, s3, phone;
    ASSERT_EQ(LogOn(desk, port, as(1, "desk"), "2001:db8:5:6::1").result, Result::Success);
    ASSERT_EQ(LogOn(laptop, port, as(1, "laptop"), "2001:db8:5:6::2").result, Result::Success);
    ASSERT_EQ(LogOn(tablet, port, as(1, "tablet"), "2001:db8:5:6::5").result, Result::Success);
    // A wrong password is refused for what it is, and the attempt keeps no place.
    EXPECT_EQ(LogOn(wrong, port, Request(Channel::Control, "u4", "nope"), "2001:db8:5:6::3").result,
              Result::CredentialsError);
    ASSERT_EQ(LogOn(s2, port, as(2), "2001:db8:5:6:ffff::4").result, Result::Success);

    // Another account from elsewhere: the oldest session of u1, who holds the most, is closed and
    // told to try again later.
    ASSERT_EQ(LogOn(s3, port, as(3), "203.0.113.20").result, Result::Success);
    EXPECT_FALSE(desk->ReceiveUntil("never", nullptr, 10s).has_value()) << "u1's desk is closed";
    EXPECT_EQ(desk->CloseCode(), 1013);
    EXPECT_EQ(desk->CloseReason(), "try again later");
    EXPECT_TRUE(running.server.WaitLog("its place among the sessions went to a newcomer (u1 held the most: 3 of 4)"));
    for (auto* ws : {laptop.get(), tablet.get()}) {
        EXPECT_TRUE(ws->Send(R"({"group_list":{}})"));
        EXPECT_TRUE(ws->ReceiveUntil("group_list", nullptr, 10s).has_value()) << "u1's other devices go on";
    }

    // u1 past his part (two of four, three accounts): another device of his is answered busy, over
    // the connection that failed before too, and closes nobody.
    ASSERT_TRUE(wrong->Send(as(1, "phone")));
    EXPECT_EQ(Answer(*wrong).result, Result::Busy);
    EXPECT_TRUE(running.server.WaitLog("WS logon refused: 2001:db8:5:6::3:"));
    EXPECT_TRUE(running.server.WaitLog("the sessions are all held (4) and the account u1 holds its part (2, part 1"));
    EXPECT_TRUE(running.server.WaitLog("LogonClient :: No room for another session of the account (sid_login: u1"));
    EXPECT_TRUE(s2->Send(R"({"group_list":{}})"));
    EXPECT_TRUE(s2->ReceiveUntil("group_list", nullptr, 10s).has_value()) << "u2's goes on";

    // A session that ends gives its place back once its connection is gone.
    ASSERT_TRUE(s2->Send(R"({"disconnect":{}})"));
    EXPECT_FALSE(s2->ReceiveUntil("never", nullptr, 10s).has_value());
    s2.reset();
    Proto::CONNECT_RESPONSE::Command reply;
    for (int i = 0; i < 50 && reply.result != Result::Success; ++i) {
        reply = LogOn(phone, port, as(1, "phone"), "2001:db8:5:6::99");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(reply.result, Result::Success);
}

// The sessions all held, one each: logons from another address that fail (a made-up token, a
// wrong password), one after another, close nobody's session; nor does one that succeeds, since
// nobody holds more than his part: it is answered busy (9).
TEST(LogonShares, ALogonThatFailsClosesNobodysSession)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["TrustedProxies"] = "127.0.0.1";
    running.server.ini()["Network"]["ControlSessions"] = "3";
    running.Start({{"u1", "pw1", "U1"}, {"u2", "pw2", "U2"}, {"u3", "pw3", "U3"}, {"eve", "eve-pw", "Eve"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> office[3];
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        ASSERT_EQ(LogOn(office[i], port, Request(Channel::Control, "u" + n, "pw" + n), "2001:db8:5:6::" + n).result,
                  Result::Success);
    }
    std::unique_ptr<WsClient> eve;
    for (int i = 0; i < 6; ++i) {
        const auto request = i % 2 ? Request(Channel::Control, "eve", "", "not.a.token")
                                   : Request(Channel::Control, "eve", "wrong-" + std::to_string(i));
        EXPECT_NE(LogOn(eve, port, request, "198.51.100.7").result, Result::Success) << i;
    }
    for (auto& ws : office) {
        EXPECT_TRUE(ws->Send(R"({"group_list":{}})"));
        EXPECT_TRUE(ws->ReceiveUntil("group_list", nullptr, 10s).has_value()) << "a session of the office goes on";
    }
    EXPECT_EQ(running.server.Log().find("its place among the sessions went to a newcomer"), std::string::npos);

    EXPECT_EQ(LogOn(eve, port, Request(Channel::Control, "eve", "eve-pw"), "203.0.113.9").result, Result::Busy);
    for (auto& ws : office) {
        EXPECT_TRUE(ws->Send(R"({"group_list":{}})"));
        EXPECT_TRUE(ws->ReceiveUntil("group_list", nullptr, 10s).has_value()) << "a session of the office goes on";
    }
    EXPECT_EQ(running.server.Log().find("its place among the sessions went to a newcomer"), std::string::npos);
}

// Sessions are held for good: once they are all held, a newcomer account takes the place only of
// a session of an account holding more than its part and more than the two an account keeps (its
// devices). With one or two each, a logon of another account is refused (9) and closes nobody,
// however it is timed: right after a chosen user's, or honest users arriving one after another,
// retrying on the answer.
TEST(LogonShares, SessionsHeldOneOrTwoAnAccountGiveWayToNoOtherAccount)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["ControlSessions"] = "6";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    std::vector<zvtest::FixtureUser> users;
    for (const char* login : {"o1", "o2", "vic", "x1", "x2", "h1", "h2"})
        users.push_back({login, std::string(login) + "-pw", login});
    running.Start(users);
    const int port = running.server.port();
    const auto as = [](const std::string& login, const std::string& instance = "") {
        return Request(Channel::Control, login, login + "-pw", "", instance);
    };
    const WsClient::From office{"127.0.0.2"};
    // o1 on three devices, o2 on two, the victim on one: all six held.
    std::vector<std::unique_ptr<WsClient>> o1(3), o2(2);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(LogOn(o1[i], port, as("o1", "d" + std::to_string(i)), office).result, Result::Success);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(LogOn(o2[i], port, as("o2", "d" + std::to_string(i)), office).result, Result::Success);
    std::unique_ptr<WsClient> vic;
    ASSERT_EQ(LogOn(vic, port, as("vic"), WsClient::From{"127.0.0.3"}).result, Result::Success);

    // o1 holds more than his part and more than two: one of his gives way to x1.
    std::unique_ptr<WsClient> x1;
    ASSERT_EQ(LogOn(x1, port, as("x1"), WsClient::From{"127.0.0.4"}).result, Result::Success);
    int closed = 0;
    for (auto& ws : o1) {
        ws->ReceiveUntil("never", nullptr, 2s);
        closed += ws->open() ? 0 : 1;
    }
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(running.server.WaitLog("its place among the sessions went to a newcomer (o1 held the most: 3 of 6)"));

    // Two each at most now. The victim logs on again and x2 right after her; then honest users one
    // after another, each trying twice: all answered busy.
    LogOut(*vic);
    vic.reset();  // its place is free once its connection is gone
    ASSERT_TRUE(zvtest::WaitFor([&] {
        std::unique_ptr<WsClient> ws;
        if (LogOn(ws, port, as("vic"), WsClient::From{"127.0.0.3"}).result != Result::Success)
            return false;
        vic = std::move(ws);
        return true;
    }, 20s));
    const std::vector<std::pair<std::string, const char*>> newcomers = {
        {"x2", "127.0.0.5"}, {"h1", "127.0.0.6"}, {"h2", "127.0.0.7"}, {"h1", "127.0.0.6"}, {"x2", "127.0.0.5"}};
    for (const auto& [login, from] : newcomers) {
        std::unique_ptr<WsClient> ws;
        EXPECT_EQ(LogOn(ws, port, as(login), WsClient::From{from}).result, Result::Busy) << login;
    }
    EXPECT_TRUE(running.server.WaitLog("the sessions are all held (6) and nothing held may give way"));
    std::vector<WsClient*> held{vic.get(), x1.get(), o2[0].get(), o2[1].get()};
    for (auto& ws : o1)
        if (ws->open())
            held.push_back(ws.get());
    ASSERT_EQ(held.size(), 6u);
    for (auto* ws : held) {
        EXPECT_TRUE(ws->Send(R"({"group_list":{}})"));
        EXPECT_TRUE(ws->ReceiveUntil("group_list", nullptr, 10s).has_value()) << "every session goes on";
    }
    EXPECT_EQ(zvtest::Count(running.server.Log(), "its place among the sessions went to a newcomer"), 1u);
}

// Password checks wait for a credential pool of one thread and a short line. One address that
// sends a burst of password logons for several accounts, and one account that many addresses log
// on to at once, fill the line; a stranger's logon sent behind both takes a place of the address
// holding the most and is served.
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
    int refused = 0;
    for (int i = 0; i < 2 * kBurst; ++i) {
        const Result r = Answer(*burst[i], 30s).result;
        EXPECT_TRUE(r == Result::Success || r == Result::Busy) << i << ": " << static_cast<int>(r);
        refused += r == Result::Busy ? 1 : 0;
    }
    // 25 checks, one thread and twelve places: at least ten of the bursts found none, each refused
    // at its part or having given way to a newcomer, and said so.
    EXPECT_GE(refused, 10);
    EXPECT_TRUE(running.server.WaitLog("WS command refused, worker queue full (", 10));
}

// Two addresses go for one account's password logons, each with accounts of its own: one keeps
// the credential threads busy with the right passwords of its accounts, the other sends wrong
// passwords naming the account on four connections until it is banned, and goes on. The
// account's owner, from the address she logged on from before, is served each time: the banned
// address takes no place, the other address's checks only their share of the threads and of her
// account's places.
TEST(LogonShares, TwoAddressesCannotKeepAnAccountsPasswordLogonsRefused)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    std::vector<zvtest::FixtureUser> users = {{"alice", "alice-pw", "Alice"}};
    for (int i = 1; i <= 8; ++i)
        users.push_back({"x" + std::to_string(i), "x-pw", "X" + std::to_string(i)});
    running.Start(users);
    const int port = running.server.port();
    const WsClient::From x{"127.0.0.2"}, y{"127.0.0.3"}, home{"127.0.0.4"};

    std::unique_ptr<WsClient> before;
    ASSERT_EQ(LogOn(before, port, Request(Channel::Control, "alice", "alice-pw"), home).result, Result::Success);
    LogOut(*before);

    std::atomic<bool> stop{false};
    std::atomic<int> x_served{0}, y_refused{0}, y_banned{0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 4; ++t)
        attackers.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) {
                std::unique_ptr<WsClient> ws;
                const auto login = "x" + std::to_string(1 + (2 * t + n) % 8);
                if (LogOn(ws, port, Request(Channel::Control, login, "x-pw"), x, 60s).result == Result::Success) {
                    ++x_served;
                    ws->Send(R"({"disconnect":{}})");
                    ws->ReceiveUntil("never", nullptr, 10s);
                }
            }
        });
    for (int t = 0; t < 4; ++t)
        attackers.emplace_back([&] {
            WsClient ws(port, y);
            while (!stop.load() && ws.open() && ws.Send(Request(Channel::Control, "alice", "guess"))) {
                const Result r = Answer(ws, 60s).result;
                (r == Result::Banned ? y_banned : y_refused) += 1;
                std::this_thread::sleep_for(10ms);
            }
        });
    ASSERT_TRUE(running.server.WaitLog("Fail2Ban::Banned: 127.0.0.3", 1, 60s));
    ASSERT_TRUE(zvtest::WaitFor([&] { return x_served.load() >= 4 && y_banned.load() >= 4; }, 60s));

    // alice's password logons while both go on.
    constexpr int kTries = 30;
    std::map<int, int> results;
    std::vector<double> seconds;
    for (int i = 0; i < kTries; ++i) {
        std::unique_ptr<WsClient> ws;
        const auto start = std::chrono::steady_clock::now();
        const Result r = LogOn(ws, port, Request(Channel::Control, "alice", "alice-pw"), home, 30s).result;
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++results[static_cast<int>(r)];
        if (r == Result::Success)
            LogOut(*ws);
    }
    stop = true;
    for (auto& t : attackers)
        t.join();

    std::sort(seconds.begin(), seconds.end());
    std::cout << "alice's logons while two addresses attack:";
    for (const auto& [result, count] : results)
        std::cout << " result " << result << ": " << count;
    std::cout << "; median " << seconds[kTries / 2] << " s, slowest " << seconds.back() << " s; the other address "
              << x_served.load() << " logons served, the banned one " << y_banned.load() << " answered 7\n";
    EXPECT_EQ(results[static_cast<int>(Result::Success)], kTries);
    EXPECT_GE(x_served.load(), 4) << "the other address is served too, within its share";
    EXPECT_TRUE(running.server.WaitLog("LogonCommandLoop :: Banned (login: alice, client_socket: 127.0.0.3:"));
}

// An office behind one address: each user holds a control session with its media and blob
// channels, and several hundred such users fit under the default bounds. One user's session still
// holds only a few channels, whatever the address they come from (a new one past them takes the
// place of its oldest), and a user elsewhere is served beside them all.
TEST(LogonShares, HundredsOfUsersBehindOneAddressHoldTheirChannels)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    constexpr int kOffice = 100;
    std::vector<zvtest::FixtureUser> users = {{"mallory", "mallory-pw", "Mallory"}, {"carol", "carol-pw", "Carol"}};
    for (int i = 1; i <= kOffice; ++i)
        users.push_back({"o" + std::to_string(i), "o-pw", "O" + std::to_string(i)});
    running.Start(users);
    const int port = running.server.port();
    const WsClient::From office{"127.0.0.2"}, other{"127.0.0.3"}, elsewhere{"127.0.0.4"};

    // Each office user: a control session, then its media and blob channels.
    std::vector<std::unique_ptr<WsClient>> held;
    int served = 0;
    for (int i = 1; i <= kOffice; ++i) {
        std::unique_ptr<WsClient> control, media, blob;
        const auto logon = LogOn(control, port, Request(Channel::Control, "o" + std::to_string(i), "o-pw"), office);
        const bool ok = logon.result == Result::Success &&
                        LogOn(media, port, Request(Channel::Media, "", "", logon.access_token), office).result ==
                            Result::Success &&
                        LogOn(blob, port, Request(Channel::Blob, "", "", logon.access_token), office).result ==
                            Result::Success;
        served += ok ? 1 : 0;
        for (auto* ws : {&control, &media, &blob})
            held.push_back(std::move(*ws));
    }
    EXPECT_EQ(served, kOffice);

    // One session's channels, from the office and another address: a few, then refused.
    std::unique_ptr<WsClient> mallory;
    const auto own = LogOn(mallory, port, Request(Channel::Control, "mallory", "mallory-pw"), other);
    ASSERT_EQ(own.result, Result::Success);
    std::vector<Result> channels;
    for (int i = 0; i < 6; ++i) {
        std::unique_ptr<WsClient> channel;
        channels.push_back(
            LogOn(channel, port, Request(i % 2 ? Channel::Blob : Channel::Media, "", "", own.access_token),
                  i < 3 ? other : office)
                .result);
        held.push_back(std::move(channel));
    }
    // Each of the two past its bound took the place of the session's own oldest, which is closed.
    EXPECT_EQ(std::count(channels.begin(), channels.end(), Result::Success), 6);
    EXPECT_TRUE(running.server.WaitLog("a newer channel of its session took its place (a session holds 4)", 2));
    const std::size_t first = held.size() - 6;
    for (std::size_t i = first; i < first + 2; ++i)
        EXPECT_FALSE(held[i]->ReceiveUntil("never", nullptr, 10s).has_value()) << "closed: channel " << i - first;


    // A user elsewhere logs on with his channels beside them all.
    std::unique_ptr<WsClient> carol, carol_media, carol_blob;
    const auto c = LogOn(carol, port, Request(Channel::Control, "carol", "carol-pw"), elsewhere);
    ASSERT_EQ(c.result, Result::Success);
    EXPECT_EQ(LogOn(carol_media, port, Request(Channel::Media, "", "", c.access_token), elsewhere).result,
              Result::Success);
    EXPECT_EQ(LogOn(carol_blob, port, Request(Channel::Blob, "", "", c.access_token), elsewhere).result,
              Result::Success);
}

}  // namespace
