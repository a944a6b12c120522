#pragma once
// A participant's call statistics row (history.db) and attendance (the conference statistics):
// opened as it joins, closed as it leaves or is sent out.
#include <cstdint>
#include <string>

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
    // Closes the session's open call statistics row and attendance.
    void FinishCallStats(const SessionPtr& session);

private:
    HubContext& ctx_;
    ConferenceStatistics& stats_;
};

}  // namespace Processor
