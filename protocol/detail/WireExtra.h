#pragma once
// Reading helpers of the media, signalling and chat records. Included by record sources only.
#include <string_view>

#include "protocol/detail/Wire.h"

namespace Proto::detail {

// The payload of a parsed message as an object, or nullptr when it is not one (the record then
// keeps its defaults). Raises as Payload does.
inline const JsonMap* ObjectPayload(const Json& doc, std::string_view wire)
{
    const Json& payload = Payload(doc, wire);
    return payload.get_ptr<const Json::object_t*>();
}

// A flag read through the integer type I: set when that number is not 0 (a signed 8-bit read
// makes 256 clear and -1 set).
template <class I, class Obj>
inline void ReadFlagVia(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = Number<I>(*v) != 0;
}

}  // namespace Proto::detail
