/*
 * Converts profile edit and registration requests, and their responses, between JSON and fields.
 * One table of keys and member pointers drives the optional profile texts in both directions, so
 * reading and writing cover the same set. Presence is kept apart from the text, so an empty text
 * and a missing one stay distinct. Neither Parse catches exceptions, so a caller has to handle
 * them.
 */
#include "protocol/CmdUserUpdate.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

namespace USER_UPDATE_REQUEST {

namespace {
// A profile text with its presence flag, in wire order.
struct Profile {
    std::string_view key;
    // Pointers to members rather than to one object's fields, so a single constexpr table works
    // for whichever Command is being processed.
    std::string Command::*text;
    bool Command::*present;
};
// A new profile text needs a row here besides its two class members, or it is neither read nor
// written.
constexpr Profile kProfile[] = {
    {kAvatar, &Command::avatar, &Command::has_avatar},
    {kPosition, &Command::position, &Command::has_position},
    {kPhone, &Command::phone, &Command::has_phone},
    {kEmail, &Command::email, &Command::has_email},
    {kBio, &Command::bio, &Command::has_bio},
    {kBirthDate, &Command::birth_date, &Command::has_birth_date},
    {kGender, &Command::gender, &Command::has_gender},
    {kDigitalFootprint, &Command::digital_footprint, &Command::has_digital_footprint},
};
}  // namespace

Command::Command(Action action_, std::int64_t id_, std::string_view name_, std::string_view avatar_,
                 std::string_view login_, std::string_view password_)
    : action(action_), id(id_), name(name_), avatar(avatar_), login(login_), password(password_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    // Action is looked up before any field is assigned, so a missing one throws with the record
    // unchanged.
    action = static_cast<Action>(Number<std::uint32_t>(At(p, kAction)));
    Read(p, kId, id);
    ReadString(p, kName, name);
    // Flags are set here but not cleared, so Parse expects a fresh Command. Each is set after its
    // text is read, and a read that throws leaves it false.
    for (const auto& f : kProfile) {
        if (Find(p, f.key)) {
            ReadString(p, f.key, this->*f.text);
            this->*f.present = true;
        }
    }
    ReadString(p, kLogin, login);
    ReadString(p, kPassword, password);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(256 + name.size() + avatar.size() + bio.size());
    BeginObject(out, NAME);
    Writer w(out);
    w.Int(kAction, static_cast<std::int32_t>(action)).IntIf(kId, id).StrIf(kName, name);
    // Either condition is enough. An avatar given to the constructor is written although
    // has_avatar is false, and an empty text with its flag set is written as empty.
    for (const auto& f : kProfile)
        if (this->*f.present || !(this->*f.text).empty())
            w.Str(f.key, this->*f.text);
    w.StrIf(kLogin, login).StrIf(kPassword, password);
    EndObject(out);
    return out;
}

}  // namespace USER_UPDATE_REQUEST

namespace USER_UPDATE_RESPONSE {

Command::Command(USER_UPDATE_REQUEST::Action action_, Result result_, std::int64_t user_id_,
                 std::string_view message_)
    : action(action_), result(result_), user_id(user_id_), message(message_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    const Json& p = Payload(doc, NAME);
    ReadEnum<std::uint32_t>(p, kAction, action);
    ReadEnum<std::uint32_t>(p, kResult, result);
    Read(p, kUserId, user_id);
    ReadString(p, kMessage, message);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    BeginObject(out, NAME);
    Writer w(out);
    w.Int(kAction, static_cast<std::int32_t>(action)).Int(kResult, static_cast<std::int32_t>(result));
    // Only -1 means unset, so a user_id of 0 is written.
    if (user_id != -1)
        w.Int(kUserId, user_id);
    w.StrIf(kMessage, message);
    EndObject(out);
    return out;
}

}  // namespace USER_UPDATE_RESPONSE

}  // namespace Proto
