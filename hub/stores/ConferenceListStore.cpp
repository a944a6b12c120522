/*
 * Gathers what a list of live conferences shows, in bulk, and the avatars apart from it.
 * LoadConferenceListRows runs its queries one after another over one connection and files schedule
 * and member rows under their conference id, so the caller matches them to the conferences in
 * memory. Conference rows carry just the size of the avatar; LoadConferenceAvatars then fetches
 * the bytes for the ids a caller picks. Each call opens its own connection and keeps nothing for
 * the next.
 */
#include "hub/stores/ConferenceListStore.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"

namespace Processor {

ConferenceListRows LoadConferenceListRows(const std::string& main_db_path, bool with_members)
{
    using Stores::ForEachRow;
    ConferenceListRows rows;
    db::connection con(db::dbms::sqlite, main_db_path);
    // A read that stops is named with the database's message; the others run all the same.
    const auto stopped = [&](const char* read) {
        // Taken before the next query runs, since the message belongs to the connection's latest
        // call. A null message becomes an empty text, as a std::string cannot be built from null.
        const char* message = con.get_error_message();
        rows.failures.push_back({read, message ? message : ""});
    };
    // The left join keeps a conference whose founder has no clients row. The cast to blob makes
    // length count bytes, not characters: "é" in UTF-8 counts 2.
    if (!ForEachRow(con,
                    "select c.id, c.tag, c.name, c.descr, c.type, c.grants, c.founder_id, u.name, u.id is not null, "
                    "length(cast(c.avatar as blob)) from conferences c left join clients u on c.founder_id = u.id where c.deleted is null "
                    "order by c.id",
                    {}, [&](db::query& q) {
                        ListedConference c;
                        c.id = q.get_int64(0);
                        c.tag = q.get_string(1);
                        c.name = q.get_string(2);
                        c.descr = q.get_string(3);
                        c.type = q.get_int32(4);
                        // Read as 64 bits and then narrowed, so bit 31 survives: a stored -1
                        // becomes 4294967295.
                        c.grants = static_cast<std::uint32_t>(q.get_int64(5));
                        c.founder_id = q.get_int64(6);
                        c.founder_name = q.get_string(7);
                        c.founder_exists = q.get_int32(8) != 0;
                        c.avatar_bytes = static_cast<std::size_t>(q.get_int64(9));
                        rows.conferences.push_back(std::move(c));
                    }))
        stopped("conferences");
    // A conference without schedule rows gets no key in the map, so look it up with find. Rows
    // with equal times keep id order.
    if (!ForEachRow(con,
                    "select s.conference_id, s.schedule_time, s.weak_days, s.time_limit from conference_scheduler s "
                    "join conferences c on c.id = s.conference_id where c.deleted is null order by s.conference_id, "
                    "s.schedule_time, s.id",
                    {}, [&](db::query& q) { rows.schedules[q.get_int64(0)].push_back(ReadScheduleRow(q, 1)); }))
        stopped("schedules");
    // Without with_members the query is skipped and no failure is noted, so an empty map then says
    // nothing about membership. Memberships whose user has no clients row are left out by the
    // join.
    if (with_members &&
        !ForEachRow(con,
                    "select m.conference_id, m.client_id, m.grants, u.login, u.name from conference_clients m join "
                    "clients u on m.client_id = u.id join conferences c on c.id = m.conference_id where c.deleted is "
                    "null order by m.conference_id, m.rank, m.id",
                    {}, [&](db::query& q) {
                        rows.members[q.get_int64(0)].push_back({q.get_int64(1),
                                                                static_cast<std::uint32_t>(q.get_int64(2)),
                                                                q.get_string(3), q.get_string(4)});
                    }))
        stopped("members");
    return rows;
}

bool LoadConferenceAvatars(const std::string& main_db_path, const std::vector<std::int64_t>& ids,
                           std::unordered_map<std::int64_t, std::string>& out)
{
    if (ids.empty())
        return true;
    // The ids travel as one JSON text in one bound parameter: 3 and 7 give "[3,7]". The statement
    // stays the same for any number of ids.
    std::string list = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i != 0)
            list += ',';
        list += std::to_string(ids[i]);
    }
    list += ']';
    db::connection con(db::dbms::sqlite, main_db_path);
    // Deleted conferences are read too. An id without a row gets no entry in `out`, and an entry
    // already there is overwritten.
    return Stores::ForEachRow(con,
                              "select id, avatar from conferences where id in (select value from json_each(?))",
                              {std::string_view(list)},
                              [&](db::query& q) { out[q.get_int64(0)] = q.get_string(1); });
}

}  // namespace Processor
