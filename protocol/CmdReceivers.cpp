/*
 * Reads and writes small commands made of integer members. Connect and disconnect go through one
 * shared pair of helpers and differ just in the wire name they pass, while the other two repeat
 * the same steps inline. Parse stops with false when ParseText rejects the text, and otherwise
 * reads the members if the payload is an object. Serialize appends to one string in a fixed order:
 * BeginObject, the members, EndObject.
 */
#include "protocol/CmdReceivers.h"

#include "protocol/detail/WireExtra.h"

namespace Proto {

using namespace detail;

namespace {

using detail::Json;

// renderer_connect and renderer_disconnect share one shape.
bool ParseReceiver(std::string_view text, std::string_view wire, std::uint32_t& device_id, std::uint32_t& ssrc)
{
    Json doc;
    if (!detail::ParseText(text, wire, doc))
        return false;
    // A payload that is not an object still counts as success: both outputs keep their values,
    // which are 0 in a default-constructed command.
    if (const JsonMap* obj = detail::ObjectPayload(doc, wire)) {
        detail::Read(*obj, kDeviceId, device_id);
        detail::Read(*obj, kSsrc, ssrc);
    }
    return true;
}

std::string SerializeReceiver(std::string_view wire, std::uint32_t device_id, std::uint32_t ssrc)
{
    std::string out;
    // A capacity hint that saves regrowth; longer output still fits because the string grows.
    out.reserve(64);
    detail::BeginObject(out, wire);
    detail::Writer(out).Int(kDeviceId, device_id).Int(kSsrc, ssrc);
    detail::EndObject(out);
    return out;
}

}  // namespace

bool RENDERER_CONNECT::Command::Parse(std::string_view text)
{
    // The fields go in by reference, so the helper fills this object directly, and a rejected text
    // leaves them unchanged.
    return ParseReceiver(text, RENDERER_CONNECT::NAME, device_id, ssrc);
}

std::string RENDERER_CONNECT::Command::Serialize() const
{
    return SerializeReceiver(NAME, device_id, ssrc);
}

bool RENDERER_DISCONNECT::Command::Parse(std::string_view text)
{
    return ParseReceiver(text, RENDERER_DISCONNECT::NAME, device_id, ssrc);
}

std::string RENDERER_DISCONNECT::Command::Serialize() const
{
    return SerializeReceiver(NAME, device_id, ssrc);
}

bool RESOLUTION_CHANGE::Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, RESOLUTION_CHANGE::NAME, doc))
        return false;
    // The same rule as in ParseReceiver: no object means true with id and resolution untouched.
    if (const JsonMap* obj = detail::ObjectPayload(doc, RESOLUTION_CHANGE::NAME)) {
        detail::Read(*obj, kId, id);
        detail::Read(*obj, kResolution, resolution);
    }
    return true;
}

std::string RESOLUTION_CHANGE::Command::Serialize() const
{
    std::string out;
    out.reserve(64);
    detail::BeginObject(out, NAME);
    detail::Writer(out).Int(kId, id).Int(kResolution, resolution);
    detail::EndObject(out);
    return out;
}

bool MICROPHONE_ACTIVE::Command::Parse(std::string_view text)
{
    Json doc;
    if (!detail::ParseText(text, MICROPHONE_ACTIVE::NAME, doc))
        return false;
    if (const JsonMap* obj = detail::ObjectPayload(doc, MICROPHONE_ACTIVE::NAME)) {
        detail::ReadEnum<std::uint32_t>(*obj, kActiveType, active_type);
        detail::Read(*obj, kDeviceId, device_id);
        detail::Read(*obj, kClientId, client_id);
    }
    return true;
}

std::string MICROPHONE_ACTIVE::Command::Serialize() const
{
    std::string out;
    out.reserve(96);
    detail::BeginObject(out, NAME);
    // ActiveType has no enumerators, so its number is passed through as it stands; the cast to its
    // signed underlying type writes -1 as -1, not as 4294967295.
    detail::Writer(out)
        .Int(kActiveType, static_cast<std::int32_t>(active_type))
        .Int(kDeviceId, device_id)
        .Int(kClientId, client_id);
    detail::EndObject(out);
    return out;
}

}  // namespace Proto
