/*
 * Reads and changes conferences, their members and their schedules in the SQLite file at path_.
 * Each method opens its own connection, so calls share nothing but that path and the stored rows.
 * A changing method puts its steps on one Stores::Write and ends with Commit, so a conference and
 * the rows under its id change together. Methods that touch only members or schedule rows call
 * FindLive first; Update, MarkDeleted and WriteDetails carry the same test in the where clause of
 * their first update. Deleting marks the conference's row and removes the rows that hang on it.
 */
#include "hub/stores/ConferenceAdminStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

namespace {
using Stores::Value;

Value Int(std::int64_t v)
{
    return Value(static_cast<long long>(v));
}


// The first column of the first row; 0 when there is none. Inside a write, a failed read fails it.
std::int64_t ReadInt(db::connection& con, std::string_view sql, std::initializer_list<Value> values,
                     Stores::Write* w = nullptr, std::string_view step = {})
{
    // Without a row the 0 stays and the write goes on; only a failed read reaches Fail, and only
    // when the caller passed its write.
    std::int64_t value = 0;
    if (Stores::ReadRow(con, sql, values, [&](db::query& q) { value = q.get_int64(0); }) == Stores::Lookup::failed &&
        w)
        w->Fail(step);
    return value;
}

constexpr std::string_view kInsertMember =
    "insert into conference_clients (conference_id, client_id, rank, grants) values (?, ?, ?, ?)";
constexpr std::string_view kMemberRank = "select rank from conference_clients where conference_id = ? and client_id = ?";
constexpr std::string_view kInsertSchedule =
    "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values (?, ?, ?, ?)";

// The rows kept under a conference's id besides its own: memberships, invitation opt-outs, runtime
// limits and schedule rows.
void DropConferenceRows(Stores::Write& w, std::int64_t id)
{
    // Used at both ends of a conference's life: Insert clears what lies under the new id,
    // MarkDeleted what the conference leaves behind. A new table keyed by conference id needs its
    // delete here to be covered in both.
    w.Step("delete members", "delete from conference_clients where conference_id = ?", {Int(id)});
    w.Step("delete opt-outs", "delete from conference_invite_opt_outs where conference_id = ?", {Int(id)});
    w.Step("delete runtime limits", "delete from conference_runtime_limits where conference_id = ?", {Int(id)});
    w.Step("delete schedule", "delete from conference_scheduler where conference_id = ?", {Int(id)});
}

// The first step of a write under a conference's id: the conference is there and not deleted, so
// that nothing is written under an id that names none.
void FindLive(Stores::Write& w, db::connection& con, std::int64_t id)
{
    // A missing conference, a deleted one and a failed read all fail the write alike, since only a
    // found row passes.
    if (Stores::ReadRow(con, "select 1 from conferences where id = ? and deleted is null", {Int(id)},
                        [](db::query&) {}) != Stores::Lookup::found)
        w.Fail("find conference");
}

// The conference's schedule rows replaced by `rows`, in their order.
void ScheduleSteps(Stores::Write& w, std::int64_t conference_id, const std::vector<ConferenceScheduleRow>& rows)
{
    // The delete comes first, so an empty list leaves the conference without a schedule.
    w.Step("delete schedule", "delete from conference_scheduler where conference_id = ?", {Int(conference_id)});
    for (const ConferenceScheduleRow& row : rows)
        w.Step("insert schedule", kInsertSchedule,
               {Int(conference_id), Int(row.schedule_time), Int(row.weak_days), Int(row.time_limit)});
}

// The list's members ranked 0, 1, 2 ... in its order.
void InsertMembers(Stores::Write& w, std::int64_t conference_id, const std::vector<MemberGrant>& members)
{
    // The rank is the position in the list: clients 7, 3 and 9 get ranks 0, 1 and 2. Callers
    // delete the old memberships beforehand, so the numbering starts over.
    for (std::size_t rank = 0; rank < members.size(); ++rank)
        w.Step("insert member", kInsertMember,
               {Int(conference_id), Int(members[rank].client_id), Int(static_cast<std::int64_t>(rank)),
                Int(members[rank].grants)});
}

}  // namespace

std::int64_t ConferenceAdminStore::Insert(const ConferenceFields& row, std::int64_t now, ReservedIds reserved,
                                          Stores::WriteError& error,
                                          const std::vector<ConferenceScheduleRow>* schedule) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    // The insert fills this in, and the steps after it use it as their key. With reserved ids 100
    // to 199, a sequence at 99 would hand out 100 next, so the step below sets it to 199 and the
    // insert gets 200. At 98 the next id is 99 and the sequence stays; at 199 it is already past
    // the range.
    std::int64_t id = 0;
    // A sequence whose next id falls among the reserved ones moves past them first.
    w.Step("skip reserved ids",
           "update sqlite_sequence set seq = ?2 where name = 'conferences' and seq >= ?1 - 1 and seq < ?2",
           {Int(reserved.first), Int(reserved.last)});
    // Runs after the sequence was moved, because the new id is drawn from it.
    w.Insert("insert conference",
             "insert into conferences (founder_id, name, tag, descr, type, grants, avatar, creation_time) values (?, "
             "?, ?, ?, ?, ?, ?, ?)",
             {Int(row.founder_id), Value(row.name), Value(row.tag), Value(row.descr), Int(row.type), Int(row.grants),
              Value(row.avatar), Int(now)},
             id);
    // An older database may hold rows under an id no conference had: the new one starts without them.
    DropConferenceRows(w, id);
    if (schedule)
        ScheduleSteps(w, id, *schedule);
    // The id is handed out only once the commit succeeded; 0 tells the caller to look at `error`.
    return w.Commit(error) ? id : 0;
}

bool ConferenceAdminStore::Update(std::int64_t id, const ConferenceFields& row, Stores::WriteError& error,
                                  const std::vector<ConferenceScheduleRow>* schedule) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    // A conference marked deleted does not match, so it cannot be rewritten. The creation time is
    // left as it was.
    w.Change("update conference",
             "update conferences set name = ?, tag = ?, descr = ?, founder_id = ?, type = ?, grants = ?, avatar = ? "
             "where id = ? and deleted is null",
           {Value(row.name), Value(row.tag), Value(row.descr), Int(row.founder_id), Int(row.type), Int(row.grants),
            Value(row.avatar), Int(id)});
    // A null pointer leaves the stored schedule alone, while a pointer to an empty list clears it.
    if (schedule)
        ScheduleSteps(w, id, *schedule);
    return w.Commit(error);
}

std::optional<ConferenceFields> ConferenceAdminStore::Load(std::int64_t id) const
{
    db::connection con(db::dbms::sqlite, path_);
    std::optional<ConferenceFields> found;
    Stores::ReadRow(con,
                    "select name, tag, descr, avatar, founder_id, type, grants from conferences where id = ? and "
                    "deleted is null",
                    {Int(id)}, [&](db::query& q) {
                        // Filled by position: the select's column order has to follow the field
                        // order of ConferenceFields, which differs from the order Insert and
                        // Update list their columns in.
                        found = ConferenceFields{q.get_string(0), q.get_string(1), q.get_string(2), q.get_string(3),
                                                 q.get_int64(4),  q.get_int32(5),  q.get_int32(6)};
                    });
    return found;
}

std::string ConferenceAdminStore::Tag(std::int64_t id) const
{
    db::connection con(db::dbms::sqlite, path_);
    std::string tag;
    // There is no test for deleted here, so the tag of a deleted conference can still be read. An
    // empty string comes back when no row is found or the read fails.
    Stores::ReadRow(con, "select tag from conferences where id = ?", {Int(id)},
                    [&](db::query& q) { tag = q.get_string(0); });
    return tag;
}

Stores::Lookup ConferenceAdminStore::NewestFounder(std::string_view tag, std::int64_t& founder_id) const
{
    db::connection con(db::dbms::sqlite, path_);
    // Deleted conferences count too. If a tag was used by conference 12 and later by 40, the
    // founder of 40 is the answer, whether or not 40 is deleted. Without a row `founder_id` keeps
    // the caller's value, so the returned Lookup has to be checked first.
    return Stores::ReadRow(con, "select founder_id from conferences where tag = ? order by id desc limit 1", {tag},
                           [&](db::query& q) { founder_id = q.get_int64(0); });
}

std::optional<std::int64_t> ConferenceAdminStore::CountFounded(std::int64_t founder_id) const
{
    db::connection con(db::dbms::sqlite, path_);
    std::int64_t count = 0;
    // count(*) yields a row even when nothing matches, so anything but found means the read
    // failed. That keeps nullopt (unknown) apart from 0 (founded none).
    if (Stores::ReadRow(con, "select count(*) from conferences where founder_id = ? and deleted is null",
                        {Int(founder_id)}, [&](db::query& q) { count = q.get_int64(0); }) != Stores::Lookup::found)
        return std::nullopt;
    return count;
}

bool ConferenceAdminStore::MarkDeleted(std::int64_t id, Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    // The row itself stays, which lets Tag and NewestFounder still answer for it. The null test
    // keeps a conference from being marked twice.
    w.Change("mark deleted", "update conferences set deleted = 1 where id = ? and deleted is null", {Int(id)});
    DropConferenceRows(w, id);
    return w.Commit(error);
}

bool ConferenceAdminStore::ReplaceMembers(std::int64_t conference_id, const std::vector<MemberGrant>& members,
                                          Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    FindLive(w, con, conference_id);
    // Old memberships go before the new list is written, in the same write, so a failure does not
    // leave the conference half filled. An empty list removes everybody.
    w.Step("delete members", "delete from conference_clients where conference_id = ?", {Int(conference_id)});
    InsertMembers(w, conference_id, members);
    return w.Commit(error);
}

bool ConferenceAdminStore::AppendMember(std::int64_t conference_id, std::int64_t client_id,
                                        Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    FindLive(w, con, conference_id);
    // One past the highest rank, not the number of members, because DeleteMember leaves gaps: when
    // ranks 0, 1, 2 lose 1, the count is 2, which is taken, while this gives 3.
    const std::int64_t rank =
        ReadInt(con, "select max(rank) from conference_clients where conference_id = ?", {Int(conference_id)}, &w,
                "last rank") +
        1;
    // No grants are named, so the column takes the table's default.
    w.Step("insert member", "insert into conference_clients (conference_id, client_id, rank) values (?, ?, ?)",
           {Int(conference_id), Int(client_id), Int(rank)});
    return w.Commit(error);
}

bool ConferenceAdminStore::SwapRanks(std::int64_t conference_id, std::int64_t first, std::int64_t second,
                                     Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    FindLive(w, con, conference_id);
    // Both ranks are read before either is written; reading the second after the first update
    // would give back the rank just set. With `first` at 2 and `second` at 5, `second` is set to 2
    // and then `first` to 5.
    const std::int64_t rank_first = ReadInt(con, kMemberRank, {Int(conference_id), Int(first)}, &w, "read rank");
    const std::int64_t rank_second = ReadInt(con, kMemberRank, {Int(conference_id), Int(second)}, &w, "read rank");
    constexpr std::string_view kSetRank =
        "update conference_clients set rank = ? where conference_id = ? and client_id = ?";
    w.Change("set rank", kSetRank, {Int(rank_first), Int(conference_id), Int(second)});
    w.Change("set rank", kSetRank, {Int(rank_second), Int(conference_id), Int(first)});
    return w.Commit(error);
}

std::optional<std::uint32_t> ConferenceAdminStore::FlipMemberBit(std::int64_t conference_id, std::int64_t client_id,
                                                                 std::uint32_t bit, Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    FindLive(w, con, conference_id);
    // The exclusive or turns the bit over and keeps the others: grants 5 with bit 4 become 1, and
    // a second call brings back 5. The old word is read within the write that stores the new one.
    const auto grants = static_cast<std::uint32_t>(
        ReadInt(con, "select grants from conference_clients where conference_id = ? and client_id = ?",
                {Int(conference_id), Int(client_id)}, &w, "read grants")) ^
                        bit;
    w.Change("set grants", "update conference_clients set grants = ? where conference_id = ? and client_id = ?",
             {Int(grants), Int(conference_id), Int(client_id)});
    // The new grants are returned only when they were stored, so a caller can pass them on as the
    // current state.
    if (!w.Commit(error))
        return std::nullopt;
    return grants;
}

bool ConferenceAdminStore::DeleteMember(std::int64_t conference_id, std::int64_t client_id,
                                        Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    FindLive(w, con, conference_id);
    // The remaining members keep their ranks. The gap does no harm to the order, and AppendMember
    // counts on from the highest rank.
    w.Change("delete member", "delete from conference_clients where conference_id = ? and client_id = ?",
             {Int(conference_id), Int(client_id)});
    return w.Commit(error);
}

bool ConferenceAdminStore::AddSchedule(std::int64_t conference_id, const ConferenceScheduleRow& row,
                                       Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    FindLive(w, con, conference_id);
    // Adds to the rows already there; ReplaceSchedule is the one that clears them first.
    w.Step("insert schedule", kInsertSchedule,
           {Int(conference_id), Int(row.schedule_time), Int(row.weak_days), Int(row.time_limit)});
    return w.Commit(error);
}

bool ConferenceAdminStore::DeleteSchedule(std::int64_t conference_id, std::int64_t schedule_id,
                                          Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    FindLive(w, con, conference_id);
    // Both ids have to match, so a schedule id that belongs to another conference removes nothing
    // there.
    w.Change("delete schedule", "delete from conference_scheduler where conference_id = ? and id = ?",
             {Int(conference_id), Int(schedule_id)});
    return w.Commit(error);
}

bool ConferenceAdminStore::ReplaceSchedule(std::int64_t conference_id, const std::vector<ConferenceScheduleRow>& rows,
                                           Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    FindLive(w, con, conference_id);
    ScheduleSteps(w, conference_id, rows);
    return w.Commit(error);
}

bool ConferenceAdminStore::WriteDetails(std::int64_t conference_id, const Details& details,
                                        Stores::WriteError& error) const
{
    db::connection con(db::dbms::sqlite, path_);
    Stores::Write w(con);
    // This update stands in for FindLive: it names the conference under the same condition, not
    // deleted, before the rows under its id are touched.
    w.Change("set avatar", "update conferences set avatar = ? where id = ? and deleted is null",
             {Value(details.avatar), Int(conference_id)});
    w.Step("delete members", "delete from conference_clients where conference_id = ?", {Int(conference_id)});
    w.Step("delete schedule", "delete from conference_scheduler where conference_id = ?", {Int(conference_id)});
    // The old schedule is gone by now either way, so details without a schedule leave the
    // conference with none. Update differs: there a missing schedule means no change.
    if (details.schedule)
        w.Step("insert schedule", kInsertSchedule,
               {Int(conference_id), Int(details.schedule->schedule_time), Int(details.schedule->weak_days),
                Int(details.schedule->time_limit)});
    // Comes after the old memberships were deleted above; the given list becomes the whole
    // membership, ranked from 0.
    InsertMembers(w, conference_id, details.members);
    return w.Commit(error);
}

}  // namespace Processor
