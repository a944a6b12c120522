// Classification of client texts by the first quoted string.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "protocol/CommandType.h"

using Proto::CommandType;
using Proto::GetCommandType;

namespace {
// The wire names in number order, written out here independently of the table in the library.
const char* const kWireNames[] = {
    "user_update_request",          "user_update_response",
    "sso_negotiate_request",        "sso_negotiate_response",
    "connect_request",              "connect_response",
    "disconnect",                   "change_server",
    "ping",                         "set_max_bitrate",
    "update_grants",                "contact_list",
    "search_contact",               "contacts_update",
    "group_list",                   "conferences_list",
    "device_params",                "device_connect",
    "device_disconnect",            "renderer_connect",
    "renderer_disconnect",          "resolution_change",
    "microphone_active",            "call_request",
    "call_response",                "conference_update_request",
    "conference_update_response",   "create_temp_conference",
    "send_connect_to_conference",   "connect_to_conference_request",
    "connect_to_conference_response", "disconnect_from_conference",
    "group_update_request",         "group_update_response",
    "change_contact_state",         "turn_speaker",
    "change_member_state",          "member_action",
    "want_speak",                   "schedule_connect",
    "delivery_messages",            "load_messages",
    "delivery_blobs",               "load_blobs",
    "request_media_addresses",      "media_addresses_list",
    "webrtc_offer",                 "webrtc_answer",
    "webrtc_ice_candidate",         "webrtc_routes_request",
    "push_subscription_update",
};
// Stops the build when a command is added to the library but not to this list. It also keeps the
// index n - 1 in the loop below within the array.
static_assert(std::size(kWireNames) == Proto::kCommandCount);

// The cast to unsigned char is needed because toupper has undefined behaviour for negative char
// values other than EOF.
std::string Upper(std::string s)
{
    for (auto& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

TEST(CommandType, EveryWireNameInEveryShapeGivesItsNumber)
{
    // Command numbers start at 1 and 0 is Unknown, hence the index n - 1: number 9 is entry 8,
    // "ping".
    for (int n = 1; n <= Proto::kCommandCount; ++n) {
        const std::string name = kWireNames[n - 1];
        SCOPED_TRACE(name);
        const auto expected = static_cast<CommandType>(n);
        EXPECT_EQ(Proto::ToInt(expected), n);
        EXPECT_EQ(Proto::GetCommandName(expected), name);
        EXPECT_EQ(GetCommandType("{\"" + name + "\":{}}"), expected);
        // A name without a value is not valid JSON, yet it must be recognised. Classification
        // looks at the quoted string and does not parse the text.
        EXPECT_EQ(GetCommandType("{\"" + name + "\"}"), expected);
        EXPECT_EQ(GetCommandType("  \t{ \"" + name + "\" : [1,2]}"), expected);
        EXPECT_EQ(GetCommandType("\"" + name + "\""), expected);     // not an object key at all
        EXPECT_EQ(GetCommandType("xyz\"" + name + "\" junk"), expected);
        // Letter case is ignored here, although the records' own Parse compares the key exactly. A
        // text can therefore be classified and still be refused when it is read.
        EXPECT_EQ(GetCommandType("{\"" + Upper(name) + "\":{}}"), expected);
        // The whole quoted string has to match: one extra letter, one missing letter or a space
        // inside the quotes gives Unknown. Prefix matching would confuse disconnect with
        // disconnect_from_conference.
        EXPECT_EQ(GetCommandType("{\"" + name + "x\":{}}"), CommandType::Unknown);
        EXPECT_EQ(GetCommandType("{\"" + name.substr(1) + "\":{}}"), CommandType::Unknown);
        EXPECT_EQ(GetCommandType("{\" " + name + "\":{}}"), CommandType::Unknown);
    }
}

TEST(CommandType, TheNumbersThatAreEasyToGetWrong)
{
    // The numbers are spelled out here, so a shift in the order fails even if the enum and the
    // name table move together.
    EXPECT_EQ(GetCommandType(R"({"turn_speaker"})"), CommandType::TurnSpeaker);
    EXPECT_EQ(Proto::ToInt(GetCommandType(R"({"turn_speaker"})")), 36);
    EXPECT_EQ(Proto::ToInt(GetCommandType(R"({"change_member_state":[]})")), 37);
    EXPECT_EQ(Proto::ToInt(GetCommandType(R"({"push_subscription_update":{}})")), 51);
    EXPECT_EQ(Proto::ToInt(GetCommandType(R"({"webrtc_routes_request"})")), 50);
    // The beginning of a known name, here webrtc_routes_request, is not enough.
    EXPECT_EQ(GetCommandType(R"({"webrtc_routes":{}})"), CommandType::Unknown);
    EXPECT_EQ(Proto::ToInt(GetCommandType(R"({"ping"})")), 9);
    EXPECT_EQ(Proto::ToInt(GetCommandType(R"({"CoNnEcT_ReQuEsT":{}})")), 5);
}

TEST(CommandType, TextsWithoutAKnownFirstQuotedStringGiveZero)
{
    // The entry with an embedded zero byte passes its length, 11, because a plain literal would
    // end at that byte. Its name is then five characters long and must not be taken for "ping". A
    // name whose closing quote is missing does not count either.
    const std::string cases[] = {
        "",
        "{}",
        "no quotes at all",
        "\"",
        "{\"connect_request",
        "{\"connect_request\\\"\":{}}",  // an escaped quote ends the name early
        "{\"other\":{\"connect_request\":{}}}",  // only the first quoted string counts
        "{\"\":{}}",
        std::string("{\"ping\0\":1}", 11),
        "{\"" + std::string(200, 'a') + "\"}",
        "{\"chat_mute_update\":{}}",
        "{\"client_diag_hello\":{}}",
    };
    for (const auto& text : cases)
        EXPECT_EQ(GetCommandType(text), CommandType::Unknown) << text;
    // Both numbers lie just outside 1 to 51. The lookup must answer with an empty name instead of
    // reading beside the table.
    EXPECT_EQ(Proto::GetCommandName(CommandType::Unknown), "");
    EXPECT_EQ(Proto::GetCommandName(static_cast<CommandType>(52)), "");
}
