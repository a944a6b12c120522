#pragma once
// Reading and writing of the flat hand-built records (sources of this folder only).
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "foundation/Log.h"
#include "foundation/Screen.h"

namespace API::detail {

using nlohmann::json;

// Parses the whole text; a syntax error is logged at critical level with `what` ("api::x") and
// gives false. `read` sees the document only when it is an object.
template <class Read>
bool ParseRecord(std::string_view text, const char* what, Read&& read)
{
    json doc;
    try {
        doc = json::parse(text, nullptr, true, false);
    } catch (const json::parse_error& e) {
        Common::ErrorLog()->critical("{} :: error parse json (byte: {}, what: {})", what, e.byte, e.what());
        return false;
    }
    if (doc.is_object())
        read(doc);
    return true;
}

// One member as its type reads it: texts only from strings; signed and unsigned 64-bit numbers
// from numbers; unsigned 32-bit numbers and flags (one byte, true when not 0) also from booleans.
// Any other type raises the library's type error.
template <class T>
void ReadMember(const json& object, const char* key, T& member)
{
    const auto it = object.find(key);
    if (it == object.end())
        return;
    if constexpr (std::is_same_v<T, bool>)
        member = it->template get<std::uint8_t>() != 0;
    else
        member = it->template get<T>();
}

// Writes members as "key":value, separated by commas, without white space.
class RecordWriter {
public:
    RecordWriter() { out_ = "{"; }

    void Text(const char* key, std::string_view value)
    {
        Key(key);
        out_ += '"';
        Common::JSON::ScreenTo(out_, value);
        out_ += '"';
    }
    template <class T>
    void Number(const char* key, T value)
    {
        Key(key);
        if constexpr (std::is_same_v<T, bool>)
            out_ += value ? '1' : '0';
        else
            out_ += std::to_string(value);
    }
    void Raw(const char* key, std::string_view value)
    {
        Key(key);
        out_ += value;
    }
    std::string Done()
    {
        out_ += '}';
        return std::move(out_);
    }

private:
    void Key(const char* key)
    {
        if (out_.size() > 1)
            out_ += ',';
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string out_;
};

}  // namespace API::detail
