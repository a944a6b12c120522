// Figures, not a test (disabled; run by hand, against the release server named by ZV_FIGURE_SERVER):
// another user's password logon time, idle and while one account holds its bound of sessions and
// each of them sends connect_request again as soon as it is answered.
//
//   ZV_FIGURE_SERVER=build/release/Server/zvserver build/test/tests/Server/server_tests \
//       --gtest_also_run_disabled_tests --gtest_filter='LogonSharesFigures.*'
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Server/AccountServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Request(const std::string& login, const std::string& password)
{
    return Proto::CONNECT_REQUEST::Command(Proto::CONNECT_REQUEST::ClientType::Undefined,
                                           Proto::CONNECT_REQUEST::ChannelType::Control, 0, "figures", login, password,
                                           "", "")
        .Serialize();
}

// `count` password logons of alice one after the other, each on a new connection that logs out
// after; the milliseconds from the request to its connect_response, sorted.
std::vector<double> StrangerLogons(int port, int count)
{
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        zvtest::WsClient ws(port);
        EXPECT_TRUE(ws.open());
        const auto start = Clock::now();
        EXPECT_TRUE(ws.Send(Request("alice", "alice-pw")));
        const auto answer = ws.ReceiveUntil("connect_response", nullptr, 30s);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        EXPECT_TRUE(answer && answer->find("\"result\":1") != std::string::npos) << (answer ? *answer : "none");
        ws.Send(R"({"disconnect":{}})");
        ws.ReceiveUntil("never", nullptr, 2s);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

TEST(LogonSharesFigures, DISABLED_AStrangersLogonWhileOneAccountResendsLogonsFromItsBoundOfSessions)
{
    const char* binary = std::getenv("ZV_FIGURE_SERVER");
    zvtest::ServerRun server(binary ? binary : zvtest::ServerBinary());
    const std::string main_db = (server.dir() / "db" / "main.db").string();
    zvtest::MakeCurrentMainDb(main_db);
    for (const auto& [login, password] : {std::pair{"alice", "alice-pw"}, std::pair{"dave", "dave-pw"}})
        zvtest::Sqlite(main_db, "insert into clients (name, login, password, type, number, grants, time_limit, "
                                "creation_time) values ('" + std::string(login) + "', '" + login + "', '" +
                                    Processor::Password::Hash(password) + "', 1, 100, 1, 0, 1)");
    server.ini()["Auth"]["JwtSecret"] = "figures-secret";
    ASSERT_TRUE(server.Start()) << server.Log();
    const int port = server.port();

    const auto idle = StrangerLogons(port, 40);

    // Dave holds his bound of sessions (SessionsPerUser, 32), each logged on by password, and one
    // more that is refused.
    std::vector<std::unique_ptr<zvtest::WsClient>> dave;
    for (int i = 0; i < 33; ++i) {
        dave.push_back(std::make_unique<zvtest::WsClient>(port));
        ASSERT_TRUE(dave.back()->Send(Request("dave", "dave-pw")));
        const auto answer = dave.back()->ReceiveUntil("connect_response", nullptr, 30s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->find("\"result\":1") != std::string::npos, i < 32) << i << ": " << *answer;
    }
    dave.pop_back();
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> loops;
    for (auto& ws : dave)
        loops.emplace_back([&, c = ws.get()] {
            while (!stop.load()) {
                if (!c->Send(Request("dave", "dave-pw")) || !c->ReceiveUntil("connect_response", nullptr, 10s))
                    return;
                answers.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(500ms);
    const auto loaded_start = Clock::now();
    const long answers_before = answers.load();
    const auto loaded = StrangerLogons(port, 40);
    const double seconds = std::chrono::duration<double>(Clock::now() - loaded_start).count();
    const long resent = answers.load() - answers_before;
    stop = true;
    for (auto& t : loops)
        t.join();

    std::printf("alice's password logon, idle: median %.1f ms, max %.1f ms\n", idle[idle.size() / 2], idle.back());
    std::printf("while dave's 32 sessions re-send connect_request (%.0f answered a second): median %.1f ms, max "
                "%.1f ms\n",
                static_cast<double>(resent) / seconds, loaded[loaded.size() / 2], loaded.back());
    EXPECT_EQ(server.Log().find("worker queue full"), std::string::npos);
}

}  // namespace
