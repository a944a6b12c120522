#pragma once
// Reading the members of a request body with the JSON library (sources of this folder only).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/ViewJson.h"

namespace Processor {

// The body as a JSON object; none when it is not JSON or not an object.
inline std::optional<nlohmann::json> ParseObject(std::string_view body)
{
    nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// Status `code` and the error object {"message":text,"result":code}.
inline std::string Failure(int* status, int code, const char* text)
{
    *status = code;
    return Dump(JsonError(code, text));
}

// The refusal of a text past its bound (foundation/TextLimits.h): "<what> <field> is too long".
inline std::string TooLongText(std::string_view what, std::string_view field)
{
    return std::string(what) + " " + std::string(field) + " is too long";
}

// Status 400 and the error object of TooLongText.
inline std::string TooLong(int* status, std::string_view what, std::string_view field)
{
    return Failure(status, 400, TooLongText(what, field).c_str());
}

// Runs `read`, which takes members out of a body. A member of another JSON type than `read`
// expects (a text for a number, an entry that is not an object) gives the 400 "Bad request"
// reply; none when every member could be read.
template <class Read>
std::optional<std::string> ReadMembers(int* status, Read&& read)
{
    try {
        read();
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return Failure(status, 400, "Bad request");
    }
}

}  // namespace Processor
