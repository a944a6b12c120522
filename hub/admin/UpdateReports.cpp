/*
 * Decides from rows of the enterprise table which installation, version and update requests are
 * due, and sends them through the update service. For the reports and the update check, the row is
 * written before the network call, while the id range is marked done only after it was applied.
 * CallsBetween condenses the call history into the figures sent with the update check.
 * BackgroundRun is independent of the rest: it runs one job at a time on its own thread.
 */
#include "hub/admin/UpdateReports.h"

#include <algorithm>
#include <map>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/Guid.h"
#include "foundation/Version.h"
#include "hub/stores/CallStatsStore.h"

namespace Processor {

namespace {

constexpr std::int64_t kDay = 86400;

// A missing row and any value other than "1" both count as not set.
bool IsSet(const std::map<std::string, std::string>& rows, const std::string& key)
{
    auto it = rows.find(key);
    return it != rows.end() && it->second == "1";
}

std::string Get(const std::map<std::string, std::string>& rows, const std::string& key)
{
    auto it = rows.find(key);
    return it == rows.end() ? std::string() : it->second;
}

}  // namespace

UpdateReports::UpdateReports(std::string main_db, std::string history_db, UpdateService service,
                             std::shared_ptr<spdlog::logger> error_log)
    : store_(std::move(main_db)),
      history_db_(std::move(history_db)),
      service_(std::move(service)),
      error_log_(std::move(error_log))
{
}

std::optional<std::string> UpdateReports::Value(const std::string& key) const
{
    return store_.Value(key);
}

bool UpdateReports::SetValue(const std::string& key, const std::string& value)
{
    return store_.SetValues({{key, value}});
}

// Returns the stored id, or makes one and reads back whichever id the table then holds. The result
// is empty when random bytes or the database fail.
std::string UpdateReports::InstallationId()
{
    if (auto id = Value("installation_id"); id && !id->empty())
        return *id;
    Common::Guid uuid;
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1)
        return {};
    // The high half of the byte becomes 4 and the low half stays random: 0xAB gives 0x4B.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10: 0xFF gives 0xBF and 0x00 gives 0x80.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    if (!store_.AddIfMissing("installation_id", uuid.ToString()))
        return {};
    // A concurrent first use may have won; its value counts.
    return Value("installation_id").value_or(std::string());
}

bool UpdateReports::FirstRunActions(std::string_view client_address)
{
    // The decisions below use this one reading; rows written further down do not change it.
    const std::map<std::string, std::string> rows = store_.Values();

    // Each step's row is written before the network call, so a report goes out at most once.
    if (!IsSet(rows, "install_sended") && service_.HasUpdateService() && SetValue("install_sended", "1"))
        service_.SendInstalled(InstallationId());

    // Marked only after success, so a failed fetch or a refused range is tried again at the next
    // start.
    if (!IsSet(rows, "id_range_updated")) {
        if (auto range = service_.FetchIdRange(); range && ApplyIdRange(*range))
            SetValue("id_range_updated", "1");
    }

    const std::string version(Common::kServerVersion);
    if (IsSet(rows, "first_run_completed")) {
        const std::string stored = Get(rows, "current_version");
        if (stored == version)
            return true;
        // Stored before the report goes out: if the write fails nothing is sent, and the next
        // start still sees the old version.
        if (!SetValue("current_version", version)) {
            error_log_->error("UpdateReports: the current version could not be stored");
            return false;
        }
        service_.SendUpdated(stored, InstallationId(), Get(rows, "name"));
        return true;
    }
    // A first run sends no update report, as there is no earlier version to name.
    if (!store_.SetValues({{"addr_for_clients", std::string(client_address)},
                           {"current_version", version},
                           {"first_run_completed", "1"}})) {
        error_log_->error("UpdateReports: the first-run rows could not be stored");
        return false;
    }
    return true;
}

std::optional<bool> UpdateReports::CheckUpdates(std::int64_t now)
{
    if (!service_.HasUpdateService())
        return std::nullopt;
    // With a last check at 1000000 the next is due from 1086400. A missing row or a text without a
    // number makes it due at once.
    if (auto last = Value("last_check_time"); last && now < std::atoll(last->c_str()) + kDay)
        return std::nullopt;
    const std::string customer = Value("name").value_or(std::string());
    const std::string email = Value("email").value_or(std::string());
    // The check counts as done from here on, whatever the network does.
    SetValue("last_check_time", std::to_string(now));
    return service_.CheckForUpdate(customer, email, CallsBetween(now - kDay, now));
}

void UpdateReports::SendUninstalled()
{
    // Reset even without an update service; a later start then finds the install report due again.
    SetValue("install_sended", "0");
    if (service_.HasUpdateService())
        service_.SendUninstalled(InstallationId());
}

// Durations of 10 s and 20 s plus a call still going on give count 3, average 10, minimum 10 and
// maximum 20.
CallStats UpdateReports::CallsBetween(std::int64_t from, std::int64_t to) const
{
    CallStats calls;
    std::int64_t sum = 0;
    std::int64_t finished = 0;
    // A call still going on counts, as 0 s; the shortest and the longest are of finished calls.
    for (const auto& d : CallStatsStore(history_db_).Durations(from, to)) {
        ++calls.count;
        if (!d)
            continue;
        // The first finished call sets both bounds; otherwise their starting values would take
        // part in the comparison.
        calls.minimum = finished == 0 ? *d : std::min(calls.minimum, *d);
        calls.maximum = finished == 0 ? *d : std::max(calls.maximum, *d);
        ++finished;
        sum += *d;
    }
    // The fraction is cut off: 10 s and 15 s average to 12. No calls give 0 instead of a division
    // by zero.
    calls.average = calls.count ? static_cast<std::int64_t>(static_cast<double>(sum) / calls.count) : 0;
    return calls;
}

bool UpdateReports::ApplyIdRange(const IdRange& range)
{
    std::string error;
    if (store_.ApplyIdRange(range.users, range.conferences, range.groups, error))
        return true;
    error_log_->critical("Can't set the id range: {}", error);
    return false;
}

BackgroundRun::~BackgroundRun()
{
    Wait();
}

bool BackgroundRun::Start(std::function<void()> job)
{
    if (running_)
        return false;
    // A finished job leaves its thread joinable, and assigning over a joinable std::thread
    // terminates the process.
    Wait();
    // Set before the thread exists: a quick job could otherwise clear the flag first and leave it
    // true for good.
    running_ = true;
    thread_ = std::thread([this, job = std::move(job)] {
        // An exception leaving a thread function would end the process; caught here, it is logged
        // and the flag below is still cleared.
        try {
            job();
        } catch (const std::exception& e) {
            error_log_->warn("BackgroundRun: job failed: {}", e.what());
        }
        running_ = false;
    });
    return true;
}

void BackgroundRun::Wait()
{
    if (thread_.joinable())
        thread_.join();
}

}  // namespace Processor
