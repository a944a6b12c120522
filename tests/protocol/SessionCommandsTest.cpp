// Session commands: logon, single sign-on, server change, rights, bitrate, profile, push.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ProtoTestSupport.h"
#include "protocol/CmdChangeServer.h"
#include "protocol/CmdConnectRequest.h"
#include "protocol/CmdConnectResponse.h"
#include "protocol/CmdPushSubscription.h"
#include "protocol/CmdSetMaxBitrate.h"
#include "protocol/CmdSsoNegotiate.h"
#include "protocol/CmdUpdateGrants.h"
#include "protocol/CmdUserUpdate.h"

using namespace prototest;
using namespace Proto;

namespace {

// 64 characters is the length an avatar hash needs to be kept; ReadingRules shows one of 63 being
// dropped.
const std::string kHash(64, 'a');

}  // namespace

TEST(ConnectRequest, WritesOnlyWhatIsSetAndReadsItBack)
{
    std::vector<std::string> texts;
    // A default record has nothing set, so the payload is an empty object instead of a list of
    // zeros and empty strings.
    Golden(CONNECT_REQUEST::Command(), R"({"connect_request":{}})", texts);
    // The expected text fixes the order of the fields and the escaping: a slash is written as \/
    // and a quote as \". ChannelType::Blob goes out as the number 2.
    Golden(CONNECT_REQUEST::Command(CONNECT_REQUEST::ClientType{3}, CONNECT_REQUEST::ChannelType::Blob, 612, "Linux/x",
                                    "ann", "p\"w\\", "tok", "inst-1"),
           R"({"connect_request":{"client_type":3,"channel_type":2,"client_version":612,"system":"Linux\/x","login":"ann","password":"p\"w\\","access_token":"tok","control_instance_id":"inst-1"}})",
           texts);
    CONNECT_REQUEST::Command withHashes;
    withHashes.avatar_hashes = {{42, kHash}};
    Golden(withHashes, R"({"connect_request":{"avatar_hashes":{"42":")" + kHash + R"("}}})", texts);
    // With two hashes the text is checked only by reading it back, so the test does not depend on
    // the order in which the entries are written.
    withHashes.avatar_hashes[7] = std::string(64, 'b');
    const std::string two = withHashes.Serialize();
    texts.push_back(two);
    EXPECT_EQ(Parsed<CONNECT_REQUEST::Command>(two), withHashes);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});
}

TEST(ConnectRequest, ReadingRules)
{
    // Lenient number reading: true is accepted as a channel type and gives Media, and 611.9 is cut
    // to 611, not rounded. An array in place of the avatar_hashes object leaves the map empty, and
    // the unknown key beside the payload is ignored.
    auto c = Parsed<CONNECT_REQUEST::Command>(
        R"({"connect_request":{"channel_type":true,"client_version":611.9,"login":"a","avatar_hashes":[1,2]},"x":5})");
    EXPECT_EQ(c.channel_type, CONNECT_REQUEST::ChannelType::Media);
    EXPECT_EQ(c.client_version, 611u);
    EXPECT_EQ(c.login, "a");
    EXPECT_TRUE(c.avatar_hashes.empty());

    // A channel type is stored as the number received, here 3, and a string in avatar_hashes does
    // not fail the message either.
    c = Parsed<CONNECT_REQUEST::Command>(R"({"connect_request":{"channel_type":3,"avatar_hashes":"x"}})");
    EXPECT_EQ(static_cast<int>(c.channel_type), 3);

    // One bad entry of avatar_hashes never fails the message.
    c = Parsed<CONNECT_REQUEST::Command>(R"({"connect_request":{"avatar_hashes":{"0":")" + kHash + R"(","-5":")" +
                                         kHash + R"(","5":")" + kHash + R"(","6":7,"abc":")" + kHash + R"(","12x":")" +
                                         kHash + R"(","8":")" + std::string(63, 'a') + R"("}}})");
    // Two of the seven entries survive. Key 0, key -5, the number 7 as a hash, the key "abc" and
    // the hash of 63 characters are dropped. The key "12x" is read by its leading digits and
    // becomes 12.
    EXPECT_EQ(c.avatar_hashes.size(), 2u);
    EXPECT_EQ(c.avatar_hashes.count(5), 1u);
    EXPECT_EQ(c.avatar_hashes.count(12), 1u);

    // Outside avatar_hashes a wrong type is an error, and this record lets the exception leave
    // Parse, so its caller has to catch it. The string "612" is not converted to a number.
    CONNECT_REQUEST::Command bad;
    EXPECT_THROW(bad.Parse(R"({"connect_request":{"login":5}})"), Json::type_error);
    EXPECT_THROW(bad.Parse(R"({"connect_request":{"client_version":"612"}})"), Json::type_error);
}

// The escape \q is invalid, so parsing stops inside the password. The JSON library's own message
// quotes the last token it read, which here would be the password, so the logged line must not
// carry that part of the message.
TEST(ConnectRequest, MalformedLogonNeverLogsThePassword)
{
    // Drops lines left by earlier tests, since all tests in the process share one capture.
    TakeErrorLog();
    CONNECT_REQUEST::Command c;
    EXPECT_FALSE(c.Parse(R"({"connect_request":{"login":"ann","password":"Secr3t\q"}})"));
    const std::string log = TakeErrorLog();
    EXPECT_NE(log.find("proto::connect_request :: error parse json (byte: "), std::string::npos) << log;
    EXPECT_EQ(log.find("Secr3t"), std::string::npos) << log;
}

TEST(ConnectResponse, GoldenTexts)
{
    using CONNECT_RESPONSE::Result;
    std::vector<std::string> texts;
    // A refusal still carries its numbers and the name, even as 0 and "". The tokens, the secure
    // key and the server name are left out when empty.
    Golden(CONNECT_RESPONSE::Command(Result::Banned),
           R"({"connect_response":{"result":7,"server_version":0,"id":0,"connection_id":0,"name":"","options":0,"grants":0,"max_output_bitrate":0}})",
           texts);
    // The values cover the signs and widths: connection_id stays negative, and grants with all 32
    // bits set must come out as 4294967295, not as -1.
    CONNECT_RESPONSE::Command ok(Result::Success, 330, 17, -5, "acc", "Ann \"A\"", "", std::string(64, 'e'), "Org/Inc",
                                 1, 0xFFFFFFFF, 2000000);
    ok.refresh_token = "ref";
    Golden(ok,
           R"({"connect_response":{"result":1,"server_version":330,"id":17,"connection_id":-5,"access_token":"acc","refresh_token":"ref","name":"Ann \"A\"","secure_key":")" +
               std::string(64, 'e') +
               R"(","server_name":"Org\/Inc","options":1,"grants":4294967295,"max_output_bitrate":2000000}})",
           texts);
    // These fields were absent from both texts above because they were unset. Once set, the two
    // flags and the tag follow max_output_bitrate at the end of the payload.
    ok.restore_stale_session = true;
    ok.reset_media_transport = true;
    ok.stale_conference_tag = "room";
    ok.redirect_url = "https://x";
    // Only parts of this text are compared, so reading it back and comparing the whole record
    // covers the remaining fields.
    const std::string stale = ok.Serialize();
    EXPECT_NE(stale.find(R"("redirect_url":"https:\/\/x")"), std::string::npos);
    EXPECT_NE(stale.find(R"("max_output_bitrate":2000000,"restore_stale_session":true,"reset_media_transport":true,"stale_conference_tag":"room"}})"),
              std::string::npos)
        << stale;
    EXPECT_EQ(Parsed<CONNECT_RESPONSE::Command>(stale), ok);
    texts.push_back(stale);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // The client side reads the two flags as JSON booleans only.
    CONNECT_RESPONSE::Command c;
    // The number 1 does not stand in for true here, although a connect request accepts true for
    // its numeric channel type.
    EXPECT_THROW(c.Parse(R"({"connect_response":{"restore_stale_session":1}})"), Json::type_error);
}

TEST(SsoNegotiate, GoldenTextsAndTolerantReading)
{
    using SSO_NEGOTIATE_RESPONSE::SSOStatus;
    std::vector<std::string> texts;
    // Empty strings and an err_code of 0 are left out, so only the status remains. The Failed case
    // below shows both error fields, and the Complete case shows the token and the user without
    // them.
    Golden(SSO_NEGOTIATE_RESPONSE::Command(SSOStatus::Continue, "", "", "", 0),
           R"({"sso_negotiate_response":{"status":2}})", texts);
    Golden(SSO_NEGOTIATE_RESPONSE::Command(SSOStatus::Failed, "", "", "gss_accept_sec_context", 851968),
           R"({"sso_negotiate_response":{"status":3,"error":"gss_accept_sec_context","err_code":851968}})", texts);
    Golden(SSO_NEGOTIATE_RESPONSE::Command(SSOStatus::Complete, "YII+/w==", "ann@EXAMPLE.ORG", "", 0),
           R"({"sso_negotiate_response":{"status":1,"out_token_b64":"YII+\/w==","user":"ann@EXAMPLE.ORG"}})", texts);
    Golden(SSO_NEGOTIATE_REQUEST::Command(2, "HTTP/host", "YII="),
           R"({"sso_negotiate_request":{"step":2,"spn":"HTTP\/host","in_token_b64":"YII="}})", texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // A request without a token is still read successfully; the missing field becomes an empty
    // string.
    auto req = Parsed<SSO_NEGOTIATE_REQUEST::Command>(R"({"sso_negotiate_request":{"step":1}})");
    EXPECT_TRUE(req.in_token_b64.empty());

    // Empties the capture first, so the search below can match only what this Parse logs.
    TakeErrorLog();
    SSO_NEGOTIATE_REQUEST::Command bad;
    // Unlike the connect request, this record catches the type error itself: the caller gets
    // false, and the library's message goes to the log.
    EXPECT_FALSE(bad.Parse(R"({"sso_negotiate_request":{"step":"one"}})"));
    EXPECT_NE(TakeErrorLog().find("critical proto::sso_negotiate_request :: parse error (what:[json.exception."
                                  "type_error.302] type must be number, but is string)"),
              std::string::npos);
    // Both failures are logged before the capture is read. A wrong type logs "(what:" and broken
    // syntax logs "(byte:", so the search below can be met only by the second text, which ends
    // inside a string.
    EXPECT_FALSE(bad.Parse(R"({"sso_negotiate_request":{"in_token_b64":5}})"));
    EXPECT_FALSE(bad.Parse(R"({"sso_negotiate_request":{"in_token_b64":"tok)"));
    EXPECT_NE(TakeErrorLog().find("proto::sso_negotiate_request :: parse error (byte:"), std::string::npos);
}

// These records have no optional fields: defaults are written as "" or 0, in contrast to the
// connect request, which leaves out what is unset.
TEST(SmallSessionCommands, EveryFieldIsAlwaysWritten)
{
    std::vector<std::string> texts;
    Golden(CHANGE_SERVER::Command(), R"({"change_server":{"url":""}})", texts);
    Golden(CHANGE_SERVER::Command("wss://b.example/ws"), R"({"change_server":{"url":"wss:\/\/b.example\/ws"}})", texts);
    Golden(UPDATE_GRANTS::Command(), R"({"update_grants":{"grants":0}})", texts);
    // The highest of the 32 bits is set, so the value must be written unsigned: 0x80000001 is
    // 2147483649, where a signed 32-bit value would be negative.
    Golden(UPDATE_GRANTS::Command(0x80000001u), R"({"update_grants":{"grants":2147483649}})", texts);
    Golden(SET_MAX_BITRATE::Command(1500), R"({"set_max_bitrate":{"bitrate":1500}})", texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    // A missing bitrate reads as 0 without an error, but a bitrate of the wrong type throws.
    EXPECT_EQ(Parsed<SET_MAX_BITRATE::Command>(R"({"set_max_bitrate":{}})").bitrate, 0u);
    SET_MAX_BITRATE::Command bad;
    EXPECT_THROW(bad.Parse(R"({"set_max_bitrate":{"bitrate":"high"}})"), Json::type_error);
}

// An empty string alone cannot tell "set this to empty" from "not mentioned", so the optional
// fields have has_ flags beside their values. Code that handles a request has to look at the flag,
// not at whether the string is empty.
TEST(UserUpdate, PresenceFlagsTellClearingFromKeeping)
{
    // phone is present and empty, so has_phone is true and the value is "". bio and avatar are
    // absent, so their flags stay false.
    auto c = Parsed<USER_UPDATE_REQUEST::Command>(
        R"({"user_update_request":{"action":2,"phone":"","name":"","email":"e@x","id":-5}})");
    EXPECT_EQ(c.action, USER_UPDATE_REQUEST::Action::ChangeMeta);
    EXPECT_TRUE(c.has_phone);
    EXPECT_TRUE(c.phone.empty());
    EXPECT_TRUE(c.has_email);
    EXPECT_FALSE(c.has_bio);
    EXPECT_FALSE(c.has_avatar);
    EXPECT_EQ(c.id, -5);

    std::vector<std::string> texts;
    USER_UPDATE_REQUEST::Command w(USER_UPDATE_REQUEST::Action::ChangeMeta, 0, "", "", "", "");
    // The same empty email is written or left out depending on the flag alone. The empty name and
    // the id of 0 do not appear in either text.
    w.has_email = true;
    Golden(w, R"({"user_update_request":{"action":2,"email":""}})", texts);
    w.has_email = false;
    Golden(w, R"({"user_update_request":{"action":2}})", texts);
    USER_UPDATE_REQUEST::Command full(USER_UPDATE_REQUEST::Action::Register, -5, "N", "av", "log", "pw");
    full.has_avatar = true;
    full.bio = "b";
    full.has_bio = true;
    // digital_footprint is flagged but never given a value, so it must appear as an empty string.
    full.has_digital_footprint = true;
    Golden(full,
           R"({"user_update_request":{"action":1,"id":-5,"name":"N","avatar":"av","bio":"b","digital_footprint":"","login":"log","password":"pw"}})",
           texts);

    using USER_UPDATE_RESPONSE::Result;
    // The id 0 of a success is written, while both refusals below carry -1 and show no user_id.
    // The message appears only when it is not empty.
    Golden(USER_UPDATE_RESPONSE::Command(USER_UPDATE_REQUEST::Action::ChangeMeta, Result::Success, 0, ""),
           R"({"user_update_response":{"action":2,"result":1,"user_id":0}})", texts);
    Golden(USER_UPDATE_RESPONSE::Command(USER_UPDATE_REQUEST::Action::ChangeMeta, Result::LoginTaken, -1, ""),
           R"({"user_update_response":{"action":2,"result":3}})", texts);
    Golden(USER_UPDATE_RESPONSE::Command(USER_UPDATE_REQUEST::Action::Register, Result::RegistrationDisabled, -1,
                                         "no \"reg\""),
           R"({"user_update_response":{"action":1,"result":4,"message":"no \"reg\""}})", texts);
    EXPECT_EQ(NotJson(texts), std::vector<std::string>{});

    USER_UPDATE_REQUEST::Command bad;
    // action is required: without it Parse throws std::out_of_range, whereas a field of the wrong
    // type throws Json::type_error. The id is strict as well and does not take true for a number.
    EXPECT_THROW(bad.Parse(R"({"user_update_request":{"name":"x"}})"), std::out_of_range);
    EXPECT_THROW(bad.Parse(R"({"user_update_request":{"action":2,"id":true}})"), Json::type_error);
    EXPECT_THROW(bad.Parse(R"({"user_update_request":{"action":2,"phone":5}})"), Json::type_error);
}

TEST(PushSubscription, TolerantReading)
{
    using PUSH_SUBSCRIPTION_UPDATE::Command;
    // An empty payload is a valid update: the provider falls back to "webpush", and
    // subscription_json holds the payload itself, here "{}".
    auto c = Parsed<Command>(R"({"push_subscription_update":{}})");
    EXPECT_EQ(c.provider, "webpush");
    EXPECT_EQ(c.subscription_json, "{}");
    EXPECT_EQ(c.expiration_time, 0);
    EXPECT_FALSE(c.supported);
    EXPECT_TRUE(c.endpoint.empty());

    c = Parsed<Command>(
        R"({"push_subscription_update":{"endpoint":5,"supported":true,"expiration_time":900,"p256dh":"top","keys":{"p256dh":"nested","auth":"a1"},"provider":"fcm","token":"t"}})");
    // An endpoint of the wrong type reads as empty and does not fail the message. p256dh is given
    // twice and the top-level value wins; auth exists only inside keys, so it is taken from there.
    EXPECT_TRUE(c.endpoint.empty());
    EXPECT_TRUE(c.supported);
    EXPECT_EQ(c.expiration_time, 900);
    EXPECT_EQ(c.p256dh, "top");
    EXPECT_EQ(c.auth, "a1");
    EXPECT_EQ(c.provider, "fcm");
    EXPECT_EQ(c.token, "t");

    c = Parsed<Command>(R"({"push_subscription_update":{"p256dh":"","keys":{"p256dh":"nested"},"expiration_time":1.5}})");
    // An empty top-level p256dh counts as missing, so the nested one is used.
    EXPECT_EQ(c.p256dh, "nested");
    // expiration_time takes integers only: 1.5 gives 0, not 1, and the string "9" below gives 0
    // too.
    EXPECT_EQ(c.expiration_time, 0);
    c = Parsed<Command>(R"({"push_subscription_update":{"expiration_time":"9"}})");
    EXPECT_EQ(c.expiration_time, 0);

    // The subscription object, or else the whole payload, as compact text with sorted keys.
    c = Parsed<Command>(
        R"({"push_subscription_update":{"subscription": { "keys":{"b":1,"a":"x/y"}, "endpoint":"https://p/1" }, "z":1}})");
    // This text comes from the JSON library, so slashes stay unescaped, and the keys are sorted
    // because the library keeps objects in a sorted map. The sibling "z" is not part of the
    // subscription and is left out.
    EXPECT_EQ(c.subscription_json, R"({"endpoint":"https://p/1","keys":{"a":"x/y","b":1}})");
    c = Parsed<Command>(R"({"push_subscription_update":{"subscription":"s","endpoint":"e"}})");
    // A subscription that is not an object is not used by itself; the whole payload is stored in
    // its place, including that string.
    EXPECT_EQ(c.subscription_json, R"({"endpoint":"e","subscription":"s"})");
}

TEST(PushSubscription, FailuresAreLoggedAndGiveFalse)
{
    using PUSH_SUBSCRIPTION_UPDATE::Command;
    TakeErrorLog();
    // Tolerance ends at the shape of the message: the root and the payload must be objects, the
    // key must exist, and supported must be a real boolean. The last text breaks off inside an
    // escape, after part of a secret has been read.
    const char* bad[] = {
        R"({"push_subscription_update":"x"})",
        R"({"push_subscription_update":[]})",
        R"({"push_subscription_update":null})",
        R"({"push_subscription_update":{"supported":1}})",
        R"({"other":{}})",
        R"([])",
        R"({"push_subscription_update":{"auth":"s3cret\u"}})",
    };
    for (const char* text : bad) {
        Command c;
        EXPECT_FALSE(c.Parse(text)) << text;
        const std::string log = TakeErrorLog();
        // rfind with position 0 matches only at the very start, so the log must begin with this
        // text. The log is taken once per case, which keeps the cases apart.
        EXPECT_EQ(log.rfind("critical proto::push_subscription_update :: error parse json (what: ", 0), 0u) << log;
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    }

    // A deeply nested subscription is refused instead of exhausting the stack when written out.
    const std::string deep = R"({"push_subscription_update":{"subscription":{"a":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}}}";
    Command c;
    EXPECT_FALSE(c.Parse(deep));
    EXPECT_NE(TakeErrorLog().find("nested too deeply"), std::string::npos);
}

TEST(PushSubscription, WrittenByTheLibraryWithSortedKeys)
{
    PUSH_SUBSCRIPTION_UPDATE::Command c;
    // Every field is written, even when empty, and in alphabetical order. subscription_json is not
    // among them.
    EXPECT_EQ(c.Serialize(),
              R"({"push_subscription_update":{"auth":"","endpoint":"","expiration_time":0,"p256dh":"","permission":"","platform":"","previous_endpoint":"","provider":"","supported":false,"token":"","user_agent":""}})");
    c.endpoint = "https://push/1";
    c.auth = "a\"\x01";
    c.supported = true;
    c.expiration_time = -3;
    c.subscription_json = "{}";
    const std::string text = c.Serialize();
    EXPECT_NE(text.find(R"("auth":"a\"\u0001","endpoint":"https://push/1","expiration_time":-3)"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("supported":true)"), std::string::npos);
    EXPECT_EQ(text.find("subscription_json"), std::string::npos);
    EXPECT_EQ(NotJson({text}), std::vector<std::string>{});

    // The fields are compared one by one because the records differ: subscription_json is not
    // written, so reading fills it from the whole payload and not with "{}".
    PUSH_SUBSCRIPTION_UPDATE::Command back;
    ASSERT_TRUE(back.Parse(text));
    EXPECT_EQ(back.endpoint, c.endpoint);
    EXPECT_EQ(back.auth, c.auth);
    EXPECT_EQ(back.expiration_time, -3);
    EXPECT_TRUE(back.supported);
    // The provider was written as an empty string, and reading turns that back into the default.
    EXPECT_EQ(back.provider, "webpush");

    c.platform = "\xff";  // not UTF-8: the library refuses to write it
    // The exception leaves Serialize, so a caller with text that may not be UTF-8 has to be ready
    // for it.
    EXPECT_THROW(c.Serialize(), Json::type_error);
}
