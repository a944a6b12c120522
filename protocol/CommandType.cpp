/*
 * Translates between client command names and their numbers, with one table in enum order serving
 * both directions. GetCommandType cuts the first quoted string out of a message, lowers its ASCII
 * letters and searches the table; GetCommandName indexes the same table by number. A name's
 * position is its number, so the table, the CommandType enum and kCommandCount have to change
 * together and keep the same order.
 */
#include "protocol/CommandType.h"

#include <array>

namespace Proto {

namespace {

// Wire names in number order: kNames[n - 1] is command n.
constexpr std::array<std::string_view, kCommandCount> kNames = {
    "user_update_request",
    "user_update_response",
    "sso_negotiate_request",
    "sso_negotiate_response",
    "connect_request",
    "connect_response",
    "disconnect",
    "change_server",
    "ping",
    "set_max_bitrate",
    "update_grants",
    "contact_list",
    "search_contact",
    "contacts_update",
    "group_list",
    "conferences_list",
    "device_params",
    "device_connect",
    "device_disconnect",
    "renderer_connect",
    "renderer_disconnect",
    "resolution_change",
    "microphone_active",
    "call_request",
    "call_response",
    "conference_update_request",
    "conference_update_response",
    "create_temp_conference",
    "send_connect_to_conference",
    "connect_to_conference_request",
    "connect_to_conference_response",
    "disconnect_from_conference",
    "group_update_request",
    "group_update_response",
    "change_contact_state",
    "turn_speaker",
    "change_member_state",
    "member_action",
    "want_speak",
    "schedule_connect",
    "delivery_messages",
    "load_messages",
    "delivery_blobs",
    "load_blobs",
    "request_media_addresses",
    "media_addresses_list",
    "webrtc_offer",
    "webrtc_answer",
    "webrtc_ice_candidate",
    "webrtc_routes_request",
    "push_subscription_update",
};

// Evaluated at compile time to size the buffer in GetCommandType, so a longer name added to the
// table enlarges that buffer too. The present table gives 30, from connect_to_conference_response.
constexpr std::size_t LongestName()
{
    std::size_t n = 0;
    for (auto name : kNames)
        n = name.size() > n ? name.size() : n;
    return n;
}

}  // namespace

CommandType GetCommandType(std::string_view text)
{
    // For {"ping":{}} open is 1 and close is 6, so the name has 4 characters, matches index 8 and
    // gives command 9.
    const auto open = text.find('"');
    if (open == std::string_view::npos)
        return CommandType::Unknown;
    const auto close = text.find('"', open + 1);
    if (close == std::string_view::npos)
        return CommandType::Unknown;
    // The name between the quotes; no name is longer than the longest in the table.
    const std::size_t len = close - open - 1;
    constexpr std::size_t kMax = LongestName();
    // Has to come before the copy, because buf holds exactly kMax characters.
    if (len > kMax)
        return CommandType::Unknown;
    char buf[kMax];
    for (std::size_t i = 0; i < len; ++i) {
        const char c = text[open + 1 + i];
        buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view name(buf, len);
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name)
            return static_cast<CommandType>(i + 1);
    return CommandType::Unknown;
}

std::string_view GetCommandName(CommandType type)
{
    // Turns away Unknown, whose index would be -1, and numbers past the table.
    const int n = static_cast<int>(type);
    if (n < 1 || n > kCommandCount)
        return {};
    return kNames[static_cast<std::size_t>(n - 1)];
}

}  // namespace Proto
