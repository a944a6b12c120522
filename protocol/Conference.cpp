/*
 * Converts a conference between its JSON object and the Conference fields. Reading takes the id
 * directly and hands the other keys to a table that pairs each key with a setter; writing appends
 * the fields to one string in a fixed order and ends with the member list. The two directions are
 * separate, so a new wire field needs both a table entry and a line in SerializeTo.
 */
#include "protocol/Conference.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

Conference::Conference(std::int64_t id_) : id(id_) {}

Conference::Conference(std::string_view tag_) : tag(tag_) {}

Conference::Conference(std::int64_t id_, bool deleted_) : id(id_), deleted(deleted_) {}

// Avatar, the schedule fields and participants_count are not parameters and keep their defaults; a
// caller that needs them sets them afterwards.
Conference::Conference(std::int64_t id_, std::string_view tag_, std::string_view name_, std::string_view descr_,
                       std::string_view founder_, std::int64_t founder_id_, ConferenceType type_,
                       std::uint32_t grants_, std::uint32_t duration_, const std::vector<Member>& members_,
                       bool connect_members_, bool temp_, bool deleted_)
    : id(id_), tag(tag_), name(name_), descr(descr_), founder(founder_), founder_id(founder_id_), type(type_),
      grants(grants_), duration(duration_), members(members_), connect_members(connect_members_), temp(temp_),
      deleted(deleted_)
{
}

namespace {
// The field itself is 64 bits wide; the number is read as 32 bits and then widened.
void ReadDuration(Conference& c, const Json& v)
{
    c.duration = Number<std::uint32_t>(v);  // a 32-bit value on the wire
}
void ReadMembers(Conference& c, const Json& v)
{
    ReadRecords(v, c.members);
}

// The optional members, sorted by key.
constexpr std::array<Field<Conference>, 19> kConferenceFields = {{
    {kAvatar, &SetString<&Conference::avatar>},
    {kConnectMembers, &SetFlag32<&Conference::connect_members>},
    {kDeleted, &SetFlag32<&Conference::deleted>},
    {kDescr, &SetString<&Conference::descr>},
    {kDuration, &ReadDuration},
    {kFounder, &SetString<&Conference::founder>},
    {kFounderId, &SetNumber<&Conference::founder_id>},
    {kGrants, &SetNumber<&Conference::grants>},
    {kMembers, &ReadMembers},
    {kName, &SetString<&Conference::name>},
    {kParticipantsCount, &SetNumber<&Conference::participants_count>},
    {kScheduleClear, &SetFlag32<&Conference::schedule_clear>},
    {kScheduleDuration, &SetNumber<&Conference::schedule_duration>},
    {kScheduleSoonTime, &SetNumber<&Conference::schedule_soon_time>},
    {kScheduleTime, &SetNumber<&Conference::schedule_time>},
    {kScheduleWeekDays, &SetNumber<&Conference::schedule_week_days>},
    {kTag, &SetString<&Conference::tag>},
    {kTemp, &SetFlag32<&Conference::temp>},
    {kType, &SetEnum<std::uint32_t, &Conference::type>},
}};
// Stops the build when an entry is out of key order, so a new key goes in at its sorted place and
// the array size grows with it.
static_assert(SortedByKey(kConferenceFields));
}  // namespace

// The result is true whenever the call returns; failure shows only as an exception. Keys absent
// from obj leave their fields alone, so clear a reused object first.
bool Conference::Parse(const JsonMap& obj)
{
    id = Number<std::int64_t>(At(obj, kId));
    ReadFields(obj, kConferenceFields, *this);
    return true;
}

void Conference::SerializeTo(std::string& out) const
{
    out += '{';
    Writer w(out);
    // The id, avatar, participant count and members key are written even when zero or empty,
    // unlike the fields written with StrIf and IntIf.
    w.Int(kId, id)
        .StrIf(kTag, tag)
        .StrIf(kName, name)
        .StrIf(kDescr, descr)
        .Str(kAvatar, avatar)
        .StrIf(kFounder, founder)
        .IntIf(kFounderId, founder_id)
        .IntIf(kType, static_cast<std::int32_t>(type))
        .IntIf(kGrants, grants)
        .IntIf(kDuration, duration)
        .IntIf(kScheduleTime, schedule_time)
        .IntIf(kScheduleWeekDays, schedule_week_days)
        .IntIf(kScheduleDuration, schedule_duration)
        .IntIf(kScheduleSoonTime, schedule_soon_time)
        .Flag(kScheduleClear, schedule_clear)
        .Int(kParticipantsCount, participants_count)
        .Flag(kConnectMembers, connect_members)
        .Flag(kTemp, temp)
        .Flag(kDeleted, deleted)
        .Key(kMembers);
    // Key wrote only the name, so the list has to follow at once as its value.
    AppendList(out, members);
    out += '}';
}

std::string Conference::Serialize() const
{
    std::string out;
    // An estimate that saves reallocations, not a limit: 10 members add 640 bytes.
    out.reserve(192 + name.size() + descr.size() + avatar.size() + members.size() * 64);
    SerializeTo(out);
    return out;
}

void Conference::Clear()
{
    *this = Conference();
}

}  // namespace Proto
