#pragma once
// Reading JSON that comes from outside the process (request bodies, WebSocket messages, node
// messages, token parts). The JSON library walks a parsed value recursively when it copies, dumps
// or compares it, so a text nested thousands deep would exhaust the stack: every outside text is
// measured before it is parsed and refused past kMaxJsonDepth.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace Proto {

// Arrays and objects nested deeper than this are refused. No message of the protocol comes near.
inline constexpr int kMaxJsonDepth = 64;

// True when the arrays and objects of `text` nest at most `max_depth` deep (brackets inside
// strings do not count). Only counts: says nothing about whether the text is valid JSON.
bool JsonDepthWithin(std::string_view text, int max_depth = kMaxJsonDepth) noexcept;

// Parses an outside text strictly (no comments, nothing after the value). A text that does not
// parse or nests too deep gives a discarded value (is_discarded()); never throws.
nlohmann::json ParseOutsideJson(std::string_view text);

}  // namespace Proto
