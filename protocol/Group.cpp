/*
 * Converts a user group between its JSON object and the Group fields, using a key table for
 * reading and a chain of conditional writes for output. Zero is a real value for some numbers, so
 * -1 marks those that were not given, and the writer tests for it explicitly.
 */
#include "protocol/Group.h"

#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

Group::Group(std::string_view tag_, std::string_view password_) : tag(tag_), password(password_) {}

// Enough for a removal notice: with deleted true, the other fields stay at defaults that
// SerializeTo leaves out.
Group::Group(std::int64_t id_, bool deleted_) : id(id_), deleted(deleted_) {}

Group::Group(std::int64_t id_, std::int64_t parent_id_, std::string_view tag_, std::string_view name_,
             std::int64_t owner_id_, std::string_view password_, std::uint32_t grants_, std::int32_t level_,
             bool deleted_)
    : id(id_), parent_id(parent_id_), tag(tag_), name(name_), owner_id(owner_id_), password(password_),
      grants(grants_), level(level_), deleted(deleted_)
{
}

namespace {
// The optional members, sorted by key.
constexpr std::array<Field<Group>, 8> kGroupFields = {{
    {kDeleted, &SetFlag<&Group::deleted>},
    {kGrants, &SetNumber<&Group::grants>},
    {kLevel, &SetNumber<&Group::level>},
    {kName, &SetString<&Group::name>},
    {kOwnerId, &SetNumber<&Group::owner_id>},
    {kParentId, &SetNumber<&Group::parent_id>},
    {kPassword, &SetString<&Group::password>},
    {kTag, &SetString<&Group::tag>},
}};
static_assert(SortedByKey(kGroupFields));
}  // namespace

// A missing id or a bad value leaves by exception, so the result is never false.
bool Group::Parse(const JsonMap& obj)
{
    id = Number<std::int64_t>(At(obj, kId));
    ReadFields(obj, kGroupFields, *this);
    return true;
}

void Group::SerializeTo(std::string& out, bool with_password) const
{
    out += '{';
    Writer w(out);
    w.Int(kId, id);
    // Zero means the top of the tree and must reach the reader, so only -1 is skipped.
    if (parent_id != -1)
        w.Int(kParentId, parent_id);
    w.StrIf(kTag, tag).StrIf(kName, name);
    if (owner_id != -1)
        w.Int(kOwnerId, owner_id);
    if (with_password)
        w.StrIf(kPassword, password);
    w.IntIf(kGrants, grants);
    if (level != -1)
        w.Int(kLevel, level);
    w.Flag(kDeleted, deleted);
    out += '}';
}

std::string Group::Serialize() const
{
    std::string out;
    out.reserve(64 + tag.size() + name.size() + password.size());
    // Takes the default with_password, so this text includes a non-empty password.
    SerializeTo(out);
    return out;
}

}  // namespace Proto
