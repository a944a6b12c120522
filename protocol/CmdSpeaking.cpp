/*
 * Converts a speak request between JSON and fields, tracking the presence of the raised-hand
 * member apart from its value. Parse sets that presence flag and Serialize consults it, so a
 * lowered hand still goes out as 0 while an unmentioned one is left out.
 */
#include "protocol/CmdSpeaking.h"

#include "protocol/detail/WireExtra.h"

namespace Proto::WANT_SPEAK {

using namespace detail;

bool Command::Parse(std::string_view text)
{
    detail::Json doc;
    if (!detail::ParseText(text, NAME, doc))
        return false;
    if (const JsonMap* obj = detail::ObjectPayload(doc, NAME)) {
        detail::Read(*obj, kUserId, user_id);
        detail::ReadString(*obj, kUserName, user_name);
        detail::ReadFlagVia<std::int8_t>(*obj, kIsSpeak, is_speak);
        // A present 0 gives has_raised_hand true and raised_hand false.
        if (detail::Find(*obj, kRaisedHand)) {
            has_raised_hand = true;
            detail::ReadFlagVia<std::int8_t>(*obj, kRaisedHand, raised_hand);
        }
    }
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(80 + user_name.size());
    detail::BeginObject(out, NAME);
    detail::Writer w(out);
    // Flags go out as the numbers 1 and 0, not as JSON booleans.
    w.Int(kUserId, user_id).Str(kUserName, user_name).Int(kIsSpeak, is_speak ? 1 : 0);
    if (has_raised_hand)
        w.Int(kRaisedHand, raised_hand ? 1 : 0);
    detail::EndObject(out);
    return out;
}

}  // namespace Proto::WANT_SPEAK
