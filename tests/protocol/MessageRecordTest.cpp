// The chat message record: reading, writing, and the transcript and reaction recognition.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "protocol/Message.h"
#include "tests/protocol/MsgTestSupport.h"

namespace {

using Json = nlohmann::json;

// The record reads from a map that is already parsed, not from text. Malformed text would
// therefore raise here, before the record is involved.
Proto::JsonMap Obj(const std::string& text)
{
    return Json::parse(text).get<Proto::JsonMap>();
}

Proto::Message Parsed(const std::string& text)
{
    Proto::Message m;
    EXPECT_TRUE(m.Parse(Obj(text)));
    return m;
}

Proto::Message Full()
{
    // No field is left at its default, so the full text must show them all, and the ids 7, 8 and 9
    // differ so that a swap would be seen. The duration 30 is passed before the result 2, the
    // reverse of the written order.
    return Proto::Message("g-1", 1700000000, Proto::MessageType{1}, 7, "Ann", 8, "Bob", 9, "Cid", "tag", "Room",
                          Proto::MessageStatus::Delivered, "hello", 30, Proto::CallResult{2}, "pre", "dat", "/u");
}

TEST(MessageRecord, DefaultAndGuidOnlyWriteOnlyTheGuid)
{
    // guid is the one key written even when empty, since reading requires it.
    EXPECT_EQ(Proto::Message().Serialize(), R"({"guid":""})");
    auto m = Parsed(R"({"guid":"abc"})");
    EXPECT_EQ(m.guid, "abc");
    EXPECT_EQ(m.dt, 0);
    EXPECT_EQ(m.type, Proto::MessageType{0});
    EXPECT_TRUE(m.text.empty());
    EXPECT_EQ(m.Serialize(), R"({"guid":"abc"})");
}

TEST(MessageRecord, FullRecordGoldenTextWithResultBeforeDuration)
{
    // The keys are compared in the writer's fixed order, in which call_result precedes
    // call_duration.
    const std::string golden =
        R"({"guid":"g-1","dt":1700000000,"type":1,"author_id":7,"author_name":"Ann","sender_id":8,)"
        R"("sender_name":"Bob","subscriber_id":9,"subscriber_name":"Cid","conference_tag":"tag",)"
        R"("conference_name":"Room","status":3,"text":"hello","call_result":2,"call_duration":30,)"
        R"("preview":"pre","data":"dat","url":"\/u"})";
    EXPECT_EQ(Full().Serialize(), golden);

    auto back = Parsed(golden);
    // Writing the record again must give the same text, although the map it was read from does not
    // keep the order of the text.
    EXPECT_EQ(back.Serialize(), golden);
    EXPECT_EQ(back.call_result, Proto::CallResult{2});
    EXPECT_EQ(back.call_duration, 30);
    EXPECT_EQ(back.url, "/u");
}

TEST(MessageRecord, NumbersFollowTheLibraryConversions)
{
    // 32-bit fields take booleans and fractions; 64-bit ones refuse booleans.
    auto m = Parsed(R"({"guid":"x","type":true,"status":4.9,"call_duration":-2.5,"call_result":false,"dt":12.7})");
    EXPECT_EQ(m.type, Proto::MessageType{1});
    // The fraction is cut, not rounded: 4.9 gives 4, which is Read, and the -2.5 below gives -2.
    EXPECT_EQ(m.status, Proto::MessageStatus::Read);
    EXPECT_EQ(m.call_duration, -2);
    EXPECT_EQ(m.call_result, Proto::CallResult{0});
    EXPECT_EQ(m.dt, 12);

    // type is read through unsigned 32 bits and written signed.
    auto big = Parsed(R"({"guid":"x","type":4294967295,"status":4294967296})");
    EXPECT_EQ(static_cast<std::int32_t>(big.type), -1);
    // 4294967296 has no bits set in its low 32, so the status becomes 0 and is missing from the
    // text checked next.
    EXPECT_EQ(big.status, Proto::MessageStatus{0});
    EXPECT_EQ(big.Serialize(), R"({"guid":"x","type":-1})");

    // A fraction far beyond any field's range reads as 0 rather than anything undefined.
    EXPECT_EQ(Parsed(R"({"guid":"x","dt":1e300,"type":-1e300})").dt, 0);
}

TEST(MessageRecord, WrongTypesAndMissingGuidRaise)
{
    Proto::Message m;
    // The exception is caught by hand because its text is checked as well; EXPECT_THROW would test
    // only the type.
    try {
        m.Parse(Obj(R"({"text":"no guid"})"));
        FAIL();
    } catch (const std::out_of_range& e) {
        // The text is compared exactly, including the two spaces after the colon.
        EXPECT_STREQ(e.what(), "map::at:  key not found");
    }
    struct Case {
        const char* text;
        const char* what;
    };
    // dt and the id fields refuse booleans, digits in a string are not converted, and a null
    // raises instead of counting as absent.
    const Case cases[] = {
        {R"({"guid":5})", "type must be string, but is number"},
        {R"({"guid":"x","dt":true})", "type must be number, but is boolean"},
        {R"({"guid":"x","author_id":false})", "type must be number, but is boolean"},
        {R"({"guid":"x","sender_id":"7"})", "type must be number, but is string"},
        {R"({"guid":"x","subscriber_id":true})", "type must be number, but is boolean"},
        {R"({"guid":"x","text":1})", "type must be string, but is number"},
        {R"({"guid":"x","status":null})", "type must be number, but is null"},
        {R"({"guid":"x","url":[]})", "type must be string, but is array"},
    };
    for (const auto& c : cases) {
        Proto::Message r;
        try {
            r.Parse(Obj(c.text));
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << c.text;
        } catch (const Json::type_error& e) {
            EXPECT_EQ(e.id, 302) << c.text;
            // The library puts its own prefix in front of the message, so only the part that
            // matters is searched for.
            EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

TEST(MessageRecord, EscapedStringsReadBackUnchanged)
{
    // The explicit length of 12 covers the characters from q to the tab: a quote, a backslash, a
    // slash and control characters among them. The two bytes added after it are one Cyrillic
    // letter in UTF-8.
    const std::string nasty = std::string("q\"b\\s/c\x01\x1f\x7f\n\t", 12) + "\xd0\x96";
    Proto::Message m;
    m.guid = nasty;
    m.text = nasty;
    m.author_name = nasty;
    m.conference_name = nasty;
    const std::string text = m.Serialize();
    // Line breaks inside values are escaped, so a written record stays on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    auto back = Parsed(text);
    EXPECT_EQ(back.guid, nasty);
    EXPECT_EQ(back.text, nasty);
    EXPECT_EQ(back.author_name, nasty);
    EXPECT_EQ(back.conference_name, nasty);
    EXPECT_TRUE(msgtest::NotJson({text}).empty());
}

TEST(MessageRecord, ClearAndCopiesCarryTheCache)
{
    auto m = Full();
    // The text is replaced before the first recognition call, because that call stores its answer
    // in the record.
    m.text = R"({"type":"transcript"})";
    EXPECT_TRUE(Proto::IsTranscriptMessage(m));
    EXPECT_TRUE(m.transcript_cached);

    // A copy takes the cached result; its text is not examined again.
    Proto::Message copy = m;
    // The new text would fail the test if it were looked at; the answer stays true because the
    // copied flags decide.
    copy.text = "not json";
    EXPECT_TRUE(Proto::IsTranscriptMessage(copy));

    // Changing the text afterwards does not clear the cache of the tested record either.
    m.text = "plain";
    EXPECT_TRUE(Proto::IsTranscriptMessage(m));

    // Clear resets both flags, so the text set after it is examined afresh and gives false.
    m.Clear();
    EXPECT_FALSE(m.transcript_cached);
    EXPECT_FALSE(m.is_transcript);
    EXPECT_EQ(m.Serialize(), R"({"guid":""})");
    m.text = "plain";
    EXPECT_FALSE(Proto::IsTranscriptMessage(m));
}

TEST(MessageRecord, ParseLeavesTheCacheAlone)
{
    Proto::Message m;
    // The flags are set by hand to values that do not fit the text read next. They survive Parse,
    // so a record that is used again needs Clear before Parse, or the answer for the old text is
    // given for the new one.
    m.transcript_cached = true;
    m.is_transcript = true;
    ASSERT_TRUE(m.Parse(Obj(R"({"guid":"x","text":"plain"})")));
    EXPECT_TRUE(m.transcript_cached);
    EXPECT_TRUE(m.is_transcript);
}

TEST(MessageRecord, TranscriptAndReactionRecognition)
{
    struct Case {
        std::string text;
        bool transcript;
        bool reaction;
    };
    // The whole text has to be one JSON object whose own type matches exactly, letter case
    // included. Spaces around it are accepted; trailing text, a comment or a missing brace is not,
    // and a type inside a nested object does not count.
    const Case cases[] = {
        {R"({"type":"transcript"})", true, false},
        {R"( {"conference_session_id":4,"type":"transcript","text":"hi"} )", true, false},
        {R"({"type":"transcript","type":"x"})", false, false},  // the later duplicate counts
        {R"({"type":"Transcript"})", false, false},
        {R"({"type":1})", false, false},
        {R"({"type":null})", false, false},
        {R"({"kind":"transcript"})", false, false},
        {R"(["transcript"])", false, false},
        {R"("transcript")", false, false},
        {"", false, false},
        {"transcript", false, false},
        {R"({"type":"transcript"} x)", false, false},
        {R"({"type":"transcript")", false, false},
        {R"({"type":"transcript"} /* c */)", false, false},
        {R"({"type":"zv.reaction.v1","emoji":"+"})", false, true},
        {R"({"type":"zv.conference.reaction.v1"})", false, true},
        {R"({"type":"zv.reaction.v2"})", false, false},
        {R"({"type":"ZV.REACTION.V1"})", false, false},
        {R"({"type":{"type":"zv.reaction.v1"}})", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Proto::IsTranscriptMessageText(c.text), c.transcript) << c.text;
        EXPECT_EQ(Proto::IsReactionMessageText(c.text), c.reaction) << c.text;

        // A new record for each case starts without a cached answer, so the transcript check
        // really examines this text.
        Proto::Message m;
        m.text = c.text;
        EXPECT_EQ(Proto::IsTranscriptMessage(m), c.transcript) << c.text;
        // A reaction needs both the Reaction message type and a matching text. With type 1, set
        // below, even a proper reaction text gives false.
        m.type = Proto::MessageType::Reaction;
        EXPECT_EQ(Proto::IsReactionMessage(m), c.reaction) << c.text;
        m.type = Proto::MessageType{1};
        EXPECT_FALSE(Proto::IsReactionMessage(m)) << c.text;
    }
}

TEST(MessageRecord, TextTestsNeverLog)
{
    // Ordinary chat text is rarely JSON, so a failed parse is a normal answer here and must not
    // log the critical line that the commands write for malformed input.
    msgtest::ErrorLogCapture log;
    EXPECT_FALSE(Proto::IsTranscriptMessageText("{broken"));
    EXPECT_FALSE(Proto::IsReactionMessageText("]"));
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
