#pragma once
// The partner rooms' changes under way (main.db's partner_room_changes). A change of a partner
// room writes its conference here and then its room in integration.db; it is noted here before
// the first write and its note goes after the second, so that the notes a crash leaves name the
// rooms whose two databases may disagree, for the next start to settle.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {
class connection;
}

namespace Processor {

struct PartnerRoomChange {
    std::string tag;  // the room's conference's
    std::int64_t founder_id = 0;
    std::string external_id;
    std::int64_t started_at = 0;
};

class PartnerRoomChanges {
public:
    // Notes a change of the room whose conference has `change.tag` (one note per tag: a new one
    // replaces what was left). False when it was not written.
    static bool Note(db::connection& main_db, const PartnerRoomChange& change);
    // Drops the note of the tag; false when it could not be written (a note that is gone is no
    // failure).
    static bool Drop(db::connection& main_db, std::string_view tag);
    // Every note, oldest first; nullopt when they cannot be read.
    static std::optional<std::vector<PartnerRoomChange>> All(db::connection& main_db);
};

}  // namespace Processor
