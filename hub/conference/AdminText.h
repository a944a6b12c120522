#pragma once
// How the administration's texts are read: ids as the C library's atoi reads them, texts split at
// a separator with empty pieces kept, and times of day as "hours:minutes[:seconds]".
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace Processor::AdminText {

// Leading blanks, a sign, digits; 0 for text without them.
inline std::int64_t ReadId(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')))
        text.remove_prefix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t id = 0;
    std::from_chars(text.data(), text.data() + text.size(), id);
    return id;
}

inline std::vector<std::string_view> Split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return pieces;
        text.remove_prefix(at + 1);
    }
}

// Seconds of "h:m" or "h:m:s"; 0 for text with no ":".
inline std::int64_t ReadTimeOfDay(std::string_view text)
{
    const auto pieces = Split(text, ':');
    if (pieces.size() < 2)
        return 0;
    std::int64_t seconds = ReadId(pieces[0]) * 3600 + ReadId(pieces[1]) * 60;
    if (pieces.size() == 3)
        seconds += ReadId(pieces[2]);
    return seconds;
}

}  // namespace Processor::AdminText
