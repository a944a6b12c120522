// The dashboard built from a hub whose statistics are malformed or hold credentials.
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/Config.h"
#include "foundation/Log.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/api/StandaloneApi.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;

class OddHub : public zvtest::NullProcessor {
public:
    // The overrides differ in how they fail: this text and "[1" do not parse, the storage answer
    // is empty, and the media answer parses but has a string where a number belongs.
    std::string GetServerInfo(bool) override { return "{not json"; }
    std::string GetMediaStats() override { return R"({"sample_time_ms":"old","rtp_in_packets_total":3})"; }
    std::string GetStorageStats() override { return ""; }
    std::string GetConferenceStatistics() override { return "[1"; }
    std::string GetCanStats() override
    {
        // The credentials sit at three depths: inside an auth object, under a key of a nested
        // object, and in an object within an array. Their common prefix lets one text search find
        // them all, and conference_tag is the plain value that must survive.
        return R"({"jobs":[{"job_id":"j1","payload":{"auth":{"type":"bearer","access_token":"SECRET-1"},)"
               R"("conference_tag":"c","nested":{"service_token":"SECRET-2"},"list":[{"refresh_token":"SECRET-3"}]},)"
               R"("events":[]}],"nodes":[]})";
    }
};

TEST(Dashboard, MalformedStatisticsAndHiddenCredentials)
{
    // Declared first and so destroyed last, after the API object that works on the files in it.
    zvtest::TempDir dir;
    const std::string main_db = (dir / "main.db").string();
    zvtest::MakeCurrentMainDb(main_db);
    zvtest::WriteFile((dir / "zvserver.conf").string(), "[Db]\nMainDb = " + main_db + "\nHistoryDb = " +
                                                            (dir / "history.db").string() + "\n");
    kiv::config::use_ini_file((dir / "zvserver.conf").string());

    OddHub hub;
    zvtest::StandaloneApi standalone(hub);
    Processor::API& api = standalone.api;

    int status = 200;
    const std::string text = api.GetAdminDashboard(&status);
    EXPECT_EQ(status, 200);
    // Searching the raw text catches a credential anywhere in the answer, not just under the keys
    // looked up below.
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    const json d = json::parse(text);
    const json& payload = d["can"]["jobs"][0]["payload"];
    // The auth object is replaced as a whole, so its type member goes too; in nested and list only
    // the token's value is masked and the structure around it stays.
    EXPECT_EQ(payload["auth"], "***");
    EXPECT_EQ(payload["nested"]["service_token"], "***");
    EXPECT_EQ(payload["list"][0]["refresh_token"], "***");
    EXPECT_EQ(payload["conference_tag"], "c");
    // Empty text and the unparsable "[1" both end as an empty object, so a reader of the dashboard
    // still finds an object there.
    EXPECT_EQ(d["storage"], json::object());
    EXPECT_EQ(d["call_statistics"], json::object());
    // One bad member does not cost the rest: the packet count passes through, while "old" gives
    // way to an integer.
    EXPECT_EQ(d["media"]["rtp_in_packets_total"], 3);
    EXPECT_TRUE(d["media"]["sample_time_ms"].is_number_integer());
    EXPECT_EQ(d["server"]["has_updates"], false);
    EXPECT_EQ(d["server"]["version"], "");
    EXPECT_FALSE(d["server"]["update_url"].get<std::string>().empty());
    // Whole objects are compared, so an extra or missing counter fails the test as surely as a
    // wrong value.
    EXPECT_EQ(d["webrtc"], (json{{"audio_peers", 0}, {"conferences", 0}, {"peers", 0}, {"publishers", 0},
                                 {"subscribers", 0}, {"video_peers", 0}}));
    EXPECT_EQ(d["sessions"], (json{{"blob", 0}, {"command", 0}, {"total", 0}, {"ws_media", 0}}));
    // The total is taken from the answer, which keeps the test independent of how many groups a
    // fresh database holds.
    const std::int64_t groups = d["groups"]["total"];
    EXPECT_EQ(d["users"], (json{{"active", 0}, {"deleted", 0}, {"online", 0}, {"total", 0}}));
    EXPECT_EQ(d["groups"]["active"], groups);
    // The test never creates this file; selecting it stops later tests in the process from using
    // this test's settings.
    kiv::config::use_ini_file((dir / "gone.ini").string());
}

// A main database whose tables cannot be read gives an error answer, never an empty view; the
// conference view alone leaves out what it cannot read.
TEST(Dashboard, ViewsOfAnUnreadableMainDatabaseAreErrors)
{
    zvtest::TempDir dir;
    const std::string main_db = (dir / "main.db").string();
    zvtest::WriteFile(main_db, "");  // an empty database: no tables
    zvtest::WriteFile((dir / "zvserver.conf").string(), "[Db]\nMainDb = " + main_db + "\n");
    kiv::config::use_ini_file((dir / "zvserver.conf").string());

    zvtest::NullProcessor hub;
    zvtest::StandaloneApi standalone(hub);
    Processor::API& api = standalone.api;

    const std::pair<const char*, std::function<std::string(int*)>> views[] = {
        {"dashboard", [&](int* s) { return api.GetAdminDashboard(s); }},
        {"users", [&](int* s) { return api.GetAdminUsers(s); }},
        {"groups", [&](int* s) { return api.GetAdminGroups(s); }},
    };
    for (const auto& [name, view] : views) {
        // Starting from 200 means that a view which never sets the status fails the check for 500.
        int status = 200;
        const json answer = json::parse(view(&status));
        EXPECT_EQ(status, 500) << name;
        EXPECT_EQ(answer.value("message", ""), "Database error") << name << ": " << answer.dump();
    }
    // No conferences table: no stored conference, and no running one either.
    for (const bool summary : {false, true})
        EXPECT_EQ(api.GetAdminConferences(summary, 0), R"({"conferences":[]})") << summary;
}

// A conference view over rows that cannot be read (here every schedule row, as in a damaged
// table): they are left out, the rest is shown, and the log says so.
TEST(Dashboard, TheConferenceViewLeavesOutTheRowsItCannotRead)
{
    zvtest::TempDir dir;
    const std::string main_db = (dir / "main.db").string();
    zvtest::MakeCurrentMainDb(main_db);
    // Client 7 founds conference 3 and is its one member, with one schedule row. The view then
    // takes the table's name; SQLite accepts it, and json('unreadable') raises "malformed JSON"
    // only when a query evaluates the column.
    zvtest::Sqlite(main_db,
                   "insert into clients (id, login, name) values (7, 'ann', 'Ann');"
                   "insert into conferences (id, tag, name, founder_id) values (3, 'c3', 'C', 7);"
                   "insert into conference_clients (conference_id, client_id, rank, grants) values (3, 7, 0, 0);"
                   "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) "
                   "values (3, 100, 0, 60);"
                   "alter table conference_scheduler rename to schedule_rows;"
                   "create view conference_scheduler as select id, json('unreadable') as conference_id, "
                   "schedule_time, weak_days, time_limit from schedule_rows;");
    zvtest::WriteFile((dir / "zvserver.conf").string(), "[Db]\nMainDb = " + main_db + "\n");
    kiv::config::use_ini_file((dir / "zvserver.conf").string());
    zvtest::LogCapture log;
    zvtest::NullProcessor hub;
    zvtest::StandaloneApi standalone(hub);

    for (const bool summary : {false, true}) {
        SCOPED_TRACE(summary ? "summary" : "full");
        // Without this the second pass would also count the first pass's line, and the expected
        // count of 1 would fail.
        log.Clear();
        const json view = json::parse(standalone.api.GetAdminConferences(summary, 0));
        // These are fatal assertions because the lookups below index a const json, where a missing
        // key or element is undefined behaviour.
        ASSERT_TRUE(view.contains("conferences")) << view.dump();
        ASSERT_EQ(view["conferences"].size(), 1u) << view.dump();
        const json& c = view["conferences"][0];
        EXPECT_EQ(c["id"], 3);
        EXPECT_EQ(c["founder_name"], "Ann");
        EXPECT_EQ(c["members_count"], 1);
        // The summary drops the member list but keeps its count, which is 1 in both forms.
        EXPECT_EQ(c["members"].size(), summary ? 0u : 1u);
        EXPECT_EQ(c["schedule"], json::array());
        EXPECT_EQ(c["schedule_count"], 0);
        EXPECT_EQ(log.Count("API :: Conference view read in part, rows left out (error: malformed JSON)"), 1u)
            << zvtest::Dump(log.Lines());
    }
    kiv::config::use_ini_file((dir / "gone.ini").string());
}

}  // namespace
