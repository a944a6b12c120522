/*
 * Gathers last-seen times in memory and writes them to the clients table in one batch. Record
 * keeps the newest time per client in pending_; Store takes the whole map under the mutex and
 * writes it without holding the lock, so Record need not wait for the database.
 */
#include "hub/LastSeen.h"

#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/Log.h"

namespace Processor {

LastSeenRecorder::LastSeenRecorder(const std::string& main_db_path) : main_db_path_(main_db_path) {}

LastSeenRecorder::~LastSeenRecorder()
{
    // Writes what was recorded since the last Store; after this there is no further try.
    Store();
}

void LastSeenRecorder::Record(std::int64_t client_id, std::int64_t unix_time)
{
    std::lock_guard lock(mutex_);
    std::int64_t& t = pending_[client_id];
    if (unix_time > t)
        t = unix_time;
}

std::size_t LastSeenRecorder::Pending() const
{
    std::lock_guard lock(mutex_);
    return pending_.size();
}

bool LastSeenRecorder::Store()
{
    std::unordered_map<std::int64_t, std::int64_t> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    // Without a database path the batch taken above is dropped and this counts as success.
    if (batch.empty() || main_db_path_.empty())
        return true;

    bool ok = false;
    {
        db::connection con(db::dbms::sqlite, main_db_path_);
        db::transaction tr(con);
        db::query q(con);
        ok = con.is_ok() && tr.start() == db::result::ok &&
             q.prepare("update clients set last_seen = ? where id = ?") == db::result::ok;
        for (auto it = batch.begin(); ok && it != batch.end(); ++it) {
            q.reset();
            ok = q.set(0, it->second) == db::result::ok && q.set(1, it->first) == db::result::ok;
            if (ok) {
                q.step();
                ok = q.last_result() == db::result::done;
            }
        }
        // The statement is closed before the commit, so none is still open on the connection then.
        q.close();
        ok = ok && tr.commit() == db::result::ok;
        if (!ok)
            Common::ErrorLog()->warn(
                "LastSeenRecorder :: Can't store last-seen times, retrying (users: {0}, error: {1})", batch.size(),
                con.get_error_message());
    }
    if (!ok) {
        // Record may have run during the write, so the newer time wins: a failed 100 does not
        // replace a pending 160.
        std::lock_guard lock(mutex_);
        for (const auto& [id, t] : batch) {
            std::int64_t& pending = pending_[id];
            if (t > pending)
                pending = t;
        }
    }
    return ok;
}

}  // namespace Processor
