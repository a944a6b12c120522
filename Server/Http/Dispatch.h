#pragma once
// Routing of one received WebSocket message to the hub: client text commands to their operation,
// client binary messages to WSBinary, CAN channel texts to CanMessage.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class IWSSession;
namespace Processor {
class IProcessor;
}

// Runs on the session's strand, before the next message is read. Never throws: a failure while
// handling a message is logged and the session reads on.
void dispatch_ws_message(Processor::IProcessor& hub, const std::shared_ptr<IWSSession>& session, std::string message,
                         bool binary, bool can_channel);

// The command type of a received client text whose handling runs on the worker pool; 0 for
// every message handled on the network thread (binary messages, CAN texts, light commands).
int pool_command_type(std::string_view message, bool binary, bool can_channel);

// A pool command the full queue refused: answered with the command's error reply where it has
// one, and logged.
void refuse_busy_command(IWSSession& session, int command_type);

// At most `max` bytes of the text with tabs and line breaks as spaces, "..." appended when cut.
std::string log_preview(std::string_view text, std::size_t max);

// The preview of a failed command for the error log, or "***" when the text may carry a
// password, a token or a key.
std::string safe_log_preview(int command_type, std::string_view text);
