#include "protocol/detail/Wire.h"

#include <spdlog/spdlog.h>

#include "foundation/Log.h"

#include <stdexcept>

namespace Proto::detail {

void ThrowKeyNotFound()
{
    // The same text on every standard library.
    throw std::out_of_range("map::at:  key not found");
}

bool ParseText(std::string_view text, const std::string& wire, Json& doc)
{
    try {
        doc = Json::parse(text.begin(), text.end(), nullptr, true, false);
        return true;
    } catch (const Json::parse_error& e) {
        Common::ErrorLog()->critical("proto::{0} :: error parse json (byte: {1}, what: {2})", wire, e.byte, e.what());
        return false;
    }
}

const JsonMap& AsMap(const Json& value)
{
    if (const auto* m = value.get_ptr<const Json::object_t*>())
        return *m;
    // Not an object: let the library raise its own type error ("type must be object, but is ...").
    (void)value.get<JsonMap>();
    throw std::logic_error("unreachable");
}

const Json& At(const JsonMap& obj, std::string_view key)
{
    auto it = obj.find(key);
    if (it == obj.end())
        ThrowKeyNotFound();
    return it->second;
}

const Json& At(const Json& obj, std::string_view key)
{
    return At(AsMap(obj), key);
}

const Json& Payload(const Json& doc, const std::string& wire)
{
    return At(AsMap(doc), wire);
}

}  // namespace Proto::detail
