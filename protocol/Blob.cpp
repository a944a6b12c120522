/*
 * Converts one blob between its record and its JSON object. Parse reads the required id by itself
 * and the other members through a table that ties each key to a setter. SerializeTo appends the
 * object to a string the caller owns, and Serialize wraps it for a single blob.
 */
#include "protocol/Blob.h"

#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "protocol/detail/Wire.h"

namespace Proto {

using namespace detail;

Blob::Blob(std::int64_t id_, std::int64_t owner_id_, std::string_view guid_, BlobType type_, BlobStatus status_,
           BlobAction action_, std::string_view data_, std::string_view name_, std::string_view description_,
           bool deleted_)
    : id(id_), owner_id(owner_id_), guid(guid_), type(type_), status(status_), action(action_), data(data_),
      name(name_), description(description_), deleted(deleted_)
{
}

namespace {
// The optional members, sorted by key.
constexpr std::array<Field<Blob>, 9> kBlobFields = {{
    {kAction, &SetEnum<std::uint32_t, &Blob::action>},
    {kData, &SetString<&Blob::data>},
    {kDeleted, &SetFlag<&Blob::deleted>},
    {kDescription, &SetString<&Blob::description>},
    {kGuid, &SetString<&Blob::guid>},
    {kName, &SetString<&Blob::name>},
    {kOwnerId, &SetNumber<&Blob::owner_id>},
    {kStatus, &SetEnum<std::uint32_t, &Blob::status>},
    {kType, &SetEnum<std::uint32_t, &Blob::type>},
}};
// Stops the build when a new row is put out of key order.
static_assert(SortedByKey(kBlobFields));
}  // namespace

bool Blob::Parse(const JsonMap& obj)
{
    try {
        // The id isn't in the table because it must be present: a missing one raises here, before
        // any other member is changed.
        id = Number<std::int64_t>(At(obj, kId));
        ReadFields(obj, kBlobFields, *this);
        return true;
    } catch (const Json::parse_error& e) {
        // Not reachable from an already parsed object; kept so every record reports syntax alike.
        Common::ErrorLog()->critical("proto::blob :: error parse json (byte: {0}, what: {1})", e.byte,
                                     ParseErrorText(e));
        return false;
    }
}

void Blob::SerializeTo(std::string& out) const
{
    out += '{';
    Writer w(out);
    w.Int(kId, id);
    // Only -1 means no owner; an owner of 0 is written.
    if (owner_id != -1)
        w.Int(kOwnerId, owner_id);
    w.StrIf(kGuid, guid)
        .IntIf(kType, static_cast<std::uint32_t>(type))
        .IntIf(kStatus, static_cast<std::uint32_t>(status))
        .IntIf(kAction, static_cast<std::uint32_t>(action))
        .StrIf(kData, data)
        .StrIf(kName, name)
        .StrIf(kDescription, description)
        .Flag(kDeleted, deleted);
    out += '}';
}

std::string Blob::Serialize() const
{
    std::string out;
    // A size estimate that spares reallocations: 96 bytes for keys and numbers, plus the texts.
    // Escaped characters can exceed it, and the string then grows.
    out.reserve(96 + guid.size() + data.size() + name.size() + description.size());
    SerializeTo(out);
    return out;
}

}  // namespace Proto
