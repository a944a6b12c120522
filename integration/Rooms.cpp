// The partner rooms under "integration/rooms/" and the open join-link lookup. A partner reaches
// only the rooms it created, and its external ids are its own: another partner's room of the same
// id is neither seen nor blocked, so its join tokens never leak.
#include <algorithm>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Db.h"
#include "foundation/Digest.h"
#include "foundation/Text.h"
#include "foundation/TextLimits.h"
#include "hub/stores/PartnerRoomChanges.h"
#include "seam/IProcessor.h"
#include "state/ConferenceContainer.h"
#include "integration/IntegrationManager.h"
#include "integration/IntegrationStore.h"
#include "integration/IntegrationText.h"
#include "integration/Methods.h"

namespace Integration {

using json = nlohmann::json;

namespace {

// Stored grants of a new room: bits 24 to 27 cleared, then 24 and 26 set; cancelling adds the
// conference's deactivated bit.
constexpr std::uint32_t kRoomGrantsMask = 0xF0FFFFFF;
constexpr std::uint32_t kRoomGrants = 0x05000000;
constexpr std::uint32_t kDeactivated = 0x100000;
constexpr int kTagAttempts = 16;

// none stands for a request on the room itself: PUT, GET or PATCH.
enum class Op { none, cancel, close, status };

std::string Error(int* status, int code, std::string_view message)
{
    *status = code;
    return JsonError(code, message);
}

// dump() throws on invalid UTF-8. Texts from a parsed body have passed the parser's own check, but
// the external id comes from the URL, so HandleRooms tests it first.
std::string Reply(int* status, const json& body)
{
    *status = 200;
    return body.dump();
}

std::string Trim(std::string s)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // The end is trimmed first, so a blank string is already empty when the search for its first
    // character starts.
    while (!s.empty() && space(s.back()))
        s.pop_back();
    const auto first = std::find_if_not(s.begin(), s.end(), space);
    s.erase(s.begin(), first);
    return s;
}

// An absent member and a null one mean the same here: the fallback.
std::string StringOr(const json& body, const char* name, std::string fallback)
{
    auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return fallback;
    // A value that is not a string, such as 5, throws json::type_error to the caller.
    return it->get<std::string>();
}

// The display name of a role from the body's object of that name.
std::string ReadDisplayName(const json& body, const char* role)
{
    auto it = body.find(role);
    // A role that is missing, null or not an object has the empty display name.
    if (it == body.end() || !it->is_object())
        return {};
    return Trim(StringOr(*it, "display_name", {}));
}

bool ValidUtf8(const std::string& s)
{
    // The JSON serializer does the checking: its strict mode throws at the first invalid UTF-8
    // sequence.
    try {
        (void)json(s).dump();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

std::string ConferenceLink(const Room& r, std::string_view base)
{
    return std::string(base) + "/conferences/" + Common::URLEncode(r.tag);
}

// Holds both token links, so it is meant for the partner that owns the room; join-link holders get
// JoinJson.
json RoomJson(const Room& r, const std::string& base)
{
    return json{{"room_id", r.conference_id},
                {"external_id", r.external_id},
                {"tag", r.tag},
                {"title", r.title},
                {"starts_at", r.starts_at},
                {"ends_at", r.ends_at},
                {"status", r.status},
                {"layout_mode", "webinar"},
                {"join_url", ConferenceLink(r, base)},
                {"teacher_join_url", base + "/j/" + r.teacher_token},
                {"student_join_url", base + "/j/" + r.student_token},
                {"teacher", {{"display_name", r.teacher_display_name}}},
                {"student", {{"display_name", r.student_display_name}}}};
}

// The answer to the holder of one token: it carries that role's display name, but neither the
// token links nor the other participant's name. A role other than "teacher" is taken as the
// student.
json JoinJson(const Room& r, std::string_view role, std::string_view base)
{
    return json{{"result", 200},
                {"role", role},
                {"display_name", role == "teacher" ? r.teacher_display_name : r.student_display_name},
                {"room_id", r.conference_id},
                {"external_id", r.external_id},
                {"tag", r.tag},
                {"title", r.title},
                {"starts_at", r.starts_at},
                {"ends_at", r.ends_at},
                {"status", r.status},
                {"layout_mode", "webinar"},
                {"join_url", ConferenceLink(r, base)},
                {"ui_profile", "partner_videoroom"},
                {"features",
                 {{"chat", false}, {"main_navigation", false}, {"recording_controls", false}, {"transcription", false}}},
                {"recording", {{"mode", "automatic"}}}};
}

// The suffix is recognised before the external id is decoded, so "a%2Fclose" names the room
// "a/close".
Op SplitRoute(std::string_view rest, std::string_view& id)
{
    id = rest;
    // "/cancel" has 7 characters, so asking for 8 leaves at least one for the id: "r1/cancel"
    // gives "r1", while "/cancel" alone is taken whole as an id. The two tests below work the same
    // way.
    if (rest.size() >= 8 && rest.ends_with("/cancel")) {
        id = rest.substr(0, rest.size() - 7);
        return Op::cancel;
    }
    if (rest.size() >= 7 && rest.ends_with("/close")) {
        id = rest.substr(0, rest.size() - 6);
        return Op::close;
    }
    if (rest.size() >= 8 && rest.ends_with("/status")) {
        id = rest.substr(0, rest.size() - 7);
        return Op::status;
    }
    return Op::none;
}

// The first of the room's texts past its bound (the title and description become its conference's
// name and description); empty when every one fits.
std::string_view RoomTooLong(const Room& r)
{
    using namespace Common::TextLimits;
    return FirstTooLong({{"title", r.title, kName},
                         {"description", r.description, kDescription},
                         {"teacher.display_name", r.teacher_display_name, kName},
                         {"student.display_name", r.student_display_name, kName},
                         {"starts_at", r.starts_at, kName},
                         {"ends_at", r.ends_at, kName}});
}

std::string NewTag()
{
    // An empty result from RandomBytes is handed on as an empty tag, which CreateRoom counts as a
    // failed try.
    const std::string hex = RandomBytes(4, true);
    return hex.empty() ? std::string() : "lesson-" + hex;
}

}  // namespace

// Finds the partner's room and carries out one operation on it. Creating and patching have their
// own methods and make their own replies; cancel and close fall through to the common re-read at
// the end.
std::string IntegrationManager::HandleRooms(std::int64_t partner, int method, std::string_view rest,
                                            std::string_view body, int* status)
{
    std::string_view raw_id;
    const Op op = SplitRoute(rest, raw_id);
    const std::string external_id = Common::URLDecode(raw_id);
    // The limit applies to the decoded id, so "%41" counts as one byte and not three.
    if (external_id.empty() || external_id.size() > 255)
        return Error(status, 400, "external_id is required");
    // The id is echoed in the JSON replies, and Reply would throw on invalid UTF-8 after the
    // changes had been written.
    if (!ValidUtf8(external_id))
        return Error(status, 400, "external_id must be valid UTF-8");

    // Held from the first read to the reply, also while CreateRoom and PatchRoom run. Without it
    // two PUTs of one new id could both find no room and both create a conference.
    std::lock_guard lock(rooms_mutex_);
    db::connection con(db::dbms::sqlite, db_path_);
    RoomStore rooms(con);
    // External ids are each partner's own: another partner's room of the same id is not there.
    auto room = rooms.Read(partner, external_id);
    if (!room) {
        // A plain PUT is the one request that may name a room that does not exist yet.
        if (method == Method::put && op == Op::none)
            return CreateRoom(partner, external_id, body, status);
        return Error(status, 404, "Room not found");
    }

    const std::int64_t now = NowSeconds();
    // Repeating a PUT is harmless: the stored room is returned and the new body is ignored.
    // Changes go through PATCH.
    if (op == Op::none && method == Method::put)
        return Reply(status, RoomJson(*room, PublicBaseUrl(config_)));
    if (op == Op::none && method == Method::get)
        return Reply(status, RoomJson(*room, PublicBaseUrl(config_)));
    if (op == Op::none && method == Method::patch)
        return PatchRoom(*room, body, status);
    if (op == Op::cancel && method == Method::post) {
        // The other bits stay as they are: 0x05000000 becomes 0x05100000.
        const std::uint32_t grants = room->conference_grants | kDeactivated;
        // The conference and the room are written separately, so the order matters: note,
        // conference, room, then drop the note. If the process stops in between, the note still
        // tells which conference to compare with its room.
        if (!NoteRoomChange(*room))
            return Error(status, 500, "Room was not saved");
        std::string error;
        // The whole record is passed again with just the grants changed. A result below 1 means
        // failure.
        if (hub_.SaveConference(room->conference_id, room->title, room->tag, room->description, room->founder_id,
                                room->conference_type, static_cast<int>(grants), room->avatar, error) < 1) {
            // The conference was refused and the room not yet touched, so the note has nothing to
            // settle.
            EndRoomChange(*room);
            return Error(status, 500, error.empty() ? "Conference was not saved" : error);
        }
        // The room stores the same grants as its conference. A later settling copies them from the
        // room, so different values would undo the cancellation.
        if (!rooms.Cancel(partner, external_id, grants, now)) {
            // The room stays as it was: so does its conference.
            const bool settled = SettleRoomChange(room->tag, external_id);
            error_->error("Partner room was not cancelled (external_id: {0}, conference_id: {1}, conference as it "
                          "was: {2})",
                          external_id, room->conference_id, settled ? "Y" : "N");
            return Error(status, 500, "Room was not saved");
        }
        EndRoomChange(*room);
    } else if (op == Op::close && method == Method::post) {
        // The running conference is shut down before the room is marked closed. No note is needed,
        // as this path does not save the conference's record. If Close fails, the partner gets a
        // 500 and can repeat the request.
        hub_.ShutdownConf(std::to_string(room->conference_id));
        if (!rooms.Close(partner, external_id, now)) {
            error_->error("Partner room was not closed (external_id: {0}, conference_id: {1})", external_id,
                          room->conference_id);
            return Error(status, 500, "Room was not saved");
        }
    } else if (op == Op::status && method == Method::get) {
        const auto tags = hub_.GetActiveConferenceTags();
        const bool live = std::find(tags.begin(), tags.end(), room->tag) != tags.end();
        // "status" is adjusted for this reply and nothing is stored. A scheduled room whose
        // conference is running shows status "active", stored_status "scheduled" and live true; a
        // room with another stored status keeps it even when live.
        json doc = RoomJson(*room, PublicBaseUrl(config_));
        doc["stored_status"] = room->status;
        doc["status"] = live && room->status == "scheduled" ? std::string("active") : room->status;
        doc["live"] = live;
        return Reply(status, doc);
    } else {
        // Also reached by a known suffix with the wrong method, such as GET on "/cancel".
        return Error(status, 404, "Integration endpoint not found");
    }
    // The copy read earlier is out of date after a cancel or close, so the reply is made from what
    // the store now holds.
    room = rooms.Read(partner, external_id);
    if (!room)
        return Error(status, 404, "Room not found");
    return Reply(status, RoomJson(*room, PublicBaseUrl(config_)));
}

// Builds the room from the body, makes its tag and tokens, then writes the conference first,
// because the room needs its id. HandleRooms calls it with the rooms mutex held, after finding no
// room of this id.
std::string IntegrationManager::CreateRoom(std::int64_t partner, const std::string& external_id,
                                           std::string_view body_text, int* status)
{
    auto body = json::parse(body_text, nullptr, false);
    // An empty or unreadable body counts as {}, so a bare PUT makes a room with an empty title.
    // PatchRoom refuses such a body instead.
    if (!body.is_object())
        body = json::object();
    Room room;
    room.external_id = external_id;
    room.founder_id = partner;
    // "name" is used when "title" is absent, not when it is null: {"title":null,"name":"A"} gives
    // an empty title.
    room.title = body.contains("title") ? StringOr(body, "title", {}) : StringOr(body, "name", {});
    room.description = StringOr(body, "description", {});
    room.starts_at = StringOr(body, "starts_at", {});
    room.ends_at = StringOr(body, "ends_at", {});
    room.teacher_display_name = ReadDisplayName(body, "teacher");
    room.student_display_name = ReadDisplayName(body, "student");
    room.conference_type = body.contains("type") && !body["type"].is_null() ? body["type"].get<int>() : 1;
    // Read as 64 bits so that a mask with the top bit set still fits; the cast below keeps the low
    // 32 bits.
    const auto given = body.contains("grants") && !body["grants"].is_null() ? body["grants"].get<std::int64_t>() : 0;
    // For example, 0x0A000001 is masked to 0x00000001 and stored as 0x05000001, so a partner
    // cannot choose bits 24 to 27.
    room.conference_grants = (static_cast<std::uint32_t>(given) & kRoomGrantsMask) | kRoomGrants;
    // Tested before anything is written, so a refusal leaves nothing to undo.
    if (const std::string_view field = RoomTooLong(room); !field.empty())
        return Error(status, 400, std::string(field) + " is too long");

    // Stops at the first tag for which GetConferenceId answers -1, its sign for no such
    // conference. The tag must be unused because the change note and SettleRoomChange find both
    // conference and room by it. After 16 failed tries the tag stays empty and is caught below.
    for (int i = 0; i < kTagAttempts && room.tag.empty(); ++i) {
        std::string tag = NewTag();
        if (!tag.empty() && conferences_.GetConferenceId(tag) == -1)
            room.tag = std::move(tag);
    }
    room.teacher_token = RandomBytes(24, false);
    room.student_token = RandomBytes(24, false);
    // An empty string here means that generation failed; a room must not be stored with a missing
    // tag or token.
    if (room.tag.empty() || room.teacher_token.empty() || room.student_token.empty())
        return Error(status, 500, "Cannot generate room credentials");

    // The note comes before the conference. Otherwise a stop right after SaveConference would
    // leave a conference that no room names, and no trace of it.
    if (!NoteRoomChange(room))
        return Error(status, 500, "Room was not saved");
    std::string error;
    // Id 0 asks for a new conference. The result is its id, or below 1 on failure.
    room.conference_id = hub_.SaveConference(0, room.title, room.tag, room.description, partner, room.conference_type,
                                             static_cast<int>(room.conference_grants), "", error);
    if (room.conference_id < 1) {
        EndRoomChange(room);
        return Error(status, 400, error.empty() ? "Conference was not saved" : error);
    }

    db::connection con(db::dbms::sqlite, db_path_);
    RoomStore rooms(con);
    if (!rooms.Insert(room, NowSeconds())) {
        // A conference no room names would be nobody's: it goes with the failed creation.
        const bool removed = SettleRoomChange(room.tag, external_id);
        error_->error("Partner room was not stored (external_id: {0}, conference_id: {1}, conference removed: {2})",
                      external_id, room.conference_id, removed ? "Y" : "N");
        return Error(status, 500, "Room was not saved");
    }
    EndRoomChange(room);
    // The reply needs the stored row: fields such as the status are not filled in on the local
    // room.
    const auto stored = rooms.Read(partner, external_id);
    if (!stored) {
        error_->error("Partner room was not read back (external_id: {0}, conference_id: {1})", external_id,
                      room.conference_id);
        return Error(status, 500, "Room was created but cannot be loaded");
    }
    system_->info("Partner room created (external_id: {0}, conference: {1}, founder: {2})", external_id, room.tag,
                  partner);
    return Reply(status, RoomJson(*stored, PublicBaseUrl(config_)));
}

// Changes the title, the times and the display names; other members of the body are ignored. It
// runs under the mutex taken by HandleRooms, so the stored copy it starts from is still current.
std::string IntegrationManager::PatchRoom(const Room& stored, std::string_view body_text, int* status)
{
    const auto body = json::parse(body_text, nullptr, false);
    if (!body.is_object())
        return Error(status, 400, "Bad request");
    Room next = stored;
    // An absent or null member keeps the stored value, while "" clears it. The two times follow
    // the same rule.
    next.title = StringOr(body, "title", stored.title);
    next.starts_at = StringOr(body, "starts_at", stored.starts_at);
    next.ends_at = StringOr(body, "ends_at", stored.ends_at);
    // Here the presence of the object decides: {"teacher":{}} or {"teacher":null} empties the
    // name, and leaving "teacher" out keeps it.
    if (body.contains("teacher"))
        next.teacher_display_name = ReadDisplayName(body, "teacher");
    if (body.contains("student"))
        next.student_display_name = ReadDisplayName(body, "student");
    if (const std::string_view field = RoomTooLong(next); !field.empty())
        return Error(status, 400, std::string(field) + " is too long");
    // Only a new title is its conference's too: then the change writes both databases.
    const bool renamed = next.title != stored.title;
    if (renamed) {
        if (!NoteRoomChange(stored))
            return Error(status, 500, "Room was not saved");
        std::string error;
        // All values but the title are the stored ones, since the call takes the full record.
        if (hub_.SaveConference(stored.conference_id, next.title, stored.tag, stored.description, stored.founder_id,
                                stored.conference_type, static_cast<int>(stored.conference_grants), stored.avatar,
                                error) < 1) {
            EndRoomChange(stored);
            return Error(status, 400, error.empty() ? "Conference was not saved" : error);
        }
    }
    db::connection con(db::dbms::sqlite, db_path_);
    RoomStore rooms(con);
    if (!rooms.Patch(next, NowSeconds())) {
        // Without a rename the conference was not touched, so it counts as settled and
        // SettleRoomChange is not called. After a rename, settling gives the conference its old
        // title back from the room.
        const bool settled = !renamed || SettleRoomChange(stored.tag, stored.external_id);
        error_->error("Partner room was not changed (external_id: {0}, conference_id: {1}, conference as it was: {2})",
                      stored.external_id, stored.conference_id, settled ? "Y" : "N");
        return Error(status, 500, "Room was not saved");
    }
    // A note exists only after a rename.
    if (renamed)
        EndRoomChange(stored);
    const auto reread = rooms.Read(stored.founder_id, stored.external_id);
    if (!reread)
        return Error(status, 404, "Room not found");
    return Reply(status, RoomJson(*reread, PublicBaseUrl(config_)));
}

// Must succeed before the conference is saved; callers give up on false, with neither conference
// nor room changed. The note holds the tag, the founder, the external id and the time, and is
// dropped by tag.
bool IntegrationManager::NoteRoomChange(const Room& room)
{
    db::connection main_db(db::dbms::sqlite, main_db_path_);
    if (Processor::PartnerRoomChanges::Note(main_db, {room.tag, room.founder_id, room.external_id, NowSeconds()}))
        return true;
    error_->error("Partner room change not noted, nothing written (external_id: {0}, conference: {1}, error: {2})",
                  room.external_id, room.tag, main_db.get_error_message());
    return false;
}

// Called when both sides agree, either because both were written or because the conference was
// refused. A failure is just a warning, as the request's outcome no longer depends on it.
void IntegrationManager::EndRoomChange(const Room& room)
{
    db::connection main_db(db::dbms::sqlite, main_db_path_);
    // The room and its conference agree: a note left behind is only settled again at the next start.
    if (!Processor::PartnerRoomChanges::Drop(main_db, room.tag))
        error_->warn("Partner room change note not dropped (external_id: {0}, conference: {1}, error: {2})",
                     room.external_id, room.tag, main_db.get_error_message());
}

// Brings a conference into line with its room after a change that stopped halfway. The room's
// record decides: if it exists the conference is saved from it, and if not the conference is
// deleted. A false result leaves the note in place, so the settling can be tried again.
bool IntegrationManager::SettleRoomChange(std::string_view tag, std::string_view external_id)
{
    Room room;
    // Starts as failed, the one value that leads to no change below.
    Processor::Stores::Lookup found = Processor::Stores::Lookup::failed;
    {
        // The block closes this connection before the hub is asked to write.
        db::connection con(db::dbms::sqlite, db_path_);
        found = RoomStore(con).ReadByTag(tag, room);
    }
    // A failed read must be kept apart from a missing room. Taken as missing, it would delete the
    // conference of a room that still exists.
    if (found == Processor::Stores::Lookup::failed) {
        error_->error("Partner room change not settled: the room cannot be read (external_id: {0}, conference: {1})",
                      external_id, tag);
        return false;
    }
    const std::int64_t conference = conferences_.GetConferenceId(tag);
    std::string error;
    // Stays "agreed" when nothing had to be written, for example when neither room nor conference
    // exists.
    const char* outcome = "agreed";
    if (found == Processor::Stores::Lookup::found) {
        // The room is what its partner was told: its conference takes its name and grants again (a
        // conference removed meanwhile stays removed).
        if (conference == room.conference_id) {
            // If a rename from "A" to "B" reached the conference but not the room, this saves "A"
            // again.
            if (hub_.SaveConference(room.conference_id, room.title, room.tag, room.description, room.founder_id,
                                    room.conference_type, static_cast<int>(room.conference_grants), room.avatar,
                                    error) < 1) {
                error_->error("Partner room change not settled: the conference was not saved (external_id: {0}, "
                              "conference: {1}, error: {2})",
                              external_id, tag, error);
                return false;
            }
            outcome = "conference as its room";
        }
    } else if (conference >= 1) {
        // A conference no room names is nobody's: it goes, as its failed creation would have.
        if (!hub_.DeleteConf(std::to_string(conference))) {
            error_->error("Partner room change not settled: the conference without a room was not removed "
                          "(external_id: {0}, conference: {1})",
                          external_id, tag);
            return false;
        }
        outcome = "conference without a room removed";
    }
    db::connection main_db(db::dbms::sqlite, main_db_path_);
    // Dropped last, once both sides agree; dropped earlier, a failure above would leave no record
    // of the mismatch.
    if (!Processor::PartnerRoomChanges::Drop(main_db, tag)) {
        error_->error("Partner room change not settled: its note was not dropped (external_id: {0}, conference: {1}, "
                      "error: {2})",
                      external_id, tag, main_db.get_error_message());
        return false;
    }
    system_->info("Partner room change settled (external_id: {0}, conference: {1}, outcome: {2})", external_id, tag,
                  outcome);
    return true;
}

// The token is the only thing asked of the caller: no partner id is involved. The room's status is
// not tested here but passed on in the reply.
std::string IntegrationManager::HandleJoin(std::string_view token_text, int* status)
{
    const std::string token = Common::URLDecode(token_text);
    if (token.empty() || token.size() > 512)
        return Error(status, 400, "join token is required");
    db::connection con(db::dbms::sqlite, db_path_);
    RoomStore rooms(con);
    // The key is the pair of external id and partner, in that order, which is why the two are
    // swapped in the Read below.
    const auto key = rooms.FindByToken(token);
    if (!key)
        return Error(status, 404, "Join link not found");
    const auto room = rooms.Read(key->second, key->first);
    // The mutex is not taken here, so the room may be gone between the two reads. The answer is
    // the same as for an unknown token.
    if (!room)
        return Error(status, 404, "Join link not found");
    // The token was found as one of the room's two, so one that is not the teacher's is the
    // student's.
    const bool teacher = Common::SecretsEqual(token, room->teacher_token);
    return Reply(status, JoinJson(*room, teacher ? "teacher" : "student", PublicBaseUrl(config_)));
}

}  // namespace Integration
