#include "protocol/Group.h"

#include "protocol/detail/Wire.h"

namespace Proto {

namespace {
using namespace detail;
constexpr std::string_view kId = "id";
constexpr std::string_view kParentId = "parent_id";
constexpr std::string_view kTag = "tag";
constexpr std::string_view kName = "name";
constexpr std::string_view kOwnerId = "owner_id";
constexpr std::string_view kPassword = "password";
constexpr std::string_view kGrants = "grants";
constexpr std::string_view kLevel = "level";
constexpr std::string_view kDeleted = "deleted";
}  // namespace

Group::Group(std::string_view tag_, std::string_view password_) : tag(tag_), password(password_) {}

Group::Group(std::int64_t id_, bool deleted_) : id(id_), deleted(deleted_) {}

Group::Group(std::int64_t id_, std::int64_t parent_id_, std::string_view tag_, std::string_view name_,
             std::int64_t owner_id_, std::string_view password_, std::uint32_t grants_, std::int32_t level_,
             bool deleted_)
    : id(id_), parent_id(parent_id_), tag(tag_), name(name_), owner_id(owner_id_), password(password_),
      grants(grants_), level(level_), deleted(deleted_)
{
}

bool Group::Parse(const JsonMap& obj)
{
    id = Number<std::int64_t>(At(obj, kId));
    Read(obj, kParentId, parent_id);
    ReadString(obj, kTag, tag);
    ReadString(obj, kName, name);
    Read(obj, kOwnerId, owner_id);
    ReadString(obj, kPassword, password);
    Read(obj, kGrants, grants);
    Read(obj, kLevel, level);
    ReadFlag(obj, kDeleted, deleted);
    return true;
}

void Group::SerializeTo(std::string& out) const
{
    out += '{';
    Writer w(out);
    w.Int(kId, id);
    if (parent_id != -1)
        w.Int(kParentId, parent_id);
    w.StrIf(kTag, tag).StrIf(kName, name);
    if (owner_id != -1)
        w.Int(kOwnerId, owner_id);
    w.StrIf(kPassword, password).IntIf(kGrants, grants);
    if (level != -1)
        w.Int(kLevel, level);
    w.Flag(kDeleted, deleted);
    out += '}';
}

std::string Group::Serialize() const
{
    std::string out;
    out.reserve(64 + tag.size() + name.size() + password.size());
    SerializeTo(out);
    return out;
}

}  // namespace Proto
