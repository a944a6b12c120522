// zvserver with a hub that records: every client operation answers on its session with
// {"op":"<operation>","rec":"<the record as it re-serializes>"}, so a WebSocket client sees what
// reached the hub. Session ends are printed on standard output ("LOGOUT ..."). A few diagnostic
// commands drive the front end from the client: test_restart, test_flood, test_close.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "seam/IWSSession.h"
#include "seam/StaticContent.h"
#include "Server/Service.h"
#include "foundation/Screen.h"
#include "protocol/CmdBlobs.h"
#include "protocol/CmdCall.h"
#include "protocol/CmdChat.h"
#include "protocol/CmdConferenceJoin.h"
#include "protocol/CmdConferenceList.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdContacts.h"
#include "protocol/CmdDevices.h"
#include "protocol/CmdGroups.h"
#include "protocol/CmdInvitations.h"
#include "protocol/CmdMemberAction.h"
#include "protocol/CmdPushSubscription.h"
#include "protocol/CmdReceivers.h"
#include "protocol/CmdSetMaxBitrate.h"
#include "protocol/CmdSpeaking.h"
#include "protocol/CmdSsoNegotiate.h"
#include "protocol/CmdUserUpdate.h"
#include "protocol/CmdWebRTC.h"
#include "tests/Server/Http/NullProcessor.h"

namespace {

// Each override answers synchronously, on the thread that called it and on the session it was
// given, so the order of the replies follows the order of the calls. The op string is the name of
// the method, which lets a client tell which override a command reached. Apart from restart_, the
// class keeps no state between calls.
class RecordingProcessor final : public zvtest::NullProcessor {
public:
    // The lines HUB BUILT, HUB RUN and HUB DOWN mark construction, Run() and destruction, so
    // whoever reads standard output can follow the hub's lifetime.
    RecordingProcessor() { Print("HUB BUILT"); }
    ~RecordingProcessor() override { Print("HUB DOWN"); }

    bool Run() override
    {
        Print("HUB RUN");
        return true;
    }
    // exchange reads and clears the flag in one step, so a request for a restart is reported to
    // one caller only. Two test_restart commands that arrive before the next call count as one.
    bool GetNeedRestart() override { return restart_.exchange(false); }

    // Both kinds of end are printed, with the client's port to tell sessions apart, but only an
    // explicit logout is answered. The line is printed and flushed before the reply is written, so
    // a client that has the reply can already find the line.
    void Logout(Session s, bool explicit_logout) override
    {
        Print(std::string("LOGOUT ") + (explicit_logout ? "explicit" : "end") + " " + s->client_port());
        if (explicit_logout)
            Reply(s, "Logout", "explicit");
    }
    void UserUpdate(Session s, const Proto::USER_UPDATE_REQUEST::Command& r) override
    {
        Reply(s, "UserUpdate", r.Serialize());
    }
    void SSONegotiate(Session s, const Proto::SSO_NEGOTIATE_REQUEST::Command& r) override
    {
        Reply(s, "SSONegotiate", r.Serialize());
    }
    void Logon(Session s, const Proto::CONNECT_REQUEST::Command& r) override
    {
        // This login leaves by an exception before anything is written, so the client gets no
        // Logon reply from here.
        if (r.login == "throw")
            throw std::runtime_error("x");
        // The reply is only delayed, by Hold's default of 1500 ms; the record is then echoed as
        // for other logins.
        if (r.login == "hold")
            Hold("HOLD logon");
        Reply(s, "Logon", r.Serialize());
    }
    // "/assets/hold" stands for a slow file: it holds the thread that reads it ("/assets/hold-long"
    // longer, for requests that pass through a proxy first).
    Processor::StaticContent GetStaticContent(std::string_view path) const override
    {
        // Any path but the two held ones returns at once with the default-constructed content.
        Processor::StaticContent sc;
        if (path == "/assets/hold" || path == "/assets/hold-long") {
            Hold("HOLD file", path == "/assets/hold" ? 1500 : 6000);
            sc.body = "held";
        }
        return sc;
    }
    void SetMaxBitrate(Session s, const Proto::SET_MAX_BITRATE::Command& r) override
    {
        Reply(s, "SetMaxBitrate", r.Serialize());
    }
    void SearchContact(Session s, const Proto::SEARCH_CONTACT::Command& r) override
    {
        Reply(s, "SearchContact", r.Serialize());
    }
    void UpdateContacts(Session s, const Proto::CONTACTS_UPDATE::Command& r) override
    {
        Reply(s, "UpdateContacts", r.Serialize());
    }
    void CallRequest(Session s, const Proto::CALL_REQUEST::Command& r) override
    {
        Reply(s, "CallRequest", r.Serialize());
    }
    void CallResponse(Session s, const Proto::CALL_RESPONSE::Command& r) override
    {
        Reply(s, "CallResponse", r.Serialize());
    }
    void CreateTempConference(Session s, const Proto::CREATE_TEMP_CONFERENCE::Command& r) override
    {
        Reply(s, "CreateTempConference", r.Serialize());
    }
    void SendConnectToConference(Session s, const Proto::SEND_CONNECT_TO_CONFERENCE::Command& r) override
    {
        Reply(s, "SendConnectToConference", r.Serialize());
    }
    void ConnectToConference(Session s, const Proto::CONNECT_TO_CONFERENCE_REQUEST::Command& r) override
    {
        Reply(s, "ConnectToConference", r.Serialize());
    }
    void UpdateGroup(Session s, const Proto::GROUP_UPDATE_REQUEST::Command& r) override
    {
        Reply(s, "UpdateGroup", r.Serialize());
    }
    void DeclineConferenceInvite(Session s, const Proto::SCHEDULE_CONNECT::Command& r) override
    {
        Reply(s, "DeclineConferenceInvite", r.Serialize());
    }
    void LoadBlobs(Session s, const Proto::LOAD_BLOBS::Command& r) override { Reply(s, "LoadBlobs", r.Serialize()); }
    void PushSubscriptionUpdate(Session s, const Proto::PUSH_SUBSCRIPTION_UPDATE::Command& r) override
    {
        Reply(s, "PushSubscriptionUpdate", r.Serialize());
    }
    // Operations that carry no record reply with an empty rec, as in {"op":"GroupList","rec":""}.
    void GroupList(Session s) override { Reply(s, "GroupList", ""); }
    void ConferencesList(Session s) override { Reply(s, "ConferencesList", ""); }
    void DisconnectFromConference(Session s) override { Reply(s, "DisconnectFromConference", ""); }
    void TurnSpeaker(Session s) override { Reply(s, "TurnSpeaker", ""); }
    void RequestMediaAddresses(Session s) override { Reply(s, "RequestMediaAddresses", ""); }
    void WebRTCRoutes(Session s) override { Reply(s, "WebRTCRoutes", ""); }

    void GetNewDeviceParams(Session s, const Proto::DEVICE_PARAMS::Command& r) override
    {
        Reply(s, "GetNewDeviceParams", r.Serialize());
    }
    void AddCaptureDevice(Session s, const Proto::DEVICE_CONNECT::Command& r) override
    {
        Reply(s, "AddCaptureDevice", r.Serialize());
    }
    void DeleteCaptureDevice(Session s, const Proto::DEVICE_DISCONNECT::Command& r) override
    {
        Reply(s, "DeleteCaptureDevice", r.Serialize());
    }
    void AddReceiverToTranslation(Session s, const Proto::RENDERER_CONNECT::Command& r) override
    {
        Reply(s, "AddReceiverToTranslation", r.Serialize());
    }
    void DeleteReceiverFromTranslation(Session s, const Proto::RENDERER_DISCONNECT::Command& r) override
    {
        Reply(s, "DeleteReceiverFromTranslation", r.Serialize());
    }
    void ChangeResolution(Session s, const Proto::RESOLUTION_CHANGE::Command& r) override
    {
        // Id 666 makes the operation throw in place of a reply; other ids are echoed.
        if (r.id == 666)
            throw std::runtime_error("boom");
        Reply(s, "ChangeResolution", r.Serialize());
    }
    void MicrophoneActive(Session s, const Proto::MICROPHONE_ACTIVE::Command& r) override
    {
        Reply(s, "MicrophoneActive", r.Serialize());
    }
    void UpdateConference(Session s, const Proto::CONFERENCE_UPDATE_REQUEST::Command& r) override
    {
        Reply(s, "UpdateConference", r.Serialize());
    }
    void WantSpeak(Session s, const Proto::WANT_SPEAK::Command& r) override { Reply(s, "WantSpeak", r.Serialize()); }
    void DeliveryMessages(Session s, const Proto::DELIVERY_MESSAGES::Command& r) override
    {
        Reply(s, "DeliveryMessages", r.Serialize());
    }
    void LoadMessages(Session s, const Proto::LOAD_MESSAGES::Command& r) override
    {
        Reply(s, "LoadMessages", r.Serialize());
    }
    void WebRTCOffer(Session s, const Proto::WEBRTC_OFFER::Command& r) override
    {
        Reply(s, "WebRTCOffer", r.Serialize());
    }
    void WebRTCIceCandidate(Session s, const Proto::WEBRTC_ICE_CANDIDATE::Command& r) override
    {
        Reply(s, "WebRTCIceCandidate", r.Serialize());
    }
    void MemberAction(Session s, const Proto::MEMBER_ACTION::Command& r) override
    {
        Reply(s, "MemberAction", r.Serialize());
    }

    // The token and the text below have no record to serialize, so they are echoed as they came,
    // escaped by Reply.
    void CanOpen(Session s, std::string_view token) override { Reply(s, "CanOpen", token); }
    void CanMessage(Session s, std::string_view text) override { Reply(s, "CanMessage", text); }
    // A binary frame is reported as its length and its first four bytes in hex: the five bytes 01
    // ab 00 ff 10 give "5:01ab00ff". A shorter frame shows the bytes it has, and an empty one
    // gives "0:".
    void WSBinary(Session s, std::string_view frame) override
    {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string head;
        // The byte must be unsigned: a signed 0xab would be negative, and so would the index made
        // by the shift. As it is, 0xab gives 10 and 11, hence "ab".
        for (unsigned char c : frame.substr(0, 4)) {
            head += kHex[c >> 4];
            head += kHex[c & 15];
        }
        Reply(s, "WSBinary", std::to_string(frame.size()) + ":" + head);
    }

    bool HandleClientDiagnosticCommand(Session s, std::string_view text) override
    {
        // With exceptions turned off, malformed text yields a value that is not an object, so it
        // passes the tests below and ends at the Diagnostic reply. If several known keys are
        // present, the first one tested wins.
        const auto doc = nlohmann::json::parse(text, nullptr, false);
        if (doc.is_object() && doc.contains("test_restart")) {
            // The flag is set before the reply, so once the client reads it, the request is
            // already in place for GetNeedRestart().
            restart_ = true;
            Reply(s, "Restart", "");
            return true;
        }
        if (doc.is_object() && doc.contains("test_flood")) {
            // Many messages at once; from another thread when asked, as the hub's timers would.
            const auto& f = doc["test_flood"];
            // The value of test_flood must be an object, since value() throws on other kinds.
            // Missing keys mean no repeated messages, each of one byte if only count is given.
            const size_t count = f.value("count", 0u), size = f.value("size", 1u);
            // Or one message per size in "sizes", text (beginning with "{") when "text" is set.
            const auto sizes = f.value("sizes", std::vector<size_t>{});
            const bool text = f.value("text", false);
            // Everything is captured by value, so the copy given to a thread stands alone. The
            // repeated messages go first: count 2, size 3, sizes [4,0] with text set sends "xxx",
            // "xxx", "{xxx" and an empty message.
            auto flood = [s, count, size, sizes, text] {
                for (size_t i = 0; i < count; ++i)
                    s->write(std::string(size, 'x'));
                for (size_t n : sizes) {
                    std::string m(n, 'x');
                    // An empty message has no first character to replace, so size 0 is sent empty
                    // even when text is set.
                    if (text && n > 0)
                        m.front() = '{';
                    s->write(std::move(m));
                }
            };
            // The join keeps the calling thread waiting until the last write() has returned, so
            // the writes come from another thread but never overlap with later work here. No
            // separate reply follows a flood.
            if (f.value("thread", false))
                std::thread(flood).join();
            else
                flood();
            return true;
        }
        if (doc.is_object() && doc.contains("test_close")) {
            // The reply is written first, so that it goes ahead of the close.
            Reply(s, "Close", "");
            s->close();
            return true;
        }
        // A command not known here is echoed whole, and false tells the caller that it was not
        // handled.
        Reply(s, "Diagnostic", text);
        return false;
    }

private:
    // Blocks the calling thread for a while, as a password hash or a slow disk would.
    static void Hold(const std::string& line, int ms = 1500)
    {
        // The line is printed before the sleep, so a test that waits for it can act while the
        // thread is held.
        Print(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }

    static void Print(const std::string& line)
    {
        std::printf("%s\n", line.c_str());
        // Output to a pipe is buffered in blocks; without the flush, a test waiting for a line
        // might not see it until much later.
        std::fflush(stdout);
    }

    // Builds the JSON by hand. op goes in unescaped, so it must be free of quotes and backslashes,
    // as the literals passed here are. rec goes through ScreenTo, because a serialized record has
    // quotes of its own that would end the string early.
    static void Reply(const Session& s, std::string_view op, std::string_view rec)
    {
        std::string out = "{\"op\":\"";
        out += op;
        out += "\",\"rec\":\"";
        Common::JSON::ScreenTo(out, rec);
        out += "\"}";
        s->write(std::move(out));
    }

    // Atomic because the session's command sets it and GetNeedRestart() clears it, which may
    // happen on different threads.
    std::atomic<bool> restart_{false};
};

}  // namespace

int main(int argc, char** argv)
{
    // The factory ignores the configuration and makes a new processor at each call, so each hub
    // starts with no restart pending.
    return ServiceMain(argc, argv, [](const Common::ServerConfig&) { return std::make_unique<RecordingProcessor>(); });
}
