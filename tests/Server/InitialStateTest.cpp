// The lists of a logon's initial state on the real server, when they are large (the conferences
// of many founders, each within his share of a list): sessions that never read them hold one copy
// of them together, all unwritten initial states stay within [Network] InitialStateMemoryLimit,
// each address and account within its share; the sessions of the address and account holding the
// most are refused first, so that what others hold never refuses a user's logon; and a session
// that takes nothing of its lists within the logon limit is closed, which gives their memory back.
#include <sys/socket.h>

#include <algorithm>
#include <iostream>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/Server/WsClient.h"

namespace {

using namespace conftest;

constexpr int kFounders = 30;
constexpr std::size_t kAvatar = 400000;

json ConnectRequest(const std::string& login, const std::string& instance)
{
    return json{{"connect_request",
                 {{"login", login},
                  {"password", login + "-pw"},
                  {"client_version", 612},
                  {"control_instance_id", instance}}}};
}

std::size_t Count(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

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

    // The account's password becomes login-pw.
    void AddUserPassword(int id, const std::string& login)
    {
        Sql("update clients set password = '" + Processor::Password::Hash(login + "-pw") +
            "' where id = " + std::to_string(id));
    }


    // A session that logs on and reads no further than the logon's answer (into a small receive
    // buffer, so that most of its initial state stays with the server).
    std::unique_ptr<zvtest::WsClient> LogonThenStopReading(const std::string& login, const std::string& instance,
                                                           const char* from = nullptr, int window = 65536)
    {
        auto c = std::make_unique<zvtest::WsClient>(server.port(), "/", "", from);
        const int small = window;
        ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(c->Send(ConnectRequest(login, instance).dump()));
        const auto answer = c->ReceiveUntil("\"connect_response\"");
        EXPECT_TRUE(answer && json::parse(*answer)["connect_response"]["result"] == 1)
            << (answer ? *answer : "no answer");
        return c;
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
// hold one copy, so all of them log on within a ceiling that has room for one copy alone. Once the
// logon limit has passed, each of the eight is closed, and another user's logon gets its whole
// lists.
TEST_F(InitialState, UnreadInitialStatesAreHeldOnceWithinACeilingAndClosedInTime)
{
    server.env()["ZV_LOGON_TIMEOUT"] = "3";
    server.env()["ZV_INITIAL_STATE_MEMORY_LIMIT"] = "20000000";
    Start();
    std::vector<std::unique_ptr<zvtest::WsClient>> daves;
    for (int i = 0; i < 8; ++i)
        daves.push_back(LogonThenStopReading("dave", "d" + std::to_string(i)));
    EXPECT_EQ(Count(server.Log(), "WS initial state refused"), 0u) << server.Log();

    // Dave's sessions are closed once the logon limit has passed.
    EXPECT_TRUE(server.WaitLog("initial state not taken within 3 s", 8, std::chrono::seconds(30))) << server.Log();
    for (auto& dave : daves)
        EXPECT_TRUE(EndsWithin(*dave, std::chrono::seconds(20)));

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

// Members of every conference (12 MB lists each, every one different: each also founds a
// conference of his own) hold them unread from two addresses, more than the ceiling has room for:
// each logon makes room by refusing the longest holder of the address and account holding the
// most, never itself. Dave's logon from a third address then gets its whole lists at once, the
// room made by refusing an attacker's session, and the attackers' sessions refused are closed.
TEST_F(InitialState, SilentHoldersOfTheMostAreRefusedFirst)
{
    // Accounts 201..204 are members of every founder's conference and found one each.
    Sql("insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) "
        "select 200 + i, 'x' || i, '-', 'X' || i, 2000 + i, 1, 0, 0, 0 from (select 1 as i union select 2 union "
        "select 3 union select 4);"
        "insert into conferences (id, tag, name, descr, avatar, founder_id, type, grants, creation_time) "
        "select id, 'own' || id, 'Own', '', '', id, 0, 0, 0 from clients where id > 200;"
        "insert into conference_clients (conference_id, client_id, rank, grants) "
        "select c.id, u.id, 1, 0 from conferences c, clients u where c.id between 101 and 200 and u.id > 200;");
    for (int i = 1; i <= 4; ++i)
        AddUserPassword(200 + i, "x" + std::to_string(i));
    // Only the room closes the attackers' sessions here, not the time they take.
    server.env()["ZV_LOGON_TIMEOUT"] = "600";
    server.env()["ZV_INITIAL_STATE_MEMORY_LIMIT"] = "40000000";
    server.env()["ZV_INITIAL_STATE_MEMORY_PER_ADDRESS"] = "30000000";
    server.env()["ZV_INITIAL_STATE_MEMORY_PER_USER"] = "16000000";
    Start();
    std::vector<std::unique_ptr<zvtest::WsClient>> attackers;
    for (int i = 1; i <= 4; ++i)
        attackers.push_back(LogonThenStopReading("x" + std::to_string(i), "x", i <= 2 ? "127.0.0.2" : "127.0.0.3"));
    // The fourth list found no room beside the three others: the longest holder of the address
    // holding the most (the fourth one's own, as much as the other) was refused for it.
    EXPECT_TRUE(server.WaitLog("WS initial state refused: 127.0.0.")) << server.Log();
    EXPECT_EQ(Count(server.Log(), "WS initial state refused"), 1u) << server.Log();

    // Dave's logon from another address makes room the same way.
    Peer dave(server.port(), Route{.ws_host = "127.0.0.4"});
    dave.Send(ConnectRequest("dave", "d"));
    json list;
    for (const auto& m : dave.ws.Until("\"conferences_list\"", 30s)) {
        json j = json::parse(m, nullptr, false);
        if (Name(j) == "conferences_list")
            list = std::move(j["conferences_list"]);
    }
    EXPECT_EQ(list.size(), std::size_t(kFounders + 4));
    dave.Sync();
    EXPECT_FALSE(dave.ws.closed());
    EXPECT_EQ(Count(server.Log(), "WS initial state refused: 127.0.0.4:"), 0u) << server.Log();
    EXPECT_EQ(Count(server.Log(), "WS initial state refused"), 2u) << server.Log();
    // An attacker's session made the room, and is closed.
    EXPECT_EQ(Count(server.Log(), "makes room for other sessions'"), 2u) << server.Log();
    int closed = 0;
    for (auto& a : attackers)
        closed += EndsWithin(*a, std::chrono::seconds(5)) ? 1 : 0;
    EXPECT_EQ(closed, 2);
}

// 24 self-registered accounts on two addresses each found two conferences at every bound of their
// texts and keep sessions that read nothing (4 KiB receive windows) holding their lists, beside
// users on other addresses who log on again and again: each of those logons gets its whole lists,
// and the lists carry the outsiders' conferences without avatar and description.
class CrowdedLists : public ConferenceServer {
protected:
    static constexpr int kAccounts = 24;

    void SetUp() override
    {
        ConferenceServer::SetUp();
        AddUser(5, "eve", "Eve");
        for (int i = 1; i <= kAccounts; ++i)
            AddUser(300 + i, "m" + std::to_string(i), "M" + std::to_string(i));
        // Names, tags and the founder's name at 1 KiB, descriptions at 8 KiB, avatars at 256 KiB.
        const auto text = [](int bytes) { return "replace(hex(zeroblob(" + std::to_string(bytes / 2) + ")), '0', 'a')"; };
        Sql("update clients set name = " + text(1024) + " where id > 300;"
            "insert into conferences (id, tag, name, descr, avatar, founder_id, type, grants, creation_time) "
            "select 1000 + 2 * (id - 300) + k, substr(id || '-' || k || " + text(1024) + ", 1, 1024), " + text(1024) +
            ", " + text(8192) + ", " + text(262144) +
            ", id, 0, 0, 0 from clients, (select 0 as k union select 1) where id > 300;");
    }
};

TEST_F(CrowdedLists, UnreadListsOfManyAccountsRefuseNobodyElsesLogon)
{
    // A ceiling the attackers' lists could fill a few times over were each of them ten megabytes.
    server.env()["ZV_INITIAL_STATE_MEMORY_LIMIT"] = "33554432";
    Start();
    std::vector<std::unique_ptr<zvtest::WsClient>> attackers;
    for (int i = 1; i <= kAccounts; ++i)
        for (int k = 0; k < 2; ++k) {
            auto c = std::make_unique<zvtest::WsClient>(server.port(), "/", "", i <= kAccounts / 2 ? "127.0.0.2" : "127.0.0.3");
            const int window = 4096;
            ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            const std::string login = "m" + std::to_string(i);
            ASSERT_TRUE(c->Send(json{{"connect_request",
                                      {{"login", login},
                                       {"password", login + "-pw"},
                                       {"client_version", 612},
                                       {"control_instance_id", "m" + std::to_string(k)}}}}
                                    .dump()));
            ASSERT_TRUE(c->ReceiveUntil("\"connect_response\"")) << login;
            attackers.push_back(std::move(c));
        }

    // Alice, Bob, Carol and Eve log on four times each from two other addresses, reading all.
    std::vector<double> seconds;
    int served = 0, tries = 0;
    for (int round = 0; round < 4; ++round)
        for (const std::string login : {"alice", "bob", "carol", "eve"}) {
            ++tries;
            const auto start = std::chrono::steady_clock::now();
            Peer p(server.port(), Route{.ws_host = login == "alice" || login == "bob" ? "127.0.0.4" : "127.0.0.5"});
            p.Send(ConnectRequest(login, "r" + std::to_string(round)));
            json list;
            bool answered = false;
            for (const auto& m : p.ws.Until("\"conferences_list\"", 30s)) {
                json j = json::parse(m, nullptr, false);
                if (Name(j) == "connect_response")
                    answered = j["connect_response"]["result"] == 1;
                if (Name(j) == "conferences_list")
                    list = std::move(j["conferences_list"]);
            }
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_TRUE(answered) << login;
            ASSERT_EQ(list.size(), std::size_t(2 * kAccounts)) << login << " try " << round << "\n"
                                                               << server.Log().substr(0, 4000);
            for (const json& c : list) {
                EXPECT_TRUE(Flag(c, "deleted"));
                EXPECT_EQ(c["avatar"], "");
                EXPECT_FALSE(c.contains("descr"));
                EXPECT_TRUE(c["members"].empty());
            }
            p.Sync();
            if (answered && !p.ws.closed()) {
                ++served;
                seconds.push_back(took);
            }
        }
    EXPECT_EQ(served, tries);
    EXPECT_EQ(Count(server.Log(), "WS initial state refused"), 0u);
    if (!seconds.empty()) {
        std::sort(seconds.begin(), seconds.end());
        std::cout << "victims' logons served: " << served << " of " << tries << "; logon to whole list: median "
                  << seconds[seconds.size() / 2] << " s, longest " << seconds.back() << " s\n";
    }
}

}  // namespace
