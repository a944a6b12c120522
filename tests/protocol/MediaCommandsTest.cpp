// Device, receiver, media address and speaking commands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/CmdDevices.h"
#include "protocol/CmdMediaAddresses.h"
#include "protocol/CmdReceivers.h"
#include "protocol/CmdSpeaking.h"
#include "tests/protocol/MsgTestSupport.h"

namespace {

using Json = nlohmann::json;
using Proto::DeviceType;
using prototest::Parsed;

// The library's type error id raised by Parse, 0 when it returned.
template <class Cmd>
int TypeErrorOf(const std::string& text)
{
    Cmd c;
    try {
        // Just the library's type error is caught. An out_of_range from a missing key passes
        // through and fails the calling test, and a Parse that returns false gives 0 like a
        // successful one.
        c.Parse(text);
    } catch (const Json::type_error& e) {
        return e.id;
    }
    return 0;
}

// These commands omit nothing, unlike the contact and group ones, so the expected text also fixes
// the order of the keys.
TEST(DeviceCommands, DefaultsAreWrittenInFull)
{
    EXPECT_EQ(Proto::DEVICE_PARAMS::Command().Serialize(),
              R"({"device_params":{"id":0,"ssrc":0,"device_type":0,"ord":0,"name":"","metadata":"",)"
              R"("resolution":0,"color_space":1}})");
    // The default resolution is not 0 here as it is in DEVICE_PARAMS. With the width in the low 16
    // bits and the height above them, 47187200 is 1280 + 720 * 65536.
    EXPECT_EQ(Proto::DEVICE_CONNECT::Command().Serialize(),
              R"({"device_connect":{"connect_type":0,"device_type":0,"device_id":0,"client_id":0,"metadata":"",)"
              R"("receiver_ssrc":0,"author_ssrc":0,"address":"","port":0,"name":"","resolution":47187200,)"
              R"("color_space":1,"video_codec":1,"audio_codec":1,"my":0,"secure_key":""}})");
    EXPECT_EQ(Proto::DEVICE_DISCONNECT::Command().Serialize(),
              R"({"device_disconnect":{"type":0,"device_id":0,"client_id":0}})");
}

TEST(DeviceCommands, ValuesAndTheSignedResolutionQuirk)
{
    // 1920 x 40000: the height's top bit makes the code negative as a signed 32-bit number.
    const std::uint32_t tall = 1920u | (40000u << 16);
    // The largest 32-bit id and a code above 2147483647 show whether a field is written signed or
    // unsigned.
    Proto::DEVICE_PARAMS::Command params(4294967295u, 1001, DeviceType::Camera, 3, "Cam \"1\"", "m/d", tall,
                                         Video::ColorSpace{6});
    // DEVICE_PARAMS writes the code unsigned: 1920 + 40000 * 65536 = 2621441920.
    EXPECT_EQ(params.Serialize(),
              R"({"device_params":{"id":4294967295,"ssrc":1001,"device_type":1,"ord":3,"name":"Cam \"1\"",)"
              R"("metadata":"m\/d","resolution":2621441920,"color_space":6}})");

    // A port of 70000 does not fit 16 bits and leaves 70000 - 65536 = 4464.
    Proto::DEVICE_CONNECT::Command connect(Proto::DEVICE_CONNECT::ConnectType::Announcement, DeviceType::Microphone,
                                           1002, -5, "meta", 3000000000u, 4294967295u, "10.0.0.1", 70000, "Ann",
                                           tall, Video::ColorSpace{6}, Video::CodecType{1}, Audio::CodecType{1},
                                           true, "k3y");
    EXPECT_EQ(connect.port, 4464);  // the constructor keeps the low 16 bits
    // DEVICE_CONNECT writes the same code signed: 2621441920 - 4294967296 = -1673525376. The two
    // ssrc fields also have their top bit set but stay unsigned, so the sign belongs to resolution
    // alone.
    EXPECT_EQ(connect.Serialize(),
              R"({"device_connect":{"connect_type":2,"device_type":4,"device_id":1002,"client_id":-5,)"
              R"("metadata":"meta","receiver_ssrc":3000000000,"author_ssrc":4294967295,"address":"10.0.0.1",)"
              R"("port":4464,"name":"Ann","resolution":-1673525376,"color_space":6,"video_codec":1,)"
              R"("audio_codec":1,"my":1,"secure_key":"k3y"}})");

    // Both read back to the same unsigned code.
    EXPECT_EQ(Parsed<Proto::DEVICE_PARAMS::Command>(params.Serialize()).resolution, tall);
    // The negative number is taken back modulo 4294967296, which restores the code. Writing it
    // again gives the same text, so the quirk does not build up over repeated passes.
    auto back = Parsed<Proto::DEVICE_CONNECT::Command>(connect.Serialize());
    EXPECT_EQ(back.resolution, tall);
    EXPECT_EQ(back.Serialize(), connect.Serialize());

    // The sign flips exactly at a height of 32768.
    struct Height {
        // The two strings are the numbers expected in the text of DEVICE_CONNECT and DEVICE_PARAMS
        // for the same code.
        std::uint32_t height;
        const char* connect;
        const char* params;
    };
    // With a width of 1280, height 32767 gives 2147419392 in both commands. At 32768 the code is
    // 2147484928, which the signed form shows as -2147482368.
    for (const Height& h : {Height{32767, "2147419392", "2147419392"}, Height{32768, "-2147482368", "2147484928"},
                            Height{65535, "-64256", "4294903040"}}) {
        const std::uint32_t code = 1280u | (h.height << 16);
        Proto::DEVICE_CONNECT::Command c;
        c.resolution = code;
        Proto::DEVICE_PARAMS::Command p;
        p.resolution = code;
        // The comma at the end of the searched text makes the whole number match; without it a
        // longer number with the same first digits would pass.
        EXPECT_NE(c.Serialize().find(std::string("\"resolution\":") + h.connect + ","), std::string::npos) << h.height;
        EXPECT_NE(p.Serialize().find(std::string("\"resolution\":") + h.params + ","), std::string::npos) << h.height;
    }

    EXPECT_EQ(Proto::DEVICE_DISCONNECT::Command(DeviceType{3}, 4294967295u, -1).Serialize(),
              R"({"device_disconnect":{"type":3,"device_id":4294967295,"client_id":-1}})");
}

TEST(DeviceCommands, NumericReadingQuirks)
{
    using DC = Proto::DEVICE_CONNECT::Command;
    // Fields that a payload does not name are expected at their defaults, so a case also shows
    // that reading one key leaves the others alone.
    struct Case {
        const char* payload;
        std::uint16_t port;
        std::uint32_t device_id;
        bool my;
    };
    // Numbers lose their fraction and then wrap to the field's width: port -1 becomes 65535 and
    // device_id 4294967296 becomes 0. A value as large as 1e300 reads as 0, and booleans count as
    // 1 or 0. For my, the fraction goes first, so 0.5 is false and 1.5 is true.
    const Case cases[] = {
        {R"({"port":70000})", 4464, 0, false},
        {R"({"port":65535.9})", 65535, 0, false},
        {R"({"port":-1})", 65535, 0, false},
        {R"({"port":true,"device_id":true})", 1, 1, false},
        {R"({"device_id":-1})", 0, 4294967295u, false},
        {R"({"device_id":4294967296})", 0, 0, false},
        {R"({"device_id":7.9})", 0, 7, false},
        {R"({"device_id":1e300,"port":-1e300})", 0, 0, false},
        {R"({"my":true})", 0, 0, true},
        {R"({"my":2})", 0, 0, true},
        {R"({"my":1.5})", 0, 0, true},
        {R"({"my":256})", 0, 0, true},  // read through 32 bits, not 8
        {R"({"my":0})", 0, 0, false},
        {R"({"my":0.5})", 0, 0, false},
        {R"({"my":false})", 0, 0, false},
    };
    for (const auto& c : cases) {
        auto d = Parsed<DC>(std::string(R"({"device_connect":)") + c.payload + "}");
        EXPECT_EQ(d.port, c.port) << c.payload;
        EXPECT_EQ(d.device_id, c.device_id) << c.payload;
        EXPECT_EQ(d.my, c.my) << c.payload;
    }
    // A device_id read from -1 is written as 4294967295; the negative form does not come back.
    auto d = Parsed<DC>(R"({"device_connect":{"device_id":-1}})");
    EXPECT_NE(d.Serialize().find(R"("device_id":4294967295,)"), std::string::npos);

    // client_id is 64 bits: no booleans.
    EXPECT_EQ(TypeErrorOf<DC>(R"({"device_connect":{"client_id":true}})"), 302);
    // The fraction is cut toward zero, so -7.5 gives -7 and not -8.
    EXPECT_EQ(Parsed<DC>(R"({"device_connect":{"client_id":-7.5}})").client_id, -7);
    EXPECT_EQ(TypeErrorOf<DC>(R"({"device_connect":{"name":5}})"), 302);
    // Digits in a string are not converted to a number.
    EXPECT_EQ(TypeErrorOf<DC>(R"({"device_connect":{"port":"5060"}})"), 302);
    // A null value is not the same as a missing key: it raises, where a missing key would give the
    // default.
    EXPECT_EQ(TypeErrorOf<DC>(R"({"device_connect":{"my":null}})"), 302);
    EXPECT_EQ(TypeErrorOf<Proto::DEVICE_DISCONNECT::Command>(R"({"device_disconnect":{"client_id":false}})"), 302);
    EXPECT_EQ(TypeErrorOf<Proto::DEVICE_PARAMS::Command>(R"({"device_params":{"metadata":{}}})"), 302);
}

TEST(DeviceCommands, PayloadThatIsNotAnObjectGivesDefaults)
{
    // Only the payload is treated this leniently; the outer object and its key are still required,
    // as the checks after the loop show.
    for (const char* p : {"5", "null", "\"x\"", "[1,2]"}) {
        auto c = Parsed<Proto::DEVICE_CONNECT::Command>(std::string(R"({"device_connect":)") + p + "}");
        EXPECT_EQ(c.Serialize(), Proto::DEVICE_CONNECT::Command().Serialize()) << p;
    }
    Proto::DEVICE_PARAMS::Command p;
    // A text for another command raises instead of reading as defaults, so a caller has to choose
    // the command by its key first.
    EXPECT_THROW(p.Parse(R"({"device_connect":{}})"), std::out_of_range);
    // When the outermost value is an array the failure is a type error, not a missing key.
    EXPECT_EQ(TypeErrorOf<Proto::DEVICE_PARAMS::Command>(R"(["device_params"])"), 302);

    // The capture is created before Parse runs, because the line it should hold is logged during
    // that call.
    msgtest::ErrorLogCapture log;
    Proto::DEVICE_DISCONNECT::Command d;
    // Malformed JSON is reported by a false return and one log line, with no exception. Callers
    // therefore have two kinds of failure to handle: false for broken syntax, and exceptions for a
    // missing key or a wrong type.
    EXPECT_FALSE(d.Parse(R"({"device_disconnect":{"type":1,}})"));
    ASSERT_EQ(log.Lines().size(), 1u);
    // rfind with position 0 tests for a prefix. The byte offset and the library's own wording come
    // after it and are left unchecked.
    EXPECT_EQ(log.Lines()[0].rfind("critical proto::device_disconnect :: error parse json (byte: ", 0), 0u);
}

TEST(DeviceCommands, RequestFieldsAreRead)
{
    // metadata is a string that happens to hold JSON; it is unescaped once and kept as text, not
    // read as an object.
    auto p = Parsed<Proto::DEVICE_PARAMS::Command>(
        R"({"device_params":{"device_type":2,"ord":9,"name":"Screen","metadata":"{\"a\":1}","resolution":47187200,"color_space":3}})");
    EXPECT_EQ(p.device_type, DeviceType::Demonstration);
    EXPECT_EQ(p.ord, 9u);
    EXPECT_EQ(p.name, "Screen");
    EXPECT_EQ(p.metadata, R"({"a":1})");
    EXPECT_EQ(p.color_space, Video::ColorSpace{3});

    auto c = Parsed<Proto::DEVICE_CONNECT::Command>(
        R"({"device_connect":{"connect_type":1,"device_type":1,"device_id":1005,"author_ssrc":1006,)"
        R"("name":"Cam","resolution":1,"video_codec":7,"audio_codec":8,"secure_key":"s","address":"a"}})");
    EXPECT_EQ(c.connect_type, Proto::DEVICE_CONNECT::ConnectType::Confirmation);
    EXPECT_EQ(c.device_type, DeviceType::Camera);
    EXPECT_EQ(c.device_id, 1005u);
    EXPECT_EQ(c.author_ssrc, 1006u);
    EXPECT_EQ(c.resolution, 1u);
    EXPECT_EQ(c.video_codec, Video::CodecType{7});
    EXPECT_EQ(c.audio_codec, Audio::CodecType{8});
    // color_space is absent from the text above, so this is the default of 1.
    EXPECT_EQ(c.color_space, Video::ColorSpace{1});
    EXPECT_EQ(c.secure_key, "s");
    EXPECT_EQ(c.address, "a");

    // The device type number 4 is Microphone in this enum, where 3 is not used by name in these
    // tests.
    auto d = Parsed<Proto::DEVICE_DISCONNECT::Command>(R"({"device_disconnect":{"type":4,"device_id":9,"client_id":12}})");
    EXPECT_EQ(d.type, DeviceType::Microphone);
    EXPECT_EQ(d.device_id, 9u);
    EXPECT_EQ(d.client_id, 12);
    // The key is "type", not "device_type".
    EXPECT_EQ(Parsed<Proto::DEVICE_DISCONNECT::Command>(R"({"device_disconnect":{"device_type":4}})").type,
              DeviceType::None);
}

TEST(ReceiverCommands, GoldenTextsAndReading)
{
    EXPECT_EQ(Proto::RESOLUTION_CHANGE::Command().Serialize(), R"({"resolution_change":{"id":0,"resolution":0}})");
    // This command writes the resolution unsigned: 4000000000 is above 2147483647 and still shows
    // no minus sign, unlike in DEVICE_CONNECT.
    EXPECT_EQ(Proto::RESOLUTION_CHANGE::Command(1001, 4000000000u).Serialize(),
              R"({"resolution_change":{"id":1001,"resolution":4000000000}})");
    EXPECT_EQ(Proto::RENDERER_CONNECT::Command().Serialize(), R"({"renderer_connect":{"device_id":0,"ssrc":0}})");
    EXPECT_EQ(Proto::RENDERER_DISCONNECT::Command(5, 4294967295u).Serialize(),
              R"({"renderer_disconnect":{"device_id":5,"ssrc":4294967295}})");
    EXPECT_EQ(Proto::MICROPHONE_ACTIVE::Command().Serialize(),
              R"({"microphone_active":{"active_type":0,"device_id":0,"client_id":0}})");
    // active_type is signed, so -2 is written as it is.
    EXPECT_EQ(Proto::MICROPHONE_ACTIVE::Command(Proto::MICROPHONE_ACTIVE::ActiveType{-2}, 7, -9).Serialize(),
              R"({"microphone_active":{"active_type":-2,"device_id":7,"client_id":-9}})");

    // An ssrc of -1 wraps to 4294967295, and in the next command true reads as 1 and 2.5 as 2: the
    // same 32-bit rules as for the device commands.
    auto rc = Parsed<Proto::RENDERER_CONNECT::Command>(R"({"renderer_connect":{"device_id":1001,"ssrc":-1}})");
    EXPECT_EQ(rc.device_id, 1001u);
    EXPECT_EQ(rc.ssrc, 4294967295u);
    auto rd = Parsed<Proto::RENDERER_DISCONNECT::Command>(R"({"renderer_disconnect":{"device_id":true,"ssrc":2.5}})");
    EXPECT_EQ(rd.device_id, 1u);
    EXPECT_EQ(rd.ssrc, 2u);
    auto res = Parsed<Proto::RESOLUTION_CHANGE::Command>(R"({"resolution_change":{"id":3,"resolution":-1}})");
    EXPECT_EQ(res.resolution, 4294967295u);
    // 4294967295 has all 32 bits set and becomes -1 in the signed active_type. The client_id is
    // beyond 32 bits and must arrive uncut.
    auto mic = Parsed<Proto::MICROPHONE_ACTIVE::Command>(
        R"({"microphone_active":{"active_type":4294967295,"device_id":7,"client_id":123456789012}})");
    EXPECT_EQ(mic.active_type, Proto::MICROPHONE_ACTIVE::ActiveType{-1});
    EXPECT_EQ(mic.client_id, 123456789012);
    // An empty array as payload gives the defaults, like the other payloads that are not objects.
    EXPECT_EQ(Parsed<Proto::MICROPHONE_ACTIVE::Command>(R"({"microphone_active":[]})").Serialize(),
              Proto::MICROPHONE_ACTIVE::Command().Serialize());

    EXPECT_EQ(TypeErrorOf<Proto::MICROPHONE_ACTIVE::Command>(R"({"microphone_active":{"client_id":true}})"), 302);
    EXPECT_EQ(TypeErrorOf<Proto::RENDERER_CONNECT::Command>(R"({"renderer_connect":{"ssrc":"1"}})"), 302);
    Proto::RESOLUTION_CHANGE::Command r;
    EXPECT_THROW(r.Parse(R"({"renderer_connect":{}})"), std::out_of_range);
}

TEST(MediaAddresses, WritingAndReading)
{
    using MA = Proto::MEDIA_ADDRESSES_LIST::Command;
    // The texts are kept together so that the exact comparisons and the JSON check use the same
    // output.
    const std::vector<std::string> texts = {
        MA().Serialize(),
        MA({"rtp://10.0.0.1:5060"}).Serialize(),
        MA({"rtp://:6000", "ws://fe80::1:443"}).Serialize(),
    };
    EXPECT_EQ(texts[0], R"({"media_addresses_list":[]})");
    // Both slashes are escaped in the text; reading restores them, as the round trip of texts[2]
    // shows.
    EXPECT_EQ(texts[1], R"({"media_addresses_list":["rtp:\/\/10.0.0.1:5060"]})");
    EXPECT_EQ(texts[2], R"({"media_addresses_list":["rtp:\/\/:6000","ws:\/\/fe80::1:443"]})");
    EXPECT_TRUE(msgtest::NotJson(texts).empty());

    EXPECT_EQ(Parsed<MA>(texts[2]).addresses, (std::vector<std::string>{"rtp://:6000", "ws://fe80::1:443"}));
    // A single string is accepted as a list of one.
    EXPECT_EQ(Parsed<MA>(R"({"media_addresses_list":"one"})").addresses, std::vector<std::string>{"one"});
    EXPECT_TRUE(Parsed<MA>(R"({"media_addresses_list":null})").addresses.empty());
    // The values come in key order, not in text order: the library keeps object keys sorted, so a
    // comes before b.
    EXPECT_EQ(Parsed<MA>(R"({"media_addresses_list":{"b":"2","a":"1"}})").addresses,
              (std::vector<std::string>{"1", "2"}));
    // Parse appends to addresses and does not clear them first. A command object used for a second
    // text still holds the entries of the first.
    MA kept({"first"});
    ASSERT_TRUE(kept.Parse(R"({"media_addresses_list":["second"]})"));
    EXPECT_EQ(kept.addresses, (std::vector<std::string>{"first", "second"}));
    // One element that is not a string makes the whole call raise, although the one before it is
    // valid.
    EXPECT_EQ(TypeErrorOf<MA>(R"({"media_addresses_list":["a",1]})"), 302);
    MA m;
    EXPECT_THROW(m.Parse(R"({"request_media_addresses":[]})"), std::out_of_range);
}

TEST(WantSpeak, WritingAndRaisedHandPresence)
{
    using WS = Proto::WANT_SPEAK::Command;
    // raised_hand is missing from the default text, while is_speak is written even when false.
    EXPECT_EQ(WS().Serialize(), R"({"want_speak":{"user_id":0,"user_name":"","is_speak":0}})");
    EXPECT_EQ(WS(42, "A \"B\" \\ C", true).Serialize(),
              R"({"want_speak":{"user_id":42,"user_name":"A \"B\" \\ C","is_speak":1}})");
    EXPECT_EQ(Parsed<WS>(WS(42, "A \"B\" \\ C", true).Serialize()).user_name, "A \"B\" \\ C");

    // The key's presence is kept: a record read with it writes it back.
    EXPECT_EQ(Parsed<WS>(R"({"want_speak":{"raised_hand":false}})").Serialize(),
              R"({"want_speak":{"user_id":0,"user_name":"","is_speak":0,"raised_hand":0}})");
    // The writer has its own key order: raised_hand comes last although it was first in the text
    // read.
    EXPECT_EQ(Parsed<WS>(R"({"want_speak":{"raised_hand":true,"user_id":5}})").Serialize(),
              R"({"want_speak":{"user_id":5,"user_name":"","is_speak":0,"raised_hand":1}})");
    auto request = Parsed<WS>(R"({"want_speak":{}})");
    // A missing raised_hand and a false one are different states: the first is not written back,
    // the second is written as 0.
    EXPECT_FALSE(request.has_raised_hand);
    EXPECT_EQ(request.Serialize(), WS().Serialize());
}

TEST(WantSpeak, FlagsAreCutToEightSignedBits)
{
    using WS = Proto::WANT_SPEAK::Command;
    struct Case {
        const char* payload;
        bool is_speak;
        bool has_raised_hand;
        bool raised_hand;
    };
    // A number is cut to its low eight bits before it is tested. 256 leaves 0 and is false, 257
    // leaves 1 and is true, and -128 is not zero, so it is true. The my flag of DEVICE_CONNECT
    // differs, as 256 is true there. has_raised_hand follows the presence of the key, so it is
    // true even where the flag itself comes out false.
    const Case cases[] = {
        {R"({"raised_hand":2})", false, true, true},
        {R"({"raised_hand":true})", false, true, true},
        {R"({"raised_hand":256})", false, true, false},
        {R"({"raised_hand":-1})", false, true, true},
        {R"({"raised_hand":0.9})", false, true, false},
        {R"({"is_speak":256})", false, false, false},
        {R"({"is_speak":0.9})", false, false, false},
        {R"({"is_speak":257})", true, false, false},
        {R"({"is_speak":true})", true, false, false},
        {R"({"is_speak":-128})", true, false, false},
    };
    for (const auto& c : cases) {
        auto w = Parsed<WS>(std::string(R"({"want_speak":)") + c.payload + "}");
        EXPECT_EQ(w.is_speak, c.is_speak) << c.payload;
        EXPECT_EQ(w.has_raised_hand, c.has_raised_hand) << c.payload;
        EXPECT_EQ(w.raised_hand, c.raised_hand) << c.payload;
    }
    // A null raised_hand raises; it counts neither as absent nor as false.
    EXPECT_EQ(TypeErrorOf<WS>(R"({"want_speak":{"raised_hand":null}})"), 302);
    EXPECT_EQ(TypeErrorOf<WS>(R"({"want_speak":{"user_id":true}})"), 302);
    EXPECT_EQ(TypeErrorOf<WS>(R"({"want_speak":{"user_name":7}})"), 302);
    // The user_id drops its fraction without rounding, so 9.99 is 9.
    EXPECT_EQ(Parsed<WS>(R"({"want_speak":{"user_id":9.99}})").user_id, 9);
}

}  // namespace
