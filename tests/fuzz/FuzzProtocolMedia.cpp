// Arbitrary client texts given to every media, signalling, conference-list and chat record: only
// the library's type error, std::out_of_range and the library's number overflow may leave Parse
// (nothing at all for the WebRTC records), and whatever a record read is written as JSON that
// reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "protocol/CmdChat.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdMediaAddresses.h"
#include "protocol/CmdMemberAction.h"
#include "protocol/CmdReceivers.h"
#include "protocol/CmdSpeaking.h"
#include "protocol/CmdWebRTC.h"
#include "protocol/Message.h"

namespace {

// Malformed texts are logged at critical level; keep them off the console.
void QuietErrorLog()
{
    static const bool done = [] {
        if (!spdlog::get("Error"))
            spdlog::register_logger(
                std::make_shared<spdlog::logger>("Error", std::make_shared<spdlog::sinks::null_sink_mt>()));
        return true;
    }();
    (void)done;
}

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "FuzzProtocolMedia: %s\n", what);
    std::abort();
}

// Parse, write, and check that the text is JSON; with round_trip, that reading it back and
// writing again gives the same text.
template <class Cmd>
void Check(std::string_view text, bool round_trip = true)
{
    Cmd c;
    bool ok = false;
    try {
        ok = c.Parse(text);
    } catch (const nlohmann::json::type_error&) {
        return;
    } catch (const std::out_of_range&) {
        return;
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond a double ("1e400") stops the library's own parse with this error
        // rather than a parse error; like every exception from Parse, the session reader logs it.
        return;
    }
    if (!ok)
        return;
    const std::string out = c.Serialize();
    if (!nlohmann::json::accept(out))
        Fail("written text is not JSON");
    if (!round_trip)
        return;
    Cmd again;
    if (!again.Parse(out))
        Fail("written text does not read back");
    if (again.Serialize() != out)
        Fail("written text changes on a second round");
}

// The WebRTC records catch everything themselves.
template <class Cmd>
void CheckGuarded(std::string_view text)
{
    Cmd c;
    if (!c.Parse(text))
        return;
    const std::string out = c.Serialize();
    Cmd again;
    if (!again.Parse(out) || again.Serialize() != out)
        Fail("signalling text does not read back");
}

void CheckTextTests(std::string_view text)
{
    Proto::Message m;
    m.text = std::string(text);
    m.type = Proto::MessageType::Reaction;
    (void)Proto::IsTranscriptMessage(m);
    (void)Proto::IsReactionMessage(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QuietErrorLog();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Check<Proto::DELIVERY_MESSAGES::Command>(text);
    Check<Proto::LOAD_MESSAGES::Command>(text);
    Check<Proto::DEVICE_PARAMS::Command>(text);
    Check<Proto::DEVICE_CONNECT::Command>(text);
    Check<Proto::DEVICE_DISCONNECT::Command>(text);
    Check<Proto::RENDERER_CONNECT::Command>(text);
    Check<Proto::RENDERER_DISCONNECT::Command>(text);
    Check<Proto::RESOLUTION_CHANGE::Command>(text);
    Check<Proto::MICROPHONE_ACTIVE::Command>(text);
    Check<Proto::MEDIA_ADDRESSES_LIST::Command>(text);
    Check<Proto::WANT_SPEAK::Command>(text);
    Check<Proto::MEMBER_ACTION::Command>(text);
    Check<Proto::CONFERENCES_LIST::Command>(text, false);
    Check<Proto::CHANGE_MEMBER_STATE::Command>(text, false);
    Check<Proto::CONFERENCE_UPDATE_REQUEST::Command>(text, false);
    Check<Proto::CONFERENCE_UPDATE_RESPONSE::Command>(text);
    CheckGuarded<Proto::WEBRTC_OFFER::Command>(text);
    CheckGuarded<Proto::WEBRTC_ANSWER::Command>(text);
    CheckGuarded<Proto::WEBRTC_ICE_CANDIDATE::Command>(text);
    CheckTextTests(text);
    return 0;
}

extern "C" const char* const* ZvFuzzSeeds()
{
    static const char* const seeds[] = {
        R"({"delivery_messages":[{"guid":"a","dt":1,"type":14,"author_id":2,"text":"{\"type\":\"zv.reaction.v1\"}","status":3,"call_result":1,"call_duration":-2}]})",
        R"({"delivery_messages":{"k":{"guid":"b","subscriber_id":9,"conference_tag":"t","url":"\/x"}}})",
        R"({"load_messages":{"from_dt":1,"before_dt":2,"before_guid":"g","contact_id":-3,"conference_tag":"t","limit":50,"latest_per_chat":1,"request_id":"r"}})",
        R"({"device_params":{"id":1,"ssrc":2,"device_type":1,"ord":3,"name":"n","metadata":"m","resolution":47187200,"color_space":6}})",
        R"({"device_connect":{"connect_type":1,"device_type":4,"device_id":-1,"client_id":5,"port":70000,"my":1.5,"resolution":2621441920,"secure_key":"k"}})",
        R"({"device_disconnect":{"type":2,"device_id":1001,"client_id":7}})",
        R"({"renderer_connect":{"device_id":1001,"ssrc":-1}})",
        R"({"renderer_disconnect":{"device_id":true,"ssrc":2.5}})",
        R"({"resolution_change":{"id":3,"resolution":70780800}})",
        R"({"microphone_active":{"active_type":1,"device_id":2,"client_id":3}})",
        R"({"media_addresses_list":["rtp:\/\/10.0.0.1:5060","ws:\/\/10.0.0.1:443"]})",
        R"({"want_speak":{"user_id":1,"user_name":"u","is_speak":256,"raised_hand":2}})",
        R"({"member_action":{"id":[1,-1,5000000000],"action":10,"result":3,"actor_id":-1,"actor_name":"a","grants":4294967295}})",
        R"({"conferences_list":[{"id":1,"tag":"t","members":[{"id":2,"state":3}]}]})",
        R"({"change_member_state":[{"id":7,"state":2},{"id":8,"type":1,"state":3,"grants":1024}]})",
        R"({"conference_update_request":{"action":1,"conference":{"id":0,"tag":"x","founder_id":4,"members":[{"id":4}]}}})",
        R"({"conference_update_response":{"id":15,"result":1}})",
        R"({"webrtc_offer":{"peer_id":"p","conference_tag":"t","scope":"video-subscribe","sdp":"v=0\r\n","device_id":1001,"author_ssrc":7.9,"receiver_ssrc":true,"port":5060}})",
        R"({"webrtc_answer":{"peer_id":"p","scope":"","rtc_node_id":"n","endpoint_id":"e","sdp":"v=0"}})",
        R"({"webrtc_ice_candidate":{"peer_id":"p","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":1}}})",
        R"({"webrtc_ice_candidate":{"candidate":"c","sdpMid":"0"}})",
        R"({"type":"transcript","conference_session_id":3})",
        nullptr,
    };
    return seeds;
}
