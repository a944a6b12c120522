// A logon storm with presence notices: sessions that read slowly are not cut off, and every
// session ends knowing each user's current state. The real server on a scratch main.db, driven by
// real WebSocket clients (tests/Server/presence_storm.py).
#include <gtest/gtest.h>

#include "tests/Server/ServerTestSupport.h"
#include "tests/hub/MainDbFixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kSecret = "presence-storm-secret-51c2";

}  // namespace

TEST(PresenceStorm, SlowReadersAreNotCutAndEndWithEveryonesState)
{
    constexpr int kWatchers = 300, kStorm = 300, kLeavers = 40;
    zvtest::ServerRun server;
    const std::string db = (server.dir() / "db" / "main.db").string();
    ASSERT_NO_FATAL_FAILURE(zvtest::MakeCurrentMainDb(db));
    const auto users = zvtest::Run(
        {"sqlite3", db,
         "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
             std::to_string(kWatchers + kStorm) +
             ") insert into clients (id, login, password, name, number, type, grants, time_limit, creation_time) "
             "select i, 'u' || i, '', 'U' || i, 1000 + i, 1, 0, 0, 0 from n"});
    ASSERT_EQ(users.exit_code, 0) << users.err;
    server.ini()["Auth"]["JwtSecret"] = kSecret;
    // Every logon comes from one address and at once: with nobody else asking, it may hold every
    // place.
    // The watchers stop reading (and answering pings) for as long as the storm lasts.
    server.ini()["Network"]["WsIdleTimeout"] = "600";
    server.ini()["System"]["WorkerQueue"] = "4096";
    // The leavers just close their connections: their offline notices wait for the grace period.
    server.ini()["Network"]["StaleSessionGraceSec"] = "1";
    ASSERT_TRUE(server.Start()) << server.Log();

    const auto r = zvtest::Run({"/usr/bin/python3", (zvtest::SourceDir() / "tests/Server/presence_storm.py").string(),
                                "ws://127.0.0.1:" + std::to_string(server.port()), kSecret,
                                std::to_string(kWatchers), std::to_string(kStorm), std::to_string(kLeavers)},
                               {}, 180s);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
              "sessions " + std::to_string(kWatchers + kStorm - kLeavers) + " closed 0 wrong 0")
        << r.out;
    EXPECT_EQ(server.Log().find("WS slow consumer disconnected"), std::string::npos);
}
