// Arbitrary client bytes through the command classification and every record's Parse. Only the
// documented failures may leave Parse (the JSON library's exceptions and std::out_of_range);
// anything else escapes and crashes the fuzzer. A text a record writes after reading must be JSON.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "protocol/Blob.h"
#include "protocol/CmdBlobs.h"
#include "protocol/CmdCall.h"
#include "protocol/CmdChangeServer.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdConnectResponse.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdGroups.h"
#include "protocol/CmdInvitations.h"
#include "protocol/CmdPushSubscription.h"
#include "protocol/CmdSetMaxBitrate.h"
#include "protocol/CmdSsoNegotiate.h"
#include "protocol/CmdUpdateGrants.h"
#include "protocol/CmdUserUpdate.h"
#include "protocol/CommandType.h"
#include "protocol/Conference.h"
#include "protocol/Group.h"
#include "protocol/Member.h"

namespace {

using Json = nlohmann::json;

// Parse failures are logged; keep the fuzzer's output and speed free of them.
const bool kQuietLog = [] {
    // A namespace-scope constant is initialized by running this lambda, so the null logger stands
    // before the first input arrives. It happens once per process because spdlog throws when a
    // logger name is registered twice.
    spdlog::register_logger(std::make_shared<spdlog::logger>("Error", std::make_shared<spdlog::sinks::null_sink_mt>()));
    return true;
}();

// Json::accept only checks the syntax and builds no value. A failed check ends in abort rather
// than an exception, so the catch clauses around the callers cannot swallow it.
void MustBeJson(const std::string& text)
{
    if (!Json::accept(text))
        std::abort();
}

// Runs one command record over the text: Parse first, and Serialize only if Parse returned true,
// since a refused record has nothing worth writing. Both calls sit inside the try, so a JSON
// exception from writing, such as the one the library throws for invalid UTF-8 in a string, is
// tolerated too. The two catch clauses are both needed, because the library's exceptions, its own
// out_of_range among them, do not derive from std::out_of_range.
template <class C>
void Command(std::string_view text)
{
    try {
        // A fresh record for each call keeps fields read from an earlier text out of this one.
        C c;
        if (c.Parse(text))
            MustBeJson(c.Serialize());
    } catch (const Json::exception&) {
    } catch (const std::out_of_range&) {
    }
}

// The counterpart of Command for records that read a parsed object instead of text, with the same
// tolerated failures.
template <class Rec>
void Record(const Json& doc)
{
    try {
        // Arrays, numbers and other non-objects stop here. Without this test get_ref would throw a
        // type error for each of them, which the catch below would hide at the cost of a throw.
        if (!doc.is_object())
            return;
        Rec r;
        // get_ref hands Parse the object inside doc without copying it, so doc has to outlive the
        // call.
        if (r.Parse(doc.get_ref<const Json::object_t&>()))
            MustBeJson(r.Serialize());
    } catch (const Json::exception&) {
    } catch (const std::out_of_range&) {
    }
}

// Only reads, with no Serialize call and no JSON check, so it cannot go through Command. The
// exceptions it tolerates are the same.
void Disconnect(std::string_view text)
{
    try {
        Proto::DISCONNECT_FROM_CONFERENCE::Command d;
        (void)d.Parse(text);
    } catch (const Json::exception&) {
    } catch (const std::out_of_range&) {
    }
}

// Gives the same text to each record, whatever command the text names, so a record also meets
// messages meant for another. A new command record has to be added here to be fuzzed; it belongs
// in Malformed as well only if it handles parse failures in its own way.
void AllCommands(std::string_view text)
{
    using namespace Proto;
    Command<CONNECT_REQUEST::Command>(text);
    Command<CONNECT_RESPONSE::Command>(text);
    Command<SSO_NEGOTIATE_REQUEST::Command>(text);
    Command<SSO_NEGOTIATE_RESPONSE::Command>(text);
    Command<CHANGE_SERVER::Command>(text);
    Command<SET_MAX_BITRATE::Command>(text);
    Command<UPDATE_GRANTS::Command>(text);
    Command<CONTACT_LIST::Command>(text);
    Command<SEARCH_CONTACT::Command>(text);
    Command<CONTACTS_UPDATE::Command>(text);
    Command<CHANGE_CONTACT_STATE::Command>(text);
    Command<GROUP_LIST::Command>(text);
    Command<GROUP_UPDATE_REQUEST::Command>(text);
    Command<GROUP_UPDATE_RESPONSE::Command>(text);
    Command<USER_UPDATE_REQUEST::Command>(text);
    Command<USER_UPDATE_RESPONSE::Command>(text);
    Command<PUSH_SUBSCRIPTION_UPDATE::Command>(text);
    Command<CONNECT_TO_CONFERENCE_REQUEST::Command>(text);
    Command<CONNECT_TO_CONFERENCE_RESPONSE::Command>(text);
    Command<CREATE_TEMP_CONFERENCE::Command>(text);
    Command<SEND_CONNECT_TO_CONFERENCE::Command>(text);
    Command<SCHEDULE_CONNECT::Command>(text);
    Command<CALL_REQUEST::Command>(text);
    Command<CALL_RESPONSE::Command>(text);
    Command<DELIVERY_BLOBS::Command>(text);
    Command<LOAD_BLOBS::Command>(text);
    Disconnect(text);
}

// A malformed text takes the same path in every record that catches only the parse error, so one
// of those and each record with its own failure handling are enough for it.
void Malformed(std::string_view text)
{
    using namespace Proto;
    Command<CONNECT_REQUEST::Command>(text);
    Command<SSO_NEGOTIATE_REQUEST::Command>(text);
    Command<PUSH_SUBSCRIPTION_UPDATE::Command>(text);
    Disconnect(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)kQuietLog;
    // The view is neither copied nor zero-terminated, and it may hold zero bytes, so its size
    // alone marks the end.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)Proto::GetCommandType(text);

    // With exceptions turned off, a bad text gives a discarded value instead of a throw. That
    // covers empty input and also a number too large for a double: 1e400 is discarded here and
    // goes to Malformed.
    Json doc = Json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        // The data records are skipped on this path because there is no object to give them. The
        // seed for disconnect_from_conference takes it too: a key without a value is not JSON, so
        // Disconnect sees that text through Malformed.
        Malformed(text);
        return 0;
    }

    // The input as a whole message, and as the payload of the command it names (so random
    // payloads reach every field reader, not only the wire-name lookup).
    AllCommands(text);
    const std::string_view name = Proto::GetCommandName(Proto::GetCommandType(text));
    // Builds an object with one key by plain concatenation. When no command name is found,
    // {"bitrate":1500} becomes {"connect_request":{"bitrate":1500}}. The text goes in as it came
    // rather than being dumped from doc, so its own spacing and number spelling reach the readers.
    std::string wrapped = "{\"";
    wrapped += name.empty() ? std::string_view("connect_request") : name;
    wrapped += "\":";
    wrapped += text;
    wrapped += '}';
    AllCommands(wrapped);

    // The data records read an already parsed object.
    Record<Proto::Member>(doc);
    // Record takes doc by const reference, so the data records all read the same unchanged object,
    // and fields meant for one are tried on the others.
    Record<Proto::Group>(doc);
    Record<Proto::Conference>(doc);
    Record<Proto::Blob>(doc);
    return 0;
}

// Returns starting inputs as C strings, with a null pointer marking the end of the list. The array
// is static, so the pointers stay valid after the return.
extern "C" const char* const* ZvFuzzSeeds()
{
    static const char* const kSeeds[] = {
        R"({"connect_request":{"client_type":1,"channel_type":0,"client_version":612,"system":"x","login":"a","password":"p","access_token":"t","control_instance_id":"i","avatar_hashes":{"5":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"," 7x":"b"}}})",
        R"({"connect_response":{"result":1,"server_version":330,"id":1,"connection_id":2,"name":"n","options":1,"grants":3,"max_output_bitrate":4,"restore_stale_session":true}})",
        R"({"sso_negotiate_request":{"step":1,"spn":"HTTP/h","in_token_b64":"YII="}})",
        R"({"sso_negotiate_response":{"status":2,"out_token_b64":"x","err_code":5}})",
        R"({"set_max_bitrate":{"bitrate":1500}})",
        R"({"contact_list":{"sort_type":1,"show_numbers":true,"members":[{"id":1,"type":1,"state":2,"login":"l","groups":[{"id":3,"parent_id":0,"tag":"t","password":"p","level":1}],"avatar":"","has_camera":256,"grants":4294967296}]}})",
        R"({"search_contact":{"query":"==UPDATE==","avatar_hashes":{"1":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}}})",
        R"({"contacts_update":{"action":1,"client_id":42}})",
        R"({"change_contact_state":{"id":7,"state":2,"last_seen":1700000000}})",
        R"({"group_list":[{"id":1,"parent_id":0,"name":"n","level":0},{"id":2,"deleted":1}]})",
        R"({"group_update_request":{"action":4,"group":{"id":0,"tag":"club","password":"pw"}}})",
        R"({"group_update_response":{"id":12,"result":1}})",
        R"({"user_update_request":{"action":2,"id":-5,"name":"N","phone":"","email":"e","login":"l","password":"p"}})",
        R"({"user_update_response":{"action":2,"result":1,"user_id":0,"message":"m"}})",
        R"({"push_subscription_update":{"endpoint":"https://p","supported":true,"expiration_time":900,"keys":{"p256dh":"k","auth":"a"},"subscription":{"endpoint":"https://p","keys":{"auth":"a"}}}})",
        R"({"connect_to_conference_request":{"tag":"room","join_token":"j","has_camera":true,"has_microphone":1}})",
        R"({"connect_to_conference_response":{"result":1,"grants":16,"id":7,"founder_id":12,"tag":"t","temp":1,"started_at":1,"ends_at":2}})",
        R"({"disconnect_from_conference"})",
        R"({"create_temp_conference":{"tag":"call"}})",
        R"({"send_connect_to_conference":{"tag":"t","connecter_id":5,"connecter_connection_id":-1,"flags":2}})",
        R"({"schedule_connect":{"tag":"t","name":"n","time_limit":60,"decline":true}})",
        R"({"call_request":{"name":"100","id":1,"connection_id":2,"type":1,"time_limit":3.5}})",
        R"({"call_response":{"id":1,"connection_id":2,"name":"n","type":2,"time_limit":0}})",
        R"({"delivery_blobs":[{"id":-1,"owner_id":-1,"guid":"g","type":0,"status":3,"action":1,"deleted":true}]})",
        R"({"load_blobs":["00000000-0000-0000-0000-000000000001"]})",
        R"({"id":21,"tag":"room","avatar":"","founder_id":-7,"type":1,"grants":1048592,"duration":4294967297,"schedule_time":1e19,"schedule_clear":1,"participants_count":3,"connect_members":256,"members":{"a":{"id":5,"state":3}}})",
        R"({"id":-1e300,"last_seen":1.5,"groups":null,"avatar":"\u0000","order":-1})",
        R"([[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])",
        nullptr,
    };
    return kSeeds;
}
