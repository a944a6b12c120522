// The lists of a logon's initial state on the real server, when they are large (the conferences
// of many founders, each within his share of a list): sessions that never read them hold one copy
// of them together, all unwritten initial states stay within [Network] InitialStateMemoryLimit (a
// logon whose lists find no room is closed), and a session that has not taken its lists within
// the logon limit is closed, which gives their memory back.
#include <sys/socket.h>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/WsClient.h"

namespace {

using namespace conftest;

constexpr int kFounders = 30;
constexpr std::size_t kAvatar = 400000;

class InitialState : public ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        // Founders 101.. with a conference each; Dave is a member of them all, Bob of none.
        Sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < " + std::to_string(kFounders) +
            ") insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) "
            "select 100 + i, 'f' || i, '-', 'F' || i, 1000 + i, 1, 0, 0, 0 from n;"
            "insert into conferences (id, tag, name, descr, avatar, founder_id, type, grants, creation_time) "
            "select id, 'c' || id, 'C', '', replace(hex(zeroblob(" + std::to_string(kAvatar / 2) +
            ")), '0', 'a'), id, 0, 0, 0 from clients where id > 100;"
            "insert into conference_clients (conference_id, client_id, rank, grants) "
            "select id, 4, 0, 0 from conferences;");
    }

    static json ConnectRequest(const std::string& login, const std::string& instance)
    {
        return json{{"connect_request",
                     {{"login", login},
                      {"password", login + "-pw"},
                      {"client_version", 612},
                      {"control_instance_id", instance}}}};
    }

    // A session that logs on and reads no further than the logon's answer (into a small receive
    // buffer, so that most of its initial state stays with the server).
    std::unique_ptr<zvtest::WsClient> LogonThenStopReading(const std::string& login, const std::string& instance)
    {
        auto c = std::make_unique<zvtest::WsClient>(server.port());
        const int small = 65536;
        ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(c->Send(ConnectRequest(login, instance).dump()));
        const auto answer = c->ReceiveUntil("\"connect_response\"");
        EXPECT_TRUE(answer && json::parse(*answer)["connect_response"]["result"] == 1)
            << (answer ? *answer : "no answer");
        return c;
    }

    static std::size_t Count(const std::string& text, const std::string& needle)
    {
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }

    // Reads whatever comes until the server ends the connection; false when it has not within the time.
    static bool EndsWithin(zvtest::WsClient& c, std::chrono::seconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (c.open() && std::chrono::steady_clock::now() < deadline)
            c.Receive(std::chrono::milliseconds(500));
        return !c.open();
    }
};

// Eight sessions of one account log on and never read their lists (12 MB each): together they
// hold one copy, so all of them log on within a ceiling that has room for one copy alone, while
// another user's lists (Dave's, whose conference list differs) find no room beside it and his
// logon is closed. Once the logon limit has passed, each of the eight is closed, and the other
// user's logon gets its whole lists.
TEST_F(InitialState, UnreadInitialStatesAreHeldOnceWithinACeilingAndClosedInTime)
{
    server.env()["ZV_LOGON_TIMEOUT"] = "3";
    server.env()["ZV_INITIAL_STATE_MEMORY_LIMIT"] = "20000000";
    Start();
    std::vector<std::unique_ptr<zvtest::WsClient>> bobs;
    for (int i = 0; i < 8; ++i)
        bobs.push_back(LogonThenStopReading("bob", "b" + std::to_string(i)));
    const auto held = std::chrono::steady_clock::now();
    EXPECT_EQ(Count(server.Log(), "WS initial state refused"), 0u) << server.Log();

    // Dave's lists would be a second copy.
    zvtest::WsClient refused(server.port());
    ASSERT_TRUE(refused.Send(ConnectRequest("dave", "d").dump()));
    EXPECT_TRUE(EndsWithin(refused, std::chrono::seconds(10)));
    EXPECT_TRUE(server.WaitLog("WS initial state refused: 127.0.0.1:"));
    EXPECT_TRUE(std::chrono::steady_clock::now() - held < std::chrono::seconds(3))
        << "Bob's sessions were closed before Dave's logon was tried";

    // Bob's sessions are closed once the logon limit has passed.
    EXPECT_TRUE(server.WaitLog("initial state not taken within 3 s", 8, std::chrono::seconds(30))) << server.Log();
    for (auto& bob : bobs)
        EXPECT_TRUE(EndsWithin(*bob, std::chrono::seconds(20)));

    // Their memory is given back: Dave's logon now gets its whole lists.
    Peer dave(server.port());
    dave.Send(ConnectRequest("dave", "d2"));
    json list;
    for (const auto& m : dave.ws.Until("\"conferences_list\"", 30s)) {
        json j = json::parse(m, nullptr, false);
        if (Name(j) == "conferences_list")
            list = std::move(j["conferences_list"]);
    }
    ASSERT_EQ(list.size(), std::size_t(kFounders));
    for (const json& c : list) {
        EXPECT_EQ(c["avatar"].get<std::string>().size(), kAvatar);
        EXPECT_EQ(c["members"].size(), 1u);
    }
    dave.Sync();
    EXPECT_FALSE(dave.ws.closed());
}

}  // namespace
