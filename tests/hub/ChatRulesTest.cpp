// The chat rules as tables: what a write does to a stored row's status (on a real history file),
// the push text, mute targets and the blob channel's test frame.
#include <gtest/gtest.h>

#include "foundation/Db.h"
#include "hub/stores/Databases.h"
#include "hub/chat/BlobManager.h"
#include "hub/chat/ChatRules.h"
#include "hub/chat/PushText.h"
#include "hub/stores/ChatHistoryStore.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Processor;
using Proto::MessageStatus;

// Runs the chat rules over literal inputs and compares the results. Messages built here serve both
// as the stored row and as the write that follows it, so a case in the status table is two calls
// of the same Write with a read in between by a separate query. The remaining tests call plain
// functions on text, keys and a generated frame, with no database involved.
Proto::Message Private(std::string guid, std::int64_t from, std::int64_t to, MessageStatus status, std::string text = "t")
{
    Proto::Message m;
    m.guid = std::move(guid);
    m.type = static_cast<Proto::MessageType>(1);
    m.author_id = m.sender_id = from;
    m.subscriber_id = to;
    m.status = status;
    m.text = std::move(text);
    return m;
}

TEST(ChatHistoryStatus, WritesFollowTheTable)
{
    zvtest::TempDir dir;
    const std::string path = (dir / "history.db").string();
    ASSERT_TRUE(EnsureHistoryDatabase(path));
    db::connection con(db::dbms::sqlite, path);
    ConfigureHistoryConnection(con);
    // Gives status and text as one string, such as 4|new, so that one comparison covers both. An
    // absent row reads none.
    const auto stored = [&](const std::string& guid) {
        db::query q(con);
        q.prepare("select status, text_value from messages where guid = ?");
        q.set(0, guid);
        return q.step() ? std::to_string(q.get_int32(0)) + "|" + q.get_string(1) : std::string("none");
    };

    struct Case {
        int before;          // stored status (-1: unknown guid)
        std::int64_t from;   // the writer (1 sent the stored message to 2)
        int status;          // the status written
        std::string after;   // stored status and text afterwards
        // Defaults to false, so just the rows that expect a refusal spell it out.
        bool refused = false;
    };
    const Case cases[] = {
        {4, 1, 3, "4|new"},   // a full update never lowers
        {2, 1, 3, "3|new"},   // ... but raises
        {5, 2, 4, "5|t"},     // a receipt never lowers either
        {2, 2, 4, "4|t"},     // the recipient's receipt raises
        {2, 3, 4, "2|t", true},  // anyone else's is refused
        {4, 1, 5, "5|new"},   // an edit sets its status outright
        {4, 2, 5, "4|t", true},  // by the sender only
        {4, 2, 3, "4|t", true},  // a full update by the recipient is refused
        {5, 1, 6, "6|"},      // a delete sets 6 and empties the text
        {9, 1, 3, "9|new"},   // values above 6 are kept
        {-1, 1, 4, "4|new"},  // an unknown guid is inserted with the status given
        {-1, 1, 6, "6|new"},
        {6, 1, 5, "6|t", true},  // a deleted message takes no edit
        {6, 1, 3, "6|t", true},  // nor its text sent again
        {6, 2, 4, "6|t"},        // a receipt leaves it as it is
        {6, 1, 6, "6|"},         // it may be deleted again
    };
    // Raised while the guid is built, so the first row has guid g0 but is reported as case 1.
    int n = 0;
    for (const auto& c : cases) {
        const std::string guid = "g" + std::to_string(n++);
        // Unknown guids skip this step. For the others the row is first inserted with its before
        // status and text t, which relies on an insert taking the given status as it is, even 6 or
        // 9.
        if (c.before >= 0) {
            ASSERT_TRUE(ChatHistoryStore::Write(con, Private(guid, 1, 2, static_cast<MessageStatus>(c.before)),
                                                static_cast<MessageStatus>(c.before), ChatRules::PlanWrite)
                            .ok);
        }
        // Writer 1 addresses 2 and the others address 1. A receipt from 2 thus runs in the
        // opposite direction to the stored message, as a real answer would.
        const auto w = ChatHistoryStore::Write(con, Private(guid, c.from, c.from == 1 ? 2 : 1, MessageStatus(c.status), "new"),
                                               static_cast<MessageStatus>(c.status), ChatRules::PlanWrite);
        EXPECT_EQ(stored(guid), c.after) << "case " << n;
        EXPECT_EQ(w.refused, c.refused) << "case " << n;
        if (c.refused) {
            // The stage tells two refusals apart: a row already at 6 is deleted, whoever writes,
            // and otherwise the writer had no right to the change.
            EXPECT_EQ(w.stage, c.before == 6 ? "deleted" : "not-owner") << "case " << n;
        }
    }

    // A new row needs a type, a sender and a target.
    for (auto m : {Private("m1", 1, 2, MessageStatus::New), Private("m2", 0, 2, MessageStatus::New),
                   Private("m3", 1, 0, MessageStatus::New)}) {
        // The helper gives each message a type, so the first one loses it here. The second has
        // sender 0 and the third target 0.
        if (m.guid == "m1")
            m.type = Proto::MessageType::Undefined;
        // These guids are not stored yet, so the calls go down the insert path, where the three
        // parts are required.
        const auto w = ChatHistoryStore::Write(con, m, MessageStatus::Delivered, ChatRules::PlanWrite);
        EXPECT_FALSE(w.ok);
        EXPECT_EQ(w.stage, "missing-target");
    }
}

TEST(ChatHistoryStatus, StatusToWrite)
{
    auto m = Private("s", 1, 2, MessageStatus::New);
    EXPECT_EQ(ChatRules::StatusToWrite(m, false), MessageStatus::Stored);
    // The flag raises a new private message from Stored to Delivered.
    EXPECT_EQ(ChatRules::StatusToWrite(m, true), MessageStatus::Delivered);
    m.status = MessageStatus::Edited;
    EXPECT_EQ(ChatRules::StatusToWrite(m, false), MessageStatus::Edited);
    // Reset first, because the Edited status would be kept and hide the effect of the conference
    // tag.
    m.status = MessageStatus::New;
    m.conference_tag = "team";
    EXPECT_EQ(ChatRules::StatusToWrite(m, false), MessageStatus::Delivered);
    // The message is private and the flag is false, so the JSON type in its text is what makes it
    // Read.
    auto transcript = Private("s2", 1, 2, MessageStatus::New, R"({"type":"transcript","text":"x"})");
    EXPECT_EQ(ChatRules::StatusToWrite(transcript, false), MessageStatus::Read);
}

TEST(PushText, MarkupBecomesOnePlainLine)
{
    // Line breaks become a middle dot and link addresses are dropped. Media labels match in either
    // letter case and with or without a space after the colon. A list marker needs a space behind
    // it: -no space stays as it is, and a star directly before a word is emphasis.
    const std::pair<std::string, std::string> cases[] = {
        {"# Title\n- item\n> quoted **bold**", "Title · item · quoted bold"},
        {"![photo.jpg](/api/storage/blobs/x)", "Фото: photo.jpg"},
        {"[video: clip.mp4](/u) [AUDIO:a.ogg](/u) [File: f.pdf](/u)", "Видео: clip.mp4 Аудио: a.ogg Файл: f.pdf"},
        {"[site](https://example.org)", "site"},
        {"```\ncode line\n```", "code line"},
        {"one\n\n   \ntwo", "one · two"},
        {"  \n```\n```", ""},
        {"1. first\n2) second\n+ third\n*not a marker*", "first · second · third · not a marker"},
        {"-no space", "-no space"},
        {"`code` ``double`` __under__ ~~gone~~ *it*", "code double under gone it"},
        {">> nested   spaced\ttext", "nested spaced text"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(PushPlainText(in), out) << in;
}

TEST(PushText, BodiesAndTitles)
{
    // Empty text and text that is empty once its markup is gone both fall back to the general
    // phrase.
    EXPECT_EQ(PushBody(""), "Новое сообщение");
    EXPECT_EQ(PushBody("```"), "Новое сообщение");
    // A body of 200 is cut to 160 before the dots are added; exactly 160 passes unchanged.
    EXPECT_EQ(PushBody(std::string(200, 'a')), std::string(160, 'a') + "...");
    EXPECT_EQ(PushBody(std::string(160, 'a')), std::string(160, 'a'));
    // The single leading byte shifts the two-byte letters to odd offsets, so a cut at 160 would
    // fall inside one.
    std::string cyrillic = "a";
    for (int i = 0; i < 100; ++i)
        cyrillic += "ж";
    std::string expected = "a";
    // 1 + 79 * 2 = 159 bytes fit; an 80th letter would need 161. The limit counts bytes but does
    // not split a letter.
    for (int i = 0; i < 79; ++i)
        expected += "ж";
    EXPECT_EQ(PushBody(cyrillic), expected + "...");
    // From a JSON body, message is used first and preview stands in when it is empty. With
    // neither, the raw text is shown.
    EXPECT_EQ(PushBody(R"({"message":"**hi**","preview":"p"})"), "hi");
    EXPECT_EQ(PushBody(R"({"message":"","preview":"*p*"})"), "p");
    EXPECT_EQ(PushBody(R"({"message":""})"), R"({"message":""})");
    EXPECT_EQ(PushTitle("Alice", "Team"), "Alice @ Team");
    EXPECT_EQ(PushTitle("", "Team"), "Team");
    EXPECT_EQ(PushTitle("Alice", ""), "Alice");
    EXPECT_EQ(PushTitle("", ""), "Новое сообщение");
}

TEST(ChatMutes, TargetsAreNormalised)
{
    struct Case {
        std::string type, key;
        bool valid;
        std::string normal, chat_key;
    };
    // Contact keys are read as positive numbers, so a leading space or plus vanishes from a valid
    // key, while an invalid one is handed back as given. Conference keys may be up to 128 long. A
    // type other than contact gets the conf prefix, even the invalid room.
    const Case cases[] = {
        {"contact", " 42", true, "42", "dm:42"},   {"contact", "+7", true, "7", "dm:7"},
        {"contact", "42x", false, "42", "dm:42"},  {"contact", "0", false, "0", "dm:0"},
        {"contact", "-3", false, "-3", "dm:-3"},   {"contact", "5", false, "5", "dm:5"},
        {"contact", "abc", false, "abc", "dm:abc"}, {"conference", "", false, "", "conf:"},
        {"conference", std::string(128, 't'), true, std::string(128, 't'), "conf:" + std::string(128, 't')},
        {"conference", std::string(129, 't'), false, std::string(129, 't'), "conf:" + std::string(129, 't')},
        {"room", "x", false, "x", "conf:x"},
    };
    for (const auto& c : cases) {
        // The last argument is the user's own id, which is why contact 5 is invalid although it is
        // a proper number.
        const auto t = ChatRules::NormaliseMuteTarget(c.type, c.key, 5);
        EXPECT_EQ(t.valid, c.valid) << c.type << " " << c.key;
        EXPECT_EQ(t.key, c.normal) << c.key;
        EXPECT_EQ(t.chat_key, c.chat_key) << c.key;
    }
}

TEST(BlobChannel, TestFrameIsLettersAndDigitsAfterItsHeader)
{
    const std::string f = BlobManager::TestFrame();
    ASSERT_EQ(f.size(), 102400u);
    // The explicit length of 4 is needed because the literal contains zero bytes, which would end
    // it early. The header is 4 + 15 + 1 = 20 bytes.
    EXPECT_EQ(f.substr(0, 20), std::string("\x02\x00\x00\x01", 4) + std::string(15, '\0') + "\x01");
    // Leaves out the header and the final zero byte. The cast matters because isalnum is undefined
    // for negative char values.
    EXPECT_TRUE(std::all_of(f.begin() + 20, f.end() - 1, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_EQ(f.back(), '\0');
}

}  // namespace
