/*
 * Guards the JSON parser against deep nesting by counting open brackets in one pass over the raw
 * text, without recursion or allocation.
 */
#include "protocol/JsonLimit.h"

#include <nlohmann/json.hpp>

namespace Proto {

bool JsonDepthWithin(std::string_view text, int max_depth) noexcept
{
    int depth = 0;
    bool in_string = false;
    const char* p = text.data();
    const char* const end = p + text.size();
    for (; p < end; ++p) {
        const char c = *p;
        if (in_string) {
            if (c == '\\')
                ++p;  // the escaped character is never a quote that ends the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            // With the default limit the 64th open bracket passes and the 65th is refused.
            if (++depth > max_depth)
                return false;
            break;
        case ']':
        case '}':
            // Stops at zero so that stray closers cannot offset later openers: ]][[ measures 2,
            // not 0.
            if (depth > 0)
                --depth;
            break;
        default: break;
        }
    }
    return true;
}

nlohmann::json ParseOutsideJson(std::string_view text)
{
    if (!JsonDepthWithin(text))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false, false);
}

}  // namespace Proto
