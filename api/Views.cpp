// The administration views: dashboard, users, groups and conferences.
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "api/API.h"
#include "foundation/Log.h"
#include "hub/stores/AdminStore.h"
#include "api/ViewJson.h"
#include "api/ViewWriter.h"
#include "seam/IProcessor.h"
#include "state/ClientContainer.h"

namespace Processor {

using nlohmann::json;

namespace {

// The process start, taken before the hub exists; a restart of the hub keeps it.
const auto kStartedWall = std::chrono::system_clock::now();
// Uptime is measured on this clock because it never goes back. The wall clock above may be reset
// while the process runs, and serves only for the start time shown.
const auto kStartedSteady = std::chrono::steady_clock::now();

// Shown when the server info has no text under "update_url"; an empty text there is kept as it is.
constexpr const char* kDownloadPage = "https://zentrovia.example/download";

const std::array<const char*, 9> kDashboardAuditEvents = {
    "user.created",       "user.updated",       "group.created",      "group.updated",  "conference.created",
    "conference.updated", "conference.started", "conference.joined", "conference.left"};

long long MillisSinceEpoch(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

template <class T>
T MemberOr(const json& object, const char* key, T fallback)
{
    // On a value that is not an object find gives end(), so a document that parsed to an array or
    // a number yields the fallback too.
    const auto it = object.find(key);
    if (it == object.end())
        return fallback;
    // A member of the wrong type, such as null where a text is asked for, makes get throw.
    // Catching it here keeps one odd member from failing the whole view. Numbers convert among
    // themselves: 3.7 read as an integer gives 3.
    try {
        return it->get<T>();
    } catch (const json::exception&) {
        return fallback;
    }
}

json CountsJson(const AdminStore::Counts& c)
{
    return json{{"total", c.total}, {"active", c.active}, {"deleted", c.deleted}};
}

// Each listed bit gets a member, false when clear, so the set of names does not depend on the
// grants; unlisted bits are dropped. With grants 0x1001, bit 12 gives true: 0x1001 >> 12 is 1, and
// its lowest bit is set.
json Flags(std::uint32_t grants, std::initializer_list<std::pair<int, const char*>> bits)
{
    json flags = json::object();
    for (const auto& [bit, name] : bits)
        flags[name] = ((grants >> bit) & 1u) != 0;
    return flags;
}

// These positions belong to the conference's own grants. The members' grants use the same bits for
// other things: bit 12 is enable_microphone_on_connect here but moderator in MemberFlags, so a
// value must go to its own table.
json ConferenceFlags(std::uint32_t grants)
{
    return Flags(grants, {{0, "deny_turn_speak"},
                          {1, "disable_microphone_if_no_speak"},
                          {2, "disable_camera_if_no_speak"},
                          {3, "dont_ask_turn_devices"},
                          {4, "auto_connect"},
                          {5, "disable_speaker_change"},
                          {6, "record_on_server"},
                          {7, "deny_turn_microphone"},
                          {8, "deny_turn_camera"},
                          {9, "deny_record"},
                          {10, "deny_self_connect_members"},
                          {11, "enable_camera_on_connect"},
                          {12, "enable_microphone_on_connect"},
                          {13, "deny_turn_music_mode"},
                          {20, "deactivated"}});
}

json MemberFlags(std::uint32_t grants)
{
    return Flags(grants, {{10, "presenter"},
                          {11, "speaker"},
                          {12, "moderator"},
                          {13, "ordinary"},
                          {14, "readonly"},
                          {15, "deaf"},
                          {16, "deny_microphone"},
                          {17, "deny_camera"},
                          {18, "raised_hand"}});
}

// Job payloads carry the service credentials the workers use: "auth" and every member whose name
// holds "token" are shown as "***", at any depth.
void HideCredentials(json& value)
{
    // Elements have no name to test, so the walk goes straight into them.
    if (value.is_array()) {
        for (auto& element : value)
            HideCredentials(element);
        return;
    }
    if (!value.is_object())
        return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // A matching value is replaced whole, whatever its type, and not walked further:
        // {"tokens":{"a":1}} becomes {"tokens":"***"}. Assigning a value adds and removes no
        // member, so the iterator stays valid.
        if (it.key() == "auth" || it.key().find("token") != std::string::npos)
            it.value() = "***";
        else
            HideCredentials(it.value());
    }
}

json CanWithoutCredentials(const std::string& text)
{
    // Each step down checks the type first: text that is not JSON arrives as an empty object, and
    // a document of another shape is returned as parsed.
    json can = ParseOrEmpty(text);
    if (can.is_object())
        if (const auto jobs = can.find("jobs"); jobs != can.end() && jobs->is_array())
            for (auto& job : *jobs)
                if (job.is_object() && job.contains("payload"))
                    HideCredentials(job["payload"]);
    return can;
}

// A view read only in part is not answered as if it were whole.
std::string ReadFailure(int* status)
{
    *status = 500;
    return Dump(JsonError(500, "Database error"));
}

// Closes a view's list and its object and hands out the text, or the failure of a read.
std::string Finished(const AdminStore& store, ViewWriter& w, int* status)
{
    // The caller must have exactly the list and its enclosing object open, because each close
    // drops one level without checking that there is one.
    w.EndArray();
    w.EndObject();
    // Asked only after the rows have been walked, since a read can fail midway; the text written
    // so far is then dropped.
    if (store.Failed())
        return ReadFailure(status);
    // Text() returns a reference, so a plain return would copy the whole view. After the move the
    // writer must not be used for its text again.
    return std::move(w.Text());
}

// The elements written for one id, none when there are none.
std::string_view Elements(const std::unordered_map<std::int64_t, ViewWriter>& written, std::int64_t id)
{
    // The result points into the map's own text. It holds only while the map lives and nothing
    // more is written for this id.
    const auto it = written.find(id);
    return it == written.end() ? std::string_view{} : std::string_view(it->second.Text());
}

}  // namespace

std::string API::GetAdminDashboard(int* status)
{
    AdminStore store(MainDbPath());
    std::int64_t command = 0, blob = 0, media = 0, total = 0;
    // Counts sessions, not accounts. Each comparison adds 1 or 0, and a session of another type
    // raises only the total, which can therefore exceed the sum of the other three.
    for (const Client& c : clients_.GetClients()) {
        ++total;
        command += c.connection_type == ConnectionType::Command;
        blob += c.connection_type == ConnectionType::BlobChannel;
        media += c.connection_type == ConnectionType::WSMedia;
    }
    const json info = ParseOrEmpty(hub_.GetServerInfo(true));
    json media_stats = ParseOrEmpty(hub_.GetMediaStats());
    // Indexing an array or a number by name would throw, so any other kind of document is replaced
    // before the sample time goes in.
    if (!media_stats.is_object())
        media_stats = json::object();
    media_stats["sample_time_ms"] = MillisSinceEpoch(std::chrono::system_clock::now());

    // Taken once, so that both uptimes come from the same reading: 61,999 ms goes with 61 s,
    // because the cast truncates.
    const auto up = std::chrono::steady_clock::now() - kStartedSteady;
    json d;
    d["server"] = {
        {"admin_email", MemberOr<std::string>(info, "admin_email", "")},
        {"has_updates", MemberOr<bool>(info, "has_updates", false)},
        {"installation_id", MemberOr<std::string>(info, "installation_id", "")},
        {"online", true},
        {"started_at_ms", MillisSinceEpoch(kStartedWall)},
        {"system", MemberOr<std::string>(info, "system", "")},
        {"update_url", MemberOr<std::string>(info, "update_url", kDownloadPage)},
        {"uptime_ms", std::chrono::duration_cast<std::chrono::milliseconds>(up).count()},
        {"uptime_sec", std::chrono::duration_cast<std::chrono::seconds>(up).count()},
        {"version", MemberOr<std::string>(info, "server_version", "")},
    };
    // The counts must be assigned before "online" is added, because this assignment replaces the
    // whole member. The conferences and their "live" follow the same order.
    d["users"] = CountsJson(store.CountUsers());
    d["users"]["online"] = command;
    d["groups"] = CountsJson(store.CountGroups());
    d["conferences"] = CountsJson(store.CountConferences());
    d["conferences"]["live"] = MemberOr<std::int32_t>(info, "active_webrtc_conferences", 0);
    d["call_statistics"] = ParseOrEmpty(hub_.GetConferenceStatistics());
    d["sessions"] = {{"blob", blob}, {"command", command}, {"total", total}, {"ws_media", media}};
    d["media"] = std::move(media_stats);
    d["storage"] = ParseOrEmpty(hub_.GetStorageStats());
    d["can"] = CanWithoutCredentials(hub_.GetCanStats());
    json webrtc = json::object();
    // Pairs the name shown with the name in the server info. A counter missing there shows as 0,
    // just like a real zero.
    for (const auto& [name, key] : {std::pair{"audio_peers", "active_webrtc_audio_peers"},
                                    {"conferences", "active_webrtc_conferences"},
                                    {"peers", "active_webrtc_peers"},
                                    {"publishers", "active_webrtc_publishers"},
                                    {"subscribers", "active_webrtc_subscribers"},
                                    {"video_peers", "active_webrtc_video_peers"}})
        webrtc[name] = MemberOr<std::int32_t>(info, key, 0);
    d["webrtc"] = std::move(webrtc);
    d["audit_events"] = kDashboardAuditEvents;
    if (store.Failed())
        return ReadFailure(status);
    return Dump(d);
}

std::string API::GetAdminUsers(int* status)
{
    AdminStore store(MainDbPath());
    // Each account's groups, as the comma-separated elements of its "groups" array.
    std::unordered_map<std::int64_t, ViewWriter> groups_of;
    // This pass has to finish before the users are walked: a user's object is written in one go,
    // and groups found later could not be added to it.
    store.ForEachUserGroup([&](std::int64_t client_id, const ViewGroupRow& g) {
        // A fresh writer has no array open, so it puts a comma before each element after the first
        // and adds no brackets. Two groups give {"id":1},{"id":2} in outline, which ArrayOf
        // encloses later.
        ViewWriter& w = groups_of[client_id];
        w.BeginObject();
        w.Key("grants"); w.Number(g.grants);
        w.Key("id"); w.Number(g.id);
        w.Key("name"); w.String(g.name);
        w.Key("owner_id"); w.Number(g.owner_id);
        w.Key("parent_id"); w.Number(g.parent_id);
        // Bit 1 of the grants: 2 and 3 are private, 1 and 4 are not.
        w.Key("private"); w.Bool((g.grants & 2u) != 0);
        w.Key("tag"); w.String(g.tag);
        w.EndObject();
    });
    // About half a kilobyte per account: reserving it spares the copies of a growing multi-megabyte
    // text (and the page faults of each fresh copy).
    ViewWriter w;
    // For 1,000 accounts this reserves 512,064 bytes. The cast comes first so that the product is
    // computed in size_t. A longer text still grows as usual.
    w.Text().reserve(static_cast<size_t>(store.CountUsers().total) * 512 + 64);
    w.BeginObject();
    w.Key("users");
    w.BeginArray();
    store.ForEachUser([&](const ViewUserRow& u) {
        w.BeginObject();
        w.Key("avatar"); w.String(u.avatar);
        w.Key("bio"); w.String(u.bio);
        w.Key("birth_date"); w.String(u.birth_date);
        w.Key("deleted"); w.Bool(u.deleted);
        w.Key("digital_footprint"); w.String(u.digital_footprint);
        w.Key("email"); w.String(u.email);
        w.Key("gender"); w.String(u.gender);
        w.Key("grants"); w.Number(u.grants);
        // An account in no group has no entry in the map and gets [].
        w.Key("groups"); w.ArrayOf(Elements(groups_of, u.id));
        w.Key("id"); w.Number(u.id);
        w.Key("login"); w.String(u.login);
        w.Key("name"); w.String(u.name);
        w.Key("number"); w.Number(u.number);
        w.Key("online"); w.Bool(clients_.IsOnline(u.id));
        w.Key("phone"); w.String(u.phone);
        w.Key("position"); w.String(u.position);
        // When both rights are set, 0x300000, the owner's comes first and the role is "owner".
        w.Key("role"); w.String(RoleOf(u.grants));
        w.Key("time_limit"); w.Number(u.time_limit);
        w.EndObject();
    });
    return Finished(store, w, status);
}

// A group's password is a hash and never leaves the server: the view tells only whether one is set.
std::string API::GetAdminGroups(int* status)
{
    AdminStore store(MainDbPath());
    std::unordered_map<std::int64_t, ViewWriter> members_of;
    store.ForEachGroupMember([&](std::int64_t group_id, std::int64_t client_id) {
        // Bare numbers are separated like the objects of the user view: members 4 and 9 are kept
        // as 4,9 and become [4,9] below.
        members_of[group_id].Number(client_id);
    });
    ViewWriter w;
    w.BeginObject();
    w.Key("groups");
    w.BeginArray();
    store.ForEachListedGroup([&](const ViewGroupRow& g) {
        w.BeginObject();
        w.Key("deleted"); w.Bool(g.deleted);
        // Written as a signed number, so grants of 0x80000000 show as -2147483648.
        w.Key("grants"); w.Number(static_cast<std::int32_t>(g.grants));
        w.Key("has_password"); w.Bool(!g.password.empty());
        w.Key("id"); w.Number(g.id);
        // Bit 0 of the grants, next to the bit for "private" in the user view: a value of 3 sets
        // both.
        w.Key("limited"); w.Bool((g.grants & 1u) != 0);
        w.Key("member_ids"); w.ArrayOf(Elements(members_of, g.id));
        w.Key("name"); w.String(g.name);
        w.Key("owner_id"); w.Number(g.owner_id);
        w.Key("parent_id"); w.Number(g.parent_id);
        w.Key("tag"); w.String(g.tag);
        w.EndObject();
    });
    return Finished(store, w, status);
}

namespace {

// The flag objects of a grants value, written once per distinct value.
class FlagTexts {
public:
    explicit FlagTexts(json (*flags)(std::uint32_t)) : flags_(flags) {}
    std::string_view operator()(std::uint32_t grants)
    {
        // One lookup either finds the text or makes an empty place for it, and only a new place is
        // filled. The view returned stays valid through later calls, because an unordered_map does
        // not move its elements when it grows, but it must not outlive this object.
        auto [it, added] = texts_.try_emplace(grants);
        if (added)
            it->second = Dump(flags_(grants));
        return it->second;
    }

private:
    json (*flags_)(std::uint32_t);
    std::unordered_map<std::uint32_t, std::string> texts_;
};

// One element of the conference view.
struct ConferenceEntry {
    // An entry owns none of its texts or lists, so their sources must live until WriteConference
    // returns. Callers name the fields in braces, which C++ accepts only in the order of
    // declaration: moving a field here means moving it there.
    bool active = false, deleted = false, temporary = false;
    std::string_view avatar = {}, description = {}, founder_login = {}, founder_name = {}, name = {}, tag = {};
    std::string_view flags = {};  // the flag object, written already
    std::uint32_t grants = 0;
    std::int64_t founder_id = 0, id = 0;
    std::int32_t type = 0;
    // Must be set by the caller, since WriteConference follows it without a check.
    const json* live_clients = nullptr;
    // Kept apart from the list because a summary shows an empty list beside the real count.
    std::size_t live_clients_count = 0;
    std::string_view members = {}, schedule = {};  // elements written already
    long long members_count = 0, schedule_count = 0;
};

void WriteConference(ViewWriter& w, const ConferenceEntry& c)
{
    // Byte order puts "live_clients" before "live_clients_count" and the optional "temporary"
    // between "tag" and "type". A new member has to go in at its sorted place.
    w.BeginObject();
    w.Key("active"); w.Bool(c.active);
    w.Key("avatar"); w.String(c.avatar);
    w.Key("deleted"); w.Bool(c.deleted);
    w.Key("description"); w.String(c.description);
    // Already JSON, so it goes in raw; String would quote and escape the object into a text.
    w.Key("flags"); w.Raw(c.flags);
    w.Key("founder_id"); w.Number(c.founder_id);
    w.Key("founder_login"); w.String(c.founder_login);
    w.Key("founder_name"); w.String(c.founder_name);
    w.Key("grants"); w.Number(c.grants);
    w.Key("id"); w.Number(c.id);
    w.Key("live_clients"); w.Json(*c.live_clients);
    w.Key("live_clients_count"); w.Number(c.live_clients_count);
    w.Key("members"); w.ArrayOf(c.members);
    w.Key("members_count"); w.Number(c.members_count);
    w.Key("name"); w.String(c.name);
    w.Key("schedule"); w.ArrayOf(c.schedule);
    w.Key("schedule_count"); w.Number(c.schedule_count);
    w.Key("tag"); w.String(c.tag);
    // Written only when true: conferences that come from a row do not have this member at all.
    if (c.temporary) {
        w.Key("temporary"); w.Bool(true);
    }
    w.Key("type"); w.Number(c.type);
    w.EndObject();
}

}  // namespace

// Merges two sources. Stored rows come first, with their live state looked up by tag; running
// conferences whose tag was not listed follow. An id below 1 lists them all, a higher one only
// that conference. A summary gives empty lists for members, schedules and live clients but keeps
// their counts.
std::string API::GetAdminConferences(bool summary, long long conference_id)
{
    AdminStore store(MainDbPath());
    std::unordered_set<std::string> active_tags;
    for (auto& tag : hub_.GetActiveConferenceTags())
        active_tags.insert(std::move(tag));
    json running = json::parse(hub_.GetActiveConferencesJson(), nullptr, false);
    // Text that cannot be parsed gives a discarded value, which is no array either, so one test
    // covers both cases.
    if (!running.is_array())
        running = json::array();
    // The pointers lead into `running` or to `no_clients`, so `running` must not change until the
    // view is written.
    std::unordered_map<std::string, const json*> live_of;
    const json no_clients = json::array();
    for (const json& r : running)
        if (r.is_object()) {
            const auto clients = r.find("clients");
            // When two running entries have the same tag, the later one replaces the earlier.
            live_of[MemberOr<std::string>(r, "tag", "")] = clients != r.end() ? &*clients : &no_clients;
        }
    // Gathered once, so each member below costs one lookup instead of a pass over the sessions. A
    // session of any type counts as connected.
    std::unordered_set<std::int64_t> connected;
    for (const Client& c : clients_.GetClients())
        connected.insert(c.id);

    FlagTexts member_flags(MemberFlags), conference_flags(ConferenceFlags);
    std::unordered_map<std::int64_t, ViewWriter> members_of, schedule_of;
    std::unordered_map<std::int64_t, long long> member_count, schedule_count;
    if (summary) {
        // Only the counts are read here. The maps of written elements stay empty, which makes both
        // lists come out as [].
        store.ForEachMemberCount([&](std::int64_t id, long long n) { member_count[id] = n; });
        store.ForEachScheduleCount([&](std::int64_t id, long long n) { schedule_count[id] = n; });
    } else {
        store.ForEachConferenceMember([&](const ViewMemberRow& m) {
            ViewWriter& w = members_of[m.conference_id];
            w.BeginObject();
            w.Key("avatar"); w.String(m.avatar);
            w.Key("birth_date"); w.String(m.birth_date);
            w.Key("digital_footprint"); w.String(m.digital_footprint);
            w.Key("email"); w.String(m.email);
            w.Key("flags"); w.Raw(member_flags(m.grants));
            w.Key("gender"); w.String(m.gender);
            w.Key("grants"); w.Number(m.grants);
            w.Key("id"); w.Number(m.client_id);
            w.Key("login"); w.String(m.login);
            w.Key("name"); w.String(m.name);
            w.Key("online"); w.Bool(connected.contains(m.client_id));
            w.Key("phone"); w.String(m.phone);
            w.Key("position"); w.String(m.position);
            w.Key("rank"); w.Number(m.rank);
            w.EndObject();
            // Counted along with each element, so members_count matches the length of the list
            // written.
            ++member_count[m.conference_id];
        });
        store.ForEachSchedule([&](const ViewScheduleRow& s) {
            ViewWriter& w = schedule_of[s.conference_id];
            w.BeginObject();
            w.Key("duration"); w.Number(s.duration);
            w.Key("id"); w.Number(s.id);
            w.Key("time"); w.Number(s.time);
            w.Key("week_days"); w.Number(s.week_days);
            w.EndObject();
            ++schedule_count[s.conference_id];
        });
    }
    // A conference without members or schedules has no entry and counts as 0. The map is const
    // here, so operator[], which inserts, could not be used.
    const auto count = [](const std::unordered_map<std::int64_t, long long>& map, std::int64_t id) {
        auto it = map.find(id);
        return it == map.end() ? 0LL : it->second;
    };

    // The members' and schedules' texts are written already; each conference adds about half a
    // kilobyte. Reserving it all spares the copies of a growing text (see the user view).
    std::size_t reserve = static_cast<std::size_t>(store.CountConferences().total) * 512 + 64;
    // Ten conferences with 3,000 bytes of such texts reserve 10 * 512 + 64 + 3,000 = 8,184 bytes.
    // This covers all conferences even when a single id is asked for.
    for (const auto* map : {&members_of, &schedule_of})
        for (const auto& [id, text] : *map)
            reserve += text.Text().size();
    ViewWriter w;
    w.Text().reserve(reserve);
    w.BeginObject();
    w.Key("conferences");
    w.BeginArray();
    std::unordered_set<std::string> listed_tags;
    store.ForEachConference([&](const ViewConferenceRow& c) {
        // A row skipped here does not record its tag as listed; the loop over the running
        // conferences repeats the id test for that reason.
        if (conference_id >= 1 && c.id != conference_id)
            return;
        const auto live = live_of.find(c.tag);
        const json* clients = live == live_of.end() ? &no_clients : live->second;
        // Whether it is active comes from the list of tags, its clients from the separate JSON
        // list. The client count is taken from the real list even when a summary shows none.
        WriteConference(w, ConferenceEntry{.active = active_tags.contains(c.tag),
                                           .deleted = c.deleted,
                                           .avatar = c.avatar,
                                           .description = c.description,
                                           .founder_login = c.founder_login,
                                           .founder_name = c.founder_name,
                                           .name = c.name,
                                           .tag = c.tag,
                                           .flags = conference_flags(c.grants),
                                           .grants = c.grants,
                                           .founder_id = c.founder_id,
                                           .id = c.id,
                                           .type = c.type,
                                           .live_clients = summary ? &no_clients : clients,
                                           .live_clients_count = clients->size(),
                                           .members = Elements(members_of, c.id),
                                           .schedule = Elements(schedule_of, c.id),
                                           .members_count = count(member_count, c.id),
                                           .schedule_count = count(schedule_count, c.id)});
        // Recorded whatever the row's state, deleted included, so a running conference that has a
        // row is not shown again as a temporary one.
        listed_tags.insert(c.tag);
    });
    // Conferences running without a row (temporary ones).
    for (const json& r : running) {
        if (!r.is_object())
            continue;
        const auto id = MemberOr<std::int64_t>(r, "id", 0);
        // An entry without an id counts as 0, so it is left out whenever a particular id is asked
        // for.
        if (conference_id >= 1 && id != conference_id)
            continue;
        const auto tag = MemberOr<std::string>(r, "tag", "");
        // The insertion tests and records at once: it fails for a tag that a row has listed and
        // for a second running entry with the same tag.
        if (!listed_tags.insert(tag).second)
            continue;
        const auto name = MemberOr<std::string>(r, "name", "");
        const auto found = r.find("clients");
        // Both choices are existing values, so this binds a reference and copies no list.
        const json& clients = found != r.end() && found->is_array() ? *found : no_clients;
        // A conference without a name is shown under its tag. The view points at one of the two
        // locals above, which live until the entry is written.
        const std::string_view shown = name.empty() ? std::string_view(tag) : std::string_view(name);
        // Fields not named here keep their defaults: empty texts, no members and no schedule.
        // Grants of 0 turn every flag false.
        WriteConference(w, ConferenceEntry{.active = true,
                                           .temporary = true,
                                           .name = shown,
                                           .tag = tag,
                                           .flags = conference_flags(0),
                                           .id = id,
                                           .type = 1,
                                           .live_clients = summary ? &no_clients : &clients,
                                           .live_clients_count = clients.size()});
    }
    // Closed by hand because Finished would answer a partial read with a 500, while this method
    // has no status to set and returns what it could read.
    w.EndArray();
    w.EndObject();
    // A conference, a member or a schedule row that cannot be read is left out: the view still
    // shows the rest.
    if (store.Failed())
        Common::ErrorLog()->error("API :: Conference view read in part, rows left out (error: {})", store.Failure());
    return std::move(w.Text());
}

}  // namespace Processor
