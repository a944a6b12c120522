// Conference time windows (runtime limits and schedules) and the work timer's invitation window,
// with the time zone pinned by each test.
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "foundation/Db.h"
#include "hub/conference/ConferenceWindows.h"
#include "hub/stores/ConferenceStore.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/hub/PinnedZone.h"

namespace {

using Processor::TimeWindow;
using zvtest::Local;
using zvtest::PinnedZone;
using zvtest::Utc;

// Breaks the instant down with the zone in force at the moment of the call, so a PinnedZone must
// already be alive. ScheduledInvitation takes these fields next to the plain time, and both have
// to describe the same instant.
std::tm LocalTm(std::int64_t when)
{
    const std::time_t t = static_cast<std::time_t>(when);
    std::tm out{};
    localtime_r(&t, &out);
    return out;
}

class ConferenceWindows : public ::testing::Test {
protected:
    void SetUp() override { zvtest::MakeCurrentMainDb(path_); }

    void Sql(const std::string& sql) { zvtest::Sqlite(path_, sql); }
    // With days at 0 the row is a single meeting at the given time. Otherwise days is a set of
    // weekday bits numbered from Sunday at bit 0, as in tm_wday: 0x08 is Wednesday, 0x20 Friday,
    // and 0x41 is Saturday (0x40) with Sunday (0x01).
    void Schedule(std::int64_t conference, std::int64_t time, unsigned days, std::int64_t limit)
    {
        Sql("insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values (" +
            std::to_string(conference) + "," + std::to_string(time) + "," + std::to_string(days) + "," +
            std::to_string(limit) + ")");
    }
    void Limit(std::int64_t conference, std::int64_t started, std::int64_t ends)
    {
        Sql("insert into conference_runtime_limits (conference_id, started_at, ends_at, updated_by, updated_at) "
            "values (" +
            std::to_string(conference) + "," + std::to_string(started) + "," + std::to_string(ends) + ",1,0)");
    }
    TimeWindow Find(std::int64_t conference, std::int64_t now)
    {
        Processor::ConferenceStore store(path_);
        return Processor::ScheduledWindow(store, conference, now);
    }
    // Unlike Find, this also weighs the runtime limit, and it can write: a limit that does not
    // hold is deleted on the way, which LimitRows makes visible.
    TimeWindow Resolve(std::int64_t conference, std::int64_t now)
    {
        Processor::ConferenceStore store(path_);
        return Processor::ActiveWindow(store, conference, now);
    }
    std::string LimitRows() { return zvtest::Sqlite(path_, "select count(*) from conference_runtime_limits"); }

    // Must stay above path_, whose initialiser reads it: members are initialised in the order of
    // declaration.
    zvtest::TempDir dir_;
    std::string path_ = (dir_ / "main.db").string();
};

TEST_F(ConferenceWindows, SingleMeetingIsOnFromItsStartUntilBeforeItsEnd)
{
    // POSIX zone strings count west of Greenwich as positive, so MSK-3 means UTC+3.
    PinnedZone zone("MSK-3");
    const std::int64_t start = Local(2024, 5, 15, 12, 0, 0);
    Schedule(7, start, 0, 3600);
    Schedule(7, start - 100, 0, 0);  // no time limit: never a window
    EXPECT_EQ(Find(7, start - 1), (TimeWindow{0, 0}));
    EXPECT_EQ(Find(7, start), (TimeWindow{start, start + 3600}));
    EXPECT_EQ(Find(7, start + 3599), (TimeWindow{start, start + 3600}));
    EXPECT_EQ(Find(7, start + 3600), (TimeWindow{0, 0}));
    EXPECT_EQ(Find(8, start), (TimeWindow{0, 0}));
}

TEST_F(ConferenceWindows, WeeklyMeetingUsesTheUtcClockOfItsTimeOnLocalDays)
{
    PinnedZone zone("MSK-3");
    // 10:00 UTC clock fields, Saturdays and Sundays, one hour.
    Schedule(7, Utc(2020, 1, 1, 10, 0, 0), 0x41, 3600);
    // The stored time is 10:00 by its UTC fields, which would be 13:00 on this zone's clock, yet
    // the window opens at 10:00 local time: the clock fields are carried over, not the instant.
    const std::int64_t saturday = Local(2024, 5, 18, 10, 0, 0);  // 18 May 2024 is a Saturday
    EXPECT_EQ(Find(7, saturday), (TimeWindow{saturday, saturday + 3600}));
    EXPECT_EQ(Find(7, saturday + 3599), (TimeWindow{saturday, saturday + 3600}));
    EXPECT_EQ(Find(7, saturday + 3600), (TimeWindow{0, 0}));
    EXPECT_EQ(Find(7, saturday - 1), (TimeWindow{0, 0}));
    const std::int64_t sunday = Local(2024, 5, 19, 10, 30, 0);
    EXPECT_EQ(Find(7, sunday).first, Local(2024, 5, 19, 10, 0, 0));
    EXPECT_EQ(Find(7, Local(2024, 5, 15, 10, 30, 0)), (TimeWindow{0, 0}));  // a Wednesday
}

TEST_F(ConferenceWindows, WeeklyMeetingRunningPastMidnightIsFoundTheNextDay)
{
    PinnedZone zone("MSK-3");
    Schedule(7, Utc(2020, 1, 1, 23, 30, 0), 0x20, 7200);  // Fridays 23:30 for two hours
    const std::int64_t friday_start = Local(2024, 5, 17, 23, 30, 0);
    // Saturday is not among the days, so the start has to be looked for on the day before: 23:30
    // on Friday plus 7200 seconds reaches 01:30, and 00:30 lies inside.
    EXPECT_EQ(Find(7, Local(2024, 5, 18, 0, 30, 0)), (TimeWindow{friday_start, friday_start + 7200}));
    EXPECT_EQ(Find(7, Local(2024, 5, 18, 1, 30, 0)), (TimeWindow{0, 0}));
}

TEST_F(ConferenceWindows, RuntimeLimitWinsWhileValidAndIsDroppedOtherwise)
{
    PinnedZone zone("MSK-3");
    const std::int64_t now = Local(2024, 5, 15, 12, 0, 0);
    // This meeting is on from now - 600 to now + 3000, the window to fall back on when a limit is
    // refused.
    Schedule(7, now - 600, 0, 3600);

    Limit(7, now - 100, now + 50);
    EXPECT_EQ(Resolve(7, now), (TimeWindow{now - 100, now + 50}));
    EXPECT_EQ(LimitRows(), "1\n");

    struct Case {
        const char* name;
        std::int64_t started, ends;
    } cases[] = {
        {"begun more than a day ago", now - 86401, now + 50},
        {"begins in the future", now + 10, now + 50},
        {"no end", now - 100, 0},
    };
    for (const auto& c : cases) {
        Sql("delete from conference_runtime_limits");
        Limit(7, c.started, c.ends);
        EXPECT_EQ(Resolve(7, now), (TimeWindow{now - 600, now + 3000})) << c.name;
        EXPECT_EQ(LimitRows(), "0\n") << c.name;
    }
    // Exactly a day after its start it still counts.
    Limit(7, now - 86400, now + 50);
    EXPECT_EQ(Resolve(7, now), (TimeWindow{now - 86400, now + 50}));
}

TEST(ScheduledInvitation, SingleMeetingInvitesFiveSecondsEitherSide)
{
    PinnedZone zone("MSK-3");
    const std::int64_t noon = Local(2024, 5, 15, 12, 0, 0);
    // No value means no invitation. A value is the number of seconds left, with 0 standing for a
    // meeting without a time limit, so 0 and no value must be kept apart.
    auto at = [&](std::int64_t limit, std::int64_t now) {
        return Processor::ScheduledInvitation({noon, 0, limit}, now, LocalTm(now));
    };
    EXPECT_FALSE(at(0, noon - 6));
    EXPECT_EQ(at(0, noon - 5), 0);
    EXPECT_EQ(at(0, noon + 4), 0);
    EXPECT_FALSE(at(0, noon + 5));
    // The time left is counted from now to the end of the meeting: noon + 3600 less noon - 5 is
    // 3605.
    EXPECT_EQ(at(3600, noon - 5), 3605);
    EXPECT_EQ(at(3600, noon + 3599), 1);
    // Past the end nothing is left, which is never sent as a negative time.
    EXPECT_EQ(at(3600, noon + 3604), 1);
    // With a limit the five seconds of grace follow the end instead of the start, so the last
    // invitation is at noon + 3604.
    EXPECT_FALSE(at(3600, noon + 3605));
}

TEST(ScheduledInvitation, WeeklyMeetingOnlyOnItsDays)
{
    PinnedZone zone("MSK-3");
    const std::int64_t schedule = Utc(2020, 1, 1, 10, 0, 0);
    const std::int64_t wednesday = Local(2024, 5, 15, 10, 0, 0);
    const std::int64_t saturday = Local(2024, 5, 18, 10, 0, 0);
    EXPECT_FALSE(Processor::ScheduledInvitation({schedule, 0x41, 3600}, wednesday, LocalTm(wednesday)));
    EXPECT_EQ(Processor::ScheduledInvitation({schedule, 0x41, 3600}, saturday, LocalTm(saturday)), 3600);
    EXPECT_EQ(Processor::ScheduledInvitation({schedule, 0x08, 0}, wednesday - 3, LocalTm(wednesday - 3)), 0);
}

TEST(ScheduledInvitation, DaylightSavingTimeAgreesWithTheJoinWindow)
{
    // Central European rules: in July the clock is at UTC+2.
    PinnedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const std::int64_t schedule = Utc(2020, 1, 1, 10, 0, 0);
    const std::int64_t start = Local(2024, 7, 6, 10, 0, 0);  // a Saturday in summer
    // 10:00 in July is 08:00 UTC here. The time left is exactly 3600, so the meeting is taken to
    // start at that instant and not an hour later, as the winter offset would have it.
    EXPECT_EQ(Processor::ScheduledInvitation({schedule, 0x40, 3600}, start, LocalTm(start)), 3600);
    EXPECT_FALSE(Processor::ScheduledInvitation({schedule, 0x40, 3600}, start - 3600, LocalTm(start - 3600)));
}

TEST(ScheduledInvitation, OfflinePushThrottle)
{
    // The results fit the larger of 900 and the limit plus 60: 600 gives 660 and is raised to 900,
    // 840 meets 900 exactly, and 841 is the first to pass it.
    EXPECT_EQ(Processor::SchedulePushThrottle(0), 900);
    EXPECT_EQ(Processor::SchedulePushThrottle(600), 900);
    EXPECT_EQ(Processor::SchedulePushThrottle(840), 900);
    EXPECT_EQ(Processor::SchedulePushThrottle(841), 901);
    EXPECT_EQ(Processor::SchedulePushThrottle(3600), 3660);
}

}  // namespace
