// The real server against clients that never log on and try to crash or exhaust it: texts nested
// too deep, request bodies that never finish, WebSocket peers that idle or send endless fragments
// before their logon, a descriptor limit full of connections. Each runs with small limits in its
// settings so that the limits pass within seconds.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Server/AccountServer.h"
#include "tests/Server/StorageHttp.h"

namespace {

using namespace std::chrono_literals;
using zvtest::Conn;
using zvtest::MaskedFrame;
using zvtest::ServerRun;

// The resident memory of a process in KiB (0 when unknown).
long RssKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::string Nested(size_t depth, const std::string& inner = "")
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

const std::string kNewUser = R"({"login":"newbie","name":"Newbie","password":"newbie-pw"})";

std::string Post(int port, const std::string& target, const std::string& body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One masked client frame.
std::string Frame(std::uint8_t opcode, bool fin, const std::string& payload)
{
    static std::mt19937 rng(7);
    return MaskedFrame(opcode, fin, payload, rng);
}

// The WebSocket handshake on a raw connection, with further header lines (each ending in "\r\n");
// the status line of the answer.
std::string Upgrade(Conn& c, int port, const std::string& headers = "")
{
    c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + headers + "\r\n");
    const std::string head = c.ReadUntil("\r\n\r\n");
    return head.substr(0, head.find("\r\n"));
}

bool ServesGet(int port)
{
    Conn c(port);
    c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return c.ReadUntilClose(10s).rfind("HTTP/1.1 200", 0) == 0;
}

// Six bodies of 4 MiB with 3 MiB of each sent, each on a connection `open` makes, with the
// further header lines `headers(i)` (each ending in "\r\n"); at most two fit into 8 MiB.
std::vector<std::unique_ptr<Conn>> SendMostOfSixBodies(const std::function<std::unique_ptr<Conn>()>& open,
                                                       const std::function<std::string(int)>& headers)
{
    const std::string sent(3 << 20, ' ');
    std::vector<std::unique_ptr<Conn>> bodies;
    for (int i = 0; i < 6; ++i) {
        bodies.push_back(open());
        EXPECT_TRUE(bodies.back()->connected());
        bodies.back()->Send("POST /api/v1.0/auth_refresh HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers(i) +
                            "Content-Length: " + std::to_string(4 << 20) + "\r\n\r\n" + sent);
    }
    return bodies;
}

// Sends the last MiB of each body: the bodies that were given room are answered once it comes,
// the others were answered 503 and closed. How many were answered other than 503.
size_t FinishBodies(std::vector<std::unique_ptr<Conn>>& bodies)
{
    size_t answered = 0;
    for (auto& c : bodies) {
        c->Send(std::string(1 << 20, ' '));
        const std::string answer = c->ReadUntil("\r\n\r\n");
        if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.rfind("HTTP/1.1 503", 0) != 0)
            ++answered;
    }
    return answered;
}

// A text nested far deeper than any message: on both token endpoints and as a WebSocket command,
// before and after the logon. Each is refused as the route refuses bad JSON; the server serves on.
TEST(OutsideJson, DeepNestingIsRefusedEverywhere)
{
    zvtest::AccountServer running;
    running.Start({{"alice", "alice-pw", "Alice"}});
    const int port = running.server.port();
    const std::string deep = Nested(65000);

    for (const char* endpoint : {"/api/v1.0/auth_refresh", "/api/v1.0/auth_logout"}) {
        Conn c(port);
        ASSERT_TRUE(c.Send(Post(port, endpoint, deep)));
        const std::string answer = c.ReadUntil("Invalid JSON");
        EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << endpoint << ": " << answer.substr(0, 200);
        EXPECT_NE(answer.find(R"({"result":400,"message":"Invalid JSON"})"), std::string::npos);
    }

    // Before the logon (under the 64 KiB of a peer not logged on) and after it.
    zvtest::WsClient before(port);
    ASSERT_TRUE(before.open());
    ASSERT_TRUE(before.Send(R"({"connect_request":)" + Nested(30000, "1") + "}"));
    Proto::CONNECT_RESPONSE::Command reply;
    auto alice = running.Logon("alice", "alice-pw", reply);
    ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    ASSERT_TRUE(alice->Send(R"({"delivery_messages":[{"text":)" + Nested(200000, "\"hi\"") + "}]}"));
    ASSERT_TRUE(running.server.WaitLog("nesting deeper than", 2)) << running.server.Log().substr(0, 4000);

    EXPECT_TRUE(running.server.process().Running());
    EXPECT_TRUE(ServesGet(port));
    auto again = running.Logon("alice", "alice-pw", reply);
    EXPECT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);
    // The chat command is logged by its size, never by its text.
    EXPECT_EQ(running.server.Log().find("\"hi\""), std::string::npos);
}

// 200 connections from one address announce 8 MiB bodies and send 1 MiB of each. Only what the
// address's share of the ceiling holds is read (the rest is answered 503 at once); memory stays
// under the ceiling; other clients are served meanwhile; the bodies still open are closed when the
// body limit passes.
TEST(OutsideBodies, UnfinishedBodiesAreBoundedInMemoryAndTime)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    ServerRun server;
    constexpr long kCeiling = 32L << 20;
    server.ini()["Network"]["BodyTimeout"] = "2";
    server.ini()["Network"]["BodyMemoryLimit"] = std::to_string(kCeiling);
    ASSERT_TRUE(server.Start()) << server.Log();
    const int port = server.port();
    const long before = RssKiB(server.process().pid());

    const std::string head = "POST /api/v1.0/auth_refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                             std::to_string((8 << 20) - 1) + "\r\n\r\n";
    const std::string part(1 << 20, 'x');
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(std::make_unique<Conn>(port));
        ASSERT_TRUE(held.back()->connected());
        held.back()->Send(head + part);
    }
    EXPECT_TRUE(ServesGet(port));
    EXPECT_TRUE(server.WaitLog("HTTP body refused", 150)) << server.Log().substr(0, 2000);
    const long during = RssKiB(server.process().pid());
    EXPECT_LT(during - before, kCeiling / 1024 + 16384) << "before " << before << " KiB, during " << during;

    // Every connection ends: the refused ones at once, the others at the body limit.
    const auto start = std::chrono::steady_clock::now();
    for (auto& c : held) {
        bool closed = false;
        c->ReadUntilClose(15s, &closed);
        EXPECT_TRUE(closed);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    EXPECT_TRUE(ServesGet(port));
    EXPECT_EQ(server.Stop(), 0);
}

// 32 connections announce 8 MiB bodies and send one byte each, the slow bodies that once held all
// of the default 256 MiB: they hold a first reservation each, not what they announce, so that
// registrations, token refreshes and uploads from the same address are answered meanwhile.
TEST(OutsideBodies, AnnouncedBodiesTakeMemoryOnlyAsTheyArrive)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.Start({{"alice", "alice-pw", "Alice"}});
    const int port = running.server.port();
    Proto::CONNECT_RESPONSE::Command reply;
    auto alice = running.Logon("alice", "alice-pw", reply);
    ASSERT_EQ(reply.result, Proto::CONNECT_RESPONSE::Result::Success);

    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 32; ++i) {
        slow.push_back(std::make_unique<Conn>(port));
        // A first request answered: the connection is being read when its slow body comes.
        ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_NE(slow.back()->ReadUntil("</html>").find("HTTP/1.1 200"), std::string::npos);
        ASSERT_TRUE(slow.back()->Send("POST /api/v1.0/auth_refresh HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Content-Length: 8388608\r\n\r\nx"));
    }

    const zvtest::StorageHttp http(running.server);
    const auto registered = http.Curl("POST", "/api/v1/register_user", {"--data-binary", kNewUser});
    EXPECT_EQ(registered.status, 200) << registered.body;
    const auto refreshed = http.Curl("POST", "/api/v1.0/auth_refresh", {"--data-binary", "{}"});
    EXPECT_EQ(refreshed.status, 401) << refreshed.body;
    EXPECT_FALSE(http.Upload(reply.access_token, std::string(200000, 'u'), 100000).empty());
    EXPECT_EQ(running.server.Log().find("HTTP body refused"), std::string::npos);
    for (auto& c : slow)
        EXPECT_TRUE(c->Send("y"));  // still being read
}

// One address whose bodies really arrive holds no more than its share (an eighth of the ceiling,
// here one 8 MiB body's room): its further bodies are refused, while another address is served.
TEST(OutsideBodies, OneAddressHoldsOnlyItsShareOfBodyMemory)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::AccountServer running;
    running.server.ini()["Network"]["BodyMemoryLimit"] = std::to_string(16 << 20);
    running.Start({{"alice", "alice-pw", "Alice"}});
    const int port = running.server.port();

    // Six bodies of 4 MiB from 127.0.0.2, 3 MiB of each sent: at most two fit into 8 MiB.
    auto bodies = SendMostOfSixBodies([&] { return std::make_unique<Conn>(port, "127.0.0.2"); },
                                      [](int) { return std::string(); });
    ASSERT_TRUE(running.server.WaitLog("HTTP body refused", 4)) << running.server.Log().substr(0, 3000);
    EXPECT_NE(running.server.Log().find("of them by 127.0.0.2)"), std::string::npos);

    // 127.0.0.1 is served meanwhile.
    const zvtest::StorageHttp http(running.server);
    EXPECT_EQ(http.Curl("POST", "/api/v1.0/auth_refresh", {"--data-binary", "{}"}).status, 401);
    const auto registered = http.Curl("POST", "/api/v1/register_user", {"--data-binary", kNewUser});
    EXPECT_EQ(registered.status, 200) << registered.body;

    // The bodies that were given room are answered once their last bytes come; the others were
    // answered 503 and closed.
    const size_t answered = FinishBodies(bodies);
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered, 2u);
}

// Peers that never log on: fragments past 64 KiB end the connection; idle ones end at the logon
// limit.
TEST(OutsideWebSockets, PeersNotLoggedOnAreHeldShort)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    ServerRun server;
    server.ini()["Network"]["LogonTimeout"] = "2";
    ASSERT_TRUE(server.Start()) << server.Log();
    const int port = server.port();
    const long before = RssKiB(server.process().pid());

    // 100 unfinished fragmented messages, 16 KiB at a time: each is cut off past 64 KiB.
    std::vector<std::unique_ptr<Conn>> fragmented;
    const std::string piece(16 << 10, 'a');
    for (int i = 0; i < 100; ++i) {
        fragmented.push_back(std::make_unique<Conn>(port));
        ASSERT_EQ(Upgrade(*fragmented.back(), port), "HTTP/1.1 101 Switching Protocols");
        fragmented.back()->Send(Frame(0x1, false, piece));
    }
    for (auto& c : fragmented) {
        size_t sent = piece.size();
        while (sent <= (96u << 10) && c->Send(Frame(0x0, false, piece)))
            sent += piece.size();
        bool closed = false;
        const std::string rest = c->ReadUntilClose(5s, &closed);
        EXPECT_TRUE(closed);
        // The close frame says why: 1009, message too big.
        if (rest.size() >= 4) {
            EXPECT_EQ(static_cast<unsigned char>(rest[0]), 0x88);
        }
    }
    EXPECT_LT(RssKiB(server.process().pid()) - before, 64 * 1024);

    // 2,000 idle peers: all closed once the logon limit has passed.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 2000; ++i) {
        idle.push_back(std::make_unique<Conn>(port));
        ASSERT_EQ(Upgrade(*idle.back(), port), "HTTP/1.1 101 Switching Protocols") << i;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& c : idle) {
        bool closed = false;
        c->ReadUntilClose(10s, &closed);
        ASSERT_TRUE(closed);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(ServesGet(port));
    EXPECT_EQ(server.Stop(), 0);
}

// The connections not logged on: one address takes them all while nobody else asks; its next
// takes the place of its own oldest, which is closed; another address then takes the place of the
// oldest of the first, and at its part of its own oldest. A connection that logs on gives its place
// back.
TEST(OutsideWebSockets, PeersNotLoggedOnGiveWayToAnotherAddress)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["PendingLogons"] = "2";
    running.Start({{"alice", "alice-pw", "Alice"}});
    const int port = running.server.port();

    Conn first(port, "127.0.0.2"), second(port, "127.0.0.2"), third(port, "127.0.0.2");
    ASSERT_EQ(Upgrade(first, port), "HTTP/1.1 101 Switching Protocols");
    ASSERT_EQ(Upgrade(second, port), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(Upgrade(third, port), "HTTP/1.1 101 Switching Protocols");
    bool closed = false;
    first.ReadUntilClose(10s, &closed);
    EXPECT_TRUE(closed) << "its own oldest gives way";
    EXPECT_TRUE(running.server.WaitLog("its place among the connections not logged on went to a newer connection of "
                                       "its address (the address 127.0.0.2 holds its part (2, part 2))"));

    // Another address: the oldest of the first gives way and is closed; at its part, its own.
    Conn other(port, "127.0.0.3"), again(port, "127.0.0.3");
    ASSERT_EQ(Upgrade(other, port), "HTTP/1.1 101 Switching Protocols");
    closed = false;
    second.ReadUntilClose(10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(running.server.WaitLog("its place among the connections not logged on went to a newcomer (127.0.0.2 "
                                       "held the most: 2 of 2)"));
    EXPECT_EQ(Upgrade(again, port), "HTTP/1.1 101 Switching Protocols") << "one each";
    closed = false;
    other.ReadUntilClose(10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(running.server.Log().find("WS refused"), std::string::npos);

    // One that logs on gives its place back.
    const std::string logon = Proto::CONNECT_REQUEST::Command(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                                              Proto::CONNECT_REQUEST::ChannelType::Control, 0, "test",
                                                              "alice", "alice-pw", "", "")
                                  .Serialize();
    ASSERT_TRUE(third.Send(Frame(0x1, true, logon)));
    EXPECT_NE(third.ReadUntil("connect_response", 1, 10s).find("\"result\":1"), std::string::npos);
    Conn fourth(port, "127.0.0.3");
    EXPECT_EQ(Upgrade(fourth, port), "HTTP/1.1 101 Switching Protocols");
    closed = false;
    again.ReadUntilClose(1s, &closed);
    EXPECT_FALSE(closed) << "a place was free";
}

// Behind a trusted proxy, the clients of one IPv6 /64 share what one address may hold: its part of
// the WebSockets not logged on and its request bodies' memory.
TEST(OutsideLimits, OneIPv6Slash64HoldsWhatOneAddressMay)
{
    zvtest::AccountServer running;
    running.server.ini()["Network"]["TrustedProxies"] = "127.0.0.1";
    running.server.ini()["Network"]["PendingLogons"] = "3";
    running.server.ini()["Network"]["BodyMemoryLimit"] = std::to_string(64 << 20);  // 8 MiB an address
    running.Start({{"alice", "alice-pw", "Alice"}});
    const int port = running.server.port();
    const auto from = [](const std::string& address) { return "X-Forwarded-For: " + address + "\r\n"; };

    struct Peer {
        std::string address, status;
    } peers[] = {
        // One /64 alone takes the three places, and holds its part then: its next takes the place
        // of its own oldest.
        {"2001:db8:a:b::1", "HTTP/1.1 101 Switching Protocols"},
        {"2001:db8:a:b:ffff:ffff:ffff:fffe", "HTTP/1.1 101 Switching Protocols"},
        {"2001:db8:a:b:1::3", "HTTP/1.1 101 Switching Protocols"},
        {"2001:db8:a:b:2::4", "HTTP/1.1 101 Switching Protocols"},
        // Another /64 of the same site takes a place of the first /64 (the site holds its part), an
        // IPv4 address one of the site's; the IPv4 address mapped or not is one address, at its
        // part taking its own place.
        {"2001:db8:a:c::1", "HTTP/1.1 101 Switching Protocols"},
        {"::ffff:203.0.113.9", "HTTP/1.1 101 Switching Protocols"},
        {"203.0.113.9", "HTTP/1.1 101 Switching Protocols"},
    };
    std::vector<std::unique_ptr<Conn>> sockets;
    for (const auto& p : peers) {
        sockets.push_back(std::make_unique<Conn>(port));
        EXPECT_EQ(Upgrade(*sockets.back(), port, from(p.address)), p.status) << p.address;
    }
    // Closed, in turn: the /64's oldest, then two more of its own, and the IPv4 address's first.
    for (const std::size_t i : {0, 1, 2, 5}) {
        bool closed = false;
        sockets[i]->ReadUntilClose(10s, &closed);
        EXPECT_TRUE(closed) << peers[i].address;
    }
    EXPECT_TRUE(running.server.WaitLog("went to a newer connection of its address (the address 2001:db8:a::/48 holds "
                                       "its part (3, part 3))"));

    // Six bodies of 4 MiB, each from another address of one /64, 3 MiB of each sent: at most two
    // fit into the share of 8 MiB, though the server has room for all.
    auto bodies = SendMostOfSixBodies([&] { return std::make_unique<Conn>(port); },
                                      [&](int i) { return from("2001:db8:a:b::" + std::to_string(100 + i)); });
    ASSERT_TRUE(running.server.WaitLog("HTTP body refused", 4)) << running.server.Log().substr(0, 3000);
    EXPECT_NE(running.server.Log().find("of them by 2001:db8:a:b::/64)"), std::string::npos);
    const size_t answered = FinishBodies(bodies);
    EXPECT_GE(answered, 1u);
    EXPECT_LE(answered, 2u);
}

// Under a descriptor limit of 1,024 a flood of connections fills the table: new ones are closed at
// once, a client connected before is served on, and the log does not fill with warnings.
TEST(OutsideDescriptors, AtTheLimitNewConnectionsCloseAndOldOnesAreServed)
{
    ASSERT_TRUE(zvtest::RaiseOwnDescriptorLimit());
    zvtest::TempDir wrapper_dir;
    const auto wrapper = wrapper_dir / "limited";
    zvtest::WriteFile(wrapper, std::string("#!/bin/sh\nexec prlimit --nofile=1024:1024 ") + zvtest::ServerBinary() +
                                   " \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms(0755));
    ServerRun server(wrapper.string());
    ASSERT_TRUE(server.Start()) << server.Log();
    EXPECT_NE(server.Log().find("Open file limit: 1024"), std::string::npos);
    const int port = server.port();

    Conn before(port);
    ASSERT_TRUE(before.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_NE(before.ReadUntil("</html>").find("HTTP/1.1 200"), std::string::npos);

    std::vector<std::unique_ptr<Conn>> flood;
    for (int i = 0; i < 1100; ++i)
        flood.push_back(std::make_unique<Conn>(port));
    ASSERT_TRUE(server.WaitLog("descriptor limit is reached")) << server.Log().substr(0, 2000);
    // The last ones were taken off the backlog and closed.
    bool closed = false;
    flood.back()->ReadUntilClose(5s, &closed);
    EXPECT_TRUE(closed);

    ASSERT_TRUE(before.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(before.ReadUntil("</html>", 1, 5s).find("HTTP/1.1 200"), std::string::npos);
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(zvtest::Count(server.Log(), "descriptor limit is reached"), 2u);

    flood.clear();
    bool served = false;
    for (int i = 0; i < 100 && !served; ++i) {
        served = ServesGet(port);
        if (!served)
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(server.Stop(), 0);
}

// The operator edits the configuration while the server runs; at SIGTERM the server writes only
// what it changed itself (here its certificate settings) into the file as it then is.
TEST(OutsideConfig, EditsMadeWhileRunningSurviveTheStop)
{
    ServerRun server;
    ASSERT_TRUE(server.Start()) << server.Log();
    std::string text = zvtest::ReadFile(server.conf());
    ASSERT_NE(text.find("Threads = 2"), std::string::npos);
    text.replace(text.find("Threads = 2"), 11, "Threads = 3");
    text += "[Operator]\nAdded = yes\n";
    zvtest::WriteFile(server.conf(), text);

    ASSERT_EQ(server.Stop(), 0);
    const std::string after = zvtest::ReadFile(server.conf());
    EXPECT_NE(after.find("Threads = 3"), std::string::npos) << after;
    EXPECT_NE(after.find("[Operator]\nAdded = yes"), std::string::npos) << after;
    EXPECT_NE(after.find("AutoGeneratedCert = 1"), std::string::npos) << after;
    EXPECT_NE(after.find("PrivKey = "), std::string::npos) << after;
    struct stat st{};
    ASSERT_EQ(::stat(server.conf().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0137, 0u);
}

// The server started the way scripts/run starts it: nothing under its folder is open to others,
// nothing it holds secrets in to its group, keys to no one but the owner.
TEST(OutsideFiles, ModesAfterAFreshStart)
{
    zvtest::TempDir dir;
    const auto var = dir / "var";
    const int port = zvtest::FreePort();
    const std::string source = zvtest::SourceDir().string();
    const auto prepared = zvtest::Shell("umask 022 && " + source + "/scripts/prepare-var " + var.string() + " " +
                                        std::to_string(port));
    ASSERT_EQ(prepared.exit_code, 0) << prepared.err;
    const auto conf = var / "zvserver.conf";
    {
        std::ofstream out(conf, std::ios::app);
        out << "\n[Translator]\nStartPort = " << zvtest::FreePort(true) << "\nCount = 1\n";
    }
    zvtest::Process server({zvtest::ServerBinary(), "/no-service", conf.string()}, {}, (dir / "out.log").string());
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
        ready = zvtest::ReadFile(dir / "out.log").find("The service is ready") != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ready) << zvtest::ReadFile(dir / "out.log");

    for (const auto& e : std::filesystem::recursive_directory_iterator(var)) {
        struct stat st{};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        const unsigned mode = st.st_mode & 07777;
        const std::string name = e.path().filename().string();
        if (S_ISDIR(st.st_mode))
            EXPECT_EQ(mode & 0027, 0u) << e.path() << " " << std::oct << mode;
        else if (name.find(".key") != std::string::npos)
            EXPECT_EQ(mode & 0077, 0u) << e.path() << " " << std::oct << mode;
        else
            EXPECT_EQ(mode & 0137, 0u) << e.path() << " " << std::oct << mode;
    }
    EXPECT_TRUE(std::filesystem::exists(var / "log" / "zvserver.log"));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(10s), 0);
}

// TLS 1.2 offers forward-secret AEAD suites only.
TEST(OutsideTls, Tls12OffersOnlyForwardSecretAeadSuites)
{
    ServerRun server;
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string address = "127.0.0.1:" + std::to_string(server.port());
    const auto cbc = zvtest::Run({"openssl", "s_client", "-connect", address, "-tls1_2", "-cipher",
                                  "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:AES128-SHA:AES256-SHA:AES128-GCM-SHA256"},
                                 "", 20s);
    EXPECT_NE(cbc.exit_code, 0) << cbc.out;
    const auto aead = zvtest::Run({"openssl", "s_client", "-connect", address, "-tls1_2"}, "", 20s);
    EXPECT_EQ(aead.exit_code, 0) << aead.err;
    EXPECT_NE(aead.out.find("Cipher is ECDHE-"), std::string::npos) << aead.out;
    EXPECT_TRUE(aead.out.find("GCM") != std::string::npos || aead.out.find("CHACHA20") != std::string::npos);
    const auto old = zvtest::Run({"openssl", "s_client", "-connect", address, "-tls1_1"}, "", 20s);
    EXPECT_NE(old.exit_code, 0);
}

}  // namespace
