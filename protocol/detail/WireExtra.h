#pragma once
// Number reading for the media, signalling and chat records. Included by record sources only.
//
// The library converts a JSON fraction to an integer with a plain cast, which is undefined for a
// fraction beyond the target's range (a client may send 1e300). These helpers give the same
// results as the library's conversions everywhere else, and a defined one there: the fraction is
// truncated toward zero and cut to the field's width like an integer; a fraction beyond the
// 64-bit range reads as 0.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "protocol/detail/Wire.h"

namespace Proto::detail {

template <class T>
inline T FromFraction(double d)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    const double t = std::trunc(d);
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0)
        return static_cast<T>(static_cast<std::int64_t>(t));
    if constexpr (std::is_same_v<T, std::uint64_t>) {
        if (t >= 0 && t < 18446744073709551616.0)
            return static_cast<std::uint64_t>(t);
    }
    return 0;  // beyond 64 bits, infinite or not a number
}

// The value as the integer T with the library's rules: integers keep their low bits, booleans are
// 1 and 0 except for exact 64-bit types, anything else raises the library's type error.
template <class T>
inline T Number(const Json& v)
{
    if (const auto* f = v.get_ptr<const Json::number_float_t*>())
        return FromFraction<T>(*f);
    return v.get<T>();
}

// Converts the value under key into out when the key is present.
template <class T, class Obj>
inline void ReadNum(const Obj& obj, std::string_view key, T& out)
{
    if (const Json* v = Find(obj, key))
        out = Number<T>(*v);
}

// An enumeration read through the integer type I.
template <class I, class Obj, class E>
inline void ReadNumEnum(const Obj& obj, std::string_view key, E& out)
{
    if (const Json* v = Find(obj, key))
        out = static_cast<E>(Number<I>(*v));
}

// A flag read through the integer type I: set when that number is not 0.
template <class I, class Obj>
inline void ReadFlagVia(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = Number<I>(*v) != 0;
}

// The payload of a parsed message as an object, or nullptr when it is not one (a record then keeps
// its defaults). Raises as Payload does.
inline const JsonMap* ObjectPayload(const Json& doc, const std::string& wire)
{
    const Json& payload = Payload(doc, wire);
    return payload.is_object() ? &AsMap(payload) : nullptr;
}

// Calls fn for every element of a value as the library iterates it: the elements of an array,
// the member values of an object, nothing for null, any other value once as itself.
template <class Fn>
inline void ForEachElement(const Json& value, Fn&& fn)
{
    for (const Json& element : value)
        fn(element);
}

}  // namespace Proto::detail
