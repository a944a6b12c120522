/*
 * Records who stayed in which conference and for how long, over one connection that lives as long
 * as the store. Open inserts a row without an end and hands out its id; Close or CloseAll fills
 * the end in later. A null end is what marks a stay as open, and LeftOpen collects rows by it.
 */
#include "hub/stores/CallStatsStore.h"

#include "foundation/Db.h"
#include "hub/stores/ChatHistoryStore.h"
#include "hub/stores/Rows.h"

namespace Processor {

CallStatsStore::CallStatsStore(const std::string& history_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, history_db_path))
{
    ConfigureHistoryConnection(*con_);
}

// Defined here because the header only forward-declares db::connection, and unique_ptr needs the
// full type to delete it.
CallStatsStore::~CallStatsStore() = default;

std::int32_t CallStatsStore::Open(std::string_view tag, std::int64_t client_id, std::int64_t now,
                                  Stores::WriteError& error)
{
    Stores::Write w(*con_);
    std::int64_t id = 0;
    w.Insert("insert", "insert into call_stats (conference_tag, client_id, time_start) values (?, ?, ?)",
             {tag, static_cast<long long>(client_id), static_cast<long long>(now)}, id);
    return w.Commit(error) ? static_cast<std::int32_t>(id) : 0;
}

bool CallStatsStore::Close(std::int32_t id, std::int64_t now, Stores::WriteError& error)
{
    Stores::Write w(*con_);
    w.Step("close", "update call_stats set time_end = ? where id = ? and time_end is null",
           {static_cast<long long>(now), static_cast<long long>(id)});
    return w.Commit(error);
}

bool CallStatsStore::CloseAll(const std::vector<std::pair<std::int32_t, std::int64_t>>& ends,
                              Stores::WriteError& error)
{
    Stores::Write w(*con_);
    // If an id comes twice in the list its first end stays, as the second update no longer finds
    // time_end null.
    for (const auto& [id, end] : ends)
        w.Step("close", "update call_stats set time_end = ? where id = ? and time_end is null",
               {static_cast<long long>(end), static_cast<long long>(id)});
    return w.Commit(error);
}

std::optional<std::vector<OpenStay>> CallStatsStore::LeftOpen()
{
    std::vector<OpenStay> open;
    if (!Stores::ForEachRow(*con_,
                            "select id, conference_tag, client_id, time_start from call_stats where time_end is null "
                            "order by id",
                            {}, [&](db::query& q) {
                                open.push_back({q.get_int32(0), q.get_string(1), q.get_int64(2), q.get_int64(3)});
                            }))
        return std::nullopt;
    return open;
}

std::optional<std::int64_t> CallStatsStore::LastKnownTime()
{
    std::int64_t last = 0;
    // SQLite's max of several arguments is null as soon as one is null, hence the fallback to 0
    // for each part. An open stay begun at 100 and an unchanged message of 130 give 100, 0, 130
    // and 0, so 130.
    const auto read = Stores::ReadRow(
        *con_,
        "select max(coalesce((select max(time_start) from call_stats), 0), coalesce((select max(time_end) from "
        "call_stats), 0), coalesce((select max(dt) from messages), 0), coalesce((select max(modify_dt) from "
        "messages), 0))",
        {}, [&](db::query& q) { last = q.get_int64(0); });
    if (read != Stores::Lookup::found)
        return std::nullopt;
    return last;
}

std::vector<std::optional<std::int64_t>> CallStatsStore::Durations(std::int64_t from, std::int64_t to)
{
    std::vector<std::optional<std::int64_t>> durations;
    // Both bounds are exclusive: 100 to 200 leaves out stays begun at exactly 100 or 200. An open
    // stay makes the subtraction null and still adds an entry.
    Stores::ForEachRow(*con_, "select time_end - time_start from call_stats where time_start > ? and time_start < ?",
                       {static_cast<long long>(from), static_cast<long long>(to)}, [&](db::query& q) {
                           durations.push_back(q.get_null(0) ? std::nullopt
                                                             : std::optional<std::int64_t>(q.get_int64(0)));
                       });
    return durations;
}

}  // namespace Processor
