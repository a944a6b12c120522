#pragma once
// A participant's call statistics row (history.db) and attendance (the conference statistics):
// opened as it joins, closed as it leaves or is sent out.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "state/Client.h"

namespace Processor {

class HubContext;
class ConferenceStatistics;

class AttendanceRecords {
public:
    AttendanceRecords(HubContext& ctx, ConferenceStatistics& stats);

    // Opens what the session has not open yet for the conference (a second join of the same
    // conference keeps the first's). A call statistics row that cannot be written is logged.
    void StartCallStats(const SessionPtr& session, const std::string& tag, std::int64_t conference_id,
                        std::int64_t client_id, std::int64_t now);
    // Closes the session's open call statistics row and attendance. A row whose end cannot be
    // written (history.db held past the wait) is logged and kept for RetryCallStatsCloses.
    void FinishCallStats(const SessionPtr& session);
    // Writes the ends that could not be written before, with the time each stay ended; those that
    // fail again stay for the next try. The work timer calls it; nothing to do costs one lock.
    void RetryCallStatsCloses();

private:
    HubContext& ctx_;
    ConferenceStatistics& stats_;
    std::mutex unclosed_mutex_;
    std::vector<std::pair<std::int32_t, std::int64_t>> unclosed_;  // row id, end time
};

}  // namespace Processor
