#pragma once
// When a conference may run: its runtime time limit (set by a moderator) or, without one, the
// scheduled meeting that is going on now; and when the work timer invites the members of a
// scheduled meeting. All times are Unix seconds; the calendar is the process's local time zone.
// The rows are read by ConferenceStore; the functions at the end apply these rules to them.
#include <cstdint>
#include <ctime>
#include <optional>
#include <vector>

#include "hub/stores/ConferenceSchedule.h"
#include "hub/stores/Write.h"

namespace Processor {

class ConferenceStore;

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

// --- Over the stored rows ---

// The time window the conference may run in now: its runtime limit while that is valid
// (IsRuntimeLimitValid; an invalid one is deleted on the way), else its scheduled meeting going on
// now; (0, 0) when there is none.
TimeWindow ActiveWindow(ConferenceStore& store, std::int64_t conference_id, std::int64_t now);
// The scheduled meeting going on now (ActiveScheduledWindow over its schedule rows).
TimeWindow ScheduledWindow(ConferenceStore& store, std::int64_t conference_id, std::int64_t now);
// Stores a runtime time limit ending at `ends_at`, set by `actor` at `now`. It counts from the
// start of the conference's active time window, or from `now` when none is active; that start goes
// to `started_at`. False with `error` naming the failed step.
bool SetRuntimeLimit(ConferenceStore& store, std::int64_t conference_id, std::int64_t ends_at, std::int64_t actor,
                     std::int64_t now, std::int64_t& started_at, Stores::WriteError& error);
// Removes the runtime time limit; the active scheduled window ((0, 0) when none) is what limits the
// conference again.
TimeWindow ClearRuntimeLimit(ConferenceStore& store, std::int64_t conference_id, std::int64_t now);

}  // namespace Processor
