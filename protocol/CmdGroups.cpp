/*
 * Converts the group list, the group update request and its response between records and JSON
 * text. The list's payload is the array of groups itself, while the other two carry an object with
 * named keys. Reading and writing a single group is left to Group, and these commands add only
 * what surrounds it.
 */
#include "protocol/CmdGroups.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

namespace GROUP_LIST {

Command::Command(const std::vector<Group>& groups_) : groups(groups_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    ReadRecords(Payload(doc, NAME), groups);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(24 + groups.size() * 96);
    BeginList(out, NAME);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i)
            out += ',';
        // The false keeps passwords out of the list, which matters because the records passed in
        // may still hold them.
        groups[i].SerializeTo(out, false);
    }
    EndList(out);
    return out;
}

}  // namespace GROUP_LIST

namespace GROUP_UPDATE_REQUEST {

Command::Command(Action action_, const Group& group_) : action(action_), group(group_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadEnum<std::int32_t>(p, kAction, action);
    // The action is already stored when the group is read, so a false return can leave a partly
    // filled command. A missing group raises in At instead.
    return group.Parse(AsMap(At(p, kGroup)));
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(96 + group.tag.size() + group.name.size() + group.password.size());
    BeginObject(out, NAME);
    Writer(out).Int(kAction, static_cast<std::int32_t>(action)).Key(kGroup);
    group.SerializeTo(out);
    EndObject(out);
    return out;
}

}  // namespace GROUP_UPDATE_REQUEST

namespace GROUP_UPDATE_RESPONSE {

Command::Command(Result result_) : result(result_) {}

Command::Command(std::int64_t id_, Result result_) : id(id_), result(result_) {}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    Read(p, kId, id);
    ReadEnum<std::uint32_t>(p, kResult, result);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    BeginObject(out, NAME);
    Writer w(out);
    // -1 marks a response without a group, so only that value drops the key; an id of 0 is
    // written.
    if (id != -1)
        w.Int(kId, id);
    w.Int(kResult, static_cast<std::int32_t>(result));
    EndObject(out);
    return out;
}

}  // namespace GROUP_UPDATE_RESPONSE

}  // namespace Proto
