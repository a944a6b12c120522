/*
 * Takes a WebSocket message from its text to the hub call that handles it, and answers or logs
 * what is turned away. place_ws_message tells from the command type where the message should run;
 * dispatch_ws_message works the type out again and hands client commands to the command table,
 * while binary and CAN messages go around it. The predicates and named_logon answer questions
 * about a command without running it. Payload text reaches the log through safe_log_preview. No
 * state is kept here between calls.
 */
#include "Server/Http/Dispatch.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "Server/Http/DispatchCommands.h"
#include "seam/IProcessor.h"
#include "seam/IWSSession.h"
#include "foundation/Log.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdConnectResponse.h"
#include "protocol/CmdGroups.h"
#include "protocol/CmdUserUpdate.h"
#include "protocol/CommandType.h"
#include "protocol/JsonLimit.h"

namespace {

constexpr const char kBinaryRefusal[] =
    R"({"type":"error","code":"binary_not_supported","message":"CAN supports JSON text frames only"})";

// Commands whose text carries a password, a token or key material.
bool carries_secret(int type)
{
    using Proto::CommandType;
    // These types are masked whatever their text holds. Other commands rely on mentions_secret
    // finding a telling word, so a new command that carries a secret under another field name has
    // to be listed here.
    switch (static_cast<CommandType>(type)) {
    case CommandType::UserUpdateRequest:
    case CommandType::SsoNegotiateRequest:
    case CommandType::ConnectRequest:
    case CommandType::ConnectToConferenceRequest:
    case CommandType::WebRTCOffer:
    case CommandType::PushSubscriptionUpdate:
        return true;
    default:
        return false;
    }
}

// Commands whose text carries what users wrote to each other: never logged, only measured.
bool carries_content(int type)
{
    return static_cast<Proto::CommandType>(type) == Proto::CommandType::DeliveryMessages;
}

bool mentions_secret(std::string_view text)
{
    // The words are sought in lower-cased text, so they must be written in lower case. They match
    // inside longer words as well: "key" also hides a text with "monkey", which errs towards
    // masking. The quotes around auth keep "author" from matching.
    static constexpr std::string_view kWords[] = {"password", "token", "secret", "\"auth\"", "ice-pwd", "key"};
    std::string lower(text);
    // Only ASCII letters are changed, so the bytes of UTF-8 characters stay as they are and the
    // locale plays no part.
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (auto w : kWords)
        if (lower.find(w) != std::string::npos)
            return true;
    return false;
}

}  // namespace

std::string log_preview(std::string_view text, std::size_t max)
{
    // The limit counts bytes of the text and not the dots, so a cut preview is max + 3 bytes long.
    // With max 4, "ab", a tab and "cdef" give "ab c...".
    const bool cut = text.size() > max;
    std::string out(text.substr(0, max));
    for (auto& c : out)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    if (cut)
        out += "...";
    return out;
}

std::string safe_log_preview(int command_type, std::string_view text)
{
    // Content is tested first, so a batch of messages is logged by its size even when a user wrote
    // the word "password" in it.
    if (carries_content(command_type))
        return "<" + std::to_string(text.size()) + " bytes>";
    if (carries_secret(command_type) || mentions_secret(text))
        return "***";
    return log_preview(text, 1024);
}

message_place place_ws_message(std::string_view message, bool binary, bool can_channel)
{
    // Tested before can_channel, so a binary message on a CAN channel also stays on the network
    // thread, where dispatch_ws_message only answers it with kBinaryRefusal.
    if (binary)
        return {};
    // A node's messages end jobs, and an ended job may index its recording (databases, password
    // checks): they run on the pool, in order, and are never refused for a full queue.
    if (can_channel)
        return {work_place::pool, 0, false};
    const int type = Proto::ToInt(Proto::GetCommandType(message));
    return {client_command_place(type), type, client_command_refusable(type)};
}

namespace {

void log_refusal(IWSSession& session, int command_type, std::string_view why, bool answered)
{
    Common::ErrorLog()->warn("WS command refused, {}: {}:{} command={}{}", why, session.client_ip(),
                             session.client_port(), Proto::GetCommandName(static_cast<Proto::CommandType>(command_type)),
                             answered ? "" : " (not answered)");
}

}  // namespace

void refuse_busy_command(IWSSession& session, int command_type, std::string_view why, std::string_view text)
{
    // The reply is an argument of log_refusal, so it is written before the log line, which needs
    // to know whether the command had a reply at all.
    log_refusal(session, command_type, why, answer_busy_command(session, command_type, text));
}

void refuse_command(IWSSession& session, int command_type, std::string_view why)
{
    log_refusal(session, command_type, why, answer_refused_command(session, command_type));
}

bool is_logon_command(int command_type)
{
    const auto type = static_cast<Proto::CommandType>(command_type);
    return type == Proto::CommandType::ConnectRequest || type == Proto::CommandType::SsoNegotiateRequest;
}

bool is_connect_request(int command_type)
{
    return static_cast<Proto::CommandType>(command_type) == Proto::CommandType::ConnectRequest;
}

bool is_logout(int command_type)
{
    return static_cast<Proto::CommandType>(command_type) == Proto::CommandType::Disconnect;
}

bool channel_carries(int channel, int command_type)
{
    using Proto::CommandType;
    // LoadBlobs passes on channel 2 and not on channel 1; Disconnect passes on both. A new command
    // is refused on these channels until it gets a case here.
    switch (static_cast<CommandType>(command_type)) {
    case CommandType::Disconnect:
        return true;
    case CommandType::LoadBlobs:
        return channel == static_cast<int>(Proto::CONNECT_REQUEST::ChannelType::Blob);
    default:
        return false;
    }
}

logon_names named_logon(std::string_view text)
{
    Proto::CONNECT_REQUEST::Command request;
    try {
        if (request.Parse(text)) {
            const bool control = request.channel_type == Proto::CONNECT_REQUEST::ChannelType::Control;
            // Worked out before the return below moves the login and the token away, since a
            // moved-from string may read as empty. A control logon with login, password and token
            // gives false: the token takes the place of the password check.
            const bool checks = control && request.access_token.empty() && !request.login.empty() &&
                                !request.password.empty();
            return {std::move(request.login), !control, std::move(request.access_token), checks};
        }
    } catch (...) {
        // Not a connect_request the hub would take: it names nobody.
    }
    return {};
}

bool carries_password(int command_type, std::string_view text)
{
    // Doubt counts as true: a text that does not parse, a parser that throws and any other command
    // type. Only a user or group update that parses with an empty password gives false and so can
    // pass by the credential line.
    try {
        switch (static_cast<Proto::CommandType>(command_type)) {
        case Proto::CommandType::UserUpdateRequest: {
            Proto::USER_UPDATE_REQUEST::Command c;
            return !c.Parse(text) || !c.password.empty();
        }
        case Proto::CommandType::GroupUpdateRequest: {
            Proto::GROUP_UPDATE_REQUEST::Command c;
            return !c.Parse(text) || !c.group.password.empty();
        }
        default:
            return true;
        }
    } catch (...) {
        return true;
    }
}

void answer_logon_again(IWSSession& session)
{
    session.write(Proto::CONNECT_RESPONSE::Command(Proto::CONNECT_RESPONSE::Result::ServerError).Serialize());
}

void answer_banned_logon(IWSSession& session, std::string_view login)
{
    session.write(Proto::CONNECT_RESPONSE::Command(Proto::CONNECT_RESPONSE::Result::Banned).Serialize());
    // The login is the client's own text, so it is cut to 256 bytes and its line breaks become
    // spaces, which keeps the entry on one log line.
    Common::ErrorLog()->error("LogonCommandLoop :: Banned (login: {0}, client_socket: {1}:{2})",
                              log_preview(login, 256), session.client_ip(), session.client_port());
}

void dispatch_ws_message(Processor::IProcessor& hub, const std::shared_ptr<IWSSession>& session,
                         std::string_view message, bool binary, bool can_channel)
{
    // Commands and node messages are JSON: one nested too deep is dropped before any parser sees it.
    if (!binary && !Proto::JsonDepthWithin(message)) {
        // Only the size is logged, not the text. Binary messages skip the depth check, as they are
        // not read as JSON here.
        Common::ErrorLog()->error("WS text message refused: {}:{} error=nesting deeper than {} size={}",
                                  session->client_ip(), session->client_port(), Proto::kMaxJsonDepth, message.size());
        return;
    }
    if (binary || can_channel) {
        // Not client commands: a failure here is logged like one and the session reads on.
        try {
            // The case of both flags has to come first: tested after plain binary, a binary
            // message on a CAN channel would reach WSBinary.
            if (binary && can_channel)
                session->write(std::string(kBinaryRefusal));
            else if (binary)
                hub.WSBinary(session, message);
            else
                hub.CanMessage(session, message);
        } catch (const std::exception& e) {
            Common::ErrorLog()->error("WS {} message failed: {}:{} error={}", binary ? "binary" : "CAN",
                                      session->client_ip(), session->client_port(), e.what());
        } catch (...) {
            Common::ErrorLog()->error("WS {} message failed: {}:{} error=unknown", binary ? "binary" : "CAN",
                                      session->client_ip(), session->client_port());
        }
        return;
    }

    // Declared outside the try so that the handlers below can log it. If reading the type itself
    // throws, it is still 0, and the preview is then masked only by the words found in the text.
    int type = 0;
    try {
        type = Proto::ToInt(Proto::GetCommandType(message));
        dispatch_client_command(hub, session, message, type);
    } catch (const std::exception& e) {
        Common::ErrorLog()->error("WS text command failed: {}:{} command_type={} error={} payload={}",
                                  session->client_ip(), session->client_port(), type, e.what(),
                                  safe_log_preview(type, message));
    } catch (...) {
        Common::ErrorLog()->error("WS text command failed: {}:{} command_type={} error=unknown payload={}",
                                  session->client_ip(), session->client_port(), type,
                                  safe_log_preview(type, message));
    }
}
