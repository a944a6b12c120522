#pragma once
// Routing of one received WebSocket message to the hub: client text commands to their operation,
// client binary messages to WSBinary, CAN channel texts to CanMessage.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "Server/Http/FrontSettings.h"

class IWSSession;
namespace Processor {
class IProcessor;
}

// Runs on the session's strand, before the next message is read. Never throws: a failure while
// handling a message is logged and the session reads on.
void dispatch_ws_message(Processor::IProcessor& hub, const std::shared_ptr<IWSSession>& session,
                         std::string_view message, bool binary, bool can_channel);

// Where a received message is handled, and its client command type (0 for binary messages, which
// stay on the network thread with the light commands, and for CAN texts, which go to the pool).
struct message_place {
    work_place place = work_place::io_thread;
    int type = 0;
    bool refusable = true;  // false: when the pool's queue is full it runs where it was read
};
message_place place_ws_message(std::string_view message, bool binary, bool can_channel);

// A client command refused for want of room (`why` says which share it passed, or that the line
// in front of its pool refused it or gave its place to a newcomer): answered as a busy one, with
// the command's error reply where it has one (`text`, the command's text, names what it answers
// for), and logged.
void refuse_busy_command(IWSSession& session, int command_type, std::string_view why, std::string_view text = {});

// A client command refused for what it is (a control command on a media or blob channel):
// answered only where its reply has a refusal of its own (a logon's, a member action's), and
// logged.
void refuse_command(IWSSession& session, int command_type, std::string_view why);

// Whether the command logs a session on (connect_request, sso_negotiate_request), whether it is a
// connect_request, and whether it logs one off (disconnect).
bool is_logon_command(int command_type);
bool is_connect_request(int command_type);
bool is_logout(int command_type);

// Whether a session logged on as a media (1) or blob (2) channel may send a command of this type:
// its own logoff, and the blob channel its requests of blobs. Every control command is refused.
bool channel_carries(int channel, int command_type);

// What a connect_request's text names: the login (empty when none), whether it logs a media or
// blob channel on rather than a control session, the token it presents (a channel presents its
// control session's), and whether it has a password checked (a control logon by login and
// password, without a token). All empty when the text does not parse.
struct logon_names {
    std::string login;
    bool channel = false;
    std::string token;
    bool checks_password = false;
};
logon_names named_logon(std::string_view text);

// Whether a command that may hash a password (a profile or group update) carries one to hash:
// only those wait in the credential line. True when the text does not parse (the hub answers it).
bool carries_password(int command_type, std::string_view text);

// A connect_request of a session that is logged on already: answered at once, as the registry
// answers a second logon of a registered session (result 6), with nothing checked.
void answer_logon_again(IWSSession& session);

// A password logon of an address the ban list holds: answered as the logon answers it (result 7),
// with nothing checked, and logged.
void answer_banned_logon(IWSSession& session, std::string_view login);

// At most `max` bytes of the text with tabs and line breaks as spaces, "..." appended when cut.
std::string log_preview(std::string_view text, std::size_t max);

// The preview of a failed command for the error log, or "***" when the text may carry a
// password, a token or a key.
std::string safe_log_preview(int command_type, std::string_view text);
