#pragma once
// When a conference starts next, from its schedule rows. A weekly row (week_days not 0: bit 0
// Sunday ... bit 6 Saturday) holds the time of day in schedule_time, as seconds after midnight
// read as a UTC time and taken as local wall-clock time; a one-off row (week_days 0) holds the
// Unix time of its start. Local time is the process's time zone, daylight saving included.
#include <cstdint>
#include <ctime>
#include <vector>

#include "hub/stores/ConferenceAdminStore.h"

namespace Processor {

// The row a conference list shows and its next start.
struct ScheduleChoice {
    ConferenceScheduleRow row;             // all 0 when the conference has no row
    std::int64_t next_start = 0;  // 0 when no row starts within the week
};

// The weekly row's start on one of the seven local dates from today on, the first after `now`;
// 0 when there is none (a start earlier today on the only selected weekday gives none).
std::int64_t NextWeeklyStart(const ConferenceScheduleRow& row, std::time_t now);

// From rows ordered by schedule_time: the row starting soonest after `now`. Without any start,
// the first weekly row is shown (with next start 0).
ScheduleChoice ChooseSchedule(const std::vector<ConferenceScheduleRow>& rows, std::time_t now);

// The weekly row's start later today, when its weekday is today's; 0 otherwise.
std::int64_t StartLaterToday(const ConferenceScheduleRow& row, std::time_t now);

}  // namespace Processor
