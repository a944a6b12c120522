#pragma once
// Helpers for the protocol tests: JSON objects from text, the "Error" log as text, and a check of
// written texts with an independent JSON reader (python3's json module).
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/Json.h"

namespace prototest {

using Json = nlohmann::json;

// The object of a JSON text as the map the data records read.
Proto::JsonMap Obj(std::string_view json);

// What was logged on the "Error" logger since the last call (one line per record), then cleared.
// Installs a capturing "Error" logger on first use.
std::string TakeErrorLog();

// The texts among `texts` that python3's json.loads refuses (empty when all are JSON).
std::vector<std::string> NotJson(const std::vector<std::string>& texts);

// A text of n bytes made of c.
inline std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Checks a record's text byte for byte, collects it for the JSON check, and reads it back.
template <class C>
void Golden(const C& c, const std::string& expected, std::vector<std::string>& texts, bool reads_back = true)
{
    const std::string text = c.Serialize();
    EXPECT_EQ(text, expected);
    texts.push_back(text);
    if (reads_back) {
        C back;
        EXPECT_TRUE(back.Parse(text)) << text;
        EXPECT_TRUE(back == c) << text;
    }
}

// The record read from the text (a failed read is reported).
template <class C>
C Parsed(const std::string& text)
{
    C c;
    EXPECT_TRUE(c.Parse(text)) << text;
    return c;
}

}  // namespace prototest
