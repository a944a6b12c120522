/*
 * Turns the text of a chat message into the title and body of a push notification. PushBody picks
 * the text out of a JSON object or takes it as it is, PushPlainText strips the markup line by line
 * with an ordered table of regular expressions, and CutUtf8 shortens the result. Empty results
 * fall back to the default text.
 */
#include "hub/chat/PushText.h"

#include <regex>

#include <nlohmann/json.hpp>

namespace Processor {

namespace {

struct Replacement {
    std::regex pattern;
    const char* with;
};

// The patterns are compiled on the first call and kept. Their order matters, since each rule works
// on the output of the one before.
const std::vector<Replacement>& Replacements()
{
    using std::regex;
    static const std::vector<Replacement> rules = [] {
        const auto cs = regex::ECMAScript;
        const auto ci = regex::ECMAScript | regex::icase;
        std::vector<Replacement> r;
        // The blank after the marker is required, so "-5" or "#tag" at the start of a line stays
        // as it is.
        r.push_back({regex(R"(^[[:space:]]*(#{1,6}|[-*+]|[0-9]+[.)])[[:space:]]+)", cs), ""});
        // Must run before the plain link rule, which would turn "![cat](u)" into "!cat". The three
        // attachment rules precede it for the same reason: their labels would lose the kind.
        r.push_back({regex(R"(!\[([^\]]*)\]\([^)]+\))", cs), "Фото: $1"});
        r.push_back({regex(R"(\[Video:\s*([^\]]+)\]\([^)]+\))", ci), "Видео: $1"});
        r.push_back({regex(R"(\[Audio:\s*([^\]]+)\]\([^)]+\))", ci), "Аудио: $1"});
        r.push_back({regex(R"(\[File:\s*([^\]]+)\]\([^)]+\))", ci), "Файл: $1"});
        r.push_back({regex(R"(\[([^\]]+)\]\([^)]+\))", cs), "$1"});
        // Double stars go before single ones, so the rule for one star meets only what is left.
        r.push_back({regex(R"(\*\*([^*]+)\*\*)", cs), "$1"});
        r.push_back({regex(R"(__([^_]+)__)", cs), "$1"});
        r.push_back({regex(R"(~~([^~]+)~~)", cs), "$1"});
        r.push_back({regex(R"(`+([^`]+)`+)", cs), "$1"});
        r.push_back({regex(R"(\*([^*]+)\*)", cs), "$1"});
        r.push_back({regex(R"([[:space:]]+)", cs), " "});
        return r;
    }();
    return rules;
}

// Plain comparisons work for the negative char values that UTF-8 bytes can have, which
// std::isspace does not accept.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && IsSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::string PushPlainText(std::string_view text)
{
    const auto& rules = Replacements();
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        // Loops to strip nested quotes such as "> > text".
        while (!line.empty() && line.front() == '>') {
            line.remove_prefix(1);
            while (!line.empty() && IsSpace(line.front()))
                line.remove_prefix(1);
        }
        // Drops the fence line itself; the code lines between two fences are kept.
        if (line.substr(0, 3) == "```")
            continue;
        std::string s(line);
        for (const auto& r : rules)
            s = std::regex_replace(s, r.pattern, r.with);
        const std::string_view t = Trim(s);
        // Skipped before the separator is added, so blank lines leave no doubled " · ".
        if (t.empty())
            continue;
        if (!out.empty())
            out += " · ";
        out += t;
        if (end == text.size())
            break;
    }
    return out;
}

// A conference message without an author is titled with the conference name alone.
std::string PushTitle(std::string_view author, std::string_view conference_name)
{
    if (!conference_name.empty())
        return author.empty() ? std::string(conference_name) : std::string(author) + " @ " + std::string(conference_name);
    return author.empty() ? std::string(kPushDefaultText) : std::string(author);
}

// The dots come on top of the limit, so the result may be three bytes longer. With limit 5 and
// two-byte letters, byte 5 is the second half of the third letter, so the cut moves back to 4 and
// two letters remain.
std::string CutUtf8(std::string text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit;
    // Back off continuation bytes (10xxxxxx) so the cut lands before a character's first byte.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    text += "...";
    return text;
}

std::string PushBody(std::string_view text)
{
    if (text.empty())
        return std::string(kPushDefaultText);
    std::string body;
    // With exceptions switched off, invalid JSON gives a discarded value, which is not an object
    // and so is treated as plain text.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object()) {
        const auto member = [&j](const char* name) {
            const auto it = j.find(name);
            return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string message = member("message"), preview = member("preview");
        // An object with neither member filled is shown as its raw JSON text.
        body = PushPlainText(!message.empty() ? message : !preview.empty() ? preview : text);
    } else {
        body = PushPlainText(text);
    }
    if (body.empty())
        body = kPushDefaultText;
    return CutUtf8(std::move(body), kPushBodyLimit);
}

}  // namespace Processor
