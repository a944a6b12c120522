#include "hub/conference/AttendanceRecords.h"

#include <ctime>

#include <spdlog/spdlog.h>

#include "hub/context/HubContext.h"
#include "hub/stores/CallStatsStore.h"
#include "media/ConferenceStatistics.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"

namespace Processor {

AttendanceRecords::AttendanceRecords(HubContext& ctx, ConferenceStatistics& stats) : ctx_(ctx), stats_(stats) {}

void AttendanceRecords::StartCallStats(const SessionPtr& session, const std::string& tag, std::int64_t conference_id,
                                       std::int64_t client_id, std::int64_t now)
{
    if (ctx_.clients.GetConferenceAttendanceId(session) == 0)
        ctx_.clients.SetConferenceAttendanceId(
            session, stats_.StartAttendance(tag, ctx_.conferences.GetConferenceName(conference_id), client_id));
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
    const std::int32_t stat_id = ctx_.clients.GetStatId(session);
    if (stat_id > 0) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        Stores::WriteError error;
        if (!CallStatsStore(ctx_.db.history).Close(stat_id, now, error)) {
            ctx_.error_log->error("FinishCallStats :: call statistics not closed, will try again (row: {}, end: {}, "
                                  "step: {}, code: {}, error: {})",
                                  stat_id, now, error.step, error.code, error.message);
            std::lock_guard lock(unclosed_mutex_);
            unclosed_.emplace_back(stat_id, now);
        }
        ctx_.clients.SetStatId(session, -1);
    }
    const std::int64_t attendance = ctx_.clients.GetConferenceAttendanceId(session);
    if (attendance > 0) {
        stats_.FinishAttendance(attendance);
        ctx_.clients.SetConferenceAttendanceId(session, 0);
    }
}

void AttendanceRecords::RetryCallStatsCloses()
{
    std::vector<std::pair<std::int32_t, std::int64_t>> due;
    {
        std::lock_guard lock(unclosed_mutex_);
        due.swap(unclosed_);
    }
    if (due.empty())
        return;
    CallStatsStore store(ctx_.db.history);
    std::vector<std::pair<std::int32_t, std::int64_t>> failed;
    for (const auto& [id, end] : due) {
        Stores::WriteError error;
        if (store.Close(id, end, error))
            ctx_.system_log->info("Call statistics closed on a later try (row: {}, end: {})", id, end);
        else
            failed.emplace_back(id, end);
    }
    if (failed.empty())
        return;
    std::lock_guard lock(unclosed_mutex_);
    unclosed_.insert(unclosed_.end(), failed.begin(), failed.end());
}

}  // namespace Processor
