/*
 * Parses a media type strictly from left to right and rebuilds it in one stable spelling. The
 * readers share a position that they move forward, and they append to the caller's string as they
 * go, so after a false return that string may hold a partial piece. CanonicalMediaType then drops
 * everything and answers with kOctetStream.
 */
#include "foundation/MediaType.h"

namespace Common {

namespace {

bool IsTokenChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // The separators "/", ";", "=" and the double quote are not in this set, so each of them ends
    // a token.
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return kMarks.find(c) != std::string_view::npos;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads a token at `at` into `out` (lower case when asked); false when there is none.
bool ReadToken(std::string_view text, size_t& at, std::string& out, bool lower)
{
    const size_t from = at;
    for (; at < text.size() && IsTokenChar(text[at]); ++at)
        out += lower ? Lower(text[at]) : text[at];
    return at > from;
}

// Reads a quoted string at `at` (which holds the opening quote) into `out` as written, quotes
// included; false when it is not closed or holds a byte outside visible ASCII, space and tab.
bool ReadQuoted(std::string_view text, size_t& at, std::string& out)
{
    out += '"';
    for (++at; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"') {
            out += '"';
            ++at;
            return true;
        }
        // The backslash and the byte after it are copied as a pair, so an escaped quote does not
        // close the string.
        if (c == '\\') {
            if (++at == text.size())
                return false;
            const auto escaped = static_cast<unsigned char>(text[at]);
            if (escaped != '\t' && (escaped < 0x20 || escaped > 0x7E))
                return false;
            out += '\\';
            out += static_cast<char>(escaped);
            continue;
        }
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
        out += static_cast<char>(c);
    }
    return false;
}

void SkipSpace(std::string_view text, size_t& at)
{
    while (at < text.size() && IsSpace(text[at]))
        ++at;
}

}  // namespace

// For example, " Text/HTML ; Charset=UTF-8;" gives "text/html; charset=UTF-8": the type and the
// name are lowered, the value keeps its case and the last, empty parameter vanishes.
std::string CanonicalMediaType(std::string_view text)
{
    std::string out;
    size_t at = 0;
    SkipSpace(text, at);
    if (!ReadToken(text, at, out, true) || at == text.size() || text[at] != '/')
        return std::string(kOctetStream);
    out += '/';
    ++at;
    if (!ReadToken(text, at, out, true))
        return std::string(kOctetStream);
    for (;;) {
        SkipSpace(text, at);
        if (at == text.size())
            return out;
        if (text[at] != ';')
            return std::string(kOctetStream);
        ++at;
        SkipSpace(text, at);
        if (at == text.size() || text[at] == ';')
            continue;  // an empty parameter
        std::string parameter = "; ";
        if (!ReadToken(text, at, parameter, true) || at == text.size() || text[at] != '=')
            return std::string(kOctetStream);
        parameter += '=';
        ++at;
        // White space around "=" is not skipped, so "a= b" fails here, as does a missing value.
        const bool value = at < text.size() &&
                           (text[at] == '"' ? ReadQuoted(text, at, parameter) : ReadToken(text, at, parameter, false));
        if (!value)
            return std::string(kOctetStream);
        out += parameter;
    }
}

std::string_view MediaTypeEssence(std::string_view canonical)
{
    // Without parameters find gives npos, and substr then returns the whole text.
    return canonical.substr(0, canonical.find(';'));
}

}  // namespace Common
