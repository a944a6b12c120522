// The dispatch's failure containment and its log previews, in process.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Server/Http/Dispatch.h"
#include "protocol/CmdReceivers.h"
#include "protocol/CommandType.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/support/RecordingSession.h"

namespace {

struct ThrowingHub final : zvtest::NullProcessor {
    int binaries = 0;
    void ChangeResolution(Session, const Proto::RESOLUTION_CHANGE::Command&) override
    {
        throw std::runtime_error("x");
    }
    void TurnSpeaker(Session) override { throw 42; }
    void WSBinary(Session, std::string_view) override
    {
        ++binaries;
        throw std::logic_error("bad frame");
    }
    void CanMessage(Session, std::string_view) override { throw std::runtime_error("can"); }
};

}  // namespace

TEST(Dispatch, LogPreview)
{
    EXPECT_EQ(log_preview("a\tb\nc\rd", 1024), "a b c d");
    const std::string text = "{\"resolution_change\":\n" + std::string(2000, 'y');
    const std::string p = log_preview(text, 1024);
    EXPECT_EQ(p.size(), 1027u);
    EXPECT_EQ(p.substr(0, 23), "{\"resolution_change\": y");
    EXPECT_EQ(p.substr(1024), "...");
    EXPECT_EQ(log_preview(std::string(1024, 'z'), 1024), std::string(1024, 'z'));

    // Texts that may carry a secret are never shown.
    EXPECT_EQ(safe_log_preview(5, R"({"connect_request":{"login":"a"}})"), "***");
    EXPECT_EQ(safe_log_preview(3, R"({"sso_negotiate_request":{}})"), "***");
    EXPECT_EQ(safe_log_preview(0, R"({"x":{"access_token":"t"}})"), "***");
    EXPECT_EQ(safe_log_preview(22, R"({"resolution_change":{"id":1}})"), R"({"resolution_change":{"id":1}})");
    // What users write to each other is measured, never shown.
    EXPECT_EQ(safe_log_preview(41, R"({"delivery_messages":[{"text":"hello"}]})"), "<40 bytes>");
}

TEST(Dispatch, FailuresAreLoggedAndContained)
{
    zvtest::CapturedLogs logs;
    ThrowingHub hub;
    auto session = std::make_shared<zvtest::RecordingSession>("10.1.2.3", "5555");
    std::shared_ptr<IWSSession> s = session;

    const std::string text = "{\"resolution_change\":{\"id\":1,\n\"resolution\":2}}" + std::string(2000, ' ');
    dispatch_ws_message(hub, s, text, false, false);
    dispatch_ws_message(hub, s, R"({"turn_speaker":{}})", false, false);
    dispatch_ws_message(hub, s, "\x02rest", true, false);
    dispatch_ws_message(hub, s, "{}", false, true);
    // A binary message on a CAN channel is refused on the session; the hub hears nothing.
    dispatch_ws_message(hub, s, "\x01\x02", true, true);

    const std::string log = logs.text();
    EXPECT_NE(log.find("WS text command failed: 10.1.2.3:5555 command_type=22 error=x payload={\"resolution_change\":"
                       "{\"id\":1, \"resolution\":2}}"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("   ..."), std::string::npos);
    EXPECT_NE(log.find("WS text command failed: 10.1.2.3:5555 command_type=36 error=unknown payload={\"turn_speaker\":{}}"),
              std::string::npos);
    EXPECT_NE(log.find("WS binary message failed: 10.1.2.3:5555 error=bad frame"), std::string::npos);
    EXPECT_NE(log.find("WS CAN message failed: 10.1.2.3:5555 error=can"), std::string::npos);
    EXPECT_EQ(hub.binaries, 1);
    ASSERT_EQ(session->Count(), 1u);
    EXPECT_EQ(session->Written()[0],
              R"({"type":"error","code":"binary_not_supported","message":"CAN supports JSON text frames only"})");
}

// Whether a logon has a password checked is read from the parsed request, however its text is
// written: a control logon by login and password does; one by token, a channel's (whose
// "password" carries its session's key) and one that starts single sign-on do not.
TEST(Dispatch, ALogonChecksAPasswordByWhatItsParsedRequestHolds)
{
    struct Case {
        std::string_view text;
        bool checks;
    } cases[] = {
        {R"({"connect_request":{"login":"a","password":"p"}})", true},
        {R"({"connect_request":{"login":"a","password":"p"}})", true},
        {R"({"connect_request":{"login":"a","password":"p","channel_type":0}})", true},
        {R"({"connect_request":{"login":"a","password":"p","access_token":"t"}})", false},
        {R"({"connect_request":{"access_token":"t","note":""password""}})", false},
        {R"({"connect_request":{"login":"a","password":""}})", false},
        {R"({"connect_request":{"password":"key","access_token":"t","channel_type":1}})", false},
        {R"({"connect_request":{"login":"a","password":"p","channel_type":2}})", false},
        {R"({"connect_request":[1]})", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(named_logon(c.text).checks_password, c.checks) << c.text;
}

// Where a message runs: binary media on the network thread; a node's messages, which may end a
// job and index its recording, on the pool and never refused.
TEST(Dispatch, MessagesArePlacedByWhatTheyMayWaitOn)
{
    struct Case {
        const char* what;
        std::string_view text;
        bool binary, can;
        work_place place;
        bool refusable;
    };
    const Case cases[] = {
        {"binary frame", "\x01\x02", true, false, work_place::io_thread, true},
        {"node event", R"({"type":"event","job_id":"j1","status":"completed"})", false, true, work_place::pool, false},
        {"node hello", R"({"type":"hello","token":"t"})", false, true, work_place::pool, false},
        {"binary on the node channel", "\x01", true, true, work_place::io_thread, true},
    };
    for (const Case& c : cases) {
        const message_place p = place_ws_message(c.text, c.binary, c.can);
        EXPECT_EQ(p.place, c.place) << c.what;
        EXPECT_EQ(p.refusable, c.refusable) << c.what;
    }
}

// A command the line in front of its pool refused (or whose place went to a newcomer) is answered
// with its reply's refusal where it has one: a chat batch's names the guids it carried; the
// commands without a reply of their own are only logged. One refused for what it is is answered
// only where the reply has a refusal of its own.
TEST(Dispatch, ARefusedCommandIsAnsweredWithItsErrorForm)
{
    zvtest::CapturedLogs logs;
    struct Case {
        std::string_view text;
        const char* answer;  // null: none
    };
    const Case cases[] = {
        {R"({"connect_request":{"login":"a","password":"p"}})", R"({"connect_response":{"result":9,)"},
        {R"({"delivery_messages":[{"guid":"g1","type":1,"subscriber_id":2,"text":"x"},{"guid":"g2","type":11,"status":1}]})",
         R"({"delivery_messages":[],"refused":{"error":"server_busy","guids":["g1","g2"]}})"},
        {R"({"delivery_messages":[{"type":1}]})", R"({"delivery_messages":[],"refused":{"error":"server_busy","guids":[]}})"},
        {R"({"member_action":{"action":1,"id":[5]}})", R"({"member_action":{)"},
        {R"({"connect_to_conference_request":{"tag":"t"}})",
         R"({"connect_to_conference_response":{"result":6,"tag":"t"}})"},
        {R"({"conference_update_request":{"action":2,"conference":{"id":77}}})",
         R"({"conference_update_response":{"id":77,"result":0)"},
        {R"({"group_update_request":{"action":4,"group":{"tag":"g"}}})", R"({"group_update_response":{)"},
        {R"({"user_update_request":{"action":1}})", R"({"user_update_response":{)"},
        {R"({"sso_negotiate_request":{"in_token_b64":"x"}})", R"({"sso_negotiate_response":{)"},
        {R"({"group_list":{}})", nullptr},
        {R"({"load_messages":{}})", nullptr},
    };
    for (const Case& c : cases) {
        zvtest::RecordingSession session;
        const auto type = Proto::ToInt(Proto::GetCommandType(c.text));
        refuse_busy_command(session, type, "worker queue full (test)", c.text);
        const auto written = session.Written();
        if (!c.answer) {
            EXPECT_TRUE(written.empty()) << c.text;
            continue;
        }
        ASSERT_EQ(written.size(), 1u) << c.text;
        EXPECT_EQ(written[0].rfind(c.answer, 0), 0u) << c.text << " -> " << written[0];
    }
    // Refused for what it is (a control command on a channel, an update too big for the credential
    // line), only a logon's, a member action's and a profile or group update's replies say so.
    for (const Case& c : cases) {
        zvtest::RecordingSession session;
        const auto type = Proto::ToInt(Proto::GetCommandType(c.text));
        refuse_command(session, type, "a media or blob channel carries no control commands");
        const bool answers = type == Proto::ToInt(Proto::CommandType::ConnectRequest) ||
                             type == Proto::ToInt(Proto::CommandType::MemberAction) ||
                             type == Proto::ToInt(Proto::CommandType::GroupUpdateRequest) ||
                             type == Proto::ToInt(Proto::CommandType::UserUpdateRequest);
        EXPECT_EQ(session.Written().size(), answers ? 1u : 0u) << c.text;
    }
    EXPECT_NE(logs.text().find("WS command refused, worker queue full (test)"), std::string::npos);
    EXPECT_NE(logs.text().find("command=group_list (not answered)"), std::string::npos);
}
