// What every user shares, through the real server and real clients on loopback addresses of their
// own: an office behind one address is served on an otherwise idle server as if its users were
// spread out (its morning password logons, two devices each with their channels, channels opened
// all at once, a phone whose connections die unseen), and attackers on many addresses take
// nothing from users elsewhere (the worker line, the password line).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Server/AccountServer.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using zvtest::WsClient;
using Clock = std::chrono::steady_clock;
using Result = Proto::CONNECT_RESPONSE::Result;
using Channel = Proto::CONNECT_REQUEST::ChannelType;

std::string Request(Channel channel, const std::string& login, const std::string& password,
                    const std::string& token = "", const std::string& instance = "")
{
    return zvtest::ConnectRequest(channel, login, password, token, instance);
}

Proto::CONNECT_RESPONSE::Command Answer(WsClient& ws, std::chrono::milliseconds timeout = 30s)
{
    return zvtest::ConnectAnswer(ws, timeout);
}

// A new client from the loopback address, logged on with the request; its connect_response.
Proto::CONNECT_RESPONSE::Command LogOn(std::unique_ptr<WsClient>& ws, int port, const std::string& address,
                                       const std::string& request, std::chrono::milliseconds timeout = 30s)
{
    ws = std::make_unique<WsClient>(port, WsClient::From{address.c_str()});
    if (!ws->open() || !ws->Send(request))
        return {};
    return Answer(*ws, timeout);
}

// The i-th address of a loopback /16 of its own ("127.0.2.1" for base "127.0.2." and 1).
std::string Address(int i, const std::string& base)
{
    return base + std::to_string(i);
}

std::vector<zvtest::FixtureUser> Users(const std::string& prefix, int n, const std::string& password)
{
    std::vector<zvtest::FixtureUser> users;
    for (int i = 1; i <= n; ++i)
        users.push_back({prefix + std::to_string(i), password, prefix + std::to_string(i)});
    return users;
}

// A keep-alive HTTP client from a loopback address of its own.
class HttpClient {
public:
    HttpClient(int port, const std::string& from) : port_(port), conn_(port, from.c_str()) {}
    bool connected() const { return conn_.connected(); }

    // One request on the connection; its status (0 when the connection failed or ended).
    int Send(const std::string& method, const std::string& target, const std::string& headers,
             const std::string& body = "")
    {
        const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                    "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
                                    "\r\n\r\n" + body;
        if (!conn_.connected() || !conn_.Send(request))
            return 0;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
            if (!Fill())
                return 0;
        const std::string head = buffer_.substr(0, end);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t length = 0;
        if (const auto at = lower.find("content-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 15));
        while (buffer_.size() < end + 4 + length)
            if (!Fill())
                return 0;
        last_body_ = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
    }
    const std::string& body() const { return last_body_; }

private:
    bool Fill()
    {
        pollfd p{conn_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 60000) <= 0)
            return false;
        char buf[16384];
        const ssize_t n = ::recv(conn_.fd(), buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int port_;
    zvtest::Conn conn_;
    std::string buffer_, last_body_;
};

std::string BearerHeader(const std::string& token)
{
    return "Authorization: Bearer " + token + "\r\n";
}

// An object of the token's user: its id (empty when it could not be stored).
std::string NewObject(HttpClient& http, const std::string& token)
{
    if (http.Send("POST", "/api/storage/blobs", BearerHeader(token) + "Content-Type: text/plain\r\n",
                  "sixteen bytes!!!") != 200)
        return "";
    const std::string& b = http.body();
    const auto at = b.find("\"id\":\"");
    return at == std::string::npos ? "" : b.substr(at + 6, b.find('"', at + 6) - at - 6);
}

// Writes the object over and over on the keep-alive connection, each sent again as soon as it is
// answered (503 included), until `stop` or the connection ends; counts what was written and what
// was answered 503.
void KeepWriting(HttpClient& http, const std::string& token, const std::string& object, const std::atomic<bool>& stop,
                 std::atomic<int>& written, std::atomic<int>& busy)
{
    const std::string headers = BearerHeader(token) + "Content-Type: text/plain\r\n";
    while (!stop.load()) {
        const int status = http.Send("PUT", "/api/storage/blobs/" + object, headers, "sixteen bytes!!!");
        if (status == 0)
            break;
        if (status == 503) {
            ++busy;
            // A moment's pause keeps the refused ones from taking the test's own CPU.
            std::this_thread::sleep_for(2ms);
        } else {
            ++written;
        }
    }
}

// Users of the office that the attacks must leave served: an administrator's API calls, a user's
// object writes, token logons and chat messages, each from an address of its own (or all from
// `from`, when it names one), one after the other.
struct Victims {
    std::string admin_token, writer_token, logon_token, chat_token;
    std::int64_t reader_id = 0;

    struct Figures {
        int admin = 0, writes = 0, logons = 0, chat = 0;
        std::vector<std::string> failures;
    };

    Figures Run(int port, int each, WsClient& reader, const char* from = nullptr)
    {
        const auto at = [from](const char* own) { return std::string(from ? from : own); };
        Figures f;
        std::mutex m;
        const auto fail = [&](const std::string& what) {
            std::lock_guard lock(m);
            f.failures.push_back(what);
        };
        std::array<std::thread, 4> threads;
        threads[0] = std::thread([&] {
            HttpClient http(port, at("127.0.0.5"));
            for (int i = 0; i < each; ++i) {
                const int status = http.Send("GET", "/api/v1/admin_users", BearerHeader(admin_token));
                if (status == 200)
                    ++f.admin;
                else
                    fail("admin " + std::to_string(status));
            }
        });
        threads[1] = std::thread([&] {
            HttpClient http(port, at("127.0.0.6"));
            const std::string id = NewObject(http, writer_token);
            if (id.empty())
                return fail("the writer's object");
            ++f.writes;
            for (int i = 1; i < each; ++i) {
                const int status = http.Send("PUT", "/api/storage/blobs/" + id,
                                             BearerHeader(writer_token) + "Content-Type: text/plain\r\n",
                                             "sixteen bytes..." + std::to_string(i % 10));
                if (status == 200)
                    ++f.writes;
                else
                    fail("write " + std::to_string(status));
            }
        });
        threads[2] = std::thread([&] {
            for (int i = 0; i < each; ++i) {
                std::unique_ptr<WsClient> ws;
                const auto r = LogOn(ws, port, at("127.0.0.7"), Request(Channel::Control, "", "", logon_token, "desk"));
                if (r.result == Result::Success)
                    ++f.logons;
                else
                    fail("token logon " + std::to_string(static_cast<int>(r.result)));
            }
        });
        threads[3] = std::thread([&] {
            std::unique_ptr<WsClient> ws;
            if (LogOn(ws, port, at("127.0.0.8"), Request(Channel::Control, "", "", chat_token, "chat")).result !=
                Result::Success)
                return fail("the chat's logon");
            for (int i = 0; i < each; ++i) {
                const std::string guid = "victim-" + std::to_string(i);
                ws->Send(R"({"delivery_messages":[{"guid":")" + guid + R"(","type":1,"subscriber_id":)" +
                         std::to_string(reader_id) + R"(,"text":"still here"}]})");
                std::vector<std::string> seen;
                const auto got = ws->ReceiveUntil(guid, &seen, 30s);
                if (!got || got->find("\"refused\"") != std::string::npos)
                    fail("chat " + (got ? *got : std::string("unanswered")));
                else
                    ++f.chat;
            }
        });
        for (auto& t : threads)
            t.join();
        // Every message the chat sent was delivered to its reader.
        for (int i = 0; i < f.chat; ++i)
            if (!reader.ReceiveUntil("victim-" + std::to_string(i), nullptr, 30s))
                fail("not delivered: victim-" + std::to_string(i));
        return f;
    }
};

// The accounts the victims log on as (alice administers), logged on once each for their tokens;
// the reader of the chat stays on.
Victims LogVictimsOn(zvtest::AccountServer& running, std::unique_ptr<WsClient>& reader)
{
    Victims v;
    const int port = running.server.port();
    std::unique_ptr<WsClient> ws;
    v.admin_token = LogOn(ws, port, "127.0.0.5", Request(Channel::Control, "alice", "pw")).access_token;
    v.writer_token = LogOn(ws, port, "127.0.0.6", Request(Channel::Control, "bob", "pw")).access_token;
    v.logon_token = LogOn(ws, port, "127.0.0.7", Request(Channel::Control, "carol", "pw")).access_token;
    v.chat_token = LogOn(ws, port, "127.0.0.8", Request(Channel::Control, "dave", "pw", "", "chat")).access_token;
    ws.reset();
    EXPECT_EQ(LogOn(reader, port, "127.0.0.9", Request(Channel::Control, "erin", "pw")).result, Result::Success);
    v.reader_id = running.IdOf("erin");
    return v;
}

const std::vector<zvtest::FixtureUser> kVictims = {
    {"alice", "pw", "Alice"}, {"bob", "pw", "Bob"}, {"carol", "pw", "Carol"}, {"dave", "pw", "Dave"},
    {"erin", "pw", "Erin"}};
const char* const kAdmin = "update clients set grants = 2097153 where login = 'alice'";

struct Attack {
    int addresses;    // each with a free account of its own
    int connections;  // keep-alive connections of each address
    int each;         // operations of each kind of victim
};

class WorkLineAttack : public ::testing::TestWithParam<Attack> {};

// Attackers on a few or many addresses keep the worker line full with 16-byte object writes over
// keep-alive connections, each sent again as soon as it is answered (503 included). They hold more
// connections than a line of 256 places has places and threads (256 + 4), so the line stays full
// however fast the writes run. Victims on
// other addresses are served every time: a newcomer's job takes the place of the newest of the
// address holding the most, and runs on the next thread that comes free.
TEST_P(WorkLineAttack, VictimsOnOtherAddressesAreServed)
{
    const Attack a = GetParam();
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.server.ini()["System"]["WorkerQueue"] = "256";
    auto users = kVictims;
    for (const auto& u : Users("x", a.addresses, "pw"))
        users.push_back(u);
    running.Start(users, kAdmin);
    const int port = running.server.port();
    std::unique_ptr<WsClient> reader;
    Victims victims = LogVictimsOn(running, reader);
    ASSERT_FALSE(victims.chat_token.empty());

    // Each attacker address: its account's token, and its connections each with an object of its own.
    struct Attacker {
        std::string token;
        std::vector<std::unique_ptr<HttpClient>> connections;
        std::vector<std::string> objects;
    };
    std::vector<Attacker> attackers(static_cast<std::size_t>(a.addresses));
    for (int i = 0; i < a.addresses; ++i) {
        const std::string from = Address(i + 1, "127.0.3.");
        std::unique_ptr<WsClient> ws;
        attackers[i].token =
            LogOn(ws, port, from, Request(Channel::Control, "x" + std::to_string(i + 1), "pw")).access_token;
        ASSERT_FALSE(attackers[i].token.empty()) << from;
        for (int c = 0; c < a.connections; ++c) {
            attackers[i].connections.push_back(std::make_unique<HttpClient>(port, from));
            attackers[i].objects.push_back(NewObject(*attackers[i].connections.back(), attackers[i].token));
            ASSERT_FALSE(attackers[i].objects.back().empty()) << from;
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> written{0}, busy{0};
    std::vector<std::thread> threads;
    for (auto& attacker : attackers)
        for (std::size_t c = 0; c < attacker.connections.size(); ++c)
            threads.emplace_back([&, c, at = &attacker] {
                KeepWriting(*at->connections[c], at->token, at->objects[c], stop, written, busy);
            });
    // The line is full: attackers are refused.
    const bool full = zvtest::WaitFor([&] { return busy.load() >= 100; }, 60s);
    const auto started = Clock::now();
    const Victims::Figures f = full ? victims.Run(port, a.each, *reader) : Victims::Figures{};
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    stop = true;
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(full) << "the attack never filled the line";

    std::printf("figure: %d attacker addresses x %d connections (%d writes, %d answered 503): victims served admin "
                "%d/%d, writes %d/%d, token logons %d/%d, chat %d/%d in %.1f s\n",
                a.addresses, a.connections, written.load(), busy.load(), f.admin, a.each, f.writes, a.each, f.logons,
                a.each, f.chat, a.each, seconds);
    for (const auto& failure : f.failures)
        ADD_FAILURE() << failure;
    EXPECT_EQ(f.admin, a.each);
    EXPECT_EQ(f.writes, a.each);
    EXPECT_EQ(f.logons, a.each);
    EXPECT_EQ(f.chat, a.each);
    EXPECT_TRUE(running.server.WaitLog("HTTP request refused, worker queue full (the line is full (256 places) and "
                                       "the address 127.0.3."));
}

INSTANTIATE_TEST_SUITE_P(OfficeShares, WorkLineAttack,
                         ::testing::Values(Attack{2, 140, 22}, Attack{60, 5, 9}),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                             return std::to_string(info.param.addresses) + "Addresses";
                         });

// One account at an office's address keeps the worker line full with object writes over many
// keep-alive connections; its colleagues at the same address are served every time: within the
// address holding its part, the account holding the most gives way to theirs.
TEST(OfficeShares, OneAccountFloodingFromTheOfficesAddressLeavesItsColleaguesServed)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.server.ini()["System"]["WorkerQueue"] = "32";
    auto users = kVictims;
    users.push_back({"mallory", "pw", "Mallory"});
    running.Start(users, kAdmin);
    const int port = running.server.port();
    std::unique_ptr<WsClient> reader;
    Victims victims = LogVictimsOn(running, reader);
    ASSERT_FALSE(victims.chat_token.empty());
    // Mallory's session stays on: her requests count under her account.
    std::unique_ptr<WsClient> mallory;
    const std::string token =
        LogOn(mallory, port, "127.0.0.2", Request(Channel::Control, "mallory", "pw")).access_token;
    ASSERT_FALSE(token.empty());
    constexpr int kConnections = 48;
    std::vector<std::unique_ptr<HttpClient>> connections;
    std::vector<std::string> objects;
    for (int c = 0; c < kConnections; ++c) {
        connections.push_back(std::make_unique<HttpClient>(port, "127.0.0.2"));
        objects.push_back(NewObject(*connections.back(), token));
        ASSERT_FALSE(objects.back().empty()) << c;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> written{0}, busy{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c)
        threads.emplace_back([&, c] { KeepWriting(*connections[c], token, objects[c], stop, written, busy); });
    const bool full = zvtest::WaitFor([&] { return busy.load() >= 100; }, 60s);
    constexpr int kEach = 8;
    const Victims::Figures f = full ? victims.Run(port, kEach, *reader, "127.0.0.2") : Victims::Figures{};
    stop = true;
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(full) << "the flood never filled the line";
    std::printf("figure: one account's %d connections at the office's address (%d writes, %d answered 503): its "
                "colleagues there served admin %d/%d, writes %d/%d, token logons %d/%d, chat %d/%d\n",
                kConnections, written.load(), busy.load(), f.admin, kEach, f.writes, kEach, f.logons, kEach, f.chat,
                kEach);
    for (const auto& failure : f.failures)
        ADD_FAILURE() << failure;
    EXPECT_EQ(f.admin, kEach);
    EXPECT_EQ(f.writes, kEach);
    EXPECT_EQ(f.logons, kEach);
    EXPECT_EQ(f.chat, kEach);
}

// Chat messages of one address in a line of two places while the history is locked: the oldest
// waiting gives way to another account's of the address holding its part, and the newest waiting
// to a message of another address; each is answered with the refusal naming its guid; the
// newcomer's is delivered once the lock goes.
TEST(OfficeShares, AChatMessageTheLineRefusesIsAnsweredWithItsErrorForm)
{
    zvtest::AccountServer running;
    running.server.ini()["System"]["WorkerThreads"] = "1";
    running.server.ini()["System"]["WorkerQueue"] = "2";
    auto users = kVictims;
    users.push_back({"frank", "pw", "Frank"});
    running.Start(users);
    const int port = running.server.port();
    const std::int64_t erin = running.IdOf("erin");
    std::unique_ptr<WsClient> reader;
    ASSERT_EQ(LogOn(reader, port, "127.0.0.9", Request(Channel::Control, "erin", "pw")).result, Result::Success);
    constexpr int kOffice = 4;
    std::vector<std::unique_ptr<WsClient>> office(kOffice);
    const char* logins[] = {"alice", "bob", "carol", "frank"};
    for (int i = 0; i < kOffice; ++i)
        ASSERT_EQ(LogOn(office[i], port, "127.0.0.2", Request(Channel::Control, logins[i], "pw")).result,
                  Result::Success);
    std::unique_ptr<WsClient> elsewhere;
    ASSERT_EQ(LogOn(elsewhere, port, "127.0.0.3", Request(Channel::Control, "dave", "pw")).result, Result::Success);
    const auto message = [&](const std::string& guid) {
        return R"({"delivery_messages":[{"guid":")" + guid + R"(","type":1,"subscriber_id":)" + std::to_string(erin) +
               R"(,"text":"hello"}]})";
    };
    // Whether the client was answered with the refusal of its guid within the time.
    const auto refused = [&](WsClient& ws, const std::string& guid, std::chrono::milliseconds timeout) {
        const auto got = ws.ReceiveUntil("\"refused\"", nullptr, timeout);
        return got && *got == R"({"delivery_messages":[],"refused":{"error":"server_busy","guids":[")" + guid +
                                  R"("]}})";
    };

    {
        zvtest::ForeignWriter writer((running.server.dir() / "db" / "history.db").string(),
                                     running.server.dir() / "history-lock");
        ASSERT_TRUE(writer.Holds());
        // The first runs (and waits for the history), the next two wait in the line's places, the
        // fourth finds the line full and its address holding its part.
        for (int i = 0; i < kOffice; ++i) {
            ASSERT_TRUE(office[i]->Send(message("office-" + std::to_string(i))));
            std::this_thread::sleep_for(200ms);
        }
        // Whether `n` of the office's messages have been answered with their refusal, within 10 s.
        std::vector<int> answered;
        const auto refusals = [&](std::size_t n) {
            return zvtest::WaitFor([&] {
                for (int i = 0; i < kOffice; ++i)
                    if (std::find(answered.begin(), answered.end(), i) == answered.end() &&
                        refused(*office[i], "office-" + std::to_string(i), 10ms))
                        answered.push_back(i);
                return answered.size() == n;
            }, 10s);
        };
        ASSERT_TRUE(refusals(1));
        // Within the address holding its part, the newest account takes the place of the oldest
        // waiting account's message.
        EXPECT_TRUE(running.server.WaitLog("WS command refused, worker queue full (its place in the full line went to "
                                           "a newcomer (bob held the most: 1 of 2 places)): 127.0.0.2:"));
        // Another address: the office's newest waiting message gives way to it, and is answered so.
        ASSERT_TRUE(elsewhere->Send(message("elsewhere")));
        ASSERT_TRUE(refusals(2));
        EXPECT_TRUE(running.server.WaitLog("its place in the full line went to a newcomer (127.0.0.2 held the most: 2 "
                                           "of 2 places)"));
    }
    // The lock is gone: the message that ran is stored and delivered, and so is the newcomer's.
    EXPECT_TRUE(reader->ReceiveUntil("elsewhere", nullptr, 30s).has_value());
    EXPECT_EQ(running.server.Log().find("(not answered)"), std::string::npos);
}

// 100 attacker addresses (one /16 of loopback) log their own accounts on by password over and
// over, four connections each: more checks than a password line of 256 places has places. Once each
// of them has logged on (their checks are those of accounts known at their addresses from then on),
// carol's password logons from elsewhere, one after the other, are each served: her check takes a
// place of the address holding the most, and it takes the threads in turn with the known accounts'
// checks, never waiting for a round of them. (Before their first logons the attackers' checks are
// strangers' like hers, and hers waits for one round of the addresses waiting: the time of 100
// checks, which on a busy machine can be longer than a client waits.)
TEST(OfficeShares, AHundredAddressesLeaveAnotherUsersPasswordLogonsServed)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    running.server.ini()["System"]["WorkerQueue"] = "256";
    constexpr int kAddresses = 100, kConnections = 4, kTries = 6;
    auto users = Users("a", kAddresses, "pw");
    users.push_back({"carol", "carol-pw", "Carol"});
    running.Start(users);
    const int port = running.server.port();

    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, busy{0}, addresses_served{0};
    std::vector<std::atomic<bool>> address_served(kAddresses + 1);
    std::vector<std::thread> attackers;
    for (int i = 1; i <= kAddresses; ++i)
        for (int c = 0; c < kConnections; ++c)
            attackers.emplace_back([&, i, c] {
                const std::string from = Address(i, "127.0.2.");
                const std::string logon = Request(Channel::Control, "a" + std::to_string(i), "pw", "",
                                                  "a" + std::to_string(i) + "-" + std::to_string(c));
                // A refused logon is sent again on its connection a moment later; one served ends its
                // connection (the next logon takes its session over).
                std::unique_ptr<WsClient> ws;
                while (!stop.load()) {
                    if (!ws || !ws->open())
                        ws = std::make_unique<WsClient>(port, WsClient::From{from.c_str()});
                    const Result r = ws->Send(logon) ? Answer(*ws, 60s).result : Result::Undefined;
                    if (r == Result::Success) {
                        ++served;
                        if (!address_served[i].exchange(true))
                            ++addresses_served;
                        ws.reset();
                    } else {
                        ++busy;
                        std::this_thread::sleep_for(300ms);
                    }
                }
            });
    const bool full = zvtest::WaitFor(
        [&] { return busy.load() >= 200 && addresses_served.load() == kAddresses; }, 300s);
    std::vector<double> seconds;
    int carol = 0;
    for (int i = 0; full && i < kTries; ++i) {
        std::unique_ptr<WsClient> ws;
        const auto start = Clock::now();
        const Result r = LogOn(ws, port, "127.0.0.4", Request(Channel::Control, "carol", "carol-pw"), 60s).result;
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (r == Result::Success) {
            ++carol;
            ws->Send(R"({"disconnect":{}})");
            ws->ReceiveUntil("never", nullptr, 10s);
        }
    }
    stop = true;
    for (auto& t : attackers)
        t.join();
    ASSERT_TRUE(full) << "the attack never filled the line, or not every attacker logged on ("
                      << addresses_served.load() << " of " << kAddresses << ")";
    std::sort(seconds.begin(), seconds.end());
    std::printf("figure: %d addresses x %d connections logging on (%d served, %d refused): carol %d/%d, median %.2f "
                "s, slowest %.2f s\n",
                kAddresses, kConnections, served.load(), busy.load(), carol, kTries, seconds[seconds.size() / 2],
                seconds.back());
    EXPECT_EQ(carol, kTries);
}

// An office of 300 behind one address logs on by password within ten seconds on an otherwise idle
// server: each logon is served at its first try.
TEST(OfficeShares, AnOfficesMorningPasswordLogonsAreAllServed)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    constexpr int kUsers = 300, kThreads = 30;
    constexpr auto kSpread = 10s;
    running.Start(Users("o", kUsers, "pw"));
    const int port = running.server.port();

    std::vector<std::unique_ptr<WsClient>> sessions(kUsers);
    std::vector<Result> results(kUsers, Result::Undefined);
    std::vector<double> seconds(kUsers, 0);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kUsers; i += kThreads) {
                std::this_thread::sleep_until(start + kSpread * i / kUsers);
                const auto begun = Clock::now();
                results[i] = LogOn(sessions[i], port, "127.0.0.2",
                                   Request(Channel::Control, "o" + std::to_string(i + 1), "pw"), 60s)
                                 .result;
                seconds[i] = std::chrono::duration<double>(Clock::now() - begun).count();
            }
        });
    for (auto& t : threads)
        t.join();
    const auto served = std::count(results.begin(), results.end(), Result::Success);
    std::sort(seconds.begin(), seconds.end());
    std::printf("figure: %d password logons from one address within %lld s: %lld served at the first try, p50 %.2f "
                "s, p95 %.2f s\n",
                kUsers, static_cast<long long>(kSpread.count()), static_cast<long long>(served), seconds[kUsers / 2],
                seconds[kUsers * 95 / 100]);
    EXPECT_EQ(served, kUsers);
    EXPECT_EQ(running.server.Log().find("WS command refused"), std::string::npos);
}

// On an otherwise idle server one address's password logons run on every credential thread: the
// same burst is served from one address as fast as from four (figures only: the rule itself is
// the line's, WorkLineTest).
TEST(OfficeShares, AnIdleServerGivesOneAddressEveryCredentialThread)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    constexpr int kBurst = 80;
    running.Start(Users("b", kBurst, "pw"));
    const int port = running.server.port();
    const auto burst = [&](int addresses) {
        std::vector<std::unique_ptr<WsClient>> clients(kBurst);
        for (int i = 0; i < kBurst; ++i) {
            const std::string from = Address(2 + i % addresses, "127.0.0.");
            clients[i] = std::make_unique<WsClient>(port, WsClient::From{from.c_str()});
        }
        const auto start = Clock::now();
        for (int i = 0; i < kBurst; ++i)
            clients[i]->Send(Request(Channel::Control, "b" + std::to_string(i + 1), "pw", "", "burst"));
        int served = 0;
        for (auto& c : clients)
            served += Answer(*c, 60s).result == Result::Success ? 1 : 0;
        const double rate = kBurst / std::chrono::duration<double>(Clock::now() - start).count();
        for (auto& c : clients)
            c->Send(R"({"disconnect":{}})");
        for (auto& c : clients)
            c->ReceiveUntil("never", nullptr, 10s);
        return std::make_pair(served, rate);
    };
    burst(4);  // the first logons of a fresh server take longer: not measured
    const auto one = burst(1);
    const auto four = burst(4);
    std::printf("figure: %d password logons at once on an idle server: %.1f/s from one address, %.1f/s from four\n",
                kBurst, one.second, four.second);
    EXPECT_EQ(one.first, kBurst);
    EXPECT_EQ(four.first, kBurst);
}

// Logs a device on by the token (or, without one, by password) and opens its media and blob
// channels, which present the session's token and key; whether all three were served.
bool Device(int port, const std::string& from, const std::string& login, const std::string& token,
            const std::string& instance, std::vector<std::unique_ptr<WsClient>>& held, std::string* token_out = nullptr)
{
    std::unique_ptr<WsClient> control, media, blob;
    const auto logon = LogOn(control, port, from, Request(Channel::Control, token.empty() ? login : "",
                                                          token.empty() ? "pw" : "", token, instance));
    held.push_back(std::move(control));
    if (logon.result != Result::Success)
        return false;
    if (token_out)
        *token_out = logon.access_token;
    const bool channels =
        LogOn(media, port, from, Request(Channel::Media, "", logon.secure_key, logon.access_token)).result ==
            Result::Success &&
        LogOn(blob, port, from, Request(Channel::Blob, "", logon.secure_key, logon.access_token)).result ==
            Result::Success;
    held.push_back(std::move(media));
    held.push_back(std::move(blob));
    return channels;
}

// An office of 300 behind one address, each user with a desktop (by password) and a phone (by the
// desktop's token), each device with its media and blob channels, several opening at once: 600
// control sessions and 1,200 channels, all under the default settings.
TEST(OfficeShares, AnOfficeOfThreeHundredWithTwoDevicesEachFits)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    constexpr int kUsers = 300, kThreads = 16;
    running.Start(Users("o", kUsers, "pw"));
    const int port = running.server.port();

    std::vector<std::vector<std::unique_ptr<WsClient>>> held(kThreads);
    std::atomic<int> desktops{0}, phones{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kUsers; i += kThreads) {
                const std::string login = "o" + std::to_string(i + 1);
                std::string token;
                if (!Device(port, "127.0.0.2", login, "", "desktop", held[t], &token))
                    continue;
                ++desktops;
                if (Device(port, "127.0.0.2", login, token, "phone", held[t]))
                    ++phones;
            }
        });
    for (auto& t : threads)
        t.join();
    std::printf("figure: an office of %d from one address: %d desktops and %d phones with their channels served\n",
                kUsers, desktops.load(), phones.load());
    EXPECT_EQ(desktops.load(), kUsers);
    EXPECT_EQ(phones.load(), kUsers);
    EXPECT_EQ(running.server.Log().find("WS refused"), std::string::npos);
    EXPECT_EQ(running.server.Log().find("WS command refused"), std::string::npos);
}

// 40 users of one address open their media and blob channels all at once: each channel's logon
// presents its session's key in "password" but checks no password, so it never waits in the
// password line; all 80 are served.
TEST(OfficeShares, FortyUsersOpenTheirEightyChannelsAtOnce)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["WsIdleTimeout"] = "0";
    constexpr int kUsers = 40;
    running.Start(Users("o", kUsers, "pw"));
    const int port = running.server.port();

    std::vector<std::unique_ptr<WsClient>> controls(kUsers);
    std::vector<Proto::CONNECT_RESPONSE::Command> logons(kUsers);
    for (int i = 0; i < kUsers; ++i) {
        logons[i] = LogOn(controls[i], port, "127.0.0.2", Request(Channel::Control, "o" + std::to_string(i + 1), "pw"));
        ASSERT_EQ(logons[i].result, Result::Success) << i;
    }
    std::vector<std::unique_ptr<WsClient>> channels;
    for (int i = 0; i < 2 * kUsers; ++i) {
        channels.push_back(std::make_unique<WsClient>(port, WsClient::From{"127.0.0.2"}));
        ASSERT_TRUE(channels.back()->open()) << i;
    }
    for (int i = 0; i < 2 * kUsers; ++i)
        ASSERT_TRUE(channels[i]->Send(Request(i % 2 ? Channel::Blob : Channel::Media, "", logons[i / 2].secure_key,
                                              logons[i / 2].access_token)));
    int served = 0;
    for (auto& c : channels)
        served += Answer(*c).result == Result::Success ? 1 : 0;
    std::printf("figure: %d channels opened at once from one address: %d served\n", 2 * kUsers, served);
    EXPECT_EQ(served, 2 * kUsers);
    EXPECT_EQ(running.server.Log().find("WS command refused"), std::string::npos);
}

// A phone whose connections die without a FIN (it stops reading and never closes them: the server
// sees nothing) reconnects by token with the same instance id every 1.5 s, and opens its channels
// again each time: the dead channels of earlier reconnects still hold their places, and each new
// channel takes the place of the session's oldest. Every reconnect's channels are served.
TEST(OfficeShares, APhoneOnAFlappingNetworkKeepsItsChannels)
{
    zvtest::AccountServer running;
    running.Start({{"alice", "pw", "Alice"}});
    const int port = running.server.port();
    constexpr int kReconnects = 6;

    std::vector<std::unique_ptr<WsClient>> dead;  // never read nor closed again
    std::unique_ptr<WsClient> control, media, blob;
    auto logon = LogOn(control, port, "127.0.0.3", Request(Channel::Control, "alice", "pw", "", "phone"));
    ASSERT_EQ(logon.result, Result::Success);
    const std::string token = logon.access_token;
    ASSERT_EQ(LogOn(media, port, "127.0.0.3", Request(Channel::Media, "", logon.secure_key, token)).result,
              Result::Success);
    ASSERT_EQ(LogOn(blob, port, "127.0.0.3", Request(Channel::Blob, "", logon.secure_key, token)).result,
              Result::Success);
    int kept = 0;
    for (int i = 0; i < kReconnects; ++i) {
        for (auto* ws : {&control, &media, &blob})
            dead.push_back(std::move(*ws));
        std::this_thread::sleep_for(1500ms);
        logon = LogOn(control, port, "127.0.0.3", Request(Channel::Control, "", "", token, "phone"));
        ASSERT_EQ(logon.result, Result::Success) << "reconnect " << i + 1;
        const Result m = LogOn(media, port, "127.0.0.3", Request(Channel::Media, "", logon.secure_key, token)).result;
        const Result b = LogOn(blob, port, "127.0.0.3", Request(Channel::Blob, "", logon.secure_key, token)).result;
        EXPECT_EQ(m, Result::Success) << "reconnect " << i + 1;
        EXPECT_EQ(b, Result::Success) << "reconnect " << i + 1;
        kept += m == Result::Success && b == Result::Success ? 1 : 0;
    }
    std::printf("figure: a phone reconnecting every 1.5 s without FIN: %d/%d reconnects with their channels\n", kept,
                kReconnects);
    EXPECT_TRUE(running.server.WaitLog("a newer channel of its session took its place"));
}

}  // namespace
