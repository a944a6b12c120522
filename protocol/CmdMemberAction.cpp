/*
 * Converts the member action command between a record and JSON text. Parse needs an object payload
 * with a list of targets, and Serialize writes that list first and then the fields that are set.
 */
#include "protocol/CmdMemberAction.h"

#include "protocol/detail/WireExtra.h"

namespace Proto::MEMBER_ACTION {

using namespace detail;

bool Command::Parse(std::string_view text)
{
    detail::Json doc;
    if (!detail::ParseText(text, NAME, doc))
        return false;
    const JsonMap& obj = detail::AsMap(detail::Payload(doc, NAME));
    // Targets are appended to id, so a reused Command keeps its earlier ones.
    detail::ForEachElement(detail::At(obj, kId), [this](const detail::Json& element) {
        id.push_back(static_cast<std::int64_t>(detail::Number<std::uint32_t>(element)));
    });
    detail::ReadEnum<std::uint32_t>(obj, kAction, action);
    detail::ReadEnum<std::uint32_t>(obj, kResult, result);
    detail::Read(obj, kActorId, actor_id);
    detail::ReadString(obj, kActorName, actor_name);
    detail::Read(obj, kGrants, grants);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(96 + id.size() * 12 + actor_name.size());
    detail::BeginObject(out, NAME);
    detail::Writer w(out);
    // The Writer and the direct appends share out, so the brackets and commas land right behind
    // this key and form its value.
    w.Key(kId);
    out += '[';
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i)
            out += ',';
        w.RawInt(id[i]);
    }
    out += ']';
    // From here on a key is written only when its field differs from the default, so a refusal
    // carries just an id list and the result.
    if (action != Action::None)
        w.Int(kAction, static_cast<std::int32_t>(action));
    if (result != Result::None)
        w.Int(kResult, static_cast<std::int32_t>(result));
    if (actor_id != 0)
        w.Int(kActorId, actor_id);
    if (!actor_name.empty())
        w.Str(kActorName, actor_name);
    if (grants != 0)
        w.Int(kGrants, grants);
    detail::EndObject(out);
    return out;
}

}  // namespace Proto::MEMBER_ACTION
