#pragma once
// Reading and writing helpers shared by the protocol records. Included by record sources only.
//
// Reading follows the library's own conversions: fields of 32 bits and less also take true/false
// and fractions, 64-bit fields take numbers only (booleans raise), a flag is read through an
// unsigned 8-bit number (256 is clear) unless read through 32 bits or as a JSON boolean.
// Fractions are truncated; a number that does not fit keeps only its low bits.
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Screen.h"
#include "protocol/Json.h"
#include "protocol/JsonLimit.h"
#include "protocol/detail/Keys.h"

namespace Proto::detail {

using Json = nlohmann::json;
static_assert(std::is_same_v<JsonMap, Json::object_t>);

// Parses a whole client message. A malformed text is logged on the "Error" logger at critical
// level ("proto::<wire> :: error parse json (byte: N, what: ...)") and gives false; nothing else
// is caught.
bool ParseText(std::string_view text, std::string_view wire, Json& doc);

// Parses a whole text strictly (no comments, nothing after the value); raises the library's
// parse error. For records that report failures their own way.
// A text nested deeper than kMaxJsonDepth raises a parse error before anything is built.
Json ParseStrict(std::string_view text);

// The library's parse error text without the echo of the offending input ("; last read: '...'"):
// the echo may hold a piece of a password or token from a malformed logon text.
std::string ParseErrorText(const Json::parse_error& e);

// The payload of a parsed message: the top level must be an object (else the library's type
// error) and must hold the wire name (else std::out_of_range "map::at:  key not found").
const Json& Payload(const Json& doc, std::string_view wire);

// An object as the library's map; anything else raises the library's type error.
const JsonMap& AsMap(const Json& value);

// The member of a map that must be present: std::out_of_range "map::at:  key not found" if not.
const Json& At(const JsonMap& obj, std::string_view key);
const Json& At(const Json& obj, std::string_view key);

[[noreturn]] void ThrowKeyNotFound();

// The value under key, or nullptr when absent (or when obj is not an object).
inline const Json* Find(const Json& obj, std::string_view key)
{
    const auto* m = obj.get_ptr<const Json::object_t*>();
    if (!m)
        return nullptr;
    auto it = m->find(key);
    return it == m->end() ? nullptr : &it->second;
}
inline const Json* Find(const JsonMap& obj, std::string_view key)
{
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

// The low 64 bits of a fraction truncated toward zero (0 for infinities). A plain cast would be
// undefined for values out of the target's range.
std::uint64_t FractionBits(double d);

// A JSON value as the integer type T, with the conversions described at the top of this file.
// Anything else raises the library's type error ("type must be number, but is ...").
template <class T>
inline T Number(const Json& v)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    switch (v.type()) {
    case Json::value_t::number_integer:
        return static_cast<T>(*v.get_ptr<const Json::number_integer_t*>());
    case Json::value_t::number_unsigned:
        return static_cast<T>(*v.get_ptr<const Json::number_unsigned_t*>());
    case Json::value_t::number_float:
        return static_cast<T>(FractionBits(*v.get_ptr<const Json::number_float_t*>()));
    case Json::value_t::boolean:
        if constexpr (sizeof(T) < 8)
            return static_cast<T>(*v.get_ptr<const Json::boolean_t*>() ? 1 : 0);
        else
            break;
    default:
        break;
    }
    // The library raises its own type error for this value (a boolean included: its exact
    // 64-bit conversions refuse booleans).
    (void)v.get<std::int64_t>();
    return 0;
}

// The string of a JSON value; anything else raises the library's type error.
inline const std::string& String(const Json& v)
{
    if (const auto* s = v.get_ptr<const std::string*>())
        return *s;
    (void)v.get<std::string>();  // raises "type must be string, but is ..."
    throw std::logic_error("unreachable");
}

// Converts the value under key into out when the key is present.
template <class Obj, class T>
inline void Read(const Obj& obj, std::string_view key, T& out)
{
    static_assert(!std::is_enum_v<T>, "read an enumeration through ReadEnum");
    if (const Json* v = Find(obj, key)) {
        if constexpr (std::is_same_v<T, bool>)
            out = v->template get<bool>();
        else if constexpr (std::is_integral_v<T>)
            out = Number<T>(*v);
        else if constexpr (std::is_same_v<T, std::string>)
            out = String(*v);
        else
            v->get_to(out);
    }
}

// A string member read when present; anything but a string raises the library's type error.
template <class Obj>
inline void ReadString(const Obj& obj, std::string_view key, std::string& out)
{
    if (const Json* v = Find(obj, key))
        out = String(*v);
}

// An enumeration read through the integer type I.
template <class I, class Obj, class E>
inline void ReadEnum(const Obj& obj, std::string_view key, E& out)
{
    static_assert(std::is_enum_v<E>);
    if (const Json* v = Find(obj, key))
        out = static_cast<E>(Number<I>(*v));
}

// A flag read as a number: set when its low 8 bits are not 0.
template <class Obj>
inline void ReadFlag(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = Number<std::uint8_t>(*v) != 0;
}

// A flag read through an unsigned 32-bit number.
template <class Obj>
inline void ReadFlag32(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = Number<std::uint32_t>(*v) != 0;
}

// A flag read as a JSON boolean only.
template <class Obj>
inline void ReadBool(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = v->template get<bool>();
}

// Table-driven reading of a record's optional members. A record lists its keys sorted by byte
// value, as the library's map holds them, so one pass over both reads every member the record
// knows; members it does not know are skipped. Only the order in which present keys are read
// differs from reading them one by one, and that shows only when reading fails.
template <class Rec>
struct Field {
    std::string_view key;
    void (*read)(Rec& rec, const Json& value);
};

template <class Rec, std::size_t N>
constexpr bool SortedByKey(const std::array<Field<Rec>, N>& table)
{
    for (std::size_t i = 1; i < N; ++i)
        if (!(table[i - 1].key < table[i].key))
            return false;
    return true;
}

template <class Rec, std::size_t N>
inline void ReadFields(const JsonMap& obj, const std::array<Field<Rec>, N>& table, Rec& rec)
{
    std::size_t i = 0;
    for (const auto& [key, value] : obj) {
        int order = -1;
        while (i < N && (order = table[i].key.compare(key)) < 0)
            ++i;
        if (i == N)
            return;
        if (order == 0)
            table[i++].read(rec, value);
    }
}

template <class T>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
    using Class = C;
    using Type = T;
};

// Field readers for a data member M, each with the conversion its name says.
template <auto M>
void SetString(typename MemberOf<decltype(M)>::Class& rec, const Json& v)
{
    rec.*M = String(v);
}
template <auto M>
void SetNumber(typename MemberOf<decltype(M)>::Class& rec, const Json& v)
{
    rec.*M = Number<typename MemberOf<decltype(M)>::Type>(v);
}
// An enumeration read through the integer type I.
template <class I, auto M>
void SetEnum(typename MemberOf<decltype(M)>::Class& rec, const Json& v)
{
    rec.*M = static_cast<typename MemberOf<decltype(M)>::Type>(Number<I>(v));
}
// A flag read through 8 bits (256 is clear).
template <auto M>
void SetFlag(typename MemberOf<decltype(M)>::Class& rec, const Json& v)
{
    rec.*M = Number<std::uint8_t>(v) != 0;
}
// A flag read through 32 bits.
template <auto M>
void SetFlag32(typename MemberOf<decltype(M)>::Class& rec, const Json& v)
{
    rec.*M = Number<std::uint32_t>(v) != 0;
}

// Visits the elements of a value as the library iterates it: an array's elements, an object's
// member values, nothing for null, any other value once as itself.
template <class F>
inline void ForEachElement(const Json& value, F&& f)
{
    for (const auto& el : value)
        f(el);
}

// Reads the records of a list payload: each element must be an object (else the library's type
// error) and is appended when its record's Parse returns true.
template <class Rec>
inline void ReadRecords(const Json& value, std::vector<Rec>& out)
{
    if (value.is_array())
        out.reserve(out.size() + value.size());
    ForEachElement(value, [&](const Json& el) {
        const JsonMap& m = AsMap(el);
        Rec rec;
        if (rec.Parse(m))
            out.push_back(std::move(rec));
    });
}

// "avatar_hashes": user id to the 64-character digest of the avatar the client holds. Only a
// JSON object is read; a member whose name does not start with a decimal id of at least 1, whose
// value is not a string of exactly 64 bytes, or that would make the map hold more than 10,000
// entries is skipped by itself. The first digest read for an id stays.
void ReadAvatarHashes(const Json* value, std::unordered_map<std::int64_t, std::string>& out);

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
    // The string only when it is not empty.
    Writer& StrIf(std::string_view key, std::string_view value)
    {
        if (!value.empty())
            Str(key, value);
        return *this;
    }
    template <class I>
    Writer& Int(std::string_view key, I value)
    {
        Key(key);
        return RawInt(value);
    }
    // The number only when it is not 0.
    template <class I>
    Writer& IntIf(std::string_view key, I value)
    {
        if (value != 0)
            Int(key, value);
        return *this;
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
        AppendInt(out_, value);
        return *this;
    }

    template <class I>
    static void AppendInt(std::string& out, I value)
    {
        static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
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
        out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
    }

    bool empty() const { return first_; }
    std::string& out() { return out_; }

private:
    std::string& out_;
    bool first_ = true;
};

// key, then the map as an object of quoted decimal ids and escaped digests.
void WriteAvatarHashes(Writer& w, std::string_view key, const std::unordered_map<std::int64_t, std::string>& hashes);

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

// A list of records as "[a,b,...]". Records with SerializeTo(std::string&) append in place.
template <class Rec>
inline void AppendItems(std::string& out, const std::vector<Rec>& items)
{
    bool first = true;
    for (const auto& it : items) {
        if (!first)
            out += ',';
        first = false;
        if constexpr (requires { it.SerializeTo(out); })
            it.SerializeTo(out);
        else
            out += it.Serialize();
    }
}
template <class Rec>
inline void AppendList(std::string& out, const std::vector<Rec>& items)
{
    out += '[';
    AppendItems(out, items);
    out += ']';
}

// A whole list payload message: {"<wire>":[items]}.
template <class Rec>
inline std::string ListMessage(std::string_view wire, const std::vector<Rec>& items, std::size_t per_item = 64)
{
    std::string out;
    out.reserve(wire.size() + 8 + items.size() * per_item);
    BeginList(out, wire);
    AppendItems(out, items);
    EndList(out);
    return out;
}

}  // namespace Proto::detail
