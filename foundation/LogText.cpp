#include "foundation/LogText.h"

#include "foundation/Text.h"

namespace Common {

namespace {

// The length of the well-formed UTF-8 sequence at the front of `rest`, whose first byte is 0x80
// or above; 0 when none starts there (a stray continuation byte, an overlong form, a surrogate,
// a code point above U+10FFFF, a sequence cut short).
std::size_t Utf8Length(std::string_view rest)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
    const unsigned char c = at(0);
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (rest.size() < n || at(1) < low || at(1) > high)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (at(i) < 0x80 || at(i) > 0xBF)
            return 0;
    return n;
}

bool IsPlainAscii(char c)
{
    return static_cast<unsigned char>(c - 0x20) < 0x5F;  // 0x20 to 0x7E
}

// What starts at the front of `rest` (not a plain ASCII byte): `size` bytes, to be escaped or kept.
struct Unit {
    std::size_t size;
    bool escaped;
};

Unit UnitAt(std::string_view rest)
{
    const auto c = static_cast<unsigned char>(rest[0]);
    if (c < 0x80)
        return {1, c < 0x20 || c == 0x7F};
    const std::size_t n = Utf8Length(rest);
    if (n == 0)
        return {1, true};
    // U+0080 to U+009F, the C1 controls.
    if (c == 0xC2 && static_cast<unsigned char>(rest[1]) <= 0x9F)
        return {2, true};
    return {n, false};
}

// The offset of the first byte to escape; the text's size when there is none. Plain ASCII, what
// nearly every line is made of, costs one comparison a byte.
std::size_t FirstEscaped(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        if (IsPlainAscii(text[i])) {
            ++i;
            continue;
        }
        const Unit u = UnitAt(text.substr(i));
        if (u.escaped)
            return i;
        i += u.size;
    }
    return text.size();
}

bool Contains(std::string_view s, std::string_view part)
{
    return s.find(part) != std::string_view::npos;
}

}  // namespace

bool HasControls(std::string_view text)
{
    return FirstEscaped(text) != text.size();
}

void AppendEscapedControls(std::string_view text, std::string& out)
{
    std::size_t i = FirstEscaped(text);
    out.reserve(out.size() + text.size() + (i == text.size() ? 0 : 16));
    out.append(text.substr(0, i));
    while (i < text.size()) {
        if (IsPlainAscii(text[i])) {
            out += text[i++];
            continue;
        }
        const Unit u = UnitAt(text.substr(i));
        if (!u.escaped) {
            out.append(text.substr(i, u.size));
            i += u.size;
            continue;
        }
        for (std::size_t k = 0; k < u.size; ++k, ++i) {
            char hi, lo;
            hexchar(static_cast<unsigned char>(text[i]), hi, lo);
            out += "\\x";
            out += hi;
            out += lo;
        }
    }
}

std::string EscapeControls(std::string_view text)
{
    std::string out;
    AppendEscapedControls(text, out);
    return out;
}

std::string RedactTarget(std::string_view target)
{
    const size_t q = target.find('?');
    if (q == std::string_view::npos)
        return std::string(target);
    std::string out(target.substr(0, q + 1));
    const std::string_view query = target.substr(q + 1);
    size_t start = 0;
    bool first = true;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view part = query.substr(start, end - start);
        if (!first)
            out += '&';
        first = false;
        const size_t eq = part.find('=');
        // Decoded as the readers of query tokens decode it: "%74=..." is the token "t" too.
        std::string key = URLDecode(part.substr(0, eq));
        for (auto& c : key)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        const bool secret = key == "t" || Contains(key, "token") || Contains(key, "password") ||
                            Contains(key, "secret") || Contains(key, "key");
        if (eq != std::string_view::npos && secret) {
            out.append(part.substr(0, eq + 1));
            out += "***";
        } else {
            out.append(part);
        }
        start = end + 1;
    }
    return out;
}

}  // namespace Common
