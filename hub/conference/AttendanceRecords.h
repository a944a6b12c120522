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
    // At a clean stop (the work timer stopped): the stays of the sessions still in a conference end
    // now, and every end still waiting is written, in one write that waits for the history as any
    // does. What cannot be written is logged and left to the next start. False then.
    bool Stop();
    // At the start, before the statistics database at `statistics_path` settles what an unclean
    // stop left open: closes the call statistics rows a crash left open (a stay going on, or an
    // end that waited in memory), each at the end the statistics recorded for the same stay, else
    // at the last time the history or the statistics knew of, never before its start nor after
    // now. False (logged critical) when they cannot be read or written.
    bool CloseLeftOpen(const std::string& statistics_path);

private:
    HubContext& ctx_;
    ConferenceStatistics& stats_;
    std::mutex unclosed_mutex_;
    std::vector<std::pair<std::int32_t, std::int64_t>> unclosed_;  // row id, end time
};

}  // namespace Processor
