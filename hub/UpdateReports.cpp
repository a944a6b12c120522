/*
 * Keeps a server's installation and update state as key/value rows of the enterprise table and
 * reports to an update service when that state changes. The first-run step reads the rows once,
 * sends the reports still due, moves the database onto a fetched id range and records the running
 * version. The daily check adds statistics of the last day's calls, read from a separate history
 * database. Database methods open their own connection, and writes go through a transaction that
 * counts only once committed. A small runner at the end executes one job at a time on a background
 * thread.
 */
#include "hub/UpdateReports.h"

#include <algorithm>
#include <map>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "foundation/Config.h"
#include "foundation/Db.h"
#include "foundation/Guid.h"
#include "foundation/Log.h"
#include "hub/DbWrite.h"

namespace Processor {

namespace {

// In seconds. It is both the shortest gap between two update checks and the length of the call
// statistics window.
constexpr std::int64_t kDay = 86400;

// Only the exact text "1" counts as set; a missing row or any other value means the step has not
// been done.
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

UpdateReports::UpdateReports(std::string main_db, std::string history_db, UpdateService service)
    : main_db_(std::move(main_db)), history_db_(std::move(history_db)), service_(std::move(service))
{
}

// Returns nullopt when the key has no row, so callers can tell that apart from a row holding an
// empty text.
std::optional<std::string> UpdateReports::Value(const std::string& key) const
{
    db::connection con(db::dbms::sqlite, main_db_);
    db::query q(con);
    q.prepare("select value from enterprise where key=?");
    q.set(0, key);
    if (!q.step())
        return std::nullopt;
    return q.get_string(0);
}

// Changes an existing row only; a key without a row is not inserted.
bool UpdateReports::SetValue(const std::string& key, const std::string& value)
{
    db::connection con(db::dbms::sqlite, main_db_);
    WriteTransaction tr(con);
    db::query q(con);
    q.prepare("update enterprise set value = ? where key = ?");
    q.set(0, value);
    q.set(1, key);
    return tr.Begun() && StepDone(q) && tr.Commit();
}

// Returns the stored id, or creates a random one on first use. An empty string means that random
// bytes or the write failed.
std::string UpdateReports::InstallationId()
{
    if (auto id = Value("installation_id"); id && !id->empty())
        return *id;
    Common::Guid uuid;
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1)
        return {};
    // The masks keep the random low bits and fix the high ones: in byte 6, 0xAB becomes 0x4B; in
    // byte 8, 0xFF becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    db::connection con(db::dbms::sqlite, main_db_);
    WriteTransaction tr(con);
    db::query q(con);
    q.prepare("insert into enterprise (key, value) select 'installation_id', ? "
              "where not exists (select 1 from enterprise where key = 'installation_id')");
    q.set(0, uuid.ToString());
    if (!tr.Begun() || !StepDone(q) || !tr.Commit())
        return {};
    // A concurrent first use may have won; its value counts.
    return Value("installation_id").value_or(std::string());
}

void UpdateReports::FirstRunActions()
{
    // A snapshot: the decisions below use the values from before this run's own writes, so the old
    // version is still at hand for the update report.
    std::map<std::string, std::string> rows;
    {
        db::connection con(db::dbms::sqlite, main_db_);
        db::query q(con);
        q.prepare("select key, value from enterprise");
        while (q.step())
            rows[q.get_string(0)] = q.get_string(1);
    }

    // Each step's row is written before the network call, so a report goes out at most once.
    if (!IsSet(rows, "install_sended") && service_.HasUpdateService() && SetValue("install_sended", "1"))
        service_.SendInstalled(InstallationId());

    // Marked done only after the range was fetched and committed, so a failed fetch or a refused
    // range is tried again on the next run.
    if (!IsSet(rows, "id_range_updated")) {
        if (auto range = service_.FetchIdRange(); range && ApplyIdRange(*range))
            SetValue("id_range_updated", "1");
    }

    const std::string version(kServerVersion);
    // After the first run only a version change matters; returning here leaves addr_for_clients as
    // it was stored.
    if (IsSet(rows, "first_run_completed")) {
        const std::string stored = Get(rows, "current_version");
        if (stored != version && SetValue("current_version", version))
            service_.SendUpdated(stored, InstallationId(), Get(rows, "name"));
        return;
    }
    db::connection con(db::dbms::sqlite, main_db_);
    WriteTransaction tr(con);
    db::query q(con);
    q.prepare("update enterprise set value = ? where key = ?");
    bool ok = tr.Begun();
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"addr_for_clients",
                                                                          Common::GetEnvConfigString(
                                                                              "ZV_IP", "Network", "IP", "")},
                                     {"current_version", version},
                                     {"first_run_completed", "1"}}) {
        // The one prepared statement is run once per row, so it must be reset before new values
        // are bound.
        q.reset();
        q.set(0, value);
        q.set(1, key);
        // After one failure the remaining rows are skipped and the commit below is not reached, so
        // first_run_completed is not stored without the other two.
        ok = ok && StepDone(q);
    }
    if (!ok || !tr.Commit())
        Common::ErrorLog()->error("UpdateReports: the first-run rows could not be stored");
}

std::optional<bool> UpdateReports::CheckUpdates(std::int64_t now)
{
    if (!service_.HasUpdateService())
        return std::nullopt;
    // With a last check at 1000000, calls before 1086400 return nullopt. A missing row, or text
    // that does not start with a number, makes the check due.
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
    // Cleared even without an update service, so a later first-run pass reports the installation
    // again.
    SetValue("install_sended", "0");
    if (service_.HasUpdateService())
        service_.SendUninstalled(InstallationId());
}

// Both bounds are exclusive: a call that started exactly at `from` or `to` is not counted.
CallStats UpdateReports::CallsBetween(std::int64_t from, std::int64_t to) const
{
    CallStats calls;
    db::connection con(db::dbms::sqlite, history_db_);
    db::query q(con);
    // Calls still going on have no duration yet.
    q.prepare("select time_end - time_start from call_stats where time_start > ? and time_start < ? "
              "and time_end is not null");
    q.set(0, from);
    q.set(1, to);
    std::int64_t sum = 0;
    while (q.step()) {
        const std::int64_t d = q.get_int64(0);
        // The first call sets both extremes; comparing it with the initial minimum could keep a
        // value no call had.
        calls.minimum = calls.count == 0 ? d : std::min(calls.minimum, d);
        calls.maximum = calls.count == 0 ? d : std::max(calls.maximum, d);
        ++calls.count;
        sum += d;
    }
    // The fraction is dropped: durations 10 and 15 give 12. Without calls the average is 0, which
    // avoids a division by zero.
    calls.average = calls.count ? static_cast<std::int64_t>(static_cast<double>(sum) / calls.count) : 0;
    return calls;
}

// Moves the id sequences and renumbers group 1 in a single transaction; true means all of it was
// committed.
bool UpdateReports::ApplyIdRange(const IdRange& range)
{
    db::connection con(db::dbms::sqlite, main_db_);
    WriteTransaction tr(con);
    if (!tr.Begun())
        return false;
    {
        db::query q(con);
        q.prepare("select count(*) from groups where id = ?");
        q.set(0, range.groups);
        // A range starting at group 1 skips the test, since group 1 itself would make the id look
        // taken. A count that cannot be read refuses the range.
        if (range.groups != 1 && (!q.step() || q.get_int64(0) != 0)) {
            Common::ErrorLog()->critical("Can't set the id range: group id {} is taken", range.groups);
            return false;
        }
    }
    // Runs one statement with the value as its first parameter; the name is bound only for the
    // sequence statements, which have a second one.
    auto run = [&](const char* sql, std::int64_t value, const char* name = nullptr) {
        db::query q(con);
        q.prepare(sql);
        q.set(0, static_cast<long long>(value));
        if (name)
            q.set(1, name);
        if (StepDone(q))
            return true;
        Common::ErrorLog()->critical("Can't set the id range: {}", con.get_error_message());
        return false;
    };
    // Sequences only move up, so no id handed out before can come again; a table that has not
    // handed out an id yet gets its row.
    for (const auto& [name, value] : {std::pair{"clients", range.users}, std::pair{"conferences", range.conferences},
                                      std::pair{"groups", range.groups}}) {
        // With a range value of 1000, a sequence at 500 rises to 1000 and one at 1500 stays. The
        // insert acts only when the table has no sequence row.
        if (!run("update sqlite_sequence set seq = ?1 where name = ?2 and seq < ?1", value, name) ||
            !run("insert into sqlite_sequence (name, seq) select ?2, ?1 "
                 "where not exists (select 1 from sqlite_sequence where name = ?2)",
                 value, name))
            return false;
    }
    // Group 1 takes the range's group id; its subgroups and members follow it.
    for (const char* sql : {"update groups set id = ? where id = 1", "update groups set parent_id = ? where parent_id = 1",
                            "update clients set group_id = ? where group_id = 1",
                            "update client_groups set group_id = ? where group_id = 1"}) {
        if (!run(sql, range.groups))
            return false;
    }
    return tr.Commit();
}

// The thread's function uses this object, so it must have ended before the members go.
BackgroundRun::~BackgroundRun()
{
    Wait();
}

// Returns false, dropping the job, while an earlier one is still running.
bool BackgroundRun::Start(std::function<void()> job)
{
    if (running_)
        return false;
    // A finished thread stays joinable until joined, and assigning over a joinable std::thread
    // terminates the process.
    Wait();
    // Set before the thread exists; set afterwards, it could overwrite the false of a job that had
    // already finished.
    running_ = true;
    thread_ = std::thread([this, job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            Common::ErrorLog()->warn("BackgroundRun: job failed: {}", e.what());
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
