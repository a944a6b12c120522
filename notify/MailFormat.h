#pragma once
// The text side of outgoing mail: address checks, header cleaning and encoding, the MIME message,
// dot-stuffing, SMTP reply lines and the masking of addresses in logs. Pure functions, any thread.
#include <string>
#include <string_view>

namespace Processor::mail {

// Strips space, tab, CR and LF at both ends.
std::string Trim(std::string_view text);

// 1 to 254 bytes, no CR, LF, '<' or '>', exactly one '@' that is not the first character, and a
// '.' at least two characters after the '@'.
bool IsValidAddress(std::string_view address);

// "a***@example.org" for "alice@example.org"; "<invalid>" without an '@' or with it first.
std::string MaskEmail(std::string_view address);

// Every CR and LF removed, then trimmed: what may stand in a header line.
std::string SafeHeader(std::string_view value);
// SafeHeader, then one RFC 2047 encoded word ("=?UTF-8?B?...?=") when a byte is not ASCII.
std::string EncodeHeader(std::string_view value);
// Base64 in lines of 76 characters, each ended by CR LF; "" for "".
std::string FoldBase64(std::string_view bytes);
// A '.' doubled at the start of every line, CR LF added when missing, then the ".\r\n" terminator.
std::string DotStuff(std::string_view message);

// "zv-" and 24 random hexadecimal digits ("zv-mail-boundary" when the random generator fails).
std::string MakeBoundary();

struct MessageParts {
    std::string_view from_name;
    std::string_view from_address;
    std::string_view to;
    std::string_view subject;
    std::string_view text;
    std::string_view html;  // the plain text stands in when empty
};
// The whole multipart/alternative message, every line ended by CR LF (not yet dot-stuffed).
std::string BuildMessage(const MessageParts& parts, std::string_view boundary);

struct SmtpResponse {
    int code = 0;      // the three digits of the reply's first line
    std::string text;  // the lines' texts joined by single spaces
};

// Moves whole lines from the front of `buffer` into `reply` (lines without a three-digit code are
// skipped). True once the reply's last line was taken; false when the buffer ran out of whole
// lines first (call again with more bytes; `reply` keeps what it has).
bool ConsumeReplyLines(std::string& buffer, SmtpResponse& reply);

}  // namespace Processor::mail
