// The text conventions every protocol record shares: quoting and escaping, the reading
// conversions, the parse-error log and the writer's separators.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "ProtoTestSupport.h"
#include "foundation/Screen.h"
#include "protocol/detail/Wire.h"

using namespace prototest;
namespace d = Proto::detail;

// quot adds the quotes and escapes nothing, so a"b comes out with a bare quote in the middle. Text
// that may hold special characters has to pass through JSON::Screen first, as the round trip below
// does.
TEST(Screen, QuotCopiesTheTextBetweenQuotes)
{
    EXPECT_EQ(quot(""), "\"\"");
    EXPECT_EQ(quot("a\"b"), "\"a\"b\"");
    EXPECT_EQ(quot("connect_request"), "\"connect_request\"");
}

TEST(Screen, JsonScreenEscapesEachByteByTheTable)
{
    // The row with the zero byte gives its length explicitly, because a string built from a plain
    // literal would end at that byte and test the empty string again.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"/", "\\/"},
        {"a/b", "a\\/b"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00", 1), "\\u0000"},
        {"\x01\x0b\x1f", "\\u0001\\u000b\\u001f"},
        {"\x7f", "\x7f"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 passes byte for byte
        {"\xff\xfe", "\xff\xfe"},                    // no UTF-8 check
        {"<a href=\"x\">", "<a href=\\\"x\\\">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Common::JSON::Screen(c.in), c.out) << c.in;
        // ScreenTo must append to what the target already holds, so the target starts as "pre" and
        // has to keep it.
        std::string appended = "pre";
        Common::JSON::ScreenTo(appended, c.in);
        EXPECT_EQ(appended, "pre" + c.out);
    }
}

TEST(Screen, EveryControlByteReadsBackThroughJson)
{
    // The loop covers 1 to 0x7f, and the zero byte is added separately with an explicit length of
    // 4, for the zero and "end". Bytes from 0x80 up are left out because alone they are not valid
    // UTF-8 and the JSON parser would refuse them.
    std::string all;
    for (int c = 1; c < 0x80; ++c)
        all += static_cast<char>(c);
    all += std::string("\0end", 4);
    const std::string text = "{\"v\":" + quot(Common::JSON::Screen(all)) + "}";
    EXPECT_EQ(Json::parse(text)["v"].get<std::string>(), all);
    EXPECT_TRUE(NotJson({text}).empty());
}

TEST(Screen, HtmlScreenReplacesTheFiveSpecialCharacters)
{
    // The ampersands of the replacements must not be escaped again: a second pass over the output
    // would turn &lt; into &amp;lt;. Slash and backslash, which the JSON version escapes, pass
    // unchanged here.
    EXPECT_EQ(Common::HTML::Screen("a<b & 'c' \"d\">"), "a&lt;b &amp; &apos;c&apos; &quot;d&quot;&gt;");
    EXPECT_EQ(Common::HTML::Screen("\xc3\xa9/\\"), "\xc3\xa9/\\");
    EXPECT_EQ(Common::HTML::Screen(""), "");
}

// The reading conversions, one row per (JSON value, target) pair.
TEST(Conversions, TableOfJsonValuesAndTargets)
{
    enum Outcome { kValue, kTypeError };
    struct Case {
        const char* json;
        const char* target;
        Outcome outcome;
        std::int64_t value;  // as the target's integer (flags: 0 or 1)
    };
    // Worked values: 4294967297 is 2^32 + 1, so its low 32 bits are 1; 2147483648 is 2^31, which
    // as a signed 32-bit number is the minimum. 256 has its low 8 bits clear, so it is false as
    // flag8 but true as flag32, and 4294967296 is false even there. 0.5 is cut to 0 before it is
    // tested as a flag.
    const Case cases[] = {
        // 32-bit numbers take integers, fractions and booleans; out-of-range keeps the low bits.
        {"7", "u32", kValue, 7},
        {"true", "u32", kValue, 1},
        {"false", "u32", kValue, 0},
        {"2.9", "u32", kValue, 2},
        {"-1", "u32", kValue, 4294967295},
        {"4294967297", "u32", kValue, 1},
        {"-2.7", "i32", kValue, -2},
        {"true", "i32", kValue, 1},
        {"2147483648", "i32", kValue, INT32_MIN},
        {"1e300", "u32", kValue, 0},  // too large for any integer: no undefined cast
        {"-1e300", "i64", kValue, 0},
        {"18446744073709551615", "u32", kValue, 4294967295},
        {"\"7\"", "u32", kTypeError, 0},
        {"null", "u32", kTypeError, 0},
        {"[1]", "u32", kTypeError, 0},
        {"{}", "i32", kTypeError, 0},
        // 64-bit numbers refuse booleans.
        {"9007199254740993", "i64", kValue, 9007199254740993},
        {"-5", "i64", kValue, -5},
        {"3.99", "i64", kValue, 3},
        {"18446744073709551615", "i64", kValue, -1},
        {"1e19", "u64", kValue, static_cast<std::int64_t>(10000000000000000000ull)},
        {"true", "i64", kTypeError, 0},
        {"false", "u64", kTypeError, 0},
        {"null", "i64", kTypeError, 0},
        {"\"1\"", "u64", kTypeError, 0},
        // Flags read as numbers: the low 8 bits count.
        {"1", "flag8", kValue, 1},
        {"7", "flag8", kValue, 1},
        {"true", "flag8", kValue, 1},
        {"0", "flag8", kValue, 0},
        {"false", "flag8", kValue, 0},
        {"256", "flag8", kValue, 0},
        {"0.5", "flag8", kValue, 0},
        {"\"1\"", "flag8", kTypeError, 0},
        {"null", "flag8", kTypeError, 0},
        // ... or through 32 bits where a record says so.
        {"256", "flag32", kValue, 1},
        {"4294967296", "flag32", kValue, 0},
        {"true", "flag32", kValue, 1},
        // Flags read as JSON booleans take nothing else.
        {"true", "bool", kValue, 1},
        {"false", "bool", kValue, 0},
        {"1", "bool", kTypeError, 0},
        {"null", "bool", kTypeError, 0},
        // Strings take strings only.
        {"\"x\"", "string", kValue, 1},
        {"5", "string", kTypeError, 0},
        {"null", "string", kTypeError, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json) + " as " + c.target);
        // The readers take a map and a key, not a bare value, so each value is wrapped as member
        // "k" of an object.
        const Proto::JsonMap obj = Obj(std::string("{\"k\":") + c.json + "}");
        // Each target type needs its own variable, so every branch builds a closure that reads
        // into it and widens the result to one common type. The string branch returns 1 when the
        // text is "x". The closures capture obj by reference and are run within the same
        // iteration.
        std::function<std::int64_t()> read;
        const std::string target = c.target;
        if (target == "u32")
            read = [&] { std::uint32_t v = 0; d::Read(obj, "k", v); return std::int64_t(v); };
        else if (target == "i32")
            read = [&] { std::int32_t v = 0; d::Read(obj, "k", v); return std::int64_t(v); };
        else if (target == "i64")
            read = [&] { std::int64_t v = 0; d::Read(obj, "k", v); return v; };
        else if (target == "u64")
            read = [&] { std::uint64_t v = 0; d::Read(obj, "k", v); return static_cast<std::int64_t>(v); };
        else if (target == "flag8")
            read = [&] { bool v = false; d::ReadFlag(obj, "k", v); return std::int64_t(v); };
        else if (target == "flag32")
            read = [&] { bool v = false; d::ReadFlag32(obj, "k", v); return std::int64_t(v); };
        else if (target == "bool")
            read = [&] { bool v = false; d::ReadBool(obj, "k", v); return std::int64_t(v); };
        else
            read = [&] { std::string v; d::ReadString(obj, "k", v); return std::int64_t(v == "x"); };
        if (c.outcome == kValue) {
            EXPECT_EQ(read(), c.value);
        } else {
            // A try block is used instead of EXPECT_THROW because the error's id and text are
            // checked too. In the JSON library, 302 is the id for a value of the wrong type.
            try {
                read();
                ADD_FAILURE() << "no error";
            } catch (const Json::type_error& e) {
                EXPECT_EQ(e.id, 302);
                EXPECT_NE(std::string(e.what()).find("type must be "), std::string::npos) << e.what();
            }
        }
    }
}

TEST(Conversions, AbsentKeysLeaveTheFieldAndLaterDuplicatesWin)
{
    const auto obj = Obj(R"({"k":1,"k":2})");
    // 99 is a marker value: it shows that reading an absent key leaves the field alone instead of
    // zeroing it.
    std::uint32_t v = 99;
    d::Read(obj, "other", v);
    EXPECT_EQ(v, 99u);
    d::Read(obj, "k", v);
    EXPECT_EQ(v, 2u);
    // Reading from a value that is not an object reads nothing.
    const Json number = 5;
    // The 2 from the previous read must survive, which shows that a non-object is passed over
    // without an error. AsMap, in contrast, raises for a non-object.
    d::Read(number, "k", v);
    EXPECT_EQ(v, 2u);
}

TEST(Conversions, MissingRequiredKeyAndNonObjectsRaise)
{
    const auto obj = Obj(R"({"a":1})");
    // At raises the standard out_of_range, and its exact text is pinned, including the two spaces
    // after the colon.
    try {
        d::At(obj, "b");
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
    try {
        d::AsMap(Json::array());
        ADD_FAILURE();
    } catch (const Json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be object, but is array"), std::string::npos);
    }
    // Payload can fail in two ways: an object without the command's key gives out_of_range, while
    // a document that is not an object gives type_error.
    Json doc = Json::parse(R"({"other":{}})");
    EXPECT_THROW(d::Payload(doc, "connect_request"), std::out_of_range);
    doc = Json::parse("[1]");
    EXPECT_THROW(d::Payload(doc, "connect_request"), Json::type_error);
}

TEST(Conversions, MalformedTextIsLoggedWithoutEchoingInput)
{
    // The log is emptied first so that lines left by earlier tests cannot be mistaken for this
    // one's. Well-formed text must then log nothing.
    TakeErrorLog();
    Json doc;
    EXPECT_TRUE(d::ParseText(R"({"x":{}})", "x", doc));
    EXPECT_EQ(TakeErrorLog(), "");

    // The library's parse errors quote the last token read, which could carry a password into the
    // log. The token row contains wording that resembles the library's own message, so removing
    // the quoted part must not be misled by quotes inside the input.
    const struct {
        const char* text;
        const char* secret;  // input that must not reach the log ("" when none)
    } cases[] = {
        {"", ""},
        {"{\"x\":{}} trailing", ""},
        {"{\"x\":{\"password\":\"s3cr\\et\"}}", "s3cr"},   // bad escape inside a string
        {"{\"x\":{\"password\":\"hunter\x01\"}}", "hunter"},  // control byte inside a string
        {"{\"x\":{\"token\":\"abc'; expected 'q\x02\"}}", "abc"},
        {"{\"x\" 1}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(d::ParseText(c.text, "connect_request", doc));
        const std::string log = TakeErrorLog();
        // The name in the log line is the one passed by the caller, not the key "x" found in the
        // text.
        EXPECT_EQ(log.rfind("critical proto::connect_request :: error parse json (byte: ", 0), 0u) << log;
        EXPECT_NE(log.find("what: [json.exception.parse_error."), std::string::npos) << log;
        // Rows without a secret are skipped because searching for an empty string always succeeds,
        // at position 0.
        if (*c.secret) {
            EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
        }
    }
}

TEST(Conversions, NumberTooLargeForTheLibraryRaisesItsOwnError)
{
    // The library refuses a number beyond the double range with its out_of_range error (406),
    // not with a parse error: it leaves Parse like every other reading failure.
    TakeErrorLog();
    Json doc;
    // Json::out_of_range does not derive from std::out_of_range, so a handler for the missing-key
    // error does not catch this one.
    EXPECT_THROW(d::ParseText(R"({"x":{"n":-1e350}})", "x", doc), Json::out_of_range);
    EXPECT_EQ(TakeErrorLog(), "");
}

TEST(Conversions, AvatarHashesKeepOnlyWellFormedEntries)
{
    // Of the eleven entries three survive. The key is read as a leading number, so "12x" gives 12
    // and " +13" gives 13. The others fail on an id that is not positive, not numeric or beyond 64
    // bits, or on a value that is not a string of 64 characters.
    const std::string h = Repeat('a', 64);
    const auto doc = Json::parse("{\"5\":\"" + h + "\",\"0\":\"" + h + "\",\"-3\":\"" + h + "\",\"7\":\"" +
                                 Repeat('b', 63) + "\",\"8\":\"" + Repeat('c', 65) + "\",\"9\":42,\"abc\":\"" + h +
                                 "\",\"12x\":\"" + h + "\",\" +13\":\"" + h + "\",\"99999999999999999999\":\"" + h +
                                 "\",\"14\":null}");
    std::unordered_map<std::int64_t, std::string> out;
    d::ReadAvatarHashes(&doc, out);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_EQ(out.at(5), h);
    EXPECT_EQ(out.at(12), h);
    EXPECT_EQ(out.at(13), h);

    // Not an object: ignored.
    for (const char* other : {"[]", "\"x\"", "null", "5"}) {
        const auto v = Json::parse(other);
        std::unordered_map<std::int64_t, std::string> none;
        d::ReadAvatarHashes(&v, none);
        EXPECT_TRUE(none.empty());
    }
}

TEST(Conversions, AvatarHashesStopAtTenThousandAndKeepTheFirstDigest)
{
    // There are 10002 keys but 10001 distinct ids, one more than the limit. "0001" sorts before
    // "1" and claims id 1 with the 'e' digest; the later "1" does not replace it.
    Json obj = Json::object();
    for (int i = 1; i <= 10001; ++i)
        obj[std::to_string(i)] = Repeat('d', 64);
    obj["0001"] = Repeat('e', 64);  // the same id as "1", read first in key order
    std::unordered_map<std::int64_t, std::string> out;
    d::ReadAvatarHashes(&obj, out);
    EXPECT_EQ(out.size(), 10000u);
    EXPECT_EQ(out.at(1), Repeat('e', 64));
}

TEST(Writer, SeparatorsAndValueForms)
{
    std::string out;
    d::BeginObject(out, "w");
    d::Writer w(out);
    // empty() refers to members written through this writer, not to the string, which already
    // holds the opening text.
    EXPECT_TRUE(w.empty());
    // The conditional forms write nothing for an empty string, a zero or a false flag, so the
    // object stays empty.
    w.StrIf("a", "").IntIf("b", 0).Flag("c", false).FlagTrue("d", false);
    d::EndObject(out);
    EXPECT_EQ(out, "{\"w\":{}}");

    out.clear();
    d::BeginObject(out, "w");
    d::Writer w2(out);
    // The skipped first member must not leave a comma before "i". The minimum is spelled as a
    // subtraction because its magnitude does not fit a signed 64-bit literal. Int writes a zero
    // that IntIf would drop, and Flag writes 1 where FlagTrue writes true.
    w2.StrIf("a", "").Int("i", std::int64_t{-9223372036854775807 - 1}).Flag("f", true).FlagTrue("t", true)
        .Str("s", "q\"/").Int("u", std::uint64_t{18446744073709551615ull}).Int("z", 0);
    d::EndObject(out);
    EXPECT_EQ(out, "{\"w\":{\"i\":-9223372036854775808,\"f\":1,\"t\":true,\"s\":\"q\\\"\\/\",\"u\":18446744073709551615,"
                   "\"z\":0}}");
    EXPECT_TRUE(NotJson({out}).empty());
}
