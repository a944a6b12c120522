#pragma once
// The users' last-seen times (clients.last_seen), collected as the online and offline notices go
// out and stored in one transaction by the work timer, so that logons and logouts do not queue up
// behind database writes. The newest time of each user wins; times that could not be stored stay
// pending for the next attempt unless a newer one came. Thread-safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace spdlog {
class logger;
}

namespace Processor {

class LastSeenRecorder {
public:
    // main_db_path: read at every Store; it must outlive the recorder.
    LastSeenRecorder(const std::string& main_db_path, std::shared_ptr<spdlog::logger> error_log);
    // Stores what is still pending.
    ~LastSeenRecorder();
    LastSeenRecorder(const LastSeenRecorder&) = delete;
    LastSeenRecorder& operator=(const LastSeenRecorder&) = delete;

    void Record(std::int64_t client_id, std::int64_t unix_time);
    // Writes every pending time; false when the write failed (the times stay pending).
    bool Store();
    std::size_t Pending() const;

private:
    const std::string& main_db_path_;
    std::shared_ptr<spdlog::logger> error_log_;
    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, std::int64_t> pending_;
};

}  // namespace Processor
