#pragma once
// Attendance statistics of conferences, kept in their own SQLite database (stats.db): sessions
// (one continuous run of a conference), the participants of each session with their connected
// time, every single attendance, and the reviews participants give afterwards; and the
// administrator's dashboard computed from them.
//
// One mutex serialises all operations of an instance; each opens its own connection. Until Open
// has set the path every operation does nothing.
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "seam/ConferenceReview.h"

namespace spdlog {
class logger;
}

namespace Processor {

class ConferenceStatistics {
public:
    using Clock = std::function<time_t()>;

    ConferenceStatistics(std::shared_ptr<spdlog::logger> system, std::shared_ptr<spdlog::logger> error,
                         Clock clock = {});
    ConferenceStatistics(const ConferenceStatistics&) = delete;
    ConferenceStatistics& operator=(const ConferenceStatistics&) = delete;

    // One stay of a client in a conference, as the call statistics of the history know it.
    struct Stay {
        std::string tag;
        std::int64_t client_id = 0;
        std::int64_t start = 0;
    };
    // What the statistics database at `path` recorded, read before Open closes what an unclean
    // stop left open: for each stay, the end of the client's attendance in a session of the tag
    // that began within a minute of the stay's start (nullopt where none was recorded); and the
    // last time it recorded anything (0 when nothing). A database not made yet recorded nothing;
    // nullopt when one cannot be read.
    struct Recorded {
        std::vector<std::optional<std::int64_t>> ends;
        std::int64_t last_known = 0;
    };
    static std::optional<Recorded> ReadRecorded(const std::string& path, const std::vector<Stay>& stays);

    // Creates the folder and the schema when missing and closes what an unclean stop left open
    // (end_reason 'server_restart'). False (logged) when the database cannot be made ready.
    bool Open(std::string path);
    // Creates the folder and the schema when missing, with the file's schema generation, and
    // nothing else (the upgrade of an older file, made on its copy). False (logged critical) when
    // it cannot be made.
    static bool MakeSchema(const std::string& path, spdlog::logger& error);

    // A join of one connection: opens a session of the tag when none is open; the attendance id,
    // 0 when nothing was recorded (empty tag, client id not positive, not open, or a failed
    // write, which is logged).
    int64_t StartAttendance(std::string_view conference_tag, std::string_view title, int64_t client_id);
    // The matching leave; the last one of a session ends it (end_reason 'empty'). False when a
    // write failed (logged); an unknown or finished attendance is no failure.
    bool FinishAttendance(int64_t attendance_id);
    // The open session of the tag, 0 when none.
    int64_t GetActiveSessionId(std::string_view conference_tag) const;
    // A participant's review (rating 1 to 5) of the session they took part in, open or ended at
    // most a day ago. Refusals: Refused "Invalid review",
    // SessionNotFound "Conference session not found", NotStored "Review was not saved".
    ReviewResult SubmitReview(int64_t client_id, std::string_view client_name, std::string_view conference_tag,
                              int rating, std::string_view comment, std::string& error);
    // The dashboard as compact JSON (members sorted by name).
    std::string GetDashboard() const;

private:
    time_t Now() const { return clock_(); }

    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
    std::string path_;
    mutable std::mutex mutex_;
    Clock clock_;
};

// Leading and trailing space, tab, CR and LF removed, then cut to at most `limit` bytes.
std::string Trimmed(std::string_view text, size_t limit);

}  // namespace Processor
