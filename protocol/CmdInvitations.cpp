/*
 * Converts three commands about temporary conferences and invitations between records and JSON
 * text. Each Parse returns false when ParseText rejects the text, and otherwise fills the fields
 * from the payload under the command's name. Serialize writes the same keys back, leaving out some
 * that hold their default.
 */
#include "protocol/CmdInvitations.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

namespace CREATE_TEMP_CONFERENCE {

Command::Command(std::string_view tag_) : tag(tag_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    ReadString(Payload(doc, NAME), kTag, tag);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(48 + tag.size());
    BeginObject(out, NAME);
    Writer(out).Str(kTag, tag);
    EndObject(out);
    return out;
}

}  // namespace CREATE_TEMP_CONFERENCE

namespace SEND_CONNECT_TO_CONFERENCE {

Command::Command(std::string_view tag_, std::int64_t connecter_id_, std::uint32_t connecter_connection_id_,
                 std::uint32_t flags_)
    : tag(tag_), connecter_id(connecter_id_), connecter_connection_id(connecter_connection_id_), flags(flags_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadString(p, kTag, tag);
    Read(p, kConnecterId, connecter_id);
    // The field is unsigned, so an incoming -1 wraps to 4294967295, which equals ALL_SESSIONS.
    // Code that compares against the constant therefore needs no separate case for -1.
    Read(p, kConnecterConnectionId, connecter_connection_id);
    Read(p, kFlags, flags);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(112 + tag.size());
    BeginObject(out, NAME);
    // The tag and both ids are written even when empty or 0, but IntIf leaves out flags of 0.
    Writer(out)
        .Str(kTag, tag)
        .Int(kConnecterId, connecter_id)
        .Int(kConnecterConnectionId, connecter_connection_id)
        .IntIf(kFlags, flags);
    EndObject(out);
    return out;
}

}  // namespace SEND_CONNECT_TO_CONFERENCE

namespace SCHEDULE_CONNECT {

// Does not take decline, which stays false; a client that refuses an invitation sets the field
// afterwards.
Command::Command(std::string_view tag_, std::string_view name_, std::uint64_t time_limit_)
    : tag(tag_), name(name_), time_limit(time_limit_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadString(p, kTag, tag);
    ReadString(p, kName, name);
    Read(p, kTimeLimit, time_limit);
    ReadBool(p, kDecline, decline);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(80 + tag.size() + name.size());
    BeginObject(out, NAME);
    // time_limit goes through Int and not IntIf, so a 0, meaning no limit, still appears in the
    // text.
    Writer(out).Str(kTag, tag).Str(kName, name).Int(kTimeLimit, time_limit).FlagTrue(kDecline, decline);
    EndObject(out);
    return out;
}

}  // namespace SCHEDULE_CONNECT

}  // namespace Proto
