/*
 * Runs the conference statistics store against a real SQLite file in a temporary folder, with a
 * clock the tests set by hand. Joins and leaves go in through StartAttendance and
 * FinishAttendance, reviews through SubmitReview, and the results are read back partly through the
 * store and partly by SQL on the file itself. Because time moves only when a test assigns it,
 * durations and time stamps are compared exactly. The last test breaks tables under an open store
 * to see that failures are reported and rolled back.
 */
#include "media/ConferenceStatistics.h"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/TempDir.h"

using namespace zvtest;

namespace {

constexpr time_t N = 1700000000;  // 2023-11-14 22:13:20 UTC
constexpr time_t kDay = 86400;

// The store's clock reads the fixture's now at each call, so a test sets the time before the call
// that should see it. path is built from dir and must stay declared after it, since members are
// initialised in order of declaration.
class ConferenceStatisticsTest : public ::testing::Test {
protected:
    // Can be called again within a test on the same path, which is how a restart is played. The
    // "stats" folder is not made beforehand, so Open has to create it.
    std::unique_ptr<Processor::ConferenceStatistics> Opened()
    {
        auto stats = std::make_unique<Processor::ConferenceStatistics>(Common::SystemLog(), Common::ErrorLog(),
                                                                       [this] { return now.load(); });
        EXPECT_TRUE(stats->Open(path));
        return stats;
    }
    // Goes to the file by its path and not through the store, so it shows what was really written.
    // Columns are joined by | and every row ends with a line break.
    std::string Rows(const std::string& sql) { return Sqlite(path, sql); }

    LogCapture log;
    TempDir dir;
    std::string path = (dir / "stats" / "stats.db").string();
    std::atomic<time_t> now{N};
};

TEST_F(ConferenceStatisticsTest, ConnectionsOfOneUserAreSettledByTheLastLeave)
{
    auto stats = Opened();
    EXPECT_TRUE(log.Has("Conference statistics database is ready (path: " + path + ")"));
    const int64_t a1 = stats->StartAttendance("c1", "Weekly", 7);
    now = N + 10;
    const int64_t a2 = stats->StartAttendance("c1", "Weekly", 7);
    now = N + 20;
    const int64_t a3 = stats->StartAttendance("c1", "Weekly", 8);
    ASSERT_TRUE(a1 > 0 && a2 > a1 && a3 > a2);
    const int64_t session = stats->GetActiveSessionId("c1");
    EXPECT_EQ(session, 1);
    // Both connections of client 7 share one participant row: active_since keeps the time of the
    // first, while join_count counts both.
    EXPECT_EQ(Rows("select client_id, active_connections, active_since, join_count from conference_participants "
                   "order by client_id"),
              "7|2|1700000000|2\n8|1|1700000020|1\n");

    now = N + 60;
    // While another connection is open no time is credited and no leave is noted; only the
    // connection count goes down.
    ASSERT_TRUE(stats->FinishAttendance(a1));  // only one of the two connections left
    EXPECT_EQ(Rows("select active_connections, connected_seconds, last_left_at is null from conference_participants "
                   "where client_id = 7"),
              "1|0|1\n");
    now = N + 100;
    // The user is credited from his first join to his last leave, N to N + 100, which is 100
    // seconds. Adding up the connections would give 60 + 90 = 150 and count the overlap twice.
    ASSERT_TRUE(stats->FinishAttendance(a2));
    EXPECT_EQ(Rows("select active_connections, connected_seconds, last_left_at, active_since from "
                   "conference_participants where client_id = 7"),
              "0|100|1700000100|0\n");
    EXPECT_EQ(stats->GetActiveSessionId("c1"), session);  // client 8 is still there

    now = N + 200;
    ASSERT_TRUE(stats->FinishAttendance(a3));
    ASSERT_TRUE(stats->FinishAttendance(a3));  // a second leave changes nothing
    // Zero is what StartAttendance returns when it records nothing, so a caller may pass it on and
    // the leave still succeeds.
    ASSERT_TRUE(stats->FinishAttendance(0));
    EXPECT_EQ(stats->GetActiveSessionId("c1"), 0);
    // The peak is 2 although three connections were open at once: it counts clients, not
    // connections.
    EXPECT_EQ(Rows("select id, started_at, ended_at, end_reason, peak_participants, last_activity_at from "
                   "conference_sessions"),
              "1|1700000000|1700000200|empty|2|1700000200\n");
    EXPECT_EQ(Rows("select connected_seconds from conference_participants where client_id = 8"), "180\n");
    // The attendance rows, unlike the participant rows, keep each connection's own times. The
    // repeated leave did not move the third one.
    EXPECT_EQ(Rows("select id, joined_at, left_at from conference_attendance order by id"),
              "1|1700000000|1700000060\n2|1700000010|1700000100\n3|1700000020|1700000200\n");

    now = N + 300;
    // The ended session is not reopened; joining the same tag starts a new one with the next id.
    EXPECT_GT(stats->StartAttendance("c1", "Weekly", 7), a3);
    EXPECT_EQ(stats->GetActiveSessionId("c1"), 2);

    // Nothing is recorded without a tag or a real client.
    EXPECT_EQ(stats->StartAttendance("", "x", 7), 0);
    EXPECT_EQ(stats->StartAttendance("c1", "x", 0), 0);
}

TEST_F(ConferenceStatisticsTest, OpeningAfterAnUncleanStopClosesWhatWasOpen)
{
    auto stats = Opened();
    stats->StartAttendance("c1", "Weekly", 7);
    stats.reset();  // the process ends without leaves

    now = N + 50;
    // Opening settles what was left open at the current time, so the 50 seconds up to the
    // reopening count as connected. Without this the session would go on looking active.
    stats = Opened();
    EXPECT_EQ(Rows("select ended_at, end_reason from conference_sessions"), "1700000050|server_restart\n");
    EXPECT_EQ(Rows("select connected_seconds, last_left_at, active_connections, active_since from "
                   "conference_participants"),
              "50|1700000050|0|0\n");
    EXPECT_EQ(Rows("select left_at from conference_attendance"), "1700000050\n");
    EXPECT_EQ(stats->GetActiveSessionId("c1"), 0);
}

TEST_F(ConferenceStatisticsTest, ReviewsAreTakenForADayAfterTheSessionEnded)
{
    auto stats = Opened();
    const int64_t a = stats->StartAttendance("c1", "Weekly", 7);
    now = N + 100;
    stats->FinishAttendance(a);  // ended at N + 100

    std::string error;
    // One second before the day is full; the three times tried in this test lie just before, on
    // and just after the limit.
    now = N + 100 + kDay - 1;
    ASSERT_EQ(stats->SubmitReview(7, "  Anna\n", "c1", 4, " fine ", error), Processor::ReviewResult::Saved) << error;
    EXPECT_EQ(error, "");
    EXPECT_TRUE(log.Has("Conference review saved (session_id: 1, conference: c1, client_id: 7, rating: 4)"));
    EXPECT_EQ(Rows("select client_name, comment from conference_reviews"), "Anna|fine\n");
    now = N + 100 + kDay;  // exactly a day after the end: still taken, and replaces the first
    // The client's review of this session is overwritten, not added: one row remains, created_at
    // keeps the first time (N + 100 + 86399) and updated_at takes the second, one second later.
    ASSERT_EQ(stats->SubmitReview(7, "Anna B", "c1", 5, "better", error), Processor::ReviewResult::Saved) << error;
    EXPECT_EQ(Rows("select client_name, rating, comment, created_at, updated_at from conference_reviews"),
              "Anna B|5|better|1700086499|1700086500\n");

    using Processor::ReviewResult;
    struct Case {
        int64_t client;
        const char* tag;
        int rating;
        ReviewResult result;
        const char* error;
    };
    // Bad arguments are refused before a session is looked for, with ratings allowed from 1 to 5.
    // A valid client who took no part gets the same answer as an unknown tag.
    const Case refused[] = {
        {7, "c1", 0, ReviewResult::Refused, "Invalid review"},
        {7, "c1", 6, ReviewResult::Refused, "Invalid review"},
        {0, "c1", 3, ReviewResult::Refused, "Invalid review"},
        {7, "", 3, ReviewResult::Refused, "Invalid review"},
        {8, "c1", 3, ReviewResult::SessionNotFound, "Conference session not found"},  // took no part
        {7, "c2", 3, ReviewResult::SessionNotFound, "Conference session not found"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(stats->SubmitReview(c.client, "x", c.tag, c.rating, "", error), c.result);
        EXPECT_EQ(error, c.error) << c.client << " " << c.tag << " " << c.rating;
    }
    now = N + 100 + kDay + 1;
    EXPECT_EQ(stats->SubmitReview(7, "Anna", "c1", 3, "", error), Processor::ReviewResult::SessionNotFound);
    EXPECT_EQ(error, "Conference session not found");

    // Long texts are cut.
    now = N + 200;
    // This session is never finished, so it also shows that a review is taken while the conference
    // still runs.
    stats->StartAttendance("c3", "t", 9);
    ASSERT_EQ(stats->SubmitReview(9, std::string(300, 'n'), "c3", 2, std::string(2100, 'c'), error),
              Processor::ReviewResult::Saved)
        << error;
    EXPECT_EQ(Rows("select length(client_name), length(comment) from conference_reviews where client_id = 9"),
              "256|2000\n");
}

TEST_F(ConferenceStatisticsTest, TitlesAreTrimmedWithoutSplittingCharacters)
{
    auto stats = Opened();
    // The blanks around the title are removed before it is cut to 512, so they do not use up any
    // of its length.
    stats->StartAttendance("c1", "\t " + std::string(600, 't') + " \r\n", 7);
    EXPECT_EQ(Rows("select length(conference_title) from conference_sessions"), "512\n");

    EXPECT_EQ(Processor::Trimmed(" \t\r\n", 10), "");
    EXPECT_EQ(Processor::Trimmed("  a b  ", 10), "a b");
    EXPECT_EQ(Processor::Trimmed("abcdef", 3), "abc");
    // Limits count bytes, and this letter takes two in UTF-8. After the "a", 255 letters end at
    // byte 511; the 256th needs bytes 512 and 513, so it fits a limit of 513 but not of 512.
    std::string cyrillic = "a";
    for (int i = 0; i < 300; ++i)
        cyrillic += "я";
    EXPECT_EQ(Processor::Trimmed(cyrillic, 512).size(), 511u);  // the 256th letter would be cut in half
    EXPECT_EQ(Processor::Trimmed(cyrillic, 513).size(), 513u);
}

TEST_F(ConferenceStatisticsTest, DashboardSumsTheLastThirtyDays)
{
    // Without an open database the dashboard still has its full shape, with zeros and empty lists,
    // so a reader finds the same keys either way.
    Processor::ConferenceStatistics unopened(Common::SystemLog(), Common::ErrorLog());
    EXPECT_EQ(unopened.GetDashboard(),
              R"({"daily":[],"feedback":{"average_rating":0.0,"count":0,"distribution":[0,0,0,0,0]},)"
              R"("participants":{"average_per_session":0.0,"participant_time_sec":0,"peak":0,"unique":0},)"
              R"("period_days":30,"recent":[],"sessions":{"active":0,"average_duration_sec":0,"total":0,)"
              R"("total_duration_sec":0}})");

    auto stats = Opened();
    std::string error;
    // An old session outside the window: only listed among the recent ones.
    now = N - 40 * kDay;
    // Gets session id 1; the ids in the expected text below follow the order in which the sessions
    // start here.
    const int64_t old = stats->StartAttendance("c3", "Old", 7);
    now = N - 40 * kDay + 60;
    stats->FinishAttendance(old);
    // A finished session of two participants with two reviews.
    now = N - 3600;
    // Anna stays 3000 seconds and Boris 1800, so the session lasts 3000 seconds but holds 4800 of
    // participant time.
    const int64_t anna = stats->StartAttendance("c1", "One", 7);
    const int64_t boris = stats->StartAttendance("c1", "One", 8);
    now = N - 1800;
    stats->FinishAttendance(boris);
    now = N - 600;
    stats->FinishAttendance(anna);
    now = N - 500;
    ASSERT_EQ(stats->SubmitReview(7, "Anna", "c1", 5, "Great", error), Processor::ReviewResult::Saved) << error;
    now = N - 400;
    ASSERT_EQ(stats->SubmitReview(8, "Boris", "c1", 4, "", error), Processor::ReviewResult::Saved) << error;
    // A session still running.
    now = N - 100;
    // Not finished, so its duration is counted up to now, 100 seconds, and its ended_at is shown
    // as 0.
    stats->StartAttendance("c2", "Two", 9);

    now = N;
    // The totals cover the two sessions inside the window: 3000 + 100 = 3100 seconds, 1550 on
    // average; 4800 + 100 = 4900 of participant time; 3 participations over 2 sessions give 1.5.
    // The distribution runs from rating 1 to 5, so one 4 and one 5 fill its last two places.
    // Recent sessions and their reviews come newest first.
    EXPECT_EQ(
        stats->GetDashboard(),
        R"({"daily":[{"average_rating":4.5,"calls":2,"date":"2023-11-14","duration_sec":3100,)"
        R"("participant_time_sec":4900}],"feedback":{"average_rating":4.5,"count":2,"distribution":[0,0,0,1,1]},)"
        R"("participants":{"average_per_session":1.5,"participant_time_sec":4900,"peak":2,"unique":3},)"
        R"("period_days":30,"recent":[)"
        R"({"average_rating":0.0,"conference_tag":"c2","conference_title":"Two","duration_sec":100,"ended_at":0,)"
        R"("feedback_count":0,"id":3,"participant_time_sec":100,"participants":1,"peak_participants":1,)"
        R"("reviews":[],"started_at":1699999900},)"
        R"({"average_rating":4.5,"conference_tag":"c1","conference_title":"One","duration_sec":3000,)"
        R"("ended_at":1699999400,"feedback_count":2,"id":2,"participant_time_sec":4800,"participants":2,)"
        R"("peak_participants":2,"reviews":[{"client_id":8,"client_name":"Boris","comment":"","created_at":1699999600,)"
        R"("rating":4},{"client_id":7,"client_name":"Anna","comment":"Great","created_at":1699999500,"rating":5}],)"
        R"("started_at":1699996400},)"
        R"({"average_rating":0.0,"conference_tag":"c3","conference_title":"Old","duration_sec":60,)"
        R"("ended_at":1696544060,"feedback_count":0,"id":1,"participant_time_sec":60,"participants":1,)"
        R"("peak_participants":1,"reviews":[],"started_at":1696544000}],)"
        R"("sessions":{"active":1,"average_duration_sec":1550,"total":2,"total_duration_sec":3100}})");
}

TEST_F(ConferenceStatisticsTest, FailedWritesAreReportedAndLeaveNothingHalfDone)
{
    auto stats = Opened();
    // Done behind the back of the open store, so that StartAttendance fails partway through its
    // writes.
    Sqlite(path, "drop table conference_attendance");
    EXPECT_EQ(stats->StartAttendance("c1", "One", 7), 0);
    EXPECT_EQ(Rows("select count(*) from conference_sessions"), "0\n");  // rolled back with the rest
    EXPECT_TRUE(log.Has("ConferenceStatistics::StartAttendance :: Statement failed (statement: insert into "
                        "conference_attendance"));

    // A review whose row cannot be written is not reported as saved.
    Sqlite(path, "create table conference_attendance (id integer primary key autoincrement, session_id integer not "
                 "null, client_id integer not null, joined_at integer not null, left_at integer)");
    // Has to succeed, because the review below needs a session with client 7 in it to get as far
    // as its own insert.
    ASSERT_GT(stats->StartAttendance("c1", "One", 7), 0);
    Sqlite(path, "drop table conference_reviews");
    std::string error;
    EXPECT_EQ(stats->SubmitReview(7, "Anna", "c1", 5, "", error), Processor::ReviewResult::NotStored);
    EXPECT_EQ(error, "Review was not saved");
    EXPECT_FALSE(log.Has("Conference review saved"));
    // Nor is one whose session could not be looked up: that is no missing session.
    DamageTable(path, "conference_participants");
    // Cleared so that the check below cannot pass on the text left by the previous call.
    error.clear();
    EXPECT_EQ(stats->SubmitReview(7, "Anna", "c1", 5, "", error), Processor::ReviewResult::NotStored);
    EXPECT_EQ(error, "Review was not saved");
    EXPECT_TRUE(log.Has("ConferenceStatistics::SubmitReview :: Statement failed (statement: select s.id from "
                        "conference_sessions s join conference_participants"));

    // A folder that cannot be made.
    WriteFile(dir / "file", "x");
    Processor::ConferenceStatistics blocked(Common::SystemLog(), Common::ErrorLog());
    // The parent of the database path is an ordinary file here, so no folder can be made there.
    // The log check stops at the colon, since the reason after it comes from the system.
    EXPECT_FALSE(blocked.Open((dir / "file" / "stats.db").string()));
    EXPECT_TRUE(log.Has("Can't create statistics database directory \"" + (dir / "file").string() + "\": "));
}

}  // namespace
