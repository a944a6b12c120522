/*
 * Records when a client's stay in a conference begins and ends, in two places: the conference
 * statistics and a call row in the history database. The session holds the ids of both open
 * records, which is how the finishing calls find them. A row whose end cannot be written waits in
 * unclosed_, guarded by its mutex, for RetryCallStatsCloses or Stop. CloseLeftOpen closes the rows
 * an earlier run left open, and its failure is logged as a reason not to start.
 */
#include "hub/conference/AttendanceRecords.h"

#include <algorithm>
#include <ctime>
#include <optional>

#include <spdlog/spdlog.h>

#include "hub/context/HubContext.h"
#include "hub/stores/CallStatsStore.h"
#include "media/ConferenceStatistics.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"

namespace Processor {

AttendanceRecords::AttendanceRecords(HubContext& ctx, ConferenceStatistics& stats) : ctx_(ctx), stats_(stats) {}

// Safe to repeat for a session: a record that is already open is kept. A failed Open leaves the id
// unset, so a later call tries again.
void AttendanceRecords::StartCallStats(const SessionPtr& session, const std::string& tag, std::int64_t conference_id,
                                       std::int64_t client_id, std::int64_t now)
{
    if (ctx_.clients.GetConferenceAttendanceId(session) == 0)
        ctx_.clients.SetConferenceAttendanceId(
            session, stats_.StartAttendance(tag, ctx_.conferences.GetConferenceName(conference_id), client_id));
    // Both 0 and the -1 set on closing count as no open row.
    if (ctx_.clients.GetStatId(session) < 1) {
        Stores::WriteError error;
        if (const std::int32_t stat_id = CallStatsStore(ctx_.db.history).Open(tag, client_id, now, error); stat_id > 0)
            ctx_.clients.SetStatId(session, stat_id);
        else
            ctx_.error_log->error("ConnectToConference :: call statistics not saved (client_id: {}, conference: {}, "
                                  "step: {}, code: {}, error: {})",
                                  client_id, tag, error.step, error.code, error.message);
    }
}

void AttendanceRecords::FinishCallStats(const SessionPtr& session)
{
    // The statistics first: the history may make the end wait, and their record of the stay's end
    // is what a start after a crash closes the stay at.
    const std::int64_t attendance = ctx_.clients.GetConferenceAttendanceId(session);
    if (attendance > 0) {
        stats_.FinishAttendance(attendance);
        ctx_.clients.SetConferenceAttendanceId(session, 0);
    }
    const std::int32_t stat_id = ctx_.clients.GetStatId(session);
    if (stat_id > 0) {
        // Taken once and kept with the row, so a later try still writes the moment the stay ended
        // and not the moment of the retry.
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        Stores::WriteError error;
        if (!CallStatsStore(ctx_.db.history).Close(stat_id, now, error)) {
            ctx_.error_log->error("FinishCallStats :: call statistics not closed, will try again (row: {}, end: {}, "
                                  "step: {}, code: {}, error: {})",
                                  stat_id, now, error.step, error.code, error.message);
            std::lock_guard lock(unclosed_mutex_);
            unclosed_.emplace_back(stat_id, now);
        }
        // Cleared even when the close failed, because unclosed_ now answers for the row and Stop
        // would otherwise collect it twice.
        ctx_.clients.SetStatId(session, -1);
    }
}

void AttendanceRecords::RetryCallStatsCloses()
{
    std::vector<std::pair<std::int32_t, std::int64_t>> due;
    {
        std::lock_guard lock(unclosed_mutex_);
        // Swapping the list out keeps the lock short: the database write below runs without it,
        // and other sessions can queue their rows meanwhile.
        due.swap(unclosed_);
    }
    if (due.empty())
        return;
    Stores::WriteError error;
    if (CallStatsStore(ctx_.db.history).CloseAll(due, error)) {
        for (const auto& [id, end] : due)
            ctx_.system_log->info("Call statistics closed on a later try (row: {}, end: {})", id, end);
        return;
    }
    std::lock_guard lock(unclosed_mutex_);
    // After a failure the whole batch goes back, behind rows queued in the meantime.
    unclosed_.insert(unclosed_.end(), due.begin(), due.end());
}

// Gathers the rows of the live sessions and those still waiting into one write. Returns false when
// that write fails; the rows are not queued again and stay for CloseLeftOpen.
bool AttendanceRecords::Stop()
{
    // One end time for the live sessions; rows from unclosed_ keep the earlier ends they were
    // queued with.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<std::pair<std::int32_t, std::int64_t>> due;
    for (const SessionPtr& session : ctx_.clients.GetSessions()) {
        if (const std::int32_t stat_id = ctx_.clients.GetStatId(session); stat_id > 0) {
            due.emplace_back(stat_id, now);
            ctx_.clients.SetStatId(session, -1);
        }
        if (const std::int64_t attendance = ctx_.clients.GetConferenceAttendanceId(session); attendance > 0) {
            stats_.FinishAttendance(attendance);
            ctx_.clients.SetConferenceAttendanceId(session, 0);
        }
    }
    {
        std::lock_guard lock(unclosed_mutex_);
        due.insert(due.end(), unclosed_.begin(), unclosed_.end());
        unclosed_.clear();
    }
    if (due.empty())
        return true;
    ctx_.system_log->info("Call statistics: writing the ends due at the stop (rows: {})", due.size());
    Stores::WriteError error;
    if (CallStatsStore(ctx_.db.history).CloseAll(due, error))
        return true;
    ctx_.error_log->error("Call statistics not closed at the stop, the next start closes them (rows: {}, step: {}, "
                          "code: {}, error: {})",
                          due.size(), error.step, error.code, error.message);
    return false;
}

// Returns false when reading or closing fails, true when there was nothing to close or the rows
// were closed. An end comes from the statistics where they have one, otherwise from the last time
// known to either database.
bool AttendanceRecords::CloseLeftOpen(const std::string& statistics_path)
{
    CallStatsStore store(ctx_.db.history);
    const auto open = store.LeftOpen();
    if (!open) {
        ctx_.error_log->critical("Can't start: the call statistics left open cannot be read (history database: {})",
                                 ctx_.db.history);
        return false;
    }
    if (open->empty())
        return true;
    // Built in the order of `open`, because the recorded ends are matched to the rows by index
    // further down.
    std::vector<ConferenceStatistics::Stay> stays;
    for (const OpenStay& o : *open)
        stays.push_back({o.tag, o.client_id, o.start});
    const auto recorded = ConferenceStatistics::ReadRecorded(statistics_path, stays);
    // The last time known is looked for only when a stay's end was recorded nowhere.
    std::optional<std::int64_t> history_last = 0;
    if (recorded && std::any_of(recorded->ends.begin(), recorded->ends.end(), [](const auto& e) { return !e; }))
        history_last = store.LastKnownTime();
    if (!recorded || !history_last) {
        ctx_.error_log->critical("Can't start: the ends of the call statistics left open cannot be read (history "
                                 "database: {}, statistics database: {})",
                                 ctx_.db.history, statistics_path);
        return false;
    }
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t last_known = std::max(*history_last, recorded->last_known);
    std::vector<std::pair<std::int32_t, std::int64_t>> ends;
    std::size_t recorded_ends = 0;
    for (std::size_t i = 0; i < open->size(); ++i) {
        const OpenStay& o = (*open)[i];
        std::int64_t end = last_known;
        if (recorded->ends[i]) {
            end = *recorded->ends[i];
            ++recorded_ends;
        }
        // Keeps the end between the stay's start and now. With start 1000 and now 2000, an end of
        // 900 becomes 1000 and one of 2500 becomes 2000. The inner max covers a start later than
        // the clock, since std::clamp needs its lower bound not above the upper.
        ends.emplace_back(o.id, std::clamp(end, o.start, std::max(o.start, now)));
    }
    Stores::WriteError error;
    if (!store.CloseAll(ends, error)) {
        ctx_.error_log->critical("Can't start: the call statistics left open cannot be closed (history database: {}, "
                                 "step: {}, code: {}, error: {})",
                                 ctx_.db.history, error.step, error.code, error.message);
        return false;
    }
    ctx_.system_log->info("Call statistics left open by the last run closed (rows: {}, at the end the statistics "
                          "recorded: {}, at the last time known: {})",
                          ends.size(), recorded_ends, ends.size() - recorded_ends);
    return true;
}

}  // namespace Processor
