// The next start of a conference from its schedule rows, in a pinned zone with daylight saving
// time (the last Sundays of March and October), checked against instants given in UTC.
#include <vector>

#include <gtest/gtest.h>

#include "hub/conference/ConferenceSchedule.h"
#include "tests/hub/PinnedZone.h"

namespace {

using Processor::ChooseSchedule;
using Processor::ConferenceScheduleRow;
using zvtest::Utc;

// A POSIX zone string: standard time is one hour ahead of UTC although the sign is negative, and
// week 5 means the last one of the month. Being a rule, it does not depend on the zone files of
// the machine.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr std::uint32_t kSunday = 1u << 0, kMonday = 1u << 1, kWednesday = 1u << 3, kSaturday = 1u << 6;
// In a weekly row schedule_time counts seconds of the local day; in a one-off row, where weak_days
// is 0, it is an absolute instant.
constexpr std::int64_t kTen = 10 * 3600;  // 10:00

struct Case {
    const char* what;
    std::vector<ConferenceScheduleRow> rows;
    std::int64_t now;
    ConferenceScheduleRow shown;
    std::int64_t next_start;
};

TEST(ConferenceSchedule, NextStartOfWeeklyAndOneOffRows)
{
    const zvtest::PinnedZone zone(kZone);
    // Monday 23 March 2026 is in winter time (UTC+1); from Sunday 29 March 02:00 it is summer
    // time (UTC+2); from Sunday 25 October 03:00 winter time again.
    const std::int64_t monday_11 = Utc(2026, 3, 23, 10, 0, 0);
    // The names give the local hour, so 9:00 is 08:00 UTC in winter time.
    const std::int64_t monday_9 = Utc(2026, 3, 23, 8, 0, 0);
    const ConferenceScheduleRow mondays{kTen, kMonday, 3600};
    const ConferenceScheduleRow mondays_wednesdays{kTen, kMonday | kWednesday, 1800};
    const ConferenceScheduleRow soon_once{Utc(2026, 3, 24, 6, 0, 0), 0, 600};
    const ConferenceScheduleRow past_once{Utc(2026, 3, 20, 6, 0, 0), 0, 600};

    // A weekday already past today is not carried over to next week, hence the 0. The rows around
    // the clock changes need real calendar arithmetic: Saturday 28 March 10:00 is 09:00 UTC, and
    // adding 2 * 86400 seconds would give 11:00 on Monday, while 10:00 summer time is 08:00 UTC.
    const Case cases[] = {
        {"no rows", {}, monday_11, {}, 0},
        {"later today", {mondays}, monday_9, mondays, Utc(2026, 3, 23, 9, 0, 0)},
        {"earlier today on the only weekday: none, the row still shown", {mondays}, monday_11, mondays, 0},
        {"exactly now is not after now", {mondays}, Utc(2026, 3, 23, 9, 0, 0), mondays, 0},
        {"next selected weekday", {mondays_wednesdays}, monday_11, mondays_wednesdays, Utc(2026, 3, 25, 9, 0, 0)},
        {"one-off before the weekly start wins", {mondays_wednesdays, soon_once}, monday_11, soon_once,
         soon_once.schedule_time},
        {"past one-off is ignored", {past_once, mondays_wednesdays}, monday_11, mondays_wednesdays,
         Utc(2026, 3, 25, 9, 0, 0)},
        {"only a past one-off: nothing", {past_once}, monday_11, {}, 0},
        {"across the spring change: 10:00 summer time", {mondays}, Utc(2026, 3, 28, 11, 0, 0), mondays,
         Utc(2026, 3, 30, 8, 0, 0)},
        {"on the day of the spring change", {{kTen, kSunday, 60}}, Utc(2026, 3, 29, 0, 30, 0), {kTen, kSunday, 60},
         Utc(2026, 3, 29, 8, 0, 0)},
        {"across the autumn change: 10:00 winter time", {{kTen, kSaturday | kMonday, 60}},
         Utc(2026, 10, 24, 9, 0, 0), {kTen, kSaturday | kMonday, 60}, Utc(2026, 10, 26, 9, 0, 0)},
    };
    // The row is compared field by field; when nothing applies it must be the default row, all
    // zeros.
    for (const Case& c : cases) {
        const auto choice = ChooseSchedule(c.rows, static_cast<std::time_t>(c.now));
        EXPECT_EQ(choice.next_start, c.next_start) << c.what;
        EXPECT_EQ(choice.row.schedule_time, c.shown.schedule_time) << c.what;
        EXPECT_EQ(choice.row.weak_days, c.shown.weak_days) << c.what;
        EXPECT_EQ(choice.row.time_limit, c.shown.time_limit) << c.what;
    }
}

TEST(ConferenceSchedule, StartLaterTodayOnlyForTodaysWeeklyRows)
{
    const zvtest::PinnedZone zone(kZone);
    const std::int64_t monday_9 = Utc(2026, 3, 23, 8, 0, 0);
    // The one-off row below names the very same instant and still gives 0, because only weekly
    // rows count here.
    EXPECT_EQ(Processor::StartLaterToday({kTen, kMonday, 0}, monday_9), Utc(2026, 3, 23, 9, 0, 0));
    EXPECT_EQ(Processor::StartLaterToday({kTen, kWednesday, 0}, monday_9), 0);
    EXPECT_EQ(Processor::StartLaterToday({Utc(2026, 3, 23, 9, 0, 0), 0, 0}, monday_9), 0);
    EXPECT_EQ(Processor::StartLaterToday({kTen, kMonday, 0}, Utc(2026, 3, 23, 10, 0, 0)), 0);
}

}  // namespace
