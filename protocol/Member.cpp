/*
 * Converts a user between its JSON object and the Member fields. Parse reads the id and passes the
 * remaining keys to a table of setters, while SerializeTo appends the fields to the caller's
 * string and nests each group through Group::SerializeTo. The round trip is not exact: group
 * passwords are left out on writing, and has_avatar is derived from the presence of the avatar key
 * rather than sent.
 */
#include "protocol/Member.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

Member::Member(std::int64_t id_) : id(id_) {}

Member::Member(std::int64_t id_, std::string_view name_) : id(id_), name(name_) {}

// A string literal would convert to bool before string_view, so the const char* overload in the
// header keeps a call such as Member(5, "Ann") from landing here.
Member::Member(std::int64_t id_, bool deleted_) : id(id_), deleted(deleted_) {}

Member::Member(std::int64_t id_, MemberState state_) : id(id_), state(state_) {}

// The type is not a parameter here and stays Ordinary, so it is written out as 1.
Member::Member(std::int64_t id_, MemberState state_, std::string_view login_, std::string_view name_,
               std::string_view number_, const std::vector<Group>& groups_)
    : id(id_), state(state_), login(login_), name(name_), number(number_), groups(groups_)
{
}

Member::Member(std::int64_t id_, MemberState state_, std::string_view login_, std::string_view name_,
               std::string_view number_, const std::vector<Group>& groups_, std::uint32_t grants_)
    : id(id_), state(state_), login(login_), name(name_), number(number_), groups(groups_), grants(grants_)
{
}

// Profile texts such as position, phone and email, along with last_seen and avatar_hash, are not
// parameters and stay at their defaults.
Member::Member(std::int64_t id_, MemberType type_, MemberState state_, std::string_view login_,
               std::string_view name_, std::string_view number_, const std::vector<Group>& groups_,
               std::string_view icon_, std::string_view avatar_, std::uint32_t max_input_bitrate_,
               std::uint32_t order_, bool has_camera_, bool has_microphone_, bool has_demonstration_,
               std::uint32_t grants_, bool deleted_)
    : id(id_), type(type_), state(state_), login(login_), name(name_), number(number_), icon(icon_),
      avatar(avatar_), has_avatar(!avatar_.empty()), groups(groups_), max_input_bitrate(max_input_bitrate_),
      order(order_), has_camera(has_camera_), has_microphone(has_microphone_),
      has_demonstration(has_demonstration_), grants(grants_), deleted(deleted_)
{
}

namespace {
void ReadGroups(Member& m, const Json& v)
{
    ReadRecords(v, m.groups);
}
// Needs its own setter because it changes two fields. The flag separates an avatar given as empty
// from one not given at all, which the text alone cannot show.
void ReadAvatar(Member& m, const Json& v)
{
    m.avatar = String(v);
    m.has_avatar = true;  // an empty avatar read is written back
}

// The optional members, sorted by key.
constexpr std::array<Field<Member>, 24> kMemberFields = {{
    {kAvatar, &ReadAvatar},
    {kAvatarHash, &SetString<&Member::avatar_hash>},
    {kBio, &SetString<&Member::bio>},
    {kBirthDate, &SetString<&Member::birth_date>},
    {kDeleted, &SetFlag<&Member::deleted>},
    {kDigitalFootprint, &SetString<&Member::digital_footprint>},
    {kEmail, &SetString<&Member::email>},
    {kGender, &SetString<&Member::gender>},
    {kGrants, &SetNumber<&Member::grants>},
    {kGroups, &ReadGroups},
    {kHasCamera, &SetFlag<&Member::has_camera>},
    {kHasDemonstration, &SetFlag<&Member::has_demonstration>},
    {kHasMicrophone, &SetFlag<&Member::has_microphone>},
    {kIcon, &SetString<&Member::icon>},
    {kLastSeen, &SetNumber<&Member::last_seen>},
    {kLogin, &SetString<&Member::login>},
    {kMaxInputBitrate, &SetNumber<&Member::max_input_bitrate>},
    {kName, &SetString<&Member::name>},
    {kNumber, &SetString<&Member::number>},
    {kOrder, &SetNumber<&Member::order>},
    {kPhone, &SetString<&Member::phone>},
    {kPosition, &SetString<&Member::position>},
    {kState, &SetEnum<std::uint32_t, &Member::state>},
    {kType, &SetEnum<std::uint32_t, &Member::type>},
}};
// Checked at compile time, so an entry placed out of key order fails the build rather than a
// lookup at run time.
static_assert(SortedByKey(kMemberFields));
}  // namespace

// Returns true or throws. The id is read first, so when it is missing no other field has been
// touched.
bool Member::Parse(const JsonMap& obj)
{
    id = Number<std::int64_t>(At(obj, kId));
    ReadFields(obj, kMemberFields, *this);
    return true;
}

void Member::SerializeTo(std::string& out) const
{
    out += '{';
    Writer w(out);
    w.Int(kId, id)
        .IntIf(kType, static_cast<std::int32_t>(type))
        .IntIf(kState, static_cast<std::int32_t>(state));
    // Only a positive time is written, so both zero and a negative value are left out.
    if (last_seen > 0)
        w.Int(kLastSeen, last_seen);
    w.StrIf(kLogin, login)
        .StrIf(kName, name)
        .StrIf(kNumber, number)
        .StrIf(kPosition, position)
        .StrIf(kPhone, phone)
        .StrIf(kEmail, email)
        .StrIf(kBio, bio)
        .StrIf(kBirthDate, birth_date)
        .StrIf(kGender, gender)
        .StrIf(kDigitalFootprint, digital_footprint);
    // An empty list omits the key altogether, unlike the members key of a conference. The array is
    // written by hand so that each group can be given false for with_password.
    if (!groups.empty()) {
        // A member card goes to other users: its groups never carry a password.
        w.Key(kGroups);
        out += '[';
        for (std::size_t i = 0; i < groups.size(); ++i) {
            // The comma goes before each group but the first, so three groups get two commas and
            // none trails.
            if (i)
                out += ',';
            groups[i].SerializeTo(out, false);
        }
        out += ']';
    }
    w.StrIf(kIcon, icon);
    // Either condition is enough: the flag covers an avatar that is empty on purpose, and the text
    // covers code that filled avatar directly without setting the flag.
    if (has_avatar || !avatar.empty())
        w.Str(kAvatar, avatar);
    w.StrIf(kAvatarHash, avatar_hash)
        .IntIf(kMaxInputBitrate, max_input_bitrate)
        .IntIf(kOrder, order)
        .Flag(kHasCamera, has_camera)
        .Flag(kHasMicrophone, has_microphone)
        .Flag(kHasDemonstration, has_demonstration)
        .IntIf(kGrants, grants)
        .Flag(kDeleted, deleted);
    out += '}';
}

std::string Member::Serialize() const
{
    std::string out;
    // Counts the avatar because its text is stored inline in the object and may be long; the
    // remaining texts and groups grow the string as needed.
    out.reserve(128 + login.size() + name.size() + avatar.size());
    SerializeTo(out);
    return out;
}

}  // namespace Proto
