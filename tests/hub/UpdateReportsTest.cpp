// The first-run actions, installation reports, id range and update check against a migrated main
// database and a local HTTPS stub of the maker's services.
#include <ctime>

#include <gtest/gtest.h>

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/ServerConfig.h"
#include "hub/stores/Databases.h"
#include "hub/admin/UpdateReports.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/Peers.h"

using nlohmann::json;

namespace {

// Gives each test its own migrated main database, history database and configuration file. Nothing
// is mocked inside UpdateReports: the tests read its effects back from the database rows and from
// the requests that the stub recorded.
class UpdateReportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zvtest::MakeCurrentMainDb(main_);
        ASSERT_TRUE(Processor::EnsureHistoryDatabase(history_));
        zvtest::WriteFile(dir_ / "zv.conf", "[Network]\nIP = 203.0.113.7\n");
        ASSERT_TRUE(kiv::config::use_ini_file((dir_ / "zv.conf").string()));
    }
    // Points the configuration at a file this fixture never writes, so the address set for these
    // tests does not stay in force for the next one.
    void TearDown() override { kiv::config::use_ini_file((dir_ / "gone.conf").string()); }

    // Builds a new object on the same two databases. A second call therefore stands for a restart
    // of the server, where whatever was remembered has to come from the rows. Both service
    // addresses lead to the one stub.
    Processor::UpdateReports Reports(const zvtest::HttpOrigin& stub) const
    {
        const std::string base = "https://127.0.0.1:" + std::to_string(stub.port());
        return Processor::UpdateReports(main_, history_, Processor::UpdateService(base, base), Common::ErrorLog());
    }
    // The text comes back with a newline after each row, which is why the expected values end in
    // one. The key is pasted into the SQL unescaped, so pass plain literals.
    std::string Row(const std::string& key) const
    {
        return zvtest::Sqlite(main_, "select value from enterprise where key = '" + key + "'");
    }
    // Lists the requests in order of arrival, so a comparison checks their order and that nothing
    // else was sent.
    static std::vector<std::string> Targets(const zvtest::HttpOrigin& stub)
    {
        std::vector<std::string> targets;
        for (const auto& r : stub.Requests())
            targets.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
        return targets;
    }

    // The order of the members matters: the database paths are built from the directory, and the
    // trust setting below reads the CA of the PKI declared before it.
    zvtest::TempDir dir_;
    std::string main_ = (dir_ / "main.db").string();
    std::string history_ = (dir_ / "history.db").string();
    zvtest::TestPki pki_;
    // OpenSSL takes its trusted roots from this variable; without it the stub's certificate would
    // be refused and no request would get through.
    zvtest::ScopedEnv trust_{"SSL_CERT_FILE", pki_.ca};
};

// The install and update paths have no entry here, yet the tests expect reports posted to them to
// be recorded as sent.
const json kRoutes = {{"/server/range/", {{"body", R"({"users":5000,"conferences":7000,"groups":9000})"}}},
                      {"/server/updcheck/", {{"body", "HASUPD"}}}};

}  // namespace

TEST_F(UpdateReportsTest, FirstRunReportsAppliesTheIdRangeAndWritesItsRows)
{
    // A user in the first group, as the migration leaves it, with a subgroup of it.
    zvtest::Sqlite(main_, "insert into clients (id, login, name, group_id) values (2, 'bob', 'Bob', 1);"
                          "insert into client_groups (client_id, group_id) values (2, 1);"
                          "insert into groups (id, parent_id, tag, name) values (5, 1, 'sales', 'Sales');");
    zvtest::HttpOrigin stub(kRoutes, &pki_);
    auto reports = Reports(stub);
    reports.FirstRunActions(Common::ServerConfig::Read().network.ip);

    const std::string id = reports.InstallationId();
    EXPECT_EQ(id.size(), 36u);
    // The installation is reported before the range is asked for, and a first run sends no update
    // report.
    EXPECT_EQ(Targets(stub), (std::vector<std::string>{"POST /server/install/", "GET /server/range/"}));
    EXPECT_EQ(stub.Requests()[0]["body"], "version=3.0.260806&os=macOS&instid=" + id);
    // SQLite gives an AUTOINCREMENT table an id above its seq, so the next client here would get
    // 5001.
    EXPECT_EQ(zvtest::Sqlite(main_, "select name, seq from sqlite_sequence where name in "
                                    "('clients', 'conferences', 'groups') order by name"),
              "clients|5000\nconferences|7000\ngroups|9000\n");
    // The first group moves from id 1 to the start of the range, and its subgroup's parent_id
    // follows. The subgroup keeps its own id 5.
    EXPECT_EQ(zvtest::Sqlite(main_, "select id, parent_id, tag from groups order by id"),
              "5|9000|sales\n9000|0|main\n");
    // Membership is stored in two places, and both have to follow the moved group or the user
    // would point at a group that is gone.
    EXPECT_EQ(zvtest::Sqlite(main_, "select group_id from clients where id = 2"), "9000\n");
    EXPECT_EQ(zvtest::Sqlite(main_, "select group_id from client_groups where client_id = 2"), "9000\n");
    EXPECT_EQ(Row("install_sended"), "1\n");
    EXPECT_EQ(Row("id_range_updated"), "1\n");
    EXPECT_EQ(Row("first_run_completed"), "1\n");
    EXPECT_EQ(Row("current_version"), "3.0.260806\n");
    EXPECT_EQ(Row("addr_for_clients"), "203.0.113.7\n");

    // The next start sends nothing.
    Reports(stub).FirstRunActions(Common::ServerConfig::Read().network.ip);
    EXPECT_EQ(stub.Requests().size(), 2u);
    EXPECT_EQ(reports.InstallationId(), id);
}

TEST_F(UpdateReportsTest, OneUpdateReportPerVersionChange)
{
    // An installation that finished its first run under 3.0.1, which leaves the version change as
    // the one thing to report.
    zvtest::Sqlite(main_, "update enterprise set value = '1' where key in "
                          "('install_sended', 'id_range_updated', 'first_run_completed');"
                          "update enterprise set value = '3.0.1' where key = 'current_version';"
                          "update enterprise set value = 'Acme & Sons' where key = 'name';");
    zvtest::HttpOrigin stub(kRoutes, &pki_);
    auto reports = Reports(stub);
    reports.FirstRunActions(Common::ServerConfig::Read().network.ip);
    // The first call has already stored the new version, so this one finds no difference and sends
    // nothing.
    reports.FirstRunActions(Common::ServerConfig::Read().network.ip);
    ASSERT_EQ(Targets(stub), std::vector<std::string>{"POST /server/update/"});
    // The name is percent-encoded, since a bare ampersand would end the customer field after "Acme
    // ".
    EXPECT_EQ(stub.Requests()[0]["body"], "old_version=3.0.1&version=3.0.260806&os=macOS&instid=" +
                                              reports.InstallationId() + "&customer=Acme%20%26%20Sons");
    EXPECT_EQ(Row("current_version"), "3.0.260806\n");

    // Without a service address nothing is due and nothing is marked as sent.
    zvtest::Sqlite(main_, "update enterprise set value = '0' where key = 'install_sended'");
    Processor::UpdateReports(main_, history_, Processor::UpdateService("", ""), Common::ErrorLog())
        .FirstRunActions(Common::ServerConfig::Read().network.ip);
    // The flag stays 0, so a later start that has a service address can still send the report.
    EXPECT_EQ(Row("install_sended"), "0\n");
}

TEST_F(UpdateReportsTest, IdRangesThatCannotApplyChangeNothing)
{
    zvtest::LogCapture logs;
    const std::string before = zvtest::Sqlite(main_, "select * from sqlite_sequence; select id from groups;");
    {
        // The answer lacks the groups number. The range is refused as a whole, rather than applied
        // to users and conferences alone.
        zvtest::HttpOrigin stub({{"/server/range/", {{"body", R"({"users":5000,"conferences":7000})"}}}}, &pki_);
        Reports(stub).FirstRunActions(Common::ServerConfig::Read().network.ip);
        EXPECT_TRUE(logs.Has("Can't set the id range"));
    }
    EXPECT_EQ(zvtest::Sqlite(main_, "select * from sqlite_sequence; select id from groups;"), before);
    EXPECT_EQ(Row("id_range_updated"), "0\n");

    // Occupies the id that the first group would have to move to.
    zvtest::Sqlite(main_, "insert into groups (id, parent_id, tag, name) values (9000, 0, 'x', 'X')");
    const std::string taken = zvtest::Sqlite(main_, "select * from sqlite_sequence; select id from groups;");
    zvtest::HttpOrigin stub(kRoutes, &pki_);
    EXPECT_FALSE(Reports(stub).ApplyIdRange({5000, 7000, 9000}));
    EXPECT_TRUE(logs.Has("Can't set the id range: group id 9000 is taken"));
    // The sequences of clients and conferences are compared too, so a clash in the groups must not
    // leave the other two numbers applied.
    EXPECT_EQ(zvtest::Sqlite(main_, "select * from sqlite_sequence; select id from groups;"), taken);
}

TEST_F(UpdateReportsTest, DailyCheckWithTheCallsOfTheLastDay)
{
    // Read once and passed to every call, so the stored time and the window's edges can be
    // compared exactly.
    const std::int64_t now = std::time(nullptr);
    zvtest::Sqlite(main_, "update enterprise set value = 'Acme' where key = 'name';"
                          "update enterprise set value = 'admin+ops@example.org' where key = 'email';"
                          "update enterprise set value = '" + std::to_string(now - 1000) +
                              "' where key = 'last_check_time'");
    zvtest::HttpOrigin stub(kRoutes, &pki_);
    auto reports = Reports(stub);
    // An empty result means that no check was made, which differs from a check that found no
    // update.
    EXPECT_EQ(reports.CheckUpdates(now), std::nullopt);  // checked 1000 s ago
    EXPECT_TRUE(stub.Requests().empty());

    // 90000 s is 25 hours, just past the day of 86400 s.
    zvtest::Sqlite(main_, "update enterprise set value = '" + std::to_string(now - 90000) +
                              "' where key = 'last_check_time'");
    EXPECT_EQ(reports.CheckUpdates(now), true);
    ASSERT_EQ(stub.Requests().size(), 1u);
    // A plus sign left as it is could be read as a space, hence %2B. With no calls on record the
    // figures are sent as zeros.
    EXPECT_EQ(stub.Requests()[0]["target"], "/server/updcheck/?version=3.0.260806&customer=Acme&os=macOS&email=admin%2Bops%"
                                            "40example.org&callscount=0&avgtime=0&mintime=0&maxtime=0");
    EXPECT_EQ(Row("last_check_time"), std::to_string(now) + "\n");

    // Durations 30, 10 and 20 s today and a call still going on, counted as 0 s (it lowers the
    // average, not the shortest call); one of two days ago does not count.
    const std::string t = std::to_string(now - 3600);
    zvtest::Sqlite(history_, "insert into call_stats (conference_tag, client_id, time_start, time_end) values "
                             "('a', 1, " + t + ", " + t + " + 30), ('a', 2, " + t + ", " + t + " + 10), "
                             "('a', 3, " + t + ", " + t + " + 20), ('a', 4, " + t + ", NULL), "
                             "('a', 5, " + std::to_string(now - 2 * 86400) + ", " + std::to_string(now - 2 * 86400 + 5) + ")");
    const auto calls = reports.CallsBetween(now - 86400, now);
    EXPECT_EQ(calls.count, 4);
    // (30 + 10 + 20 + 0) / 4 = 15; leaving out the unfinished call would give 20.
    EXPECT_EQ(calls.average, 15);
    EXPECT_EQ(calls.minimum, 10);
    EXPECT_EQ(calls.maximum, 30);
    // The check above stored the current time, so without moving it back again the next one would
    // be skipped.
    zvtest::Sqlite(main_, "update enterprise set value = '" + std::to_string(now - 90000) +
                              "' where key = 'last_check_time'");
    EXPECT_EQ(reports.CheckUpdates(now), true);
    EXPECT_NE(stub.Requests()[1]["target"].get<std::string>().find("&callscount=4&avgtime=15&mintime=10&maxtime=30"),
              std::string::npos);
}
