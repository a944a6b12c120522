/*
 * Escapes texts for JSON strings and HTML, and turns HTML entities back into characters. Both
 * directions work byte by byte in one pass, so what has been written is not looked at again. UTF-8
 * sequences pass through unchanged, since only ASCII characters are replaced.
 */
#include "foundation/Screen.h"

#include <algorithm>
#include <iterator>
#include <utility>

std::string quot(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

namespace Common {
namespace JSON {

// The text must not point into out: the reserve and the appends may move out's buffer while the
// text is still being read.
void ScreenTo(std::string& out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size());
    const char* run = text.data();  // start of the bytes copied unchanged
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p != end; ++p) {
        // Unsigned, so that bytes from 0x80 up do not turn negative and count as controls.
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/')
            continue;
        // Copies the pending run up to this byte and starts the next run after it, since the byte
        // itself is written escaped.
        out.append(run, p);
        run = p + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(run, end);
}

std::string Screen(std::string_view text)
{
    std::string out;
    ScreenTo(out, text);
    return out;
}

}  // namespace JSON

namespace HTML {

std::string Screen(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Unscreen(std::string_view text)
{
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        const auto entity = rest.front() == '&'
                                ? std::find_if(std::begin(kEntities), std::end(kEntities),
                                               [&](const auto& e) { return rest.starts_with(e.first); })
                                : std::end(kEntities);
        if (entity == std::end(kEntities)) {
            out += rest.front();
            ++i;
        } else {
            // Skipping the whole entity keeps its "&" from starting another: "&amp;lt;" becomes
            // "&lt;" and not "<".
            out += entity->second;
            i += entity->first.size();
        }
    }
    return out;
}

}  // namespace HTML
}  // namespace Common
