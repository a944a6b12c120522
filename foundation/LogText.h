#pragma once
// What the logs show of text that came from outside: control characters escaped, so that no
// client text can end a log line or start one of its own, and the values of token-like query
// parameters of a request target hidden. Stateless; any thread.
#include <string>
#include <string_view>

namespace Common {

// Whether the text holds a byte that EscapeControls changes.
bool HasControls(std::string_view text);
// The text with every control character, and every byte that is not part of well-formed UTF-8,
// written as "\xNN" (two lower-case hexadecimal digits per byte): the bytes below 0x20, DEL, the
// C1 controls U+0080 to U+009F as UTF-8 writes them (both bytes escaped), and each byte of an
// invalid sequence (a terminal may take a lone 0x9B for a control). Valid UTF-8 text other than
// these controls is kept as it is.
std::string EscapeControls(std::string_view text);
void AppendEscapedControls(std::string_view text, std::string& out);

// The target with the values of token-like query parameters ("t" and names holding "token",
// "password", "secret" or "key", judged after URL decoding and ignoring case) replaced by "***".
std::string RedactTarget(std::string_view target);

}  // namespace Common
