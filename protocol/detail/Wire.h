#pragma once
// Reading and writing helpers shared by the protocol records. Included by record sources only.
//
// Reading follows the library's own conversions: fields of 32 bits and less also take true/false
// and fractions, exact std::int64_t/std::uint64_t fields refuse booleans, a flag is read through
// an unsigned 8-bit number (256 is clear) unless read through 32 bits or as a JSON boolean.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Screen.h"
#include "protocol/Json.h"

namespace Proto::detail {

using Json = nlohmann::json;
static_assert(std::is_same_v<JsonMap, Json::object_t>);

// Parses a whole client message. A malformed text is logged on the "Error" logger at critical
// level ("proto::<wire> :: error parse json (byte: N, what: ...)") and gives false; nothing else
// is caught.
bool ParseText(std::string_view text, const std::string& wire, Json& doc);

// The payload of a parsed message: the top level must be an object (else the library's type
// error) and must hold the wire name (else std::out_of_range "map::at:  key not found").
const Json& Payload(const Json& doc, const std::string& wire);

// An object as the library's map; anything else raises the library's type error.
const JsonMap& AsMap(const Json& value);

// The member of a map that must be present: std::out_of_range "map::at:  key not found" if not.
const Json& At(const JsonMap& obj, std::string_view key);
const Json& At(const Json& obj, std::string_view key);

[[noreturn]] void ThrowKeyNotFound();

// The value under key, or nullptr when absent.
inline const Json* Find(const Json& obj, std::string_view key)
{
    if (!obj.is_object())
        return nullptr;
    const auto& m = *obj.get_ptr<const Json::object_t*>();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}
inline const Json* Find(const JsonMap& obj, std::string_view key)
{
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

// Converts the value under key into out when the key is present (the library's conversion).
template <class Obj, class T>
inline void Read(const Obj& obj, std::string_view key, T& out)
{
    if (const Json* v = Find(obj, key)) {
        if constexpr (std::is_enum_v<T>)
            static_assert(!std::is_enum_v<T>, "read an enumeration through ReadEnum");
        else
            v->get_to(out);
    }
}

// An enumeration read through the integer type I.
template <class I, class Obj, class E>
inline void ReadEnum(const Obj& obj, std::string_view key, E& out)
{
    if (const Json* v = Find(obj, key))
        out = static_cast<E>(v->template get<I>());
}

// A flag read as a number: set when its low 8 bits are not 0.
template <class Obj>
inline void ReadFlag(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = v->template get<std::uint8_t>() != 0;
}

// A flag read through an unsigned 32-bit number.
template <class Obj>
inline void ReadFlag32(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = v->template get<std::uint32_t>() != 0;
}

// A flag read as a JSON boolean only.
template <class Obj>
inline void ReadBool(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = v->template get<bool>();
}

// Writes key/value pairs into a message text, with "," only between pairs.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // A quoted key and ":"; the value follows.
    Writer& Key(std::string_view key)
    {
        if (!first_)
            out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
        return *this;
    }
    Writer& Str(std::string_view key, std::string_view value)
    {
        Key(key);
        return RawStr(value);
    }
    template <class I>
    Writer& Int(std::string_view key, I value)
    {
        Key(key);
        return RawInt(value);
    }
    // ":1" when set, nothing when clear.
    Writer& Flag(std::string_view key, bool value)
    {
        if (value)
            Key(key).out_ += '1';
        return *this;
    }
    // ":true" when set, nothing when clear.
    Writer& FlagTrue(std::string_view key, bool value)
    {
        if (value)
            Key(key).out_ += "true";
        return *this;
    }
    // Text written as it is (a nested record's Serialize, an array).
    Writer& Raw(std::string_view key, std::string_view json)
    {
        Key(key);
        out_ += json;
        return *this;
    }

    Writer& RawStr(std::string_view value)
    {
        out_ += '"';
        Common::JSON::ScreenTo(out_, value);
        out_ += '"';
        return *this;
    }
    template <class I>
    Writer& RawInt(I value)
    {
        static_assert(std::is_integral_v<I>);
        char buf[24];
        char* p = buf + sizeof buf;
        using U = std::make_unsigned_t<I>;
        bool neg = false;
        U u;
        if constexpr (std::is_signed_v<I>) {
            neg = value < 0;
            u = neg ? static_cast<U>(0) - static_cast<U>(value) : static_cast<U>(value);
        } else {
            u = value;
        }
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg)
            *--p = '-';
        out_.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
        return *this;
    }

    bool empty() const { return first_; }
    std::string& out() { return out_; }

private:
    std::string& out_;
    bool first_ = true;
};

// "{"<wire>":{" ... the caller's pairs ... "}}" for object payloads.
inline void BeginObject(std::string& out, std::string_view wire)
{
    out += "{\"";
    out += wire;
    out += "\":{";
}
inline void EndObject(std::string& out) { out += "}}"; }
// "{"<wire>":[" ... items ... "]}" for list payloads.
inline void BeginList(std::string& out, std::string_view wire)
{
    out += "{\"";
    out += wire;
    out += "\":[";
}
inline void EndList(std::string& out) { out += "]}"; }

// A list of records as "[a,b,...]" from their Serialize texts.
template <class Rec>
inline void AppendList(std::string& out, const std::vector<Rec>& items)
{
    out += '[';
    bool first = true;
    for (const auto& it : items) {
        if (!first)
            out += ',';
        first = false;
        out += it.Serialize();
    }
    out += ']';
}

}  // namespace Proto::detail
