/*
 * Turns schedule rows into start times by local calendar arithmetic and picks the row to show.
 * LocalStart builds the candidate for one day offset, NextWeeklyStart tries up to seven of them,
 * and ChooseSchedule compares the results across rows.
 */
#include "hub/conference/ConferenceSchedule.h"

namespace Processor {

namespace {

// Today's local date plus `days`, at the row's time of day, as local wall-clock time; the
// weekday of that date goes to `weekday`.
std::int64_t LocalStart(const ConferenceScheduleRow& row, std::time_t now, int days, int& weekday)
{
    const auto time = static_cast<std::time_t>(row.schedule_time);
    std::tm of_day{};
    // Only the time of day is taken from this value: 34200 gives 09:30:00.
    gmtime_r(&time, &of_day);
    std::tm t{};
    localtime_r(&now, &t);
    t.tm_mday += days;
    t.tm_hour = of_day.tm_hour;
    t.tm_min = of_day.tm_min;
    t.tm_sec = of_day.tm_sec;
    // -1 lets mktime work out daylight saving for the target date. mktime also carries an
    // overflowing day into the next month and recomputes tm_wday, so the weekday must be read
    // after the call.
    t.tm_isdst = -1;
    const std::time_t start = std::mktime(&t);
    weekday = t.tm_wday;
    return static_cast<std::int64_t>(start);
}

bool HasDay(const ConferenceScheduleRow& row, int weekday)
{
    return (row.weak_days >> weekday & 1u) != 0;
}

}  // namespace

std::int64_t NextWeeklyStart(const ConferenceScheduleRow& row, std::time_t now)
{
    for (int days = 0; days < 7; ++days) {
        int weekday = 0;
        const std::int64_t start = LocalStart(row, now, days, weekday);
        if (HasDay(row, weekday) && start > now)
            return start;
    }
    return 0;
}

std::int64_t StartLaterToday(const ConferenceScheduleRow& row, std::time_t now)
{
    if (row.weak_days == 0)
        return 0;
    int weekday = 0;
    const std::int64_t start = LocalStart(row, now, 0, weekday);
    return HasDay(row, weekday) && start > now ? start : 0;
}

ScheduleChoice ChooseSchedule(const std::vector<ConferenceScheduleRow>& rows, std::time_t now)
{
    ScheduleChoice choice;
    for (const ConferenceScheduleRow& row : rows) {
        std::int64_t start = 0;
        if (row.weak_days != 0) {
            if (choice.row.schedule_time == 0)
                choice.row = row;
            start = NextWeeklyStart(row, now);
        } else if (row.schedule_time > now) {
            start = row.schedule_time;
        }
        // Zero means no start, so it is tested before comparing. The strict comparison keeps the
        // earlier row on a tie.
        if (start != 0 && (choice.next_start == 0 || start < choice.next_start)) {
            choice.row = row;
            choice.next_start = start;
        }
    }
    return choice;
}

}  // namespace Processor
