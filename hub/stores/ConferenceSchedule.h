#pragma once
// The stored shape of a conference's times: a (start, end) window and one conference_scheduler
// row. All times are Unix seconds.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace db {
class query;
}

namespace Processor {

// (start, end); (0, 0) when there is none.
using TimeWindow = std::pair<std::int64_t, std::int64_t>;

// One conference_scheduler row.
struct ConferenceScheduleRow {
    std::int64_t schedule_time = 0;
    std::uint32_t weak_days = 0;  // bit w: weekday w (0 Sunday ... 6 Saturday); 0: a single meeting
    std::int64_t time_limit = 0;  // seconds; 0: open-ended
};

// The row of the columns schedule_time, weak_days and time_limit, the first at column `at`.
ConferenceScheduleRow ReadScheduleRow(db::query& q, std::size_t at);

}  // namespace Processor
