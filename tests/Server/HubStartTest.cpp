// The hub's start sequence as the real server runs it, and a failing step ending the process.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Text.h"
#include "hub/stores/Databases.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/Process.h"

namespace {

using namespace std::chrono_literals;

}  // namespace

TEST(HubStart, EveryStepRunsInOrder)
{
    zvtest::ServerRun server;
    ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb((server.dir() / "db" / "main.db").string()));
    ASSERT_TRUE(server.Start()) << server.Log();
    const std::string log = server.Log();
    const std::vector<std::string> steps = {
        "Database paths configured (main: " + (server.dir() / "db" / "main.db").string(),
        "Object storage configured (type: fs, root: " + (server.dir() / "storage").string(),
        "Connected to main database",
        "Storage database is ready",
        "History database is ready",
        "Records database is ready",
        "Conference statistics database is ready",
        "Main database updated",
        "Processor::FirstRunActions",
        "Translator[" + server.ini()["Translator"]["StartPort"] + "] started",
        "Directory read (users: 0)",
        "Partner integration disabled",
        "Storage attachment ACL backfill completed (messages_scanned: 0)",
        "Fail2Ban configured (enabled: Y)",
        "Fail2Ban started",
        "Try cert",
        "The service is ready",
    };
    size_t at = 0;
    for (const auto& step : steps) {
        const size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        at = found;
    }
    // main.db runs with a write-ahead log, and nothing warns that it does not.
    EXPECT_EQ(zvtest::Sqlite((server.dir() / "db" / "main.db").string(), "pragma journal_mode"), "wal\n");
    EXPECT_EQ(log.find("without a write-ahead log"), std::string::npos) << log;
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("Fail2Ban stoped"), std::string::npos);
}

// A server whose public address is not configured takes this host's as it starts, and the hub
// names that address from the first start on, as the certificate and the links do.
TEST(HubStart, AnAddressNotConfiguredIsDetectedBeforeTheHubStarts)
{
    zvtest::ServerRun server;
    server.ini()["Network"].erase("Address");
    ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb((server.dir() / "db" / "main.db").string()));
    ASSERT_TRUE(server.Start()) << server.Log();
    const auto r =
        zvtest::Run({"curl", "-s", "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/server_info"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto info = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(info.is_object()) << r.out;
    const std::string detected = Common::GetMyIP();
    EXPECT_EQ(info.value("address", ""), detected) << r.out;
    EXPECT_EQ(info.value("pki_server_address", ""), detected + ":" + std::to_string(server.port())) << r.out;
    EXPECT_EQ(server.Stop(), 0);
}

TEST(HubStart, AFailingStepEndsTheProcessWithItsReason)
{
    struct Case {
        std::string name;
        std::function<void(zvtest::ServerRun&)> spoil;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"object store",
         [](zvtest::ServerRun& s) {
             zvtest::WriteFile(s.dir() / "blocker", "");
             s.ini()["Storage"]["Root"] = (s.dir() / "blocker" / "storage").string();
         },
         "Can't initialize object storage (type: fs, root: "},
        {"storage type",
         [](zvtest::ServerRun& s) { s.env()["ZV_STORAGE_TYPE"] = "s3"; },
         "error: Unsupported storage backend: s3)"},
        {"statistics database",
         [](zvtest::ServerRun& s) {
             zvtest::WriteFile(s.dir() / "blocker", "");
             s.ini()["Db"]["StatisticsDb"] = (s.dir() / "blocker" / "stats.db").string();
         },
         "stats.db"},
        {"partner integration database",
         [](zvtest::ServerRun& s) {
             zvtest::WriteFile(s.dir() / "blocker", "");
             s.env()["ZV_INTEGRATION_ENABLED"] = "1";
             s.env()["ZV_INTEGRATION_DB"] = (s.dir() / "blocker" / "integration.db").string();
         },
         "Can't open integration database (path: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::ServerRun server;
        c.spoil(server);
        EXPECT_FALSE(server.Start(30s));
        EXPECT_EQ(server.process().Wait(10s), 255);
        const std::string log = server.Log();
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find("The service is ready"), std::string::npos);
    }
}
