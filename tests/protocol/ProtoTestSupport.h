#pragma once
// Helpers for the protocol tests: JSON objects from text, the "Error" log as text, and a check of
// written texts with an independent JSON reader (python3's json module).
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace prototest
