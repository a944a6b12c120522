// The nesting measure applied to every outside JSON text before it is parsed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "protocol/JsonLimit.h"

namespace {

std::string Nested(int depth, char open = '[', char close = ']')
{
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

TEST(JsonLimit, CountsArraysAndObjectsOutsideStrings)
{
    struct Case {
        std::string text;
        bool within;
    } const cases[] = {
        {"", true},
        {"1", true},
        {Nested(Proto::kMaxJsonDepth), true},
        {Nested(Proto::kMaxJsonDepth + 1), false},
        {Nested(Proto::kMaxJsonDepth + 1, '{', '}'), false},
        {std::string(Proto::kMaxJsonDepth, '[') + "{" + std::string(Proto::kMaxJsonDepth, ']'), false},
        // Brackets in strings, escaped quotes included, do not count.
        {"[\"" + Nested(500) + "\"]", true},
        {"[\"\\\"" + std::string(500, '[') + "\"]", true},
        {"[\"\\\\\"" + std::string(500, '[') + "]", false},
        // Depth, not count: many siblings are fine.
        {"[" + std::string(10000, ' ') + "[],[],[],[]]", true},
        // Stray closers do not buy depth.
        {std::string(100, ']') + Nested(Proto::kMaxJsonDepth + 1), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Proto::JsonDepthWithin(c.text), c.within) << c.text.substr(0, 80);
}

TEST(JsonLimit, ParseOutsideJsonRefusesWhatIsTooDeepOrMalformed)
{
    EXPECT_TRUE(Proto::ParseOutsideJson(Nested(100000)).is_discarded());
    EXPECT_TRUE(Proto::ParseOutsideJson("{\"a\":1} x").is_discarded());
    EXPECT_TRUE(Proto::ParseOutsideJson("/* c */ {}").is_discarded());
    const auto ok = Proto::ParseOutsideJson(R"({"a":[1,{"b":"[[["}]})");
    ASSERT_TRUE(ok.is_object());
    EXPECT_EQ(ok["a"][1]["b"], "[[[");
}

}  // namespace
