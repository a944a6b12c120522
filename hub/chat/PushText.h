#pragma once
// The text of a chat message's push notification: chat markup reduced to one plain line, the
// title and the body (at most 160 bytes, cut on a character boundary).
#include <string>
#include <string_view>

#include "protocol/Message.h"

namespace Processor {

// The default title and body.
inline constexpr std::string_view kPushDefaultText = "Новое сообщение";
inline constexpr std::size_t kPushBodyLimit = 160;

// One plain line: quote, heading and list markers gone, links reduced to their labels
// (attachments named by kind), emphasis and code marks dropped, lines joined by " · ".
std::string PushPlainText(std::string_view text);

// "<author> @ <conference>", the author, or the default text.
std::string PushTitle(std::string_view author, std::string_view conference_name);
// The plain text of the message (its "message" or "preview" member when it is a JSON object),
// the default text when nothing is left, cut to 160 bytes plus "...".
std::string PushBody(std::string_view text);
// At most `limit` bytes, ending on a UTF-8 character boundary, then "..." when anything was cut.
std::string CutUtf8(std::string text, std::size_t limit);

}  // namespace Processor
