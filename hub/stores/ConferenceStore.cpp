/*
 * Serves the conference runtime's lookups and small changes over one database connection, which
 * the object holds for its whole life. Single values are read through ReadInt and lists through
 * Stores::ForEachRow, while changes are steps of a Stores::Write that count once its Commit
 * succeeds. Many reads return a bare value, where 0 or an empty result can mean no row as well as
 * a failed read; FindMemberGrants is the one to use when a caller must tell these apart.
 */
#include "hub/stores/ConferenceStore.h"

#include <initializer_list>
#include <string_view>

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

ConferenceStore::ConferenceStore(const std::string& main_db_path)
    : con_(std::make_unique<db::connection>(db::dbms::sqlite, main_db_path))
{
}

// Defined here because the header only declares db::connection, and the unique_ptr needs the
// complete type to delete it.
ConferenceStore::~ConferenceStore() = default;

namespace {

// The first column of the first row as an integer; 0 when there is no row or the read failed
// (`read` tells which).
std::int64_t ReadInt(db::connection& con, std::string_view sql, std::initializer_list<Stores::Value> values,
                     Stores::Lookup* read = nullptr)
{
    // Stays 0 unless a row is read, so a stored 0 looks like a missing row. A caller for whom that
    // matters passes `read`.
    std::int64_t value = 0;
    const Stores::Lookup found = Stores::ReadRow(con, sql, values, [&](db::query& q) { value = q.get_int64(0); });
    if (read)
        *read = found;
    return value;
}

constexpr std::string_view kMemberRank = "select rank from conference_clients where conference_id = ? and client_id = ?";

}  // namespace

ConferenceScheduleRow ReadScheduleRow(db::query& q, std::size_t at)
{
    // The three columns must stand in this order in the select. ScheduleRows starts at column 0,
    // AllScheduleRows at 1, because the conference id comes first there.
    return {q.get_int64(at), static_cast<std::uint32_t>(q.get_int64(at + 1)), q.get_int64(at + 2)};
}

std::int64_t ConferenceStore::IdByTag(std::string_view tag)
{
    // Deleted conferences are not filtered out, unlike in LiveTag, so an id from here does not
    // prove that the conference is live.
    return ReadInt(*con_, "select id from conferences where tag = ?", {tag});
}

std::uint32_t ConferenceStore::MemberGrants(std::int64_t conference_id, std::int64_t client_id)
{
    // 0 also comes back for a member without grants and for a failed read.
    return static_cast<std::uint32_t>(
        ReadInt(*con_, "select grants from conference_clients where conference_id = ? and client_id = ?",
                {static_cast<long long>(conference_id), static_cast<long long>(client_id)}));
}

Stores::Lookup ConferenceStore::FindMemberGrants(std::int64_t conference_id, std::int64_t client_id,
                                                 std::uint32_t& grants)
{
    // The same query as in MemberGrants, with its outcome kept: `grants` is 0 unless the result is
    // found, and found with 0 is a member without grants.
    Stores::Lookup found = Stores::Lookup::none;
    grants = static_cast<std::uint32_t>(
        ReadInt(*con_, "select grants from conference_clients where conference_id = ? and client_id = ?",
                {static_cast<long long>(conference_id), static_cast<long long>(client_id)}, &found));
    return found;
}

std::uint32_t ConferenceStore::MemberOrder(std::int64_t conference_id, std::int64_t client_id)
{
    return static_cast<std::uint32_t>(
        ReadInt(*con_, kMemberRank, {static_cast<long long>(conference_id), static_cast<long long>(client_id)}));
}

std::uint32_t ConferenceStore::MemberOrderOrUserOrder(std::int64_t conference_id, std::int64_t client_id)
{
    // Rank 0 counts as no order, whether the row is missing, the read failed or the membership
    // stores 0. A member ranked 3 gets 3; one ranked 0 gets the rank of the clients row.
    if (const std::uint32_t order = MemberOrder(conference_id, client_id); order != 0)
        return order;
    return static_cast<std::uint32_t>(
        ReadInt(*con_, "select rank from clients where id = ?", {static_cast<long long>(client_id)}));
}

bool ConferenceStore::AddInvitedMember(std::int64_t conference_id, std::int64_t client_id, std::uint32_t grants,
                                       std::int64_t& order, bool& added, Stores::WriteError& error)
{
    // Set first, so that each early return leaves it false.
    added = false;
    Stores::Write w(*con_);
    if (!w.ok()) {
        error = w.failure();
        return false;
    }
    Stores::Lookup member = Stores::Lookup::none;
    // Only the outcome in `member` matters; the selected 1 is dropped.
    ReadInt(*con_, "select 1 from conference_clients where conference_id = ? and client_id = ?",
            {static_cast<long long>(conference_id), static_cast<long long>(client_id)}, &member);
    // An existing member keeps the stored rank and grants. The write goes without a commit, and
    // `order` is left as the caller passed it, so read it only when `added` is true.
    if (member == Stores::Lookup::found)
        return true;
    if (member == Stores::Lookup::failed)
        w.Fail("member");
    Stores::Lookup any = Stores::Lookup::none;
    // max over no rows still yields one row, holding null; read as 0, it gives the first member
    // order 1, as the other branch does. Ranks 1, 2 and 5 give 6: gaps are not filled.
    const std::int64_t last = ReadInt(*con_, "select max(rank) from conference_clients where conference_id = ?",
                                      {static_cast<long long>(conference_id)}, &any);
    if (any == Stores::Lookup::failed)
        w.Fail("last rank");
    order = any == Stores::Lookup::found ? last + 1 : 1;
    w.Step("insert", "insert into conference_clients (conference_id, client_id, rank, grants) values (?, ?, ?, ?)",
           {static_cast<long long>(conference_id), static_cast<long long>(client_id), static_cast<long long>(order),
            static_cast<long long>(grants)});
    // `order` is already set when the commit fails, but `added` is not, so a caller that goes by
    // `added` does not act on a membership that was not stored.
    if (!w.Commit(error))
        return false;
    added = true;
    return true;
}

bool ConferenceStore::HasOptedOut(std::int64_t conference_id, std::int64_t client_id)
{
    // A failed read answers false, the same as no opt-out row.
    Stores::Lookup found = Stores::Lookup::none;
    ReadInt(*con_, "select 1 from conference_invite_opt_outs where conference_id = ? and client_id = ?",
            {static_cast<long long>(conference_id), static_cast<long long>(client_id)}, &found);
    return found == Stores::Lookup::found;
}

bool ConferenceStore::OptOut(std::int64_t conference_id, std::int64_t client_id, std::int64_t now,
                             Stores::WriteError& error)
{
    Stores::Write w(*con_);
    // The conflict clause needs a unique key over conference_id and client_id. With it, a second
    // opt-out moves created_at and adds no row.
    w.Step("opt-out",
           "insert into conference_invite_opt_outs (conference_id, client_id, created_at) values (?, ?, ?) on "
           "conflict(conference_id, client_id) do update set created_at = excluded.created_at",
           {static_cast<long long>(conference_id), static_cast<long long>(client_id), static_cast<long long>(now)});
    return w.Commit(error);
}

std::optional<TimeWindow> ConferenceStore::RuntimeLimit(std::int64_t conference_id)
{
    std::optional<TimeWindow> limit;
    Stores::ForEachRow(*con_, "select started_at, ends_at from conference_runtime_limits where conference_id = ?",
                       {static_cast<long long>(conference_id)}, [&](db::query& q) {
                           limit = TimeWindow{q.get_int64(0), q.get_int64(1)};
                           // Stops after the first row. SetRuntimeLimit keeps one row per
                           // conference through its conflict clause, so there is no second one to
                           // choose from.
                           return false;
                       });
    return limit;
}

void ConferenceStore::DropRuntimeLimit(std::int64_t conference_id)
{
    Stores::Write w(*con_);
    w.Step("drop runtime limit", "delete from conference_runtime_limits where conference_id = ?",
           {static_cast<long long>(conference_id)});
    w.Commit();
}

std::vector<ConferenceScheduleRow> ConferenceStore::ScheduleRows(std::int64_t conference_id)
{
    std::vector<ConferenceScheduleRow> rows;
    // If the read stops, the rows read so far are returned, so an empty list does not prove that
    // there is no schedule.
    Stores::ForEachRow(*con_,
                       "select schedule_time, weak_days, time_limit from conference_scheduler where conference_id = ? "
                       "order by schedule_time",
                       {static_cast<long long>(conference_id)},
                       [&](db::query& q) { rows.push_back(ReadScheduleRow(q, 0)); });
    return rows;
}

bool ConferenceStore::SetMemberGrants(std::int64_t conference_id, const std::vector<std::int64_t>& clients,
                                      std::uint32_t grants, Stores::WriteError& error)
{
    Stores::Write w(*con_);
    // The value replaces the whole mask and merges nothing: 5 over a stored 2 leaves 5, not 7. The
    // steps share one write, so a failure at the third client also undoes the first two.
    for (std::int64_t client : clients)
        w.Step("member grants", "update conference_clients set grants = ? where conference_id = ? and client_id = ?",
               {static_cast<long long>(grants), static_cast<long long>(conference_id), static_cast<long long>(client)});
    return w.Commit(error);
}

bool ConferenceStore::SetRuntimeLimit(std::int64_t conference_id, std::int64_t started_at, std::int64_t ends_at,
                                      std::int64_t actor, std::int64_t now, Stores::WriteError& error)
{
    Stores::Write w(*con_);
    // A new limit replaces the old window and does not extend it: (100, 200) followed by (150,
    // 400) leaves (150, 400). The conflict clause needs a unique key on conference_id.
    w.Step("runtime limit",
           "insert into conference_runtime_limits (conference_id, started_at, ends_at, updated_by, updated_at) "
           "values (?, ?, ?, ?, ?) on conflict(conference_id) do update set started_at = excluded.started_at, "
           "ends_at = excluded.ends_at, updated_by = excluded.updated_by, updated_at = excluded.updated_at",
           {static_cast<long long>(conference_id), static_cast<long long>(started_at), static_cast<long long>(ends_at),
            static_cast<long long>(actor), static_cast<long long>(now)});
    return w.Commit(error);
}

std::vector<ConferenceStore::ScheduledRow> ConferenceStore::AllScheduleRows()
{
    std::vector<ScheduledRow> rows;
    // Read without a join to conferences, so rows of deleted conferences come too, and in no set
    // order. The caller has to match them by conference_id.
    Stores::ForEachRow(*con_, "select conference_id, schedule_time, weak_days, time_limit from conference_scheduler",
                       {}, [&](db::query& q) { rows.push_back({q.get_int64(0), ReadScheduleRow(q, 1)}); });
    return rows;
}

std::vector<ConferenceStore::StoredConference> ConferenceStore::AllConferences()
{
    std::vector<StoredConference> rows;
    Stores::ForEachRow(*con_, "select id, tag, grants from conferences", {}, [&](db::query& q) {
        rows.push_back({q.get_int64(0), q.get_string(1), static_cast<std::uint32_t>(q.get_int64(2))});
    });
    return rows;
}

std::string ConferenceStore::LiveTag(std::int64_t conference_id)
{
    std::string tag;
    // The outcome of the read is dropped, so a failed read gives an empty tag, as a deleted
    // conference does.
    Stores::ReadRow(*con_, "select tag from conferences where id = ? and deleted is null",
                    {static_cast<long long>(conference_id)}, [&](db::query& q) { tag = q.get_string(0); });
    return tag;
}

std::vector<std::int64_t> ConferenceStore::MembersToInvite(std::int64_t conference_id)
{
    std::vector<std::int64_t> members;
    // The left join gives null opt-out columns to members without an opt-out, and the last
    // condition keeps just those: members 4, 5 and 6 with an opt-out of 5 give 4 and 6. Both ids
    // are in the join condition, so an opt-out from another conference does not count. Whether the
    // conference is live is not checked here; LiveTag tells that.
    Stores::ForEachRow(*con_,
                       "select conference_clients.client_id from conference_clients left join "
                       "conference_invite_opt_outs on conference_invite_opt_outs.conference_id = "
                       "conference_clients.conference_id and conference_invite_opt_outs.client_id = "
                       "conference_clients.client_id where conference_clients.conference_id = ? and "
                       "conference_invite_opt_outs.client_id is null",
                       {static_cast<long long>(conference_id)}, [&](db::query& q) { members.push_back(q.get_int64(0)); });
    return members;
}

}  // namespace Processor
