// WebRTC signalling records: offer, answer and ICE candidate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/CmdWebRTC.h"
#include "tests/protocol/MsgTestSupport.h"

namespace {

using Offer = Proto::WEBRTC_OFFER::Command;
using Answer = Proto::WEBRTC_ANSWER::Command;
using Candidate = Proto::WEBRTC_ICE_CANDIDATE::Command;

// The payload is inserted as it is, so it must already be valid JSON unless the test wants a
// syntax error.
std::string Wrap(std::string_view wire, const std::string& payload)
{
    return "{\"" + std::string(wire) + "\":" + payload + "}";
}

TEST(WebRTCCommands, WritingGoldenTexts)
{
    // The routing strings and the SDP are written even when empty, and scope defaults to "audio".
    // The device id, both SSRCs and the port are left out when they are 0.
    EXPECT_EQ(Offer().Serialize(),
              R"({"webrtc_offer":{"peer_id":"","conference_tag":"","scope":"audio","rtc_node_id":"","endpoint_id":"","sdp":""}})");
    // The SSRC 4294967295 is the largest 32-bit unsigned value and must not turn into -1. The line
    // breaks of the SDP are expected as the two-character escapes \r and \n.
    EXPECT_EQ(Offer("p1", "t", "video-subscribe", "v=0\r\n", 1001, 4294967295u, 7, 5060).Serialize(),
              R"({"webrtc_offer":{"peer_id":"p1","conference_tag":"t","scope":"video-subscribe","rtc_node_id":"",)"
              R"("endpoint_id":"","sdp":"v=0\r\n","device_id":1001,"author_ssrc":4294967295,"receiver_ssrc":7,"port":5060}})");

    // An answer has the same six strings as an offer, but none of the offer's numbers.
    EXPECT_EQ(Answer().Serialize(),
              R"({"webrtc_answer":{"peer_id":"","conference_tag":"","scope":"audio","rtc_node_id":"","endpoint_id":"","sdp":""}})");
    // The refusal of an offer: the offer's routing strings and an empty SDP.
    EXPECT_EQ(Answer("p1", "t", "audio-subscribe", "node-2", "", "ep/1").Serialize(),
              R"({"webrtc_answer":{"peer_id":"p1","conference_tag":"t","scope":"audio-subscribe","rtc_node_id":"node-2",)"
              R"("endpoint_id":"ep\/1","sdp":""}})");
    // A given scope is kept as it is, even empty.
    EXPECT_EQ(Answer("p", "t", "", "s").Serialize(),
              R"({"webrtc_answer":{"peer_id":"p","conference_tag":"t","scope":"","rtc_node_id":"","endpoint_id":"","sdp":"s"}})");

    // The line index is always written: -1 stands for "not given", because 0 is a real index, as
    // the next case shows.
    EXPECT_EQ(Candidate().Serialize(),
              R"({"webrtc_ice_candidate":{"peer_id":"","conference_tag":"","scope":"audio","rtc_node_id":"","endpoint_id":"",)"
              R"("candidate":{"candidate":"","sdpMid":"","sdpMLineIndex":-1}}})");
    EXPECT_EQ(Candidate("p", "t", "video", "n", "candidate:1 1 udp 1 1.2.3.4 5 typ host", "0", 0, "e").Serialize(),
              R"({"webrtc_ice_candidate":{"peer_id":"p","conference_tag":"t","scope":"video","rtc_node_id":"n","endpoint_id":"e",)"
              R"("candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"0","sdpMLineIndex":0}}})");

    const std::vector<std::string> texts = {Offer().Serialize(), Answer().Serialize(), Candidate().Serialize()};
    EXPECT_TRUE(msgtest::NotJson(texts).empty());
}

TEST(WebRTCCommands, OfferReading)
{
    msgtest::ErrorLogCapture log;
    Offer o;
    ASSERT_TRUE(o.Parse(Wrap(Proto::WEBRTC_OFFER::NAME,
                             R"({"peer_id":"p","conference_tag":"t","rtc_node_id":"n","endpoint_id":"e","sdp":"v=0",)"
                             R"("port":70000,"device_id":-1,"author_ssrc":7.9,"receiver_ssrc":true})")));
    // The offer had no scope, so the default applies.
    EXPECT_EQ(o.scope, "audio");
    // Numbers are narrowed without a range check. The port keeps 16 bits, so 70000 becomes 70000 -
    // 65536 = 4464, and the device id -1 wraps to 4294967295. The fraction of 7.9 is cut off, and
    // true counts as 1.
    EXPECT_EQ(o.port, 4464);
    EXPECT_EQ(o.device_id, 4294967295u);
    EXPECT_EQ(o.author_ssrc, 7u);
    EXPECT_EQ(o.receiver_ssrc, 1u);
    EXPECT_EQ(o.rtc_node_id, "n");
    EXPECT_EQ(o.endpoint_id, "e");

    // The three cases are scope missing, null and empty. All give "audio", so a reader of the
    // record never sees an empty scope, although an answer can be written with one.
    for (const char* scope : {"", R"(,"scope":null)", R"(,"scope":"")"}) {
        Offer s;
        ASSERT_TRUE(s.Parse(Wrap(Proto::WEBRTC_OFFER::NAME, std::string(R"({"sdp":"x")") + scope + "}")));
        EXPECT_EQ(s.scope, "audio") << scope;
    }
    Offer other;
    ASSERT_TRUE(other.Parse(Wrap(Proto::WEBRTC_OFFER::NAME, R"({"sdp":"x","scope":"Video"})")));
    // Scope is neither checked against a list nor changed to lower case.
    EXPECT_EQ(other.scope, "Video");

    // Every field is assigned, present or not: null reads as the default.
    Offer reused("old", "old", "old", "old", 1, 2, 3, 4);
    ASSERT_TRUE(reused.Parse(Wrap(Proto::WEBRTC_OFFER::NAME, R"({"sdp":"x","port":null})")));
    // The record held "old" and the numbers 1 to 4. Parsing into it again must leave nothing
    // behind, or one offer's routing could leak into the next.
    EXPECT_EQ(reused.peer_id, "");
    EXPECT_EQ(reused.device_id, 0u);
    EXPECT_EQ(reused.port, 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(WebRTCCommands, EmptyPayloadIsFalseWithoutALogLine)
{
    msgtest::ErrorLogCapture log;
    // The SDP alone decides: without it the result is false, even when other fields such as
    // peer_id are present.
    for (const char* payload : {R"({})", R"({"sdp":null})", R"({"sdp":""})", R"({"peer_id":"p"})"}) {
        Offer o;
        EXPECT_FALSE(o.Parse(Wrap(Proto::WEBRTC_OFFER::NAME, payload))) << payload;
        Answer a;
        EXPECT_FALSE(a.Parse(Wrap(Proto::WEBRTC_ANSWER::NAME, payload))) << payload;
    }
    // The last payload has a candidate object with no candidate text inside. The flat sdpMid and
    // sdpMLineIndex beside it do not make up for that.
    for (const char* payload : {R"({})", R"({"candidate":""})", R"({"candidate":null})",
                                R"({"candidate":{"sdpMid":"0"},"sdpMid":"1","sdpMLineIndex":1})"}) {
        Candidate c;
        EXPECT_FALSE(c.Parse(Wrap(Proto::WEBRTC_ICE_CANDIDATE::NAME, payload))) << payload;
    }
    // An empty payload is not treated as an error, so a false result with no log line sets it
    // apart from a text that could not be read.
    EXPECT_TRUE(log.Lines().empty());
}

TEST(WebRTCCommands, EveryExceptionIsCaughtAndLogged)
{
    struct Case {
        std::string text;
        std::string line;  // the start of the logged line
    };
    // The first position counts from 1: the closing braces end at byte 28, the space is 29 and the
    // stray x is 30. The upper-case key shows that names are case-sensitive. The messages in
    // brackets come from the JSON library and the standard library, so changing either may change
    // the expected lines.
    const Case cases[] = {
        {R"({"webrtc_offer":{"sdp":"x"}} x)", "critical proto::webrtc_offer :: error parse json (byte: 30, what: "},
        {R"({"webrtc_offer":{"sdp":"x","device_id":"1001"}})",
         "critical proto::webrtc_offer :: error parse command ([json.exception.type_error.302] type must be number, but is string)"},
        {R"({"WEBRTC_OFFER":{"sdp":"x"}})", "critical proto::webrtc_offer :: error parse command (map::at:  key not found)"},
        {R"(["webrtc_offer"])",
         "critical proto::webrtc_offer :: error parse command ([json.exception.type_error.302] type must be object, but is array)"},
        {R"({"webrtc_offer":"v=0"})",
         "critical proto::webrtc_offer :: error parse command ([json.exception.type_error.302] type must be object, but is string)"},
        {R"({"webrtc_answer":{"sdp":5}})",
         "critical proto::webrtc_answer :: error parse command ([json.exception.type_error.302] type must be string, but is number)"},
        {R"({"webrtc_ice_candidate":{"candidate":7}})",
         "critical proto::webrtc_ice_candidate :: error parse command ([json.exception.type_error.302] type must be string, but is number)"},
        {R"({"webrtc_ice_candidate":{"candidate":"c","sdpMLineIndex":"0"}})",
         "critical proto::webrtc_ice_candidate :: error parse command ([json.exception.type_error.302] type must be number, but is string)"},
        {R"({"webrtc_ice_candidate":{"candidate":"c","peer_id":[]}})",
         "critical proto::webrtc_ice_candidate :: error parse command ([json.exception.type_error.302] type must be string, but is array)"},
    };
    for (const auto& c : cases) {
        // A new capture for each case drops earlier lines, so the count below belongs to this text
        // alone.
        msgtest::ErrorLogCapture log;
        bool ok = true;
        // The record type is chosen by the name found in the text. Whatever names neither an
        // answer nor a candidate goes to Offer, including the upper-case key and the array.
        if (c.text.find("webrtc_answer") != std::string::npos)
            ok = Answer().Parse(c.text);
        else if (c.text.find("webrtc_ice_candidate") != std::string::npos)
            ok = Candidate().Parse(c.text);
        else
            ok = Offer().Parse(c.text);
        EXPECT_FALSE(ok) << c.text;
        auto lines = log.Lines();
        // ASSERT, not EXPECT, because the next line reads lines[0], which must exist.
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    }
}

TEST(WebRTCCommands, CandidateNestedAndFlatForms)
{
    Candidate nested;
    // When candidate is an object, sdpMid and sdpMLineIndex are taken from inside it, and the flat
    // ones beside it ("ignored" and 9) have no effect. An empty scope becomes "audio" here as
    // well.
    ASSERT_TRUE(nested.Parse(
        R"({"webrtc_ice_candidate":{"peer_id":"p","scope":"","candidate":{"candidate":"c1","sdpMid":"a","sdpMLineIndex":2},)"
        R"("sdpMid":"ignored","sdpMLineIndex":9}})"));
    EXPECT_EQ(nested.candidate, "c1");
    EXPECT_EQ(nested.sdpMid, "a");
    EXPECT_EQ(nested.sdpMLineIndex, 2);
    EXPECT_EQ(nested.scope, "audio");

    Candidate flat;
    // In the flat form candidate is a string and sdpMid stands beside it. The missing line index
    // stays at -1.
    ASSERT_TRUE(flat.Parse(R"({"webrtc_ice_candidate":{"candidate":"c2","sdpMid":"0","endpoint_id":"e"}})"));
    EXPECT_EQ(flat.candidate, "c2");
    EXPECT_EQ(flat.sdpMid, "0");
    EXPECT_EQ(flat.sdpMLineIndex, -1);
    // Written back nested, with -1 as a number.
    EXPECT_EQ(flat.Serialize(),
              R"({"webrtc_ice_candidate":{"peer_id":"","conference_tag":"","scope":"audio","rtc_node_id":"","endpoint_id":"e",)"
              R"("candidate":{"candidate":"c2","sdpMid":"0","sdpMLineIndex":-1}}})");
    // Reading its own output must give the same text again, which shows that the flat form and its
    // nested rewrite carry the same data.
    Candidate again;
    ASSERT_TRUE(again.Parse(flat.Serialize()));
    EXPECT_EQ(again.Serialize(), flat.Serialize());

    Candidate fraction;
    ASSERT_TRUE(fraction.Parse(R"({"webrtc_ice_candidate":{"candidate":"c","sdpMLineIndex":4294967297.5}})"));
    // The value is cut to 4294967297 and then to 32 bits: 4294967297 - 4294967296 = 1.
    EXPECT_EQ(fraction.sdpMLineIndex, 1);
}

TEST(WebRTCCommands, AnswerReadsBackWhatItWrites)
{
    // With six arguments the node id comes fourth and the SDP fifth, whereas in the four-argument
    // form used above the fourth is the SDP. The quote and the line breaks check that escaping is
    // undone on reading.
    Answer a("p\"", "t", "video", "n", "v=0\r\na=x\r\n", "e");
    Answer back;
    ASSERT_TRUE(back.Parse(a.Serialize()));
    EXPECT_EQ(back.peer_id, "p\"");
    EXPECT_EQ(back.rtc_node_id, "n");
    EXPECT_EQ(back.endpoint_id, "e");
    EXPECT_EQ(back.sdp, "v=0\r\na=x\r\n");
    EXPECT_EQ(back.Serialize(), a.Serialize());
}

TEST(WebRTCCommands, NamesOfTheSignallingSet)
{
    // Wrap builds its key from NAME, so tests using only Wrap would not notice a changed constant;
    // comparing with literal strings does.
    EXPECT_EQ(Proto::WEBRTC_ROUTES_REQUEST::NAME, "webrtc_routes_request");
    EXPECT_EQ(Proto::WEBRTC_ROUTES::NAME, "webrtc_routes");
    EXPECT_EQ(Proto::WEBRTC_ICE_CANDIDATE::NAME, "webrtc_ice_candidate");
}

}  // namespace
