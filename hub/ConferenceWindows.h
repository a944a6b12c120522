#pragma once
// When a conference may run: its runtime time limit (set by a moderator) or, without one, the
// scheduled meeting that is going on now; and when the work timer invites the members of a
// scheduled meeting. All times are Unix seconds; the calendar is the process's local time zone.
// The rows are read by ConferenceStore.
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace Processor {

// (start, end); (0, 0) when there is none.
using TimeWindow = std::pair<std::int64_t, std::int64_t>;

// One conference_scheduler row.
struct ConferenceScheduleRow {
    std::int64_t schedule_time = 0;
    std::uint32_t weak_days = 0;  // bit w: weekday w (0 Sunday ... 6 Saturday); 0: a single meeting
    std::int64_t time_limit = 0;  // seconds; 0: open-ended
};

// Whether a stored runtime limit still holds: begun at most a day ago, and with an end.
bool IsRuntimeLimitValid(std::int64_t started_at, std::int64_t ends_at, std::int64_t now);

// The first scheduled meeting of the rows (ordered by schedule_time) that is going on now: single
// meetings by their instant, weekly ones on today or one of the six days before (a meeting may
// run past midnight).
TimeWindow ActiveScheduledWindow(const std::vector<ConferenceScheduleRow>& rows, std::int64_t now);

// Whether the members of a scheduled meeting are to be invited now (from 5 seconds before its
// start to 5 seconds after its end), and with how many seconds left (0 for an open-ended one, at
// least 1 for one that has an end).
// local_now is now broken into local time.
std::optional<std::int64_t> ScheduledInvitation(const ConferenceScheduleRow& row, std::int64_t now, const std::tm& local_now);

// How long an offline member is left alone after a push for a meeting with this much time left.
std::int64_t SchedulePushThrottle(std::int64_t remaining);

}  // namespace Processor
