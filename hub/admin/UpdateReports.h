#pragma once
// The update check, the installation reports and the id range, with the enterprise rows of the
// main database that say what is due ("install_sended", "id_range_updated", "first_run_completed",
// "current_version", "last_check_time") and the history database's calls of the last day.
// Each operation opens its own connections; any thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "hub/stores/InstallationStore.h"
#include "notify/UpdateService.h"

namespace spdlog {
class logger;
}

namespace Processor {

class UpdateReports {
public:
    UpdateReports(std::string main_db, std::string history_db, UpdateService service,
                  std::shared_ptr<spdlog::logger> error_log);

    // At the hub's start, after the migration: the install report (once), the id range (until it
    // was applied), the first-run rows, and one update report per version change.
    // `client_address` is [Network] IP, the address recorded for clients on the first run. False
    // (logged) when the first-run rows or the version could not be stored.
    bool FirstRunActions(std::string_view client_address);
    // The daily update check at `now` (Unix seconds): nullopt when it was not due or nothing was
    // asked, else whether the service announces an update.
    std::optional<bool> CheckUpdates(std::int64_t now);
    // The uninstall report; "install_sended" goes back to 0 first.
    void SendUninstalled();

    // Moves the id sequences to the range and renumbers group 1 (with its members) to the range's
    // group id; refused (nothing written) when a group already has that id. False on failure.
    bool ApplyIdRange(const IdRange& range);
    // The calls that began after `from` and before `to`: all of them counted and averaged (one
    // still going on as 0 s), the shortest and longest of those that ended.
    CallStats CallsBetween(std::int64_t from, std::int64_t to) const;
    // This installation's identifier, made (a random UUID) and stored the first time.
    std::string InstallationId();

private:
    std::optional<std::string> Value(const std::string& key) const;
    // Updates an existing row (rows are never added here); false when the write failed.
    bool SetValue(const std::string& key, const std::string& value);

    InstallationStore store_;
    std::string history_db_;
    UpdateService service_;
    std::shared_ptr<spdlog::logger> error_log_;
};

// Runs a job on a thread of its own, one at a time, so the caller never waits on the network.
// Destruction waits for a job in flight.
class BackgroundRun {
public:
    explicit BackgroundRun(std::shared_ptr<spdlog::logger> error_log) : error_log_(std::move(error_log)) {}
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;

    // False (and nothing started) while the previous job still runs. One caller thread only.
    bool Start(std::function<void()> job);
    // Waits for the job in flight, if any.
    void Wait();

private:
    std::shared_ptr<spdlog::logger> error_log_;
    std::thread thread_;
    std::atomic<bool> running_{false};
};

}  // namespace Processor
