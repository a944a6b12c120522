/*
 * Writes, deletes and lists the notes in partner_room_changes on the caller's connection, each
 * write in a Stores::Write of its own.
 */
#include "hub/stores/PartnerRoomChanges.h"

#include "foundation/Db.h"
#include "hub/stores/Rows.h"
#include "hub/stores/Write.h"

namespace Processor {

bool PartnerRoomChanges::Note(db::connection& main_db, const PartnerRoomChange& change)
{
    Stores::Write w(main_db);
    w.Step("note", "insert or replace into partner_room_changes (tag, founder_id, external_id, started_at) values (?, "
                   "?, ?, ?)",
           {std::string_view(change.tag), static_cast<long long>(change.founder_id),
            std::string_view(change.external_id), static_cast<long long>(change.started_at)});
    return w.Commit();
}

// Deleting a tag that has no note matches no row, which SQL counts as success, so a repeated Drop
// does no harm.
bool PartnerRoomChanges::Drop(db::connection& main_db, std::string_view tag)
{
    Stores::Write w(main_db);
    w.Step("drop", "delete from partner_room_changes where tag = ?", {tag});
    return w.Commit();
}

std::optional<std::vector<PartnerRoomChange>> PartnerRoomChanges::All(db::connection& main_db)
{
    std::vector<PartnerRoomChange> all;
    // A read that breaks off gives nullopt instead of the notes gathered so far, while an empty
    // table gives an empty vector. Ordering by tag as well keeps notes with equal started_at in a
    // fixed order.
    if (!Stores::ForEachRow(main_db,
                            "select tag, founder_id, external_id, started_at from partner_room_changes order by "
                            "started_at, tag",
                            {}, [&](db::query& q) {
                                all.push_back({q.get_string(0), q.get_int64(1), q.get_string(2), q.get_int64(3)});
                            }))
        return std::nullopt;
    return all;
}

}  // namespace Processor
