/*
 * Converts the join request, the server's answer to it and the leave command between their fields
 * and their text. Request and answer take the same path: the text becomes a tree, the member under
 * the command's name is picked, and one reader per key fills the fields; a chained Writer goes the
 * other way. The leave command has no fields, so its Parse merely looks for the name.
 */
#include "protocol/CmdConferenceJoin.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

namespace CONNECT_TO_CONFERENCE_REQUEST {

Command::Command(std::string_view tag_) : tag(tag_) {}

Command::Command(std::string_view tag_, bool connect_members_, bool has_camera_, bool has_microphone_,
                 bool has_demonstration_, std::string_view join_token_)
    : tag(tag_), join_token(join_token_), connect_members(connect_members_), has_camera(has_camera_),
      has_microphone(has_microphone_), has_demonstration(has_demonstration_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadString(p, kTag, tag);
    ReadString(p, kJoinToken, join_token);
    ReadFlag(p, kConnectMembers, connect_members);
    ReadFlag(p, kHasCamera, has_camera);
    ReadFlag(p, kHasMicrophone, has_microphone);
    ReadFlag(p, kHasDemonstration, has_demonstration);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(128 + tag.size() + join_token.size());
    BeginObject(out, NAME);
    // The tag is written even when empty, the join token only when there is one.
    Writer(out)
        .Str(kTag, tag)
        .StrIf(kJoinToken, join_token)
        .Flag(kConnectMembers, connect_members)
        .Flag(kHasCamera, has_camera)
        .Flag(kHasMicrophone, has_microphone)
        .Flag(kHasDemonstration, has_demonstration);
    EndObject(out);
    return out;
}

}  // namespace CONNECT_TO_CONFERENCE_REQUEST

namespace CONNECT_TO_CONFERENCE_RESPONSE {

// The other fields keep their defaults, so the zero ids, grants and times and the empty texts drop
// out of a refusal's text in Serialize.
Command::Command(Result result_) : result(result_) {}

Command::Command(Result result_, std::int64_t id_, std::uint32_t grants_, std::int64_t founder_id_,
                 std::string_view tag_, std::string_view name_, bool temp_, std::uint64_t started_at_,
                 std::uint64_t ends_at_)
    : result(result_), id(id_), grants(grants_), founder_id(founder_id_), tag(tag_), name(name_), temp(temp_),
      started_at(started_at_), ends_at(ends_at_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadEnum<std::uint32_t>(p, kResult, result);
    Read(p, kGrants, grants);
    Read(p, kId, id);
    Read(p, kFounderId, founder_id);
    ReadString(p, kTag, tag);
    ReadString(p, kName, name);
    ReadFlag(p, kTemp, temp);
    Read(p, kStartedAt, started_at);
    Read(p, kEndsAt, ends_at);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(160 + tag.size() + name.size());
    BeginObject(out, NAME);
    // The result has no condition, because 0 is a value of its own (Undefined). Numbers at 0 and
    // empty texts are left out, and the defaults of a fresh Command stand for them on the reading
    // side: a missing ends_at is 0, no time limit.
    Writer(out)
        .Int(kResult, static_cast<std::int32_t>(result))
        .IntIf(kGrants, grants)
        .IntIf(kId, id)
        .IntIf(kFounderId, founder_id)
        .StrIf(kTag, tag)
        .StrIf(kName, name)
        .IntIf(kStartedAt, started_at)
        .IntIf(kEndsAt, ends_at)
        .Flag(kTemp, temp);
    EndObject(out);
    return out;
}

}  // namespace CONNECT_TO_CONFERENCE_RESPONSE

namespace DISCONNECT_FROM_CONFERENCE {

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    // Find and not Payload, because a missing name has to give a plain false here.
    return Find(doc, NAME) != nullptr;
}

std::string Command::Serialize() const
{
    std::string out;
    // Built by hand, since a name without a value is nothing a JSON tree could hold.
    out += "{\"";
    out += NAME;
    out += "\"}";
    return out;
}

}  // namespace DISCONNECT_FROM_CONFERENCE

}  // namespace Proto
