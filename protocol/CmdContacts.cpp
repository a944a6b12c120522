/*
 * Converts four contact commands between records and JSON text in which the payload sits under the
 * command's name. In each namespace Parse has ParseText check the text against NAME and returns
 * false if that fails, then reads the payload key by key straight into the fields. Serialize goes
 * the other way, appending to one string between BeginObject and EndObject, so everything written
 * in between belongs to the payload.
 */
#include "protocol/CmdContacts.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

namespace CONTACT_LIST {

Command::Command(const std::vector<Member>& members_) : members(members_) {}

Command::Command(SortType sort_type_, bool show_numbers_, const std::vector<Member>& members_)
    : sort_type(sort_type_), show_numbers(show_numbers_), members(members_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadEnum<std::int32_t>(p, kSortType, sort_type);
    ReadFlag32(p, kShowNumbers, show_numbers);
    // At raises on a missing key, so a contact_list without members ends in an exception and not
    // in a false return. The sort type and the flag have been stored by then.
    ReadRecords(At(p, kMembers), members);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    // A size estimate that limits regrowth: 10 members reserve 48 + 1600 = 1648 characters. A
    // longer result is still correct, as the string grows.
    out.reserve(48 + members.size() * 160);
    BeginObject(out, NAME);
    Writer w(out);
    // IntIf drops a sort type of 0. Key must come last in the chain, because it leaves a key
    // waiting for its value and AppendList supplies that value.
    w.IntIf(kSortType, static_cast<std::int32_t>(sort_type)).Flag(kShowNumbers, show_numbers).Key(kMembers);
    AppendList(out, members);
    EndObject(out);
    return out;
}

}  // namespace CONTACT_LIST

namespace SEARCH_CONTACT {

Command::Command(std::string_view query_) : query(query_) {}

Command::Command(std::string_view query_, const AvatarHashes& avatar_hashes_)
    : query(query_), avatar_hashes(avatar_hashes_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadString(p, kQuery, query);
    // Looked up with Find and not At because the key is optional: Serialize leaves it out when
    // there are no hashes.
    ReadAvatarHashes(Find(p, kAvatarHashes), avatar_hashes);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(48 + query.size() + avatar_hashes.size() * 90);
    BeginObject(out, NAME);
    Writer w(out);
    w.Str(kQuery, query);
    if (!avatar_hashes.empty())
        WriteAvatarHashes(w, kAvatarHashes, avatar_hashes);
    EndObject(out);
    return out;
}

}  // namespace SEARCH_CONTACT

namespace CONTACTS_UPDATE {

Command::Command(Action action_, std::int64_t client_id_) : action(action_), client_id(client_id_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadEnum<std::uint32_t>(p, kAction, action);
    Read(p, kClientId, client_id);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    BeginObject(out, NAME);
    // The temporary Writer appends to out itself, so both numbers are in place before EndObject
    // closes the text.
    Writer(out).Int(kAction, static_cast<std::uint32_t>(action)).Int(kClientId, client_id);
    EndObject(out);
    return out;
}

}  // namespace CONTACTS_UPDATE

namespace CHANGE_CONTACT_STATE {

Command::Command(std::int64_t id_, MemberState state_, std::int64_t last_seen_)
    : id(id_), state(state_), last_seen(last_seen_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    Read(p, kId, id);
    ReadEnum<std::uint32_t>(p, kState, state);
    Read(p, kLastSeen, last_seen);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    BeginObject(out, NAME);
    Writer w(out);
    w.Int(kId, id).Int(kState, static_cast<std::int32_t>(state));
    // Only a positive time is written. The default 0 and negative values leave the key out.
    if (last_seen >= 1)
        w.Int(kLastSeen, last_seen);
    EndObject(out);
    return out;
}

}  // namespace CHANGE_CONTACT_STATE

}  // namespace Proto
