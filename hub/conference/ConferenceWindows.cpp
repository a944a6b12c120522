/*
 * Works out from stored times whether a conference may run now and whether a meeting's members are
 * due an invitation. ActiveWindow asks for the runtime limit first and falls back on the schedule
 * rows, which ActiveScheduledWindow walks in the order given. SetRuntimeLimit builds on
 * ActiveWindow to keep the start of a window already running, while ClearRuntimeLimit drops the
 * limit and reads the schedule afresh. A window of (0, 0) means none, and callers pass in `now`,
 * so one decision rests on one instant.
 */
#include "hub/conference/ConferenceWindows.h"

#include <algorithm>

#include "hub/stores/ConferenceStore.h"


namespace Processor {

namespace {

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kInviteMargin = 5;

std::uint64_t U(std::int64_t v)
{
    return static_cast<std::uint64_t>(v);
}

// A meeting that started at `start` and lasts `limit` seconds is on at `now`.
bool IsActive(std::int64_t start, std::int64_t limit, std::int64_t now)
{
    // The end is exclusive: start 1000 with limit 60 is on from 1000 to 1059. The sum is unsigned
    // because signed overflow would be undefined.
    return start <= now && U(now) < U(start) + U(limit);
}

// The clock fields of a weekly meeting are kept as the UTC clock of its schedule time.
std::tm UtcClock(std::int64_t schedule_time)
{
    const std::time_t t = static_cast<std::time_t>(schedule_time);
    std::tm utc{};
    gmtime_r(&t, &utc);
    return utc;
}

}  // namespace

// The day's bound is inclusive: started at 1000, a limit holds up to 87400. A start later than now
// fails, and so does an end of 0, but the end is not otherwise compared with now.
bool IsRuntimeLimitValid(std::int64_t started_at, std::int64_t ends_at, std::int64_t now)
{
    return U(started_at) <= U(now) && U(now) <= U(started_at) + kDay && ends_at != 0;
}

TimeWindow ActiveScheduledWindow(const std::vector<ConferenceScheduleRow>& rows, std::int64_t now)
{
    const std::time_t now_t = static_cast<std::time_t>(now);
    std::tm local_now{};
    localtime_r(&now_t, &local_now);

    for (const ConferenceScheduleRow& row : rows) {
        const std::int64_t schedule_time = row.schedule_time;
        const std::uint32_t weak_days = row.weak_days;
        const std::int64_t time_limit = row.time_limit;
        if (time_limit == 0)
            continue;
        if (weak_days == 0) {
            if (IsActive(schedule_time, time_limit, now))
                return {schedule_time, schedule_time + time_limit};
            continue;
        }
        const std::tm clock = UtcClock(schedule_time);
        for (int k = 0; k < 7; ++k) {
            std::tm day = local_now;
            // mktime normalises a day of zero or below into the month before, so k = 1 on 1 March
            // gives the last day of February. The weekday is then read from that normalised date.
            day.tm_mday -= k;
            day.tm_isdst = -1;
            const std::time_t normalised = mktime(&day);
            std::tm local_day{};
            localtime_r(&normalised, &local_day);
            if ((weak_days & (1u << local_day.tm_wday)) == 0)
                continue;
            local_day.tm_hour = clock.tm_hour;
            local_day.tm_min = clock.tm_min;
            local_day.tm_sec = clock.tm_sec;
            // Daylight saving is worked out anew, since the start's clock time can fall on the
            // other side of a change from the current time of day.
            local_day.tm_isdst = -1;
            const std::int64_t start = static_cast<std::int64_t>(mktime(&local_day));
            if (IsActive(start, time_limit, now))
                return {start, start + time_limit};
        }
    }
    return {0, 0};
}

std::optional<std::int64_t> ScheduledInvitation(const ConferenceScheduleRow& row, std::int64_t now, const std::tm& local_now)
{
    std::int64_t start = row.schedule_time;
    if (row.weak_days != 0) {
        if ((row.weak_days & (1u << local_now.tm_wday)) == 0)
            return std::nullopt;
        const std::tm clock = UtcClock(row.schedule_time);
        std::tm today{};
        today.tm_year = local_now.tm_year;
        today.tm_mon = local_now.tm_mon;
        today.tm_mday = local_now.tm_mday;
        today.tm_hour = clock.tm_hour;
        today.tm_min = clock.tm_min;
        today.tm_sec = clock.tm_sec;
        // As the join reads the same schedule: the zone's own daylight saving decides.
        today.tm_isdst = -1;
        start = static_cast<std::int64_t>(mktime(&today));
    }
    // With start 1000 and limit 60 this holds from 995 to 1064. At 995 the result is 65 seconds,
    // at 1063 the difference is -3 and 1 is returned.
    if (start - kInviteMargin <= now && now < start + row.time_limit + kInviteMargin) {
        if (row.time_limit == 0)
            return 0;
        // In the last seconds after the end there is nothing left, but never less than nothing.
        return std::max<std::int64_t>(start + row.time_limit - now, 1);
    }
    return std::nullopt;
}

// The two branches meet without a jump: 840 gives 900 and 841 gives 901.
std::int64_t SchedulePushThrottle(std::int64_t remaining)
{
    return remaining <= 840 ? 900 : remaining + 60;
}

TimeWindow ActiveWindow(ConferenceStore& store, std::int64_t conference_id, std::int64_t now)
{
    if (const auto limit = store.RuntimeLimit(conference_id)) {
        if (IsRuntimeLimitValid(limit->first, limit->second, now))
            return *limit;
        // Left over from an earlier run of the conference: the schedule decides again.
        store.DropRuntimeLimit(conference_id);
    }
    return ScheduledWindow(store, conference_id, now);
}

TimeWindow ScheduledWindow(ConferenceStore& store, std::int64_t conference_id, std::int64_t now)
{
    return ActiveScheduledWindow(store.ScheduleRows(conference_id), now);
}

bool SetRuntimeLimit(ConferenceStore& store, std::int64_t conference_id, std::int64_t ends_at, std::int64_t actor,
                     std::int64_t now, std::int64_t& started_at, Stores::WriteError& error)
{
    const TimeWindow window = ActiveWindow(store, conference_id, now);
    // A window already running keeps its start, so changing the limit halfway does not restart the
    // count.
    started_at = window == TimeWindow{0, 0} ? now : window.first;
    return store.SetRuntimeLimit(conference_id, started_at, ends_at, actor, now, error);
}

TimeWindow ClearRuntimeLimit(ConferenceStore& store, std::int64_t conference_id, std::int64_t now)
{
    store.DropRuntimeLimit(conference_id);
    return ScheduledWindow(store, conference_id, now);
}

}  // namespace Processor
