#pragma once
// Quoting and escaping of texts for hand-written JSON and for HTML.
#include <string>
#include <string_view>

// A double quote, the text unchanged, a double quote. Escapes nothing.
std::string quot(std::string_view text);

namespace Common {
namespace JSON {
// The text escaped for use inside a JSON string (no quotes added); "/" becomes "\/".
std::string Screen(std::string_view text);
// Appends Screen(text) to out, without a temporary.
void ScreenTo(std::string& out, std::string_view text);
}  // namespace JSON
namespace HTML {
// The text with the five HTML special characters replaced by entities.
std::string Screen(std::string_view text);
// The inverse of Screen: its five entities ("&quot;", "&amp;", "&apos;", "&lt;", "&gt;") replaced
// by their characters, left to right; any other "&" stays as it is. Unscreen(Screen(t)) is t.
std::string Unscreen(std::string_view text);
}  // namespace HTML
}  // namespace Common
