#pragma once
// Media types (Content-Type values) as stored content keeps and serves them: exactly one
// well-formed "type/subtype" with its parameters, or "application/octet-stream".
#include <string>
#include <string_view>

namespace Common {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// One media type in a stable form: "type/subtype" in lower case, then each parameter as
// "; name=value" (name in lower case, value as given: a token or a quoted string). White space
// around the parts is dropped, and so are empty parameters. Anything else, a list of types
// ("image/png,text/html") or an empty text included, gives "application/octet-stream".
std::string CanonicalMediaType(std::string_view text);

// The "type/subtype" part of a media type in canonical form (the text up to its first ";").
std::string_view MediaTypeEssence(std::string_view canonical);

}  // namespace Common
