// The hub's start sequence as the real server runs it, and a failing step ending the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "hub/stores/Databases.h"
#include "hub/stores/MainDbMigration.h"
#include "hub/stores/SchemaVersion.h"
#include "integration/IntegrationStore.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/StartTestSupport.h"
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
        // The installation's main.db is migrated, and the other files made, as copies beside them
        // that go in place together.
        "Upgrading the databases an older release wrote (main, storage, history, records, statistics, security)",
        "Main database updated (path: " + (server.dir() / "db" / "main.db.next").string() + ", from: 1.4.180428",
        "The upgraded databases are in place",
        "Connected to main database",
        "Storage database is ready",
        "History database is ready",
        "Records database is ready",
        "Conference statistics database is ready",
        "Main database is up to date",
        "Processor::FirstRunActions",
        "Translator[" + server.ini()["Translator"]["StartPort"] + "] started",
        "Directory read (users: 0)",
        "Partner integration disabled",
        "Storage attachment ACL backfill completed (messages_scanned: 0)",
        "Fail2Ban configured (enabled: Y, ban seconds: 900)",
        "Fail2Ban started",
        "The upgrade of the databases is complete",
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

// A main database whose users or conferences the start-up load cannot read whole stops the start
// with its reason: served, the registries would miss what the file holds (a login taken would look
// free to a registration). Given the table back, it starts.
TEST(HubStart, AMainDatabaseTheLoadCannotReadWholeStopsTheStart)
{
    zvtest::ServerRun server;
    const std::string main_db = (server.dir() / "db" / "main.db").string();
    ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb(main_db));
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_EQ(server.Stop(), 0);
    const std::string schema = zvtest::Sqlite(main_db, ".schema conference_clients");
    ASSERT_FALSE(schema.empty());
    zvtest::Sqlite(main_db, "alter table conference_clients rename to conference_clients_away");
    std::filesystem::rename(server.log_path(), server.log_path() + ".1");
    EXPECT_FALSE(server.Start(30s));
    EXPECT_EQ(server.process().Wait(10s), 255);
    const std::string log = server.Log();
    EXPECT_NE(log.find("Can't start: the start-up load (main database) failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("The service is ready"), std::string::npos);

    zvtest::Sqlite(main_db, "alter table conference_clients_away rename to conference_clients");
    std::filesystem::rename(server.log_path(), server.log_path() + ".2");
    EXPECT_TRUE(server.Start()) << server.Log();
}

// A data folder written by an older release is brought up to this one's schema, and every file
// says so. Once a newer release has written a file (a later schema version), this release refuses
// to start, names the file and both versions, and writes nothing into any file, nor leaves a new
// one beside them (the versions of all are read before any is written, integration.db's too);
// given its own schema back, the folder starts again.
TEST(HubStart, AFolderANewerReleaseWroteIsRefusedWithNothingWritten)
{
    zvtest::ServerRun server;
    server.env()["ZV_INTEGRATION_ENABLED"] = "1";
    const auto db = [&](const char* name) { return (server.dir() / "db" / name).string(); };
    const auto value = [](const std::string& path, const std::string& sql) {
        std::string out = zvtest::Sqlite(path, sql);
        return out.substr(0, out.find('\n'));
    };
    ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb(db("main.db")));
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_EQ(server.Stop(), 0);

    const std::string generation = std::to_string(Processor::Stores::kSchemaGeneration);
    EXPECT_EQ(value(db("main.db"), "select db_version from db_version"), Processor::MainDbLatestVersion);
    for (const char* file : {"storage.db", "history.db", "records.db", "stats.db", "security.db"})
        EXPECT_EQ(value(db(file), "pragma user_version"), generation) << file;
    const std::string integration = std::to_string(Integration::SchemaVersion());
    EXPECT_EQ(value(db("integration.db"), "pragma user_version"), integration);

    struct Case {
        const char* file;
        std::string newer, sql_newer, sql_back, reason;
    };
    const std::string later = std::to_string(Processor::Stores::kSchemaGeneration + 1);
    const std::vector<Case> cases = {
        {"main.db", "9.0.0", "update db_version set db_version = '9.0.0'",
         "update db_version set db_version = '" + std::string(Processor::MainDbLatestVersion) + "'",
         "the main database \"" + db("main.db") + "\" was written by a newer release (schema version 9.0.0, this "
         "release knows up to " + std::string(Processor::MainDbLatestVersion) + ")"},
        {"history.db", later, "pragma user_version = " + later, "pragma user_version = " + generation,
         "the history database \"" + db("history.db") + "\" was written by a newer release (schema version " + later +
             ", this release knows up to " + generation + ")"},
        {"security.db", later, "pragma user_version = " + later, "pragma user_version = " + generation,
         "the security database"},
        {"integration.db", std::to_string(Integration::SchemaVersion() + 1),
         "pragma user_version = " + std::to_string(Integration::SchemaVersion() + 1),
         "pragma user_version = " + integration, "the integration database \"" + db("integration.db") + "\""},
    };
    // Every file of the folder, with a digest of its bytes.
    const auto folder = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(server.dir() / "db"))
            files[e.path().filename().string()] = Common::Sha256Hex(zvtest::ReadFile(e.path()));
        return files;
    };
    size_t ready = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        zvtest::Sqlite(db(c.file), c.sql_newer);
        const std::string tables = value(db("main.db"), "select count(*) from sqlite_master");
        const auto before = folder();
        // The log goes on from the runs before: the refusal is the process's end.
        server.Launch();
        EXPECT_EQ(server.process().Wait(30s), 255);
        EXPECT_EQ(folder(), before);
        EXPECT_NE(server.Log().find("Can't start: " + c.reason), std::string::npos) << server.Log();
        EXPECT_EQ(zvtest::Count(server.Log(), "The service is ready"), ready);
        // The newer file is as the newer release left it, and so is main.db.
        const char* read = std::string(c.file) == "main.db" ? "select db_version from db_version" : "pragma user_version";
        EXPECT_EQ(value(db(c.file), read), c.newer);
        EXPECT_EQ(value(db("main.db"), "select count(*) from sqlite_master"), tables);

        zvtest::Sqlite(db(c.file), c.sql_back);
        server.Launch();
        ASSERT_TRUE(server.WaitLog("The service is ready", ++ready, 60s)) << server.Log();
        ASSERT_EQ(server.Stop(), 0);
    }
}

// A database the start cannot write stops it before any database is written, whichever it is:
// read-only main.db, security.db and integration.db alike (the tests run as root, whom file modes
// do not stop: a read-only bind mount in a mount namespace of the test's own), with a critical line
// naming the database and the step, exit 255, and every file as it was. Writable again, it starts.
TEST(HubStart, ADatabaseThatCannotBeWrittenStopsTheStartBeforeAnyIsWritten)
{
    constexpr const char* kInMountNamespace = "ZV_TEST_HUB_START_IN_MOUNT_NAMESPACE";
    if (zvtest::RerunInMountNamespaceFirst(kInMountNamespace, std::chrono::minutes(5)))
        return;
    zvtest::ServerRun server;
    server.env()["ZV_INTEGRATION_ENABLED"] = "1";
    const auto db = [&](const char* name) { return (server.dir() / "db" / name).string(); };
    ASSERT_NO_FATAL_FAILURE(zvtest::MakeBaseMainDb(db("main.db")));
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_EQ(server.Stop(), 0);
    // The database files (a read-only file in write-ahead-log mode keeps the empty log and index
    // its readers made beside it).
    const auto folder = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::directory_iterator(server.dir() / "db"))
            if (e.path().extension() == ".db")
                files[e.path().filename().string()] = Common::Sha256Hex(zvtest::ReadFile(e.path()));
        return files;
    };
    for (const auto& [file, kind] : {std::pair<const char*, const char*>{"integration.db", "integration"},
                                     {"main.db", "main"},
                                     {"security.db", "security"}}) {
        SCOPED_TRACE(file);
        const auto before = folder();
        {
            const zvtest::ReadOnlyFile read_only(db(file));
            const std::string log = zvtest::RefusedStart(server);
            EXPECT_NE(log.find(std::string("[critical] Can't start: the ") + kind + " database \"" + db(file) +
                               "\" is read-only (step: the check of the database files before the start writes any)"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(folder(), before);
    }
    const std::size_t ready = zvtest::Count(server.Log(), "The service is ready");
    server.Launch();
    EXPECT_TRUE(server.WaitLog("The service is ready", ready + 1, 60s)) << server.Log();
}
