#pragma once
// Reading helpers of the media, signalling and chat records. Included by record sources only.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "protocol/detail/Wire.h"

namespace Proto::detail {

// The payload of a parsed message as an object, or nullptr when it is not one (the record then
// keeps its defaults). Raises as Payload does.
inline const JsonMap* ObjectPayload(const Json& doc, std::string_view wire)
{
    const Json& payload = Payload(doc, wire);
    return payload.get_ptr<const Json::object_t*>();
}
// The same in a tree the caller owns, so that its strings may be moved out.
inline JsonMap* ObjectPayload(Json& doc, std::string_view wire)
{
    // Payload only finds the member; the tree itself is not constant.
    Json& payload = const_cast<Json&>(Payload(doc, wire));
    return payload.get_ptr<Json::object_t*>();
}

// A flag read through the integer type I: set when that number is not 0 (a signed 8-bit read
// makes 256 clear and -1 set).
template <class I, class Obj>
inline void ReadFlagVia(const Obj& obj, std::string_view key, bool& out)
{
    if (const Json* v = Find(obj, key))
        out = Number<I>(*v) != 0;
}

// The keys of one record. Lookup finds all of them in one ordered walk over the object instead of
// one tree search per key; the record then reads the members in its own key order, so the first
// failure is the one a key-by-key reading would meet.
template <std::size_t N>
class KeyTable {
public:
    constexpr explicit KeyTable(const std::array<std::string_view, N>& keys) : keys_(keys)
    {
        for (std::size_t i = 0; i < N; ++i)
            sorted_[i] = i;
        std::sort(sorted_.begin(), sorted_.end(), [this](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
    }

    // The member under each key, in the order the keys were given; nullptr for an absent key.
    // With a mutable object the pointers are mutable too (its strings may be moved out).
    template <class Map>
    auto Lookup(Map& obj) const
    {
        using Ptr = std::conditional_t<std::is_const_v<Map>, const Json*, Json*>;
        std::array<Ptr, N> found{};
        auto it = obj.begin();
        std::size_t k = 0;
        while (it != obj.end() && k < N) {
            const std::size_t index = sorted_[k];
            const int c = std::string_view(it->first).compare(keys_[index]);
            if (c < 0) {
                ++it;
            } else if (c > 0) {
                ++k;
            } else {
                found[index] = &it->second;
                ++it;
                ++k;
            }
        }
        return found;
    }

private:
    std::array<std::string_view, N> keys_;
    std::array<std::size_t, N> sorted_{};
};

// A string member taken into out when present: moved out of a mutable tree, copied from a constant
// one. Anything but a string raises the library's type error.
inline void TakeString(Json* v, std::string& out)
{
    if (!v)
        return;
    if (auto* s = v->get_ptr<std::string*>())
        out = std::move(*s);
    else
        (void)v->get<std::string>();
}
inline void TakeString(const Json* v, std::string& out)
{
    if (!v)
        return;
    if (const auto* s = v->get_ptr<const std::string*>())
        out = *s;
    else
        (void)v->get<std::string>();
}

// A number member converted into out when present.
template <class T>
inline void TakeNumber(const Json* v, T& out)
{
    if (v)
        out = Number<T>(*v);
}

// An enumeration member read through the integer type I when present.
template <class I, class E>
inline void TakeEnum(const Json* v, E& out)
{
    static_assert(std::is_enum_v<E>);
    if (v)
        out = static_cast<E>(Number<I>(*v));
}

}  // namespace Proto::detail
