/*
 * Reads and writes the call request and the call response. The two commands have the same fields,
 * so one template, ReadCall, fills either of them from the payload, while each has its own
 * Serialize with its own member order.
 */
#include "protocol/CmdCall.h"

#include <map>

#include "protocol/detail/Wire.h"

namespace Proto {

namespace {
using namespace detail;

// Both records read the same keys; time_limit is read as a signed 64-bit number.
template <class Cmd>
void ReadCall(const Json& p, Cmd& c)
{
    ReadString(p, kName, c.name);
    Read(p, kId, c.id);
    Read(p, kConnectionId, c.connection_id);
    ReadEnum<std::uint32_t>(p, kType, c.type);
    // A missing limit leaves the field as it was. The cast to unsigned wraps a negative number: -1
    // becomes 18446744073709551615.
    if (const Json* v = Find(p, kTimeLimit))
        c.time_limit = static_cast<std::uint64_t>(Number<std::int64_t>(*v));
}
}  // namespace

namespace CALL_REQUEST {

const std::string& str(Type type)
{
    // Built on first use; function-local statics are initialised once, also under concurrent calls.
    static const std::map<Type, std::string> kTexts = {
        {Type::Undefined, "Undefined"}, {Type::Invocation, "Invocation"}, {Type::Cancel, "Cancel"}};
    // The function returns a reference, so an unknown type needs an empty string that outlives the
    // call.
    static const std::string kNone;
    auto it = kTexts.find(type);
    return it == kTexts.end() ? kNone : it->second;
}

Command::Command(std::string_view name_, std::int64_t id_, std::uint32_t connection_id_, Type type_,
                 std::uint64_t time_limit_)
    : name(name_), id(id_), connection_id(connection_id_), type(type_), time_limit(time_limit_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    ReadCall(Payload(doc, NAME), *this);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    // Room for the keys and numbers plus the name; only an estimate, as the string grows when
    // needed.
    out.reserve(112 + name.size());
    BeginObject(out, NAME);
    Writer(out)
        .Str(kName, name)
        .Int(kId, id)
        .Int(kConnectionId, connection_id)
        .Int(kType, static_cast<std::int32_t>(type))
        .Int(kTimeLimit, time_limit);
    EndObject(out);
    return out;
}

}  // namespace CALL_REQUEST

namespace CALL_RESPONSE {

// The arguments come in another order than in the request: id and connection first, then the name.
Command::Command(std::int64_t id_, std::uint32_t connection_id_, std::string_view name_, Type type_,
                 std::uint64_t time_limit_)
    : id(id_), connection_id(connection_id_), name(name_), type(type_), time_limit(time_limit_)
{
}

bool Command::Parse(std::string_view text)
{
    Json doc;
    if (!ParseText(text, NAME, doc))
        return false;
    ReadCall(Payload(doc, NAME), *this);
    return true;
}

std::string Command::Serialize() const
{
    std::string out;
    out.reserve(112 + name.size());
    BeginObject(out, NAME);
    // Here the id and connection come before the name, while the request writes the name first.
    Writer(out)
        .Int(kId, id)
        .Int(kConnectionId, connection_id)
        .Str(kName, name)
        .Int(kType, static_cast<std::int32_t>(type))
        .Int(kTimeLimit, time_limit);
    EndObject(out);
    return out;
}

}  // namespace CALL_RESPONSE

}  // namespace Proto
