/*
 * Reads and writes the conference and member lists, and the request and answer for changing one
 * conference. Both lists run through the same two helpers, one for each direction, and differ in
 * record type and name. The update request puts an action beside a single conference record, which
 * parses and serializes itself.
 */
#include "protocol/CmdConferenceList.h"

#include "protocol/detail/WireExtra.h"

namespace Proto {

using namespace detail;

namespace {

using detail::Json;

template <class Rec>
bool ParseList(std::string_view text, std::string_view wire, std::vector<Rec>& out)
{
    Json doc;
    if (!detail::ParseText(text, wire, doc))
        return false;
    detail::ReadRecords(detail::Payload(doc, wire), out);
    return true;
}

}  // namespace

bool CONFERENCES_LIST::Command::Parse(std::string_view text)
{
    return ParseList(text, NAME, conferences);
}

std::string CONFERENCES_LIST::Command::Serialize() const
{
    return detail::ListMessage(NAME, conferences, 256);
}

bool CHANGE_MEMBER_STATE::Command::Parse(std::string_view text)
{
    return ParseList(text, NAME, members);
}

std::string CHANGE_MEMBER_STATE::Command::Serialize() const
{
    return detail::ListMessage(NAME, members, 160);
}

bool CONFERENCE_UPDATE_REQUEST::Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, NAME, doc))
        return false;
    const Json& payload = detail::Payload(doc, NAME);
    // The pointer is null for a payload that is not an object; the action is then skipped, and the
    // required conference below decides the outcome.
    if (const JsonMap* obj = payload.get_ptr<const Json::object_t*>())
        detail::ReadEnum<std::int32_t>(*obj, kAction, action);
    return conference.Parse(detail::AsMap(detail::At(payload, kConference)));
}

std::string CONFERENCE_UPDATE_REQUEST::Command::Serialize() const
{
    std::string out;
    // A size hint: 10 members reserve 512 + 1600 = 2112 bytes.
    out.reserve(512 + conference.members.size() * 160);
    detail::BeginObject(out, NAME);
    // Key leaves the member without its value, so the conference must be appended to the same
    // string straight after it.
    detail::Writer(out).Int(kAction, static_cast<std::int32_t>(action)).Key(kConference);
    conference.SerializeTo(out);
    detail::EndObject(out);
    return out;
}

bool CONFERENCE_UPDATE_RESPONSE::Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, NAME, doc))
        return false;
    const JsonMap& obj = detail::AsMap(detail::Payload(doc, NAME));
    detail::Read(obj, kId, id);
    // The number is cast without a range check: a 2, which the enum does not list, is kept as it
    // is.
    result = static_cast<Result>(detail::Number<std::uint32_t>(detail::At(obj, kResult)));
    return true;
}

std::string CONFERENCE_UPDATE_RESPONSE::Command::Serialize() const
{
    std::string out;
    out.reserve(64);
    detail::BeginObject(out, NAME);
    detail::Writer w(out);
    // The mark for "no id" is -1, so an id of 0 is still written.
    if (id != -1)
        w.Int(kId, id);
    w.Int(kResult, static_cast<std::int32_t>(result));
    detail::EndObject(out);
    return out;
}

}  // namespace Proto
