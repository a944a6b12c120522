// The hand-built records: their exact text, and how the request records read a body.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/API.h"
#include "api/Records.h"

namespace {

using nlohmann::json;

// The tests compare the text written by each record's Serialize with exact strings, so member
// order and escaping are part of what is checked. Parse is judged by its three outcomes: true,
// false for text that is not JSON, or a json::type_error for a member of the wrong type. A round
// trip then joins the two directions, and the last test covers the Processor helpers that read
// query text and trim blanks.
TEST(ResultRecord, WritesMembersInOrderWithEscapes)
{
    // The extra text is ready-made JSON, written into the object as it stands, without escaping.
    struct Case {
        std::uint32_t code;
        std::string message, extra, text;
    };
    // A zero code and an empty message are left out, and commas stand only between members that
    // are present, so {0, "", "user_id":7} gives no leading comma. In the last row the slash
    // becomes \/ and the newline \n, while the two UTF-8 bytes pass unchanged.
    const Case cases[] = {
        {200, "OK", R"("group_id":42)", R"({"code":200,"message":"OK","group_id":42})"},
        {404, "User not found", "", R"({"code":404,"message":"User not found"})"},
        {0, "", "", "{}"},
        {0, "x", "", R"({"message":"x"})"},
        {0, "", R"("user_id":7)", R"({"user_id":7})"},
        {200, "", R"("user_id":7)", R"({"code":200,"user_id":7})"},
        {4294967295u, "", "", R"({"code":4294967295})"},
        {400, "a\"b\\c/d\ne\xC3\xA9", "", "{\"code\":400,\"message\":\"a\\\"b\\\\c\\/d\\ne\xC3\xA9\"}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(API::RESULT::Command(c.code, c.message, c.extra).Serialize(), c.text) << c.text;
}

TEST(ResultRecord, ReadsCodeAndMessage)
{
    // One record is reused through the checks, so a value set by one Parse is still there for the
    // next.
    API::RESULT::Command r;
    EXPECT_TRUE(r.Parse(R"({"code":true})"));
    EXPECT_EQ(r.code, 1u);
    // A fraction is cut, not rounded: 200.9 reads as 200.
    EXPECT_TRUE(r.Parse(R"({"code":200.9,"message":"hi"})"));
    EXPECT_EQ(r.code, 200u);
    EXPECT_EQ(r.message, "hi");
    // Numbers are not read out of strings, so even "200" throws.
    EXPECT_THROW(r.Parse(R"({"code":"200"})"), json::type_error);
    // An array or a bare number is valid JSON without the wanted members: Parse succeeds and
    // changes nothing. Empty text is not JSON and gives false, and the code is still 200 from
    // above.
    EXPECT_TRUE(r.Parse("[]"));
    EXPECT_TRUE(r.Parse("5"));
    EXPECT_FALSE(r.Parse(""));
    EXPECT_EQ(r.code, 200u);
    API::RESULT::Command back;
    EXPECT_TRUE(back.Parse(API::RESULT::Command(409, "a/\"b", R"("x":1)").Serialize()));
    EXPECT_EQ(back.code, 409u);
    EXPECT_EQ(back.message, "a/\"b");
}

TEST(ServerInfoRecord, WritesOnlySetMembers)
{
    // Company, server_version and system are written even when empty; the other texts appear only
    // when set.
    EXPECT_EQ(API::SERVER_INFO::Command().Serialize(), R"({"company":"","server_version":"","system":""})");
    EXPECT_EQ(API::SERVER_INFO::Command("", "srv", "", "", "3.0.260806", "macOS").Serialize(),
              R"({"company":"","server_id":"srv","server_version":"3.0.260806","system":"macOS"})");
    EXPECT_EQ(API::SERVER_INFO::Command("A \"B\"/C", "srv", "inst", "h.example", "a@b.c", true, 443, 5060, 1, 0, 0,
                                        0, 0, 0, 0, "3.0.260806", "macOS")
                  .Serialize(),
              R"({"company":"A \"B\"\/C","server_id":"srv","installation_id":"inst","address":"h.example",)"
              R"("admin_email":"a@b.c","enabled_crypt":1,"command_port":443,"first_av_port":5060,)"
              R"("translators_count":1,"active_webrtc_peers":0,"active_webrtc_publishers":0,)"
              R"("active_webrtc_subscribers":0,"active_webrtc_audio_peers":0,"active_webrtc_video_peers":0,)"
              R"("active_webrtc_conferences":0,"server_version":"3.0.260806","system":"macOS"})");
    // Zero ports and a zero translator count are left out, but enabled_crypt and the six WebRTC
    // counts are written once this constructor is used, zero or not. The counts 1 to 6 differ so
    // that two swapped members would show.
    EXPECT_EQ(API::SERVER_INFO::Command("", "", "", "", "", false, 0, 0, 0, 1, 2, 3, 4, 5, 6, "v", "s").Serialize(),
              R"({"company":"","enabled_crypt":0,"active_webrtc_peers":1,"active_webrtc_publishers":2,)"
              R"("active_webrtc_subscribers":3,"active_webrtc_audio_peers":4,"active_webrtc_video_peers":5,)"
              R"("active_webrtc_conferences":6,"server_version":"v","system":"s"})");
    API::SERVER_INFO::Command r;
    // This record does not read: a valid body is refused and company stays empty.
    EXPECT_FALSE(r.Parse(R"({"company":"x"})"));
    EXPECT_EQ(r.company, "");
}

TEST(CommandRecords, DefaultsAreWrittenInKeyOrder)
{
    EXPECT_EQ(API::CREATE_GROUP::Command().Serialize(),
              R"({"parent_id":0,"name":"","tag":"","password":"","limited":0,"guid":"","owner_id":0})");
    // The edit records start from -1 ids, and the number here from 4294967295, the largest 32-bit
    // value, where CREATE_USER starts from 0. An empty group list is not written at all.
    EXPECT_EQ(API::EDIT_USER::Command().Serialize(),
              R"({"id":-1,"name":"","login":"","password":"","number":4294967295,"time_limit":0,)"
              R"("allow_create_conference":0,"use_only_tcp":0,"use_consolidator":0,"guid":""})");
    EXPECT_EQ(API::EDIT_GROUP::Command().Serialize(),
              R"({"id":-1,"parent_id":-1,"name":"","tag":"","password":"","limited":0,"guid":"","owner_id":0})");
    EXPECT_EQ(API::CREATE_USER::Command().Serialize(),
              R"({"group_id":0,"name":"","login":"","password":"","number":0,"time_limit":0,)"
              R"("allow_create_conference":0,"use_only_tcp":0,"use_consolidator":0,"guid":""})");
    EXPECT_EQ(API::DELETE_GROUP::Command().Serialize(), R"({"id":-1})");
    EXPECT_EQ(API::DELETE_USER::Command("a\"b").Serialize(), R"({"login":"a\"b"})");
    EXPECT_EQ(API::REDIRECT_USER::Command("u", "https://h/x").Serialize(), R"({"login":"u","url":"https:\/\/h\/x"})");
    EXPECT_EQ(API::REGISTER_USER::Command("n", "l", "p", "c").Serialize(),
              R"({"name":"n","login":"l","password":"p","captcha":"c"})");
}

TEST(CommandRecords, ReadingRules)
{
    struct Flag {
        const char* body;
        bool limited;
    };
    // A number counts by its whole part reduced to one byte: 2 gives true, but 256 leaves 0 and
    // 0.5 is cut to 0, so both give false.
    for (const Flag& f : {Flag{R"({"limited":true})", true}, {R"({"limited":1})", true}, {R"({"limited":2})", true},
                          {R"({"limited":256})", false}, {R"({"limited":0.5})", false}, {R"({"limited":false})", false}}) {
        API::CREATE_GROUP::Command g;
        // The field starts as the opposite of the expected value, so a Parse that left it alone
        // would fail.
        g.limited = !f.limited;
        EXPECT_TRUE(g.Parse(f.body));
        EXPECT_EQ(g.limited, f.limited) << f.body;
    }
    API::CREATE_GROUP::Command g;
    EXPECT_THROW(g.Parse(R"({"limited":"yes"})"), json::type_error);
    EXPECT_THROW(g.Parse(R"({"name":null})"), json::type_error);

    API::EDIT_USER::Command u;
    EXPECT_TRUE(u.Parse("{}"));
    EXPECT_EQ(u.id, -1);
    EXPECT_EQ(u.number, 4294967295u);
    // 12.9 is cut to 12, true counts as 1 for the unsigned number, and -1 wraps to 2^64 - 1 in the
    // 64-bit time limit.
    EXPECT_TRUE(u.Parse(R"({"id":12.9,"number":true,"time_limit":-1})"));
    EXPECT_EQ(u.id, 12);
    EXPECT_EQ(u.number, 1u);
    EXPECT_EQ(u.time_limit, 18446744073709551615ull);
    EXPECT_THROW(API::EDIT_USER::Command().Parse(R"({"id":"12"})"), json::type_error);
    // Unlike number, the signed id does not accept a boolean.
    EXPECT_THROW(API::EDIT_USER::Command().Parse(R"({"id":true})"), json::type_error);
    EXPECT_THROW(API::EDIT_USER::Command().Parse(R"({"groups":[1]})"), json::type_error);
    for (const char* body : {"[]", "\"x\"", "5"}) {
        API::DELETE_GROUP::Command d(7);
        EXPECT_TRUE(d.Parse(body));
        EXPECT_EQ(d.id, 7);
    }
    API::DELETE_GROUP::Command d(7);
    EXPECT_FALSE(d.Parse(""));
    // Trailing text and comments make the whole body invalid. The id stays 7 although {"id":1}
    // came first, so a refused body changes nothing.
    EXPECT_FALSE(d.Parse(R"({"id":1} x)"));
    EXPECT_FALSE(d.Parse(R"({"id":1}/*c*/)"));
    EXPECT_EQ(d.id, 7);

    struct Groups {
        const char* body;
        std::vector<std::int64_t> ids;
    };
    // Null reads like an empty list, an object is walked by its values, so {"a":{"id":5}} gives 5,
    // and of two equal keys the last one counts, giving 2 and 3.
    for (const Groups& c : {Groups{R"({"groups":[]})", {}}, {R"({"groups":null})", {}},
                            {R"({"groups":{"a":{"id":5}}})", {5}},
                            {R"({"groups":[{"id":1}],"groups":[{"id":2},{"id":3}]})", {2, 3}}}) {
        API::EDIT_USER::Command e;
        EXPECT_TRUE(e.Parse(c.body));
        std::vector<std::int64_t> ids;
        for (const auto& grp : e.groups)
            ids.push_back(grp.id);
        EXPECT_EQ(ids, c.ids) << c.body;
    }
}

TEST(CommandRecords, SerializeThenParseRestoresEveryMember)
{
    Proto::Group a;
    a.id = 4;
    a.name = "G/1";
    // Quotes, slashes and mixed flags are used so that an escaping mistake or a swapped flag
    // changes the text.
    const API::EDIT_USER::Command sent(9, "N \"q\"", "lo/gin", "pw", 77, {a}, 3600, true, false, true, "guid");
    const std::string text = sent.Serialize();
    // With one group present the list is written directly after the number.
    EXPECT_NE(text.find(R"("number":77,"groups":[)"), std::string::npos) << text;
    API::EDIT_USER::Command got;
    ASSERT_TRUE(got.Parse(text));
    // Comparing the second text with the first covers every member that Serialize writes, without
    // naming each one.
    EXPECT_EQ(got.Serialize(), text);
    const API::CREATE_USER::Command cu(3, "n", "l", "p", 5, 6, true, true, false, "g");
    API::CREATE_USER::Command cu2;
    ASSERT_TRUE(cu2.Parse(cu.Serialize()));
    EXPECT_EQ(cu2.Serialize(), cu.Serialize());
    const API::EDIT_GROUP::Command eg(1, 2, "n", "t", "p", true, "g", 3);
    API::EDIT_GROUP::Command eg2;
    ASSERT_TRUE(eg2.Parse(eg.Serialize()));
    EXPECT_EQ(eg2.Serialize(), eg.Serialize());
}

TEST(QueryHelpers, ReadTheQueryAsText)
{
    // The value is matched as the beginning of the text, so summary=10 also counts as summary=1.
    EXPECT_TRUE(Processor::HasQueryParam("v1/admin_conferences?summary=10", "summary", "1"));
    EXPECT_FALSE(Processor::HasQueryParam("v1/admin_conferences?summary=0", "summary", "1"));
    struct Case {
        const char* query;
        long long value;
    };
    // Leading blanks are skipped and reading stops at the first character that is not a digit, so
    // "5z" gives 5. A missing parameter, a text without digits and a number too large for the type
    // all give 0, which a caller cannot tell from a real 0.
    for (const Case& c : {Case{"?conference_id=abc", 0}, {"?conference_id=42&x=1", 42}, {"?conference_id= -7#f", -7},
                          {"?x=1", 0}, {"?conference_id=99999999999999999999", 0}, {"?conference_id=5z", 5}})
        EXPECT_EQ(Processor::GetQueryIntParam(c.query, "conference_id"), c.value) << c.query;
    // Only spaces, tabs, carriage returns and newlines are cut, and only at the ends; vertical
    // tabs and form feeds stay.
    EXPECT_EQ(Processor::Trim(" \t\r\n a b \n"), "a b");
    EXPECT_EQ(Processor::Trim("\v x \f"), "\v x \f");
    EXPECT_EQ(Processor::Trim(" \t "), "");
}

}  // namespace
