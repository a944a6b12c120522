// delivery_messages and load_messages, with the history page of a page answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/CmdChat.h"
#include "tests/protocol/MsgTestSupport.h"

namespace {

using Json = nlohmann::json;
using Proto::DELIVERY_MESSAGES::HistoryPage;
namespace DM = Proto::DELIVERY_MESSAGES;
namespace LM = Proto::LOAD_MESSAGES;

// Sets guid and text and leaves every other field at its default. Defaults are not written, so the
// expected texts below show these two members at most, and an empty text drops out too: Msg("b",
// "") is written as {"guid":"b"}.
Proto::Message Msg(const std::string& guid, const std::string& text)
{
    Proto::Message m;
    m.guid = guid;
    m.text = text;
    return m;
}

TEST(DeliveryMessages, WritesListsOfZeroOneAndTwoMessages)
{
    // The three constructors in turn: no message, one message, a vector. Each must write an array,
    // so a single message is still wrapped in brackets.
    const std::vector<std::string> texts = {
        DM::Command().Serialize(),
        DM::Command(Msg("a", "hi")).Serialize(),
        DM::Command(std::vector<Proto::Message>{Msg("a", "hi"), Msg("b", "")}).Serialize(),
    };
    EXPECT_EQ(texts[0], R"({"delivery_messages":[]})");
    EXPECT_EQ(texts[1], R"({"delivery_messages":[{"guid":"a","text":"hi"}]})");
    EXPECT_EQ(texts[2], R"({"delivery_messages":[{"guid":"a","text":"hi"},{"guid":"b"}]})");
    EXPECT_TRUE(msgtest::NotJson(texts).empty());
}

TEST(DeliveryMessages, ReadsArraysObjectsAndNull)
{
    DM::Command a;
    // The numbers 11 and 1 must land on the two Typing enumerators, and the unrelated member "x"
    // must not disturb the reading.
    ASSERT_TRUE(a.Parse(R"({"delivery_messages":[{"guid":"1","type":11,"status":1},{"guid":"2"}],"x":0})"));
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[0].type, Proto::MessageType::Typing);
    EXPECT_EQ(a.messages[0].status, Proto::MessageStatus::Typing);
    EXPECT_EQ(a.messages[1].guid, "2");

    // An object gives its member values in key order.
    DM::Command o;
    // nlohmann::json keeps object members sorted by key, so the order in the text is lost on
    // parsing. "z" is written first here to show that "a" still comes out first.
    ASSERT_TRUE(o.Parse(R"({"delivery_messages":{"z":{"guid":"last"},"a":{"guid":"first"}}})"));
    ASSERT_EQ(o.messages.size(), 2u);
    EXPECT_EQ(o.messages[0].guid, "first");
    EXPECT_EQ(o.messages[1].guid, "last");

    DM::Command n;
    // Null and an empty array both succeed with no messages. Each gets a fresh record, because
    // messages left from an earlier Parse would hide the result.
    ASSERT_TRUE(n.Parse(R"({"delivery_messages":null})"));
    EXPECT_TRUE(n.messages.empty());
    DM::Command e;
    ASSERT_TRUE(e.Parse(R"({"delivery_messages":[]})"));
    EXPECT_TRUE(e.messages.empty());

    // Parse appends to what the record holds.
    ASSERT_TRUE(a.Parse(R"({"delivery_messages":[{"guid":"3"}]})"));
    // Two messages from the first text plus this one make three. A caller that wants only the
    // newest answer has to start with a new record.
    EXPECT_EQ(a.messages.size(), 3u);
}

TEST(DeliveryMessages, FailuresRaiseExceptAMalformedText)
{
    {
        // The capture has to exist before Parse runs, or the logged line would not be collected.
        msgtest::ErrorLogCapture log;
        DM::Command c;
        // The byte position counts from 1: the valid object takes 24 characters, so the stray x is
        // byte 25.
        EXPECT_FALSE(c.Parse(R"({"delivery_messages":[]}x)"));
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        // rfind with position 0 can match only at the start, which makes this a prefix test. What
        // follows "what: " is the JSON library's own wording and is left open.
        EXPECT_EQ(lines[0].rfind("critical proto::delivery_messages :: error parse json (byte: 25, what: ", 0), 0u)
            << lines[0];
    }
    // Returns the id of the type error, or 0 when Parse returns normally. An exception of another
    // type is not caught here and fails the test. In nlohmann::json, id 302 means that a value has
    // the wrong type for the requested conversion.
    auto type302 = [](const char* text) {
        DM::Command c;
        try {
            c.Parse(text);
        } catch (const Json::type_error& e) {
            return e.id;
        }
        return 0;
    };
    EXPECT_EQ(type302(R"({"delivery_messages":5})"), 302);       // a single number is one element
    EXPECT_EQ(type302(R"({"delivery_messages":[{"guid":"a"},"b"]})"), 302);
    EXPECT_EQ(type302(R"([{"delivery_messages":[]}])"), 302);
    EXPECT_EQ(type302(R"({"delivery_messages":[{"guid":"a","dt":true}]})"), 302);
    DM::Command c;
    // A message without guid and a command without its name both raise the standard
    // std::out_of_range. The JSON library's own out_of_range does not derive from it, so a handler
    // for Json::exception alone would miss these two.
    EXPECT_THROW(c.Parse(R"({"delivery_messages":[{"text":"no guid"}]})"), std::out_of_range);
    // The name is matched with its letter case, so a capital D counts as a missing key.
    EXPECT_THROW(c.Parse(R"({"Delivery_messages":[]})"), std::out_of_range);
}

TEST(DeliveryMessages, HistoryPageIsTheLibrarysSortedDump)
{
    HistoryPage page;
    page.chat_key = "conf:t/1";
    page.count = 2;
    page.has_more = true;
    // The explicit length 6 covers r, the quote, the backslash, the two control bytes and the
    // slash. The quote, the backslash and \x01 must be escaped in the output, while \x7f, the
    // slash and the two UTF-8 bytes must pass through unchanged.
    page.request_id = std::string("r\"\\\x01\x7f/", 6) + "\xc3\xa9";
    page.total_count = 17;
    DM::Command c(std::vector<Proto::Message>{Msg("a", "x/y"), Msg("b", "")});
    const std::string text = c.Serialize(page);

    // The argument is a Python literal, hence True and the single-quoted keys. PyStr turns the
    // strings into literals too, so that their quotes and control bytes survive.
    const std::string expected_page = msgtest::PyDumpSorted(
        "{'chat_key': " + msgtest::PyStr(page.chat_key) + ", 'count': 2, 'has_more': True, 'request_id': " +
        msgtest::PyStr(page.request_id) + ", 'total_count': 17}");
    // Two escaping styles meet in one text: the message list writes a slash as \/, the history
    // page leaves it plain. Using one writer for both parts would change the bytes.
    EXPECT_EQ(text, R"({"delivery_messages":[{"guid":"a","text":"x\/y"},{"guid":"b"}],"history_page":)" +
                        expected_page + "}");
    // Pins the helper's result to fixed bytes, so the comparison above does not rest on the helper
    // alone.
    EXPECT_EQ(expected_page,
              "{\"chat_key\":\"conf:t/1\",\"count\":2,\"has_more\":true,\"request_id\":\"r\\\"\\\\\\u0001\x7f/\xc3\xa9\","
              "\"total_count\":17}");

    // An empty page answer still carries the page.
    EXPECT_EQ(DM::Command().Serialize(HistoryPage{}),
              R"({"delivery_messages":[],"history_page":{"chat_key":"","count":0,"has_more":false,"request_id":"","total_count":0}})");

    // A client reading the answer gets the messages and ignores the page.
    DM::Command back;
    ASSERT_TRUE(back.Parse(text));
    ASSERT_EQ(back.messages.size(), 2u);
    EXPECT_EQ(back.messages[0].text, "x/y");
    EXPECT_TRUE(msgtest::NotJson({text}).empty());
}

TEST(LoadMessages, DefaultsFieldsAndSortedKeys)
{
    // Fields at their default are left out, so a default request has an empty payload.
    EXPECT_EQ(LM::Command().Serialize(), R"({"load_messages":{}})");
    EXPECT_EQ(LM::Command(1700000000).Serialize(), R"({"load_messages":{"from_dt":1700000000}})");

    LM::Command c;
    // The largest 64-bit value here and the largest 32-bit value in limit must come out digit for
    // digit. Passing through a signed or floating-point type would alter them.
    c.from_dt = 18446744073709551615ull;
    c.before_dt = 5;
    c.before_guid = "g/\"1\"";
    c.contact_id = -3;
    c.conference_tag = "\xd1\x8f tag";
    c.limit = 4294967295u;
    c.latest_per_chat = 1;
    c.request_id = std::string("r\x1f\n", 3);
    const std::string text = c.Serialize();
    // The keys are listed in a different order from the output: sorting puts before_dt first and
    // request_id last.
    const std::string expected = msgtest::PyDumpSorted(
        "{'load_messages': {'from_dt': 18446744073709551615, 'before_dt': 5, 'before_guid': " +
        msgtest::PyStr(c.before_guid) + ", 'contact_id': -3, 'conference_tag': " + msgtest::PyStr(c.conference_tag) +
        ", 'limit': 4294967295, 'latest_per_chat': 1, 'request_id': " + msgtest::PyStr(c.request_id) + "}}");
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text,
              "{\"load_messages\":{\"before_dt\":5,\"before_guid\":\"g/\\\"1\\\"\",\"conference_tag\":\"\xd1\x8f tag\","
              "\"contact_id\":-3,\"from_dt\":18446744073709551615,\"latest_per_chat\":1,\"limit\":4294967295,"
              "\"request_id\":\"r\\u001f\\n\"}}");

    LM::Command back;
    ASSERT_TRUE(back.Parse(text));
    EXPECT_EQ(back.from_dt, c.from_dt);
    EXPECT_EQ(back.before_guid, c.before_guid);
    EXPECT_EQ(back.contact_id, -3);
    EXPECT_EQ(back.conference_tag, c.conference_tag);
    EXPECT_EQ(back.limit, c.limit);
    EXPECT_EQ(back.request_id, c.request_id);
    // Comparing the rewritten text also covers before_dt and latest_per_chat, which have no check
    // of their own above.
    EXPECT_EQ(back.Serialize(), text);
}

TEST(LoadMessages, ReadingRules)
{
    LM::Command a;
    // Fractions are cut toward zero, so 2.7 gives 2 and -1.9 gives -1, not -2. A boolean is
    // accepted for limit and counts as 1.
    ASSERT_TRUE(a.Parse(R"({"load_messages":{"limit":true,"latest_per_chat":2.7,"contact_id":-1.9,"from_dt":3.5}})"));
    EXPECT_EQ(a.limit, 1u);
    EXPECT_EQ(a.latest_per_chat, 2u);
    EXPECT_EQ(a.contact_id, -1);
    EXPECT_EQ(a.from_dt, 3u);

    // A payload that is not an object is a request of defaults (the everything mode).
    for (const char* text : {R"({"load_messages":7})", R"({"load_messages":null})", R"({"load_messages":[1]})"}) {
        LM::Command c;
        ASSERT_TRUE(c.Parse(text)) << text;
        // Since defaults are not written, an empty payload proves in one comparison that no field
        // was touched.
        EXPECT_EQ(c.Serialize(), R"({"load_messages":{}})") << text;
    }

    // The rules differ by field: from_dt, before_dt and contact_id refuse the booleans that limit
    // accepts, and a null inside the payload is an error for request_id although a null payload is
    // not.
    for (const char* text : {R"({"load_messages":{"from_dt":true}})", R"({"load_messages":{"before_dt":false}})",
                             R"({"load_messages":{"contact_id":true}})", R"({"load_messages":{"before_guid":1}})",
                             R"({"load_messages":{"request_id":null}})", R"({"load_messages":{"limit":"5"}})"}) {
        LM::Command c;
        EXPECT_THROW(c.Parse(text), Json::type_error) << text;
    }
    LM::Command c;
    EXPECT_THROW(c.Parse(R"({"messages":{}})"), std::out_of_range);
    // Created only now, so the single expected line belongs to the trailing comma below. The
    // missing name before it throws instead of returning false.
    msgtest::ErrorLogCapture log;
    EXPECT_FALSE(c.Parse(R"({"load_messages":{},})"));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("proto::load_messages :: error parse json (byte: "), std::string::npos);
}

}  // namespace
