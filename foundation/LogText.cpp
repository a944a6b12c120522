#include "foundation/LogText.h"

#include "foundation/Text.h"

namespace Common {

namespace {

// The number of bytes at the front of `rest` that form one control character (0: none).
std::size_t ControlAt(std::string_view rest)
{
    const auto c = static_cast<unsigned char>(rest[0]);
    if (c < 0x20 || c == 0x7F)
        return 1;
    if (c == 0xC2 && rest.size() > 1) {
        const auto next = static_cast<unsigned char>(rest[1]);
        if (next >= 0x80 && next <= 0x9F)
            return 2;
    }
    return 0;
}

bool Contains(std::string_view s, std::string_view part)
{
    return s.find(part) != std::string_view::npos;
}

}  // namespace

bool HasControls(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
        if (ControlAt(text.substr(i)) != 0)
            return true;
    return false;
}

void AppendEscapedControls(std::string_view text, std::string& out)
{
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = ControlAt(text.substr(i));
        if (n == 0) {
            out += text[i++];
            continue;
        }
        for (std::size_t k = 0; k < n; ++k, ++i) {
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
