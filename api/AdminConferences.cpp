// The administration's editing of stored conferences and of running ones: saving a conference
// with its schedule, replacing its member list, deleting it, shutting it down and sending one user
// out of it. Every body is read whole before the hub is asked to change anything.
#include <optional>
#include <string>
#include <vector>

#include "api/API.h"
#include "api/BodyMembers.h"
#include "seam/IProcessor.h"
#include "protocol/Member.h"

namespace Processor {

namespace {

using nlohmann::json;

// Reply of the routes that have no id to give back. The success paths here leave status alone, so
// it keeps the value the caller put in it.
constexpr const char* kOk = R"({"message":"OK","result":200})";

// A saved conference as the request gives it. The defaults are also what an absent member reads
// as, so an absent founder_id becomes 0 and is refused later, while an absent type becomes 1.
struct ConferenceBody {
    std::int64_t id = 0;
    std::string name, tag, description, avatar;
    std::int64_t founder_id = 0;
    int type = 1;
    int grants = 0;
    std::optional<std::vector<ScheduleEntry>> schedule;  // none: the stored schedule stays
};

// Raises the library's type error on a member of another type.
ConferenceBody ReadConference(const json& b)
{
    // The argument must be a JSON object, since value() and the member lookup depend on it;
    // ParseObject ensures that for the caller.
    ConferenceBody c;
    c.id = b.value("id", std::int64_t{0});
    c.name = b.value("name", std::string());
    c.tag = b.value("tag", std::string());
    c.description = b.value("description", std::string());
    c.founder_id = b.value("founder_id", std::int64_t{0});
    c.type = b.value("type", 1);
    c.grants = b.value("grants", 0);
    c.avatar = b.value("avatar", std::string());
    // Anything but an array, null included, counts as no schedule given and does not raise an
    // error.
    if (const auto s = b.find("schedule"); s != b.end() && s->is_array()) {
        // Engaged before the entries are read, so an empty array becomes a present but empty
        // schedule, which differs from leaving the member out.
        c.schedule.emplace();
        c.schedule->reserve(s->size());
        for (const json& entry : *s)
            c.schedule->push_back({entry.value("time", std::int64_t{0}), entry.value("week_days", std::uint32_t{0}),
                                   entry.value("duration", std::int64_t{0})});
    }
    return c;
}

// The "id" of a delete or shutdown body; 404 "Conference not found" for 0.
std::optional<std::string> ReadConferenceId(std::string_view body, int* status, std::int64_t& id)
{
    // Gives none on success, with id filled in, and otherwise the finished reply to send. An
    // absent id reads as 0 and so ends in the 404 as well.
    const auto b = ParseObject(body);
    if (!b)
        return Failure(status, 400, "Bad request");
    if (auto bad = ReadMembers(status, [&] { id = b->value("id", std::int64_t{0}); }))
        return bad;
    if (id == 0)
        return Failure(status, 404, "Conference not found");
    return std::nullopt;
}

}  // namespace

std::string API::SaveAdminConference(std::string_view body, int* status)
{
    const auto b = ParseObject(body);
    if (!b)
        return Failure(status, 400, "Bad request");
    ConferenceBody c;
    // Reading runs inside ReadMembers so that a wrongly typed member, even one deep in a schedule
    // entry, becomes a 400 before the hub is called.
    if (auto bad = ReadMembers(status, [&] { c = ReadConference(*b); }))
        return *bad;
    if (c.name.empty() || c.tag.empty() || c.founder_id == 0)
        return Failure(status, 400, "Name, tag and founder are required");

    // The conference, then its schedule when one is given, in one write.
    std::string error;
    // Tells the two failures apart: both return id 0, but only a failed schedule sets this flag
    // and gets the 500.
    bool schedule_failed = false;
    const std::int64_t id =
        hub_.SaveConferenceWithSchedule(c.id, c.name, c.tag, c.description, c.founder_id, c.type, c.grants, c.avatar,
                                        c.schedule ? &*c.schedule : nullptr, error, schedule_failed);
    if (id == 0 && schedule_failed) {
        *status = 500;
        // The id here is the one the request sent, 0 if it sent none, because the hub returned no
        // id.
        return Dump(json{{"conference_id", c.id}, {"message", "Conference schedule was not saved"}, {"result", 500}});
    }
    if (id == 0) {
        *status = 400;
        return Dump(JsonError(400, error.empty() ? "Conference was not saved" : error.c_str()));
    }
    // Reached only after a successful save, so a refused or failed one refreshes nobody.
    hub_.RefreshConferenceLists();
    return Dump(json{{"conference_id", id}, {"message", "OK"}, {"result", 200}});
}

std::string API::SaveAdminConferenceMembers(std::string_view body, int* status)
{
    const auto b = ParseObject(body);
    if (!b)
        return Failure(status, 400, "Bad request");
    std::int64_t conference_id = 0;
    if (auto bad = ReadMembers(status, [&] { conference_id = b->value("conference_id", std::int64_t{0}); }))
        return *bad;
    const auto list = b->find("members");
    // An absent list is refused instead of being read as empty, because the call replaces the
    // members; an explicit empty array is accepted and passed on as an empty list.
    if (conference_id == 0 || list == b->end() || !list->is_array())
        return Failure(status, 400, "Conference and members are required");

    std::vector<Proto::Member> members;
    members.reserve(list->size());
    // Fills members as it goes. If an entry in the middle has a wrong type, the partly filled list
    // is dropped with the 400 and never reaches the hub.
    const auto read = [&] {
        for (const json& entry : *list) {
            Proto::Member m;
            m.id = entry.value("id", std::int64_t{0});
            m.grants = entry.value("grants", std::uint32_t{0});
            // Entries without an id, or with id 0, are skipped without failing the request: ids 7,
            // 0 and 9 give two members.
            if (m.id != 0)
                members.push_back(std::move(m));
        }
    };
    if (auto bad = ReadMembers(status, read))
        return *bad;
    if (!hub_.SetConferenceMembers(conference_id, members))
        return Failure(status, 500, "Conference members were not saved");
    return kOk;
}

std::string API::DeleteAdminConference(std::string_view body, int* status)
{
    std::int64_t id = 0;
    if (auto refused = ReadConferenceId(body, status, id))
        return *refused;
    // The hub takes conference ids as text here, so the checked number is turned back into digits.
    if (!hub_.DeleteConf(std::to_string(id)))
        return Failure(status, 500, "Conference was not deleted");
    return kOk;
}

std::string API::ShutdownAdminConference(std::string_view body, int* status)
{
    std::int64_t id = 0;
    if (auto refused = ReadConferenceId(body, status, id))
        return *refused;
    // Unlike the deletion, no outcome is read: OK means the request was handed to the hub.
    hub_.ShutdownConf(std::to_string(id));
    return kOk;
}

std::string API::KickAdminConferenceMember(std::string_view body, int* status)
{
    const auto b = ParseObject(body);
    if (!b)
        return Failure(status, 400, "Bad request");
    std::int64_t conference_id = 0, user_id = 0;
    const auto read = [&] {
        conference_id = b->value("conference_id", std::int64_t{0});
        user_id = b->value("user_id", std::int64_t{0});
    };
    if (auto bad = ReadMembers(status, read))
        return *bad;
    // Both ids are needed, since 0 stands for an absent member and would name no conference or
    // user.
    if (conference_id == 0 || user_id == 0)
        return Failure(status, 400, "Conference and user are required");
    hub_.EditConfMembers(std::to_string(conference_id), std::to_string(user_id), "kick");
    return kOk;
}

}  // namespace Processor
