// What users share against attackers with many addresses or many free accounts, through the real
// server and real clients on loopback addresses of their own (IPv6 ones from fd00::/16, routed to
// the loopback of a network namespace of the test's own): a newcomer gets in when every holder
// holds one place, one site's /64s are one holder, a known user's password check goes ahead of
// strangers' guesses, an office's sessions stay its own against free accounts, a burst of
// reconnects waits in the line instead of being refused, a logout of nobody takes no place, a
// password logon takes the credential line however its text is written, a refused join says
// it was refused for want of room, one site's /64s take their turns on the credential threads as
// one, an update waits in the credential line only as big as a logon, and no work is done for a
// connection that is gone nor is a logon waiting its turn cut by the logon limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Server/AccountServer.h"
#include "tests/support/Process.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using zvtest::WsClient;
using Result = Proto::CONNECT_RESPONSE::Result;
using Channel = Proto::CONNECT_REQUEST::ChannelType;

constexpr const char* kInNamespace = "ZV_MANY_ADDRESS_SHARES_IN_NETNS";

std::string Request(Channel channel, const std::string& login, const std::string& password,
                    const std::string& token = "", const std::string& instance = "")
{
    return zvtest::ConnectRequest(channel, login, password, token, instance);
}

Proto::CONNECT_RESPONSE::Command Answer(WsClient& ws, std::chrono::milliseconds timeout = 60s)
{
    return zvtest::ConnectAnswer(ws, timeout);
}

// A new client from the address (a loopback IPv4 one, or an IPv6 one in the namespace), logged on
// with the request; its connect_response.
Proto::CONNECT_RESPONSE::Command LogOn(std::unique_ptr<WsClient>& ws, int port, const std::string& from,
                                       const std::string& request, std::chrono::milliseconds timeout = 60s)
{
    ws = std::make_unique<WsClient>(port, WsClient::From{from.c_str()});
    if (!ws->open() || !ws->Send(request))
        return {};
    return Answer(*ws, timeout);
}

// A WebSocket that never logs on.
std::unique_ptr<WsClient> Silent(int port, const std::string& from)
{
    return std::make_unique<WsClient>(port, WsClient::From{from.c_str()});
}

// Whether the server closed the client within the time, telling it to try again later (1013).
bool ToldToTryAgainLater(WsClient& ws, std::chrono::milliseconds within = 10s)
{
    ws.ReceiveUntil("never", nullptr, within);
    return !ws.open() && ws.CloseCode() == 1013 && ws.CloseReason() == "try again later";
}

void LogOut(WsClient& ws)
{
    ASSERT_TRUE(ws.Send(R"({"disconnect":{}})"));
    EXPECT_FALSE(ws.ReceiveUntil("never", nullptr, 10s).has_value());
}

// Keeps one check of `login` (a wrong password, the ban list off) waiting or running from the
// address until `stop`, counting the answers.
std::thread Guesser(int port, const std::string& from, const std::string& login, std::atomic<bool>& stop,
                    std::atomic<int>& answered)
{
    return std::thread([port, from, login, &stop, &answered] {
        WsClient guesser(port, WsClient::From{from.c_str()});
        const std::string guess = Request(Channel::Control, login, "guess");
        while (!stop.load() && guesser.open() && guesser.Send(guess))
            if (Answer(guesser, 120s).result != Result::Undefined)
                ++answered;
    });
}

// Three password logons of the user from the address, each on a new connection, served and logged
// out in turn, while guessers count their answers in `answered`: `most`, the most of those answers
// that came while one of the logons waited.
void MostAnsweredWhileALogonWaits(int port, const char* from, const std::string& login, const std::string& password,
                                  const std::atomic<int>& answered, int& most)
{
    for (int round = 0; round < 3; ++round) {
        auto ws = std::make_unique<WsClient>(port, WsClient::From{from});
        ASSERT_TRUE(ws->open());
        const int at_send = answered.load();
        ASSERT_TRUE(ws->Send(Request(Channel::Control, login, password)));
        EXPECT_EQ(Answer(*ws, 120s).result, Result::Success) << round;
        most = std::max(most, answered.load() - at_send);
        LogOut(*ws);
    }
}

std::vector<zvtest::FixtureUser> Users(const std::string& prefix, int n, const std::string& password)
{
    std::vector<zvtest::FixtureUser> users;
    for (int i = 1; i <= n; ++i)
        users.push_back({prefix + std::to_string(i), password, prefix + std::to_string(i)});
    return users;
}

// The current test, run again alone in a network namespace of its own where fd00::/16 is routed to
// the loopback: true when this is the run outside (it has checked the inner run's end); false in
// the namespace, once set up.
bool RunInOwnNetwork()
{
    if (!std::getenv(kInNamespace)) {
        const auto r = zvtest::RerunAlone({"--net"}, kInNamespace, 300s);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        return true;
    }
    EXPECT_TRUE(zvtest::BringUpLoopback());
    const auto route = zvtest::Run({"ip", "-6", "route", "add", "local", "fd00::/16", "dev", "lo"});
    EXPECT_EQ(route.exit_code, 0) << route.err;
    return false;
}

// Far more addresses than there are places for connections not logged on, each holding one
// silent WebSocket: every newcomer still gets in, the connection that has had the longest to log
// on giving way (closed, told to try again later); an office user's token logon and a password
// user elsewhere are served.
TEST(ManyAddressShares, AddressesHoldingOneSilentWebSocketEachLeaveNewcomersIn)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["PendingLogons"] = "16";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.Start({{"alice", "pw", "Alice"}, {"bob", "pw", "Bob"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> ws;
    const auto before = LogOn(ws, port, "127.0.0.2", Request(Channel::Control, "alice", "pw", "", "desk"));
    ASSERT_EQ(before.result, Result::Success);
    ws.reset();

    std::vector<std::unique_ptr<WsClient>> silent;
    for (int i = 1; i <= 40; ++i) {
        silent.push_back(Silent(port, "127.0.9." + std::to_string(i)));
        EXPECT_TRUE(silent.back()->open()) << "a newcomer holding nothing is never refused: " << i;
    }
    EXPECT_TRUE(ToldToTryAgainLater(*silent[0]));
    EXPECT_TRUE(running.server.WaitLog("its place among the connections not logged on went to a newcomer (127.0.9.1 "
                                       "held the most: 1 of 16)"));
    EXPECT_EQ(LogOn(ws, port, "127.0.0.2", Request(Channel::Control, "", "", before.access_token, "desk")).result,
              Result::Success);
    std::unique_ptr<WsClient> bob;
    EXPECT_EQ(LogOn(bob, port, "127.0.0.3", Request(Channel::Control, "bob", "pw")).result, Result::Success);
    EXPECT_EQ(running.server.Log().find("WS refused"), std::string::npos);
}

// One site (fd00::/48) opens silent WebSockets from many /64s, far more than there are places:
// the site is one holder, so an office elsewhere gets half the places, however many more /64s of
// the site come after it (they take the site's own places), and logs every one of them on.
TEST(ManyAddressShares, OneSitesSlash64sAreOneHolderAgainstAnOffice)
{
    if (RunInOwnNetwork())
        return;
    zvtest::AccountServer running;
    running.server.ini()["Network"]["UseIPv6"] = "1";
    running.server.ini()["Network"]["PendingLogons"] = "8";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.Start(Users("o", 4, "pw"));
    const int port = running.server.port();
    // A /64 of its own in a /56 of its own, all of the site's one /48.
    const auto site = [](int i) { return "fd00:0:0:" + std::to_string(i) + "00::1"; };

    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 1; i <= 24; ++i) {
        held.push_back(Silent(port, site(i)));
        EXPECT_TRUE(held.back()->open()) << site(i);
    }
    std::vector<std::unique_ptr<WsClient>> office;
    for (int i = 0; i < 4; ++i) {
        office.push_back(Silent(port, "127.0.0.2"));
        EXPECT_TRUE(office.back()->open()) << "the office's connection " << i;
    }
    for (int i = 25; i <= 40; ++i) {
        held.push_back(Silent(port, site(i)));
        EXPECT_TRUE(held.back()->open()) << site(i);
    }
    // Another site is let in too, by the site holding places the longest.
    auto other = Silent(port, "fd00:1::1");
    EXPECT_TRUE(other->open());
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(office[i]->Send(Request(Channel::Control, "o" + std::to_string(i + 1), "pw")));
        EXPECT_EQ(Answer(*office[i]).result, Result::Success) << "the office's connection " << i;
    }
    EXPECT_EQ(running.server.Log().find("went to a newcomer (127.0.0.2"), std::string::npos);
    EXPECT_TRUE(running.server.WaitLog("went to a newcomer (fd00::/48 held the most: "));
}

// Registrations are counted as the shares count a caller: one site registers its bound an hour
// however many /64s or /56s of its /48 it uses; another site, and an IPv4 address, register
// beside it.
TEST(ManyAddressShares, OneSitesSlash64sRegisterAsOne)
{
    if (RunInOwnNetwork())
        return;
    zvtest::AccountServer running;
    running.server.ini()["Network"]["UseIPv6"] = "1";
    running.server.ini()["Auth"]["RegistrationsPerAddress"] = "4";
    running.Start({{"alice", "alice-pw", "Alice"}});
    const int port = running.server.port();
    struct Case {
        const char* name;
        std::vector<std::string> from;  // one registration from each, in turn
        int made;
    } cases[] = {
        {"three /64s of one /56", {"fd00:0:0:100::1", "fd00:0:0:101::1", "fd00:0:0:102::1"}, 4},
        {"/56s of the same /48", {"fd00:0:0:200::1", "fd00:0:0:300::1"}, 0},
        {"another /48", {"fd00:1::1", "fd00:1:0:100::1", "fd00:1:0:200::1"}, 4},
        {"an IPv4 address", {"127.0.0.2"}, 4},
    };
    int n = 0;
    for (const auto& c : cases) {
        int made = 0;
        for (int i = 0; i < 6; ++i) {
            const std::string& from = c.from[static_cast<std::size_t>(i) % c.from.size()];
            const auto a = zvtest::Register(port, from.c_str(), "reg" + std::to_string(++n));
            made += a.status == 200 ? 1 : 0;
            if (a.status != 200) {
                EXPECT_EQ(a.status, 429) << c.name << ": " << a.body;
            }
        }
        EXPECT_EQ(made, c.made) << c.name;
    }
}

// The connections not logged on all held: a connection whose logon waits its turn gives way to
// nobody, its address's silent ones going first, and it logs on. The one worker thread waits on a
// locked chat history meanwhile (up to the history's busy timeout, 5 s), so that every logon by
// token waits for it.
TEST(ManyAddressShares, AConnectionWhoseLogonRunsGivesWayToNobody)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["PendingLogons"] = "12";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.server.ini()["System"]["WorkerThreads"] = "1";
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    // Its debug lines say when a logon was read: from then on it runs.
    running.server.ini()["User"]["LogLevel"] = "1";
    running.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> ws, bob;
    const auto desk = LogOn(ws, port, "127.0.0.2", Request(Channel::Control, "alice", "alice-pw", "", "desk"));
    ASSERT_EQ(desk.result, Result::Success);
    ws.reset();
    ASSERT_EQ(LogOn(bob, port, "127.0.0.3", Request(Channel::Control, "bob", "bob-pw")).result, Result::Success);
    auto writer = std::make_unique<zvtest::ForeignWriter>((running.server.dir() / "db" / "history.db").string(),
                                                          running.server.dir() / "history-lock");
    ASSERT_TRUE(writer->Holds());
    ASSERT_TRUE(bob->Send(R"({"delivery_messages":[{"guid":"held","type":1,"subscriber_id":)" +
                          std::to_string(running.IdOf("alice")) + R"(,"text":"hello"}]})"));

    // Alice at the office, the oldest connection of her address; guessers on eight addresses; three
    // colleagues of hers at the form. Alice sends her logon by token, the guessers theirs.
    auto alice = Silent(port, "127.0.0.2");
    ASSERT_TRUE(alice->open());
    std::vector<std::unique_ptr<WsClient>> guessers;
    for (int i = 1; i <= 8; ++i) {
        guessers.push_back(Silent(port, "127.0.10." + std::to_string(i)));
        ASSERT_TRUE(guessers.back()->open());
    }
    std::vector<std::unique_ptr<WsClient>> office;
    for (int i = 0; i < 3; ++i) {
        office.push_back(Silent(port, "127.0.0.2"));
        ASSERT_TRUE(office.back()->open());
    }
    ASSERT_TRUE(alice->Send(Request(Channel::Control, "", "", desk.access_token, "desk")));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(guessers[static_cast<std::size_t>(i)]->Send(
            Request(Channel::Control, "", "", "guess-" + std::to_string(i + 1))));
    ASSERT_TRUE(running.server.WaitLog("WS logon runs: 127.0.0.2:"));
    ASSERT_TRUE(running.server.WaitLog("WS logon runs: 127.0.10.", 8));

    // Newcomers from other addresses: the office holds the most, and its silent ones give way;
    // then each holds one, and of those holding the longest only the newcomers sent no logon.
    std::vector<std::unique_ptr<WsClient>> newcomers;
    for (int i = 1; i <= 6; ++i) {
        newcomers.push_back(Silent(port, "127.0.9." + std::to_string(i)));
        EXPECT_TRUE(newcomers.back()->open()) << i;
    }
    int closed = 0;
    for (auto& c : office)
        closed += ToldToTryAgainLater(*c) ? 1 : 0;
    EXPECT_EQ(closed, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ToldToTryAgainLater(*newcomers[static_cast<std::size_t>(i)])) << i + 1;
    writer.reset();
    EXPECT_EQ(Answer(*alice, 120s).result, Result::Success);
}

// The connections not logged on all held, one each: a second connection of an address (a user who
// opens the page again, a colleague) takes the place of its address's own oldest silent one
// rather than being refused; a newcomer elsewhere still gets in.
TEST(ManyAddressShares, AnAddressAtItsPartReplacesItsOwnOldestSilentConnection)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["PendingLogons"] = "4";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.Start({{"alice", "alice-pw", "Alice"}});
    const int port = running.server.port();
    std::vector<std::unique_ptr<WsClient>> others;
    for (int i = 1; i <= 3; ++i) {
        others.push_back(Silent(port, "127.0.9." + std::to_string(i)));
        ASSERT_TRUE(others.back()->open());
    }
    auto first = Silent(port, "127.0.0.2");
    ASSERT_TRUE(first->open());
    auto again = Silent(port, "127.0.0.2");
    ASSERT_TRUE(again->open()) << "refused instead of replacing its own address's silent connection";
    EXPECT_TRUE(ToldToTryAgainLater(*first));
    EXPECT_TRUE(running.server.WaitLog("went to a newer connection of its address"));
    ASSERT_TRUE(again->Send(Request(Channel::Control, "alice", "alice-pw")));
    EXPECT_EQ(Answer(*again).result, Result::Success);
    for (auto& ws : others)
        EXPECT_TRUE(ws->open());
    EXPECT_EQ(running.server.Log().find("WS refused"), std::string::npos);
}

// Addresses that keep a wrong password logon of alice's waiting each, and connections of her own
// address guessing bob's (the ban list off): her own password logon, from the address she logged
// on from before, goes to the credential thread ahead of their checks, however many of them wait.
TEST(ManyAddressShares, AKnownUsersPasswordLogonGoesAheadOfStrangersChecks)
{
    zvtest::AccountServer running;
    running.server.ini()["System"]["CredentialThreads"] = "1";
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.Start({{"alice", "alice-pw", "Alice"}, {"bob", "bob-pw", "Bob"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> ws;
    ASSERT_EQ(LogOn(ws, port, "127.0.0.2", Request(Channel::Control, "alice", "alice-pw")).result, Result::Success);
    LogOut(*ws);

    constexpr int kAddresses = 24, kAtHers = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> guessers;
    for (int i = 1; i <= kAddresses + kAtHers; ++i) {
        const bool at_hers = i > kAddresses;
        guessers.push_back(Guesser(port, at_hers ? "127.0.0.2" : "127.0.10." + std::to_string(i),
                                   at_hers ? "bob" : "alice", stop, answered));
    }
    ASSERT_TRUE(zvtest::WaitFor([&] { return answered.load() >= 2 * (kAddresses + kAtHers); }, 120s));

    int most = 0;
    ASSERT_NO_FATAL_FAILURE(MostAnsweredWhileALogonWaits(port, "127.0.0.2", "alice", "alice-pw", answered, most));
    stop = true;
    for (auto& t : guessers)
        t.join();
    std::printf("figure: %d addresses guessing alice's password, %d connections of hers guessing bob's: at most %d of "
                "their checks answered while her own logon waited\n",
                kAddresses, kAtHers, most);
    // One check running when hers came, and one or two answers on their way.
    EXPECT_LE(most, 4) << "strangers' checks answered while alice waited";
}

// An office behind one address, four users with a desktop and a phone each, and attackers on
// three addresses with free accounts: once the sessions are all held, the attackers' accounts
// holding their part are answered busy (9), and their new accounts take the places of their own
// accounts' sessions (closed, told to try again later), never the office's.
TEST(ManyAddressShares, FreeAccountsOnAFewAddressesCloseNoneOfAnOfficesSessions)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["ControlSessions"] = "20";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    auto users = Users("o", 4, "pw");
    for (const auto& u : Users("x", 8, "pw"))
        users.push_back(u);
    running.Start(users);
    const int port = running.server.port();

    std::vector<std::unique_ptr<WsClient>> office;
    for (int i = 1; i <= 4; ++i) {
        std::unique_ptr<WsClient> desk, phone;
        const auto d = LogOn(desk, port, "127.0.0.2", Request(Channel::Control, "o" + std::to_string(i), "pw", "", "desk"));
        ASSERT_EQ(d.result, Result::Success);
        ASSERT_EQ(LogOn(phone, port, "127.0.0.2", Request(Channel::Control, "", "", d.access_token, "phone")).result,
                  Result::Success);
        office.push_back(std::move(desk));
        office.push_back(std::move(phone));
    }
    // Two attacker addresses, two free accounts each, fill the rest: three sessions an account.
    const auto attacker_address = [](int x) { return x <= 2 ? "127.0.7.1" : x <= 4 ? "127.0.7.2" : "127.0.7.3"; };
    std::vector<std::unique_ptr<WsClient>> attackers;
    for (int x = 1; x <= 4; ++x)
        for (int s = 0; s < 3; ++s) {
            std::unique_ptr<WsClient> ws;
            ASSERT_EQ(LogOn(ws, port, attacker_address(x),
                            Request(Channel::Control, "x" + std::to_string(x), "pw", "", "s" + std::to_string(s)))
                          .result,
                      Result::Success);
            attackers.push_back(std::move(ws));
        }
    // Each attacker account holds its part: one more of its sessions is answered busy.
    for (int x = 1; x <= 4; ++x) {
        std::unique_ptr<WsClient> ws;
        EXPECT_EQ(LogOn(ws, port, attacker_address(x), Request(Channel::Control, "x" + std::to_string(x), "pw", "", "s9"))
                      .result,
                  Result::Busy)
            << x;
    }
    // Four new accounts from a third address: each takes the place of an attacker's session.
    for (int x = 5; x <= 8; ++x) {
        std::unique_ptr<WsClient> ws;
        ASSERT_EQ(LogOn(ws, port, attacker_address(x), Request(Channel::Control, "x" + std::to_string(x), "pw")).result,
                  Result::Success)
            << x;
        attackers.push_back(std::move(ws));
    }
    EXPECT_TRUE(running.server.WaitLog("its place among the sessions went to a newcomer (x", 4));
    int closed = 0;
    for (std::size_t i = 0; i < 12; ++i)
        closed += ToldToTryAgainLater(*attackers[i], 1s) ? 1 : 0;
    EXPECT_EQ(closed, 4);
    for (std::size_t i = 0; i < office.size(); ++i) {
        EXPECT_TRUE(office[i]->Send(R"({"group_list":{}})"));
        EXPECT_TRUE(office[i]->ReceiveUntil("group_list", nullptr, 10s).has_value()) << "the office's session " << i;
    }
    EXPECT_EQ(running.server.Log().find("its place among the sessions went to a newcomer (o"), std::string::npos);
}

// Under the default settings, 2,000 clients reconnect by token all at once, as after a restart,
// from one address and then spread over fifty: each is served at its first try.
TEST(ManyAddressShares, TwoThousandReconnectsAtOnceAreAllServed)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    constexpr int kUsers = 200, kEach = 20, kBurst = kUsers / 2 * kEach;
    running.Start(Users("u", kUsers, "pw"));
    const int port = running.server.port();

    std::vector<std::string> tokens(kUsers);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < kUsers; i += 8) {
                    std::unique_ptr<WsClient> ws;
                    tokens[i] = LogOn(ws, port, "127.0.0.2", Request(Channel::Control, "u" + std::to_string(i + 1), "pw"))
                                    .access_token;
                }
            });
        for (auto& t : threads)
            t.join();
    }
    for (int i = 0; i < kUsers; ++i)
        ASSERT_FALSE(tokens[i].empty()) << i;

    const auto burst = [&](int first_user, int addresses) {
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < kBurst; ++i) {
            const std::string from = addresses == 1 ? "127.0.0.3" : "127.0.8." + std::to_string(1 + i % addresses);
            clients.push_back(Silent(port, from));
            EXPECT_TRUE(clients.back()->open()) << i;
        }
        for (int i = 0; i < kBurst; ++i)
            clients[i]->Send(Request(Channel::Control, "", "", tokens[first_user + i / kEach],
                                     "reconnect-" + std::to_string(i % kEach)));
        int served = 0;
        for (auto& c : clients)
            served += Answer(*c, 180s).result == Result::Success ? 1 : 0;
        return served;
    };
    const int one = burst(0, 1);
    const int spread = burst(kUsers / 2, 50);
    std::printf("figure: %d token logons sent at once: %d served from one address, %d spread over 50\n", kBurst, one,
                spread);
    EXPECT_EQ(one, kBurst);
    EXPECT_EQ(spread, kBurst);
    EXPECT_EQ(running.server.Log().find("WS command refused"), std::string::npos);
}

// The one worker thread waits on a locked chat history. Connections that never logged on stream
// logouts, which have nothing to end: they take no place in the line, so a token logon from
// elsewhere and a logged-on user's list wait for the thread and are served.
TEST(ManyAddressShares, LogoutsOfConnectionsNotLoggedOnTakeNoPlaceInTheLine)
{
    zvtest::AccountServer running;
    running.server.ini()["System"]["WorkerThreads"] = "1";
    running.server.ini()["System"]["WorkerQueue"] = "8";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.Start({{"alice", "pw", "Alice"}, {"bob", "pw", "Bob"}, {"carol", "pw", "Carol"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> alice, bob, carol;
    ASSERT_EQ(LogOn(alice, port, "127.0.0.4", Request(Channel::Control, "alice", "pw")).result, Result::Success);
    const auto b = LogOn(bob, port, "127.0.0.5", Request(Channel::Control, "bob", "pw", "", "desk"));
    ASSERT_EQ(b.result, Result::Success);
    ASSERT_EQ(LogOn(carol, port, "127.0.0.6", Request(Channel::Control, "carol", "pw")).result, Result::Success);
    bob.reset();

    zvtest::ForeignWriter writer((running.server.dir() / "db" / "history.db").string(),
                                 running.server.dir() / "history-lock");
    ASSERT_TRUE(writer.Holds());
    ASSERT_TRUE(alice->Send(R"({"delivery_messages":[{"guid":"held","type":1,"subscriber_id":)" +
                            std::to_string(running.IdOf("carol")) + R"(,"text":"hello"}]})"));
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t)
        flood.emplace_back([&] {
            std::vector<std::unique_ptr<WsClient>> connections;
            for (int i = 0; i < 10; ++i)
                connections.push_back(Silent(port, "127.0.0.2"));
            while (!stop.load())
                for (auto& c : connections)
                    if (c->Send(R"({"disconnect":{}})"))
                        ++sent;
        });
    ASSERT_TRUE(zvtest::WaitFor([&] { return sent.load() >= 2000; }, 60s));
    std::unique_ptr<WsClient> again;
    const auto logon = LogOn(again, port, "127.0.0.5", Request(Channel::Control, "", "", b.access_token, "desk"));
    ASSERT_TRUE(carol->Send(R"({"conferences_list":{}})"));
    const bool listed = carol->ReceiveUntil("conferences_list", nullptr, 60s).has_value();
    stop = true;
    for (auto& t : flood)
        t.join();
    EXPECT_EQ(logon.result, Result::Success);
    EXPECT_TRUE(listed);
    EXPECT_EQ(running.server.Log().find("WS command refused"), std::string::npos);
}

// A password logon whose key is written with a JSON escape is a password check like any other: it
// goes to the credential thread, not to the one worker thread that waits on a locked history.
TEST(ManyAddressShares, APasswordLogonGoesToTheCredentialLineHoweverItsKeyIsWritten)
{
    zvtest::AccountServer running;
    running.server.ini()["System"]["WorkerThreads"] = "1";
    running.Start({{"alice", "pw", "Alice"}, {"bob", "bob-pw", "Bob"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> alice;
    ASSERT_EQ(LogOn(alice, port, "127.0.0.4", Request(Channel::Control, "alice", "pw")).result, Result::Success);
    zvtest::ForeignWriter writer((running.server.dir() / "db" / "history.db").string(),
                                 running.server.dir() / "history-lock");
    ASSERT_TRUE(writer.Holds());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(alice->Send(R"({"delivery_messages":[{"guid":"held-)" + std::to_string(i) +
                                R"(","type":1,"subscriber_id":)" + std::to_string(running.IdOf("bob")) +
                                R"(,"text":"hello"}]})"));
    std::this_thread::sleep_for(200ms);
    std::unique_ptr<WsClient> bob;
    const auto r = LogOn(bob, port, "127.0.0.5", R"({"connect_request":{"login":"bob","pass\u0077ord":"bob-pw"}})");
    EXPECT_EQ(r.result, Result::Success);
    EXPECT_EQ(running.server.Log().find("IM history write failed (guid: held-0"), std::string::npos)
        << "answered while the worker thread still waited on the history";
}

// A join the full line refuses is answered in the join's own error form: busy (6), naming the
// conference it was for; the log says which share was full.
TEST(ManyAddressShares, AJoinTheLineRefusesIsAnsweredBusyWithItsTag)
{
    zvtest::AccountServer running;
    running.server.ini()["System"]["WorkerThreads"] = "1";
    running.server.ini()["System"]["WorkerQueue"] = "1";
    running.Start({{"alice", "pw", "Alice"}, {"bob", "pw", "Bob"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> alice, desk, phone;
    ASSERT_EQ(LogOn(alice, port, "127.0.0.4", Request(Channel::Control, "alice", "pw")).result, Result::Success);
    const auto d = LogOn(desk, port, "127.0.0.5", Request(Channel::Control, "bob", "pw", "", "desk"));
    ASSERT_EQ(d.result, Result::Success);
    ASSERT_EQ(LogOn(phone, port, "127.0.0.5", Request(Channel::Control, "", "", d.access_token, "phone")).result,
              Result::Success);
    const std::string to_alice = std::to_string(running.IdOf("alice"));
    zvtest::ForeignWriter writer((running.server.dir() / "db" / "history.db").string(),
                                 running.server.dir() / "history-lock");
    ASSERT_TRUE(writer.Holds());
    ASSERT_TRUE(alice->Send(R"({"delivery_messages":[{"guid":"runs","type":1,"subscriber_id":)" +
                            std::to_string(running.IdOf("bob")) + R"(,"text":"hello"}]})"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(desk->Send(R"({"delivery_messages":[{"guid":"waits","type":1,"subscriber_id":)" + to_alice +
                           R"(,"text":"hello"}]})"));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(phone->Send(R"({"connect_to_conference_request":{"tag":"room-7"}})"));
    const auto got = phone->ReceiveUntil("connect_to_conference_response", nullptr, 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, R"({"connect_to_conference_response":{"result":6,"tag":"room-7"}})");
    EXPECT_TRUE(running.server.WaitLog("WS command refused, worker queue full (the line is full (1 places) and the "
                                       "address 127.0.0.5 holds its part (1, part 1)): 127.0.0.5:"));
}

// Two credential threads. Each of 24 /64s of one site (a /56 each, one /48) keeps a wrong password
// of an account that logged on from it waiting; at the office a colleague of carol's does the
// same. Carol's own password logon at the office waits for the office's turn, which the site
// takes as one holder: only a few of the site's checks are answered meanwhile, not one of each
// /64.
TEST(ManyAddressShares, OneSitesSlash64sTakeTheirTurnsOnTheCredentialThreadsAsOne)
{
    if (RunInOwnNetwork())
        return;
    zvtest::AccountServer running;
    running.server.ini()["Network"]["UseIPv6"] = "1";
    running.server.ini()["System"]["CredentialThreads"] = "2";
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    constexpr int kSite = 24;
    auto users = Users("a", kSite, "pw");
    users.push_back({"carol", "pw", "Carol"});
    users.push_back({"olga", "pw", "Olga"});
    running.Start(users);
    const int port = running.server.port();
    const auto site = [](int i) { return "fd00:0:0:" + std::to_string(i) + "00::1"; };
    for (int i = 1; i <= kSite; ++i) {
        std::unique_ptr<WsClient> ws;
        ASSERT_EQ(LogOn(ws, port, site(i), Request(Channel::Control, "a" + std::to_string(i), "pw")).result,
                  Result::Success);
    }
    for (const char* login : {"carol", "olga"}) {
        std::unique_ptr<WsClient> ws;
        ASSERT_EQ(LogOn(ws, port, "127.0.0.2", Request(Channel::Control, login, "pw")).result, Result::Success);
    }

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, office{0};
    std::vector<std::thread> guessers;
    for (int i = 1; i <= kSite; ++i)
        guessers.push_back(Guesser(port, site(i), "a" + std::to_string(i), stop, answered));
    guessers.push_back(Guesser(port, "127.0.0.2", "olga", stop, office));
    ASSERT_TRUE(zvtest::WaitFor([&] { return answered.load() >= 2 * kSite && office.load() >= 2; }, 120s));

    int most = 0;
    ASSERT_NO_FATAL_FAILURE(MostAnsweredWhileALogonWaits(port, "127.0.0.2", "carol", "pw", answered, most));
    stop = true;
    for (auto& t : guessers)
        t.join();
    std::printf("figure: %d /64s of one site checking passwords: at most %d of their checks answered while carol's "
                "logon waited\n",
                kSite, most);
    // The office's colleague's check ahead of hers, and as many of the site's beside it.
    EXPECT_LE(most, 8) << "the site's checks answered while carol waited";
}

// A logged-on session's profile update larger than a logon may be: with a password to hash it is
// refused (the password stays), without one it is served by the worker pool.
TEST(ManyAddressShares, AnUpdateWaitsInTheCredentialLineOnlyAsBigAsALogon)
{
    zvtest::AccountServer running;
    running.Start({{"alice", "pw", "Alice"}});
    const int port = running.server.port();
    std::unique_ptr<WsClient> alice;
    ASSERT_EQ(LogOn(alice, port, "127.0.0.2", Request(Channel::Control, "alice", "pw")).result, Result::Success);
    const std::string pad(100 * 1024, 'x');
    const auto update = [&](const std::string& fields) {
        EXPECT_TRUE(alice->Send(R"({"user_update_request":{"action":2,)" + fields + R"(,"pad":")" + pad + R"("}})"));
        const auto answer = alice->ReceiveUntil("user_update_response", nullptr, 30s);
        EXPECT_TRUE(answer.has_value());
        return answer.has_value() && answer->find(R"("result":1)") != std::string::npos;
    };
    EXPECT_FALSE(update(R"("password":"new-pw")"));
    EXPECT_TRUE(running.server.WaitLog("larger than the credential line takes")) << running.server.Log();
    EXPECT_TRUE(update(R"("phone":"555")"));
    EXPECT_EQ(zvtest::Sqlite(running.Main(), "select phone from clients where login = 'alice'"), "555\n");
    std::unique_ptr<WsClient> again;
    EXPECT_EQ(LogOn(again, port, "127.0.0.3", Request(Channel::Control, "alice", "pw")).result, Result::Success)
        << "the password is unchanged";
}

// One credential thread and a logon limit of 2 s. 40 password logons sent at once wait their turn
// longer than that: each is served, none cut for the limit. Then 20 logons of bob's are sent and
// dropped at once: none of them is checked to the end or claims a session, so bob's two live
// sessions stay.
TEST(ManyAddressShares, LogonsWaitingTheirTurnAreServedAndThoseOfClientsGoneAreDropped)
{
    zvtest::AccountServer running;
    running.server.ini()["System"]["CredentialThreads"] = "1";
    running.server.ini()["Network"]["LogonTimeout"] = "2";
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    // Room for every session at once: the clients close only once their answers are read, and a
    // full server refuses a newcomer rather than close another account's only session.
    running.server.ini()["Network"]["ControlSessions"] = "64";
    running.server.ini()["Security"]["Fail2Ban"] = "0";
    auto users = Users("u", 40, "pw");
    users.push_back({"bob", "pw", "Bob"});
    running.Start(users);
    const int port = running.server.port();

    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(Silent(port, "127.0.9." + std::to_string(1 + i % 4)));
        ASSERT_TRUE(clients.back()->open()) << i;
    }
    for (int i = 0; i < 40; ++i)
        clients[i]->Send(Request(Channel::Control, "u" + std::to_string(i + 1), "pw"));
    int served = 0;
    for (auto& c : clients) {
        served += Answer(*c, 120s).result == Result::Success ? 1 : 0;
        c.reset();
    }
    EXPECT_EQ(served, 40);
    EXPECT_EQ(running.server.Log().find("not logged on within"), std::string::npos);

    std::unique_ptr<WsClient> desk, phone;
    ASSERT_EQ(LogOn(desk, port, "127.0.0.5", Request(Channel::Control, "bob", "pw", "", "desk")).result,
              Result::Success);
    ASSERT_EQ(LogOn(phone, port, "127.0.0.5", Request(Channel::Control, "bob", "pw", "", "phone")).result,
              Result::Success);
    const std::size_t connected = zvtest::Count(running.server.Log(), "LogonClient :: Connected");
    constexpr int kDropped = 20;
    {
        std::vector<std::unique_ptr<WsClient>> dropped;
        for (int i = 0; i < kDropped; ++i) {
            dropped.push_back(Silent(port, "127.0.0.6"));
            ASSERT_TRUE(dropped.back()->open());
        }
        for (int i = 0; i < kDropped; ++i)
            dropped[i]->Send(Request(Channel::Control, "bob", "pw", "", "gone-" + std::to_string(i)));
    }
    // Every one of them ends: dropped before it runs, or its logon dropped before it claims (but
    // the first, which may have been checked in full before its client's close arrived).
    EXPECT_TRUE(zvtest::WaitFor(
        [&] {
            const std::string log = running.server.Log();
            return zvtest::Count(log, "WS command dropped") + zvtest::Count(log, "WS logon dropped") >= kDropped - 1;
        },
        120s))
        << running.server.Log();
    EXPECT_LE(zvtest::Count(running.server.Log(), "LogonClient :: Connected"), connected + 1);
    for (auto* ws : {desk.get(), phone.get()}) {
        EXPECT_TRUE(ws->Send(R"({"group_list":{}})"));
        EXPECT_TRUE(ws->ReceiveUntil("group_list", nullptr, 10s).has_value());
    }
}

}  // namespace
