// Which conversation a conference under a tag reads, on real history.db and main.db files: its
// founder's, noted by the history's own writes, and for a chat an older server wrote without one,
// the founder the history took at its upgrade or a user who wrote in it.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Db.h"
#include "hub/chat/ChatRules.h"
#include "hub/chat/TagHistory.h"
#include "hub/stores/ChatHistoryStore.h"
#include "hub/stores/Databases.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

namespace {

using namespace Processor;

class TagHistoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_.main = (dir_ / "main.db").string();
        db_.history = (dir_ / "history.db").string();
        ASSERT_NO_FATAL_FAILURE(zvtest::MakeCurrentMainDb(db_.main));
        ASSERT_TRUE(EnsureHistoryDatabase(db_.history));
    }

    // A message of `sender` under the tag, written as the server writes it in a conference of
    // `founder`.
    void Write(const std::string& guid, const std::string& tag, std::int64_t sender, std::int64_t founder)
    {
        db::connection con(db::dbms::sqlite, db_.history);
        Proto::Message m;
        m.guid = guid;
        m.type = static_cast<Proto::MessageType>(1);
        m.author_id = m.sender_id = sender;
        m.conference_tag = tag;
        m.text = "words";
        ASSERT_TRUE(ChatHistoryStore::Write(con, m, Proto::MessageStatus::Delivered, ChatRules::PlanWrite, founder).ok);
    }
    // A message as an older server stored it: no founder noted.
    void WriteUnnoted(const std::string& guid, const std::string& tag, std::int64_t sender)
    {
        zvtest::Sqlite(db_.history, "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, "
                                    "conference_tag, text_value, status) values ('" + guid + "', 1000, 1, " +
                                        std::to_string(sender) + ", " + std::to_string(sender) + ", 0, '" + tag +
                                        "', 'old', 3)");
    }

    zvtest::TempDir dir_;
    DatabasePaths db_;
};

// A conference reads its founder's conversation under its tag alone; messages an older server
// wrote with no founder noted go to a conference of a founder who wrote among them.
TEST_F(TagHistoryTest, AConferenceReadsItsFoundersConversationAlone)
{
    Write("a-1", "team", 2, 3);   // in user 3's conference
    Write("b-1", "team", 2, 5);   // in user 5's, under the same tag later
    WriteUnnoted("o-1", "team", 6);
    WriteUnnoted("t-1", "old-temp", 3);
    const auto page = [&](const std::string& tag, std::int64_t founder) {
        db::connection con(db::dbms::sqlite, db_.history);
        const ConferenceChat chat = ConversationOf(con, tag, founder);
        ChatSelector selector;
        selector.conference_tag = tag;
        selector.conference_founder = chat.founder;
        selector.unnoted = chat.unnoted;
        std::string guids;
        ChatHistoryStore::Page(con, selector, 10, [&](Proto::Message& m) {
            guids += (guids.empty() ? "" : " ") + m.guid;
            return true;
        });
        EXPECT_EQ(ChatHistoryStore::Count(con, selector),
                  guids.empty() ? 0u : static_cast<std::uint64_t>(std::count(guids.begin(), guids.end(), ' ') + 1));
        return guids;
    };
    const struct {
        const char* tag;
        std::int64_t founder;
        const char* guids;
    } cases[] = {
        {"team", 3, "a-1"},       {"team", 5, "b-1"},  // each founder's own
        {"team", 6, "o-1"},       {"team", 2, ""},     // a writer of the unnoted one; a writer of others'
        {"team", 0, ""},                               // no live conference: nothing
        {"old-temp", 3, "t-1"},   {"old-temp", 4, ""},  //
        {"fresh", 1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page(c.tag, c.founder), c.guids) << c.tag << " " << c.founder;
}

// What a conference message shares with its conversation goes with its text: the files its author
// could read when he wrote it (as the chat commands found them), while it links them and stands;
// never what another message under the tag links, nor a message of another founder's conversation.
TEST_F(TagHistoryTest, AMessageSharesWhatItsAuthorCouldReadWhileItLinksIt)
{
    const std::string file = "0f0e0d0c-0b0a-4908-8706-050403020100";
    const std::string link = "see /api/storage/blobs/" + file;
    db::connection con(db::dbms::sqlite, db_.history);
    const auto write = [&](const std::string& guid, std::int64_t sender, std::int64_t founder, int status,
                           const std::string& text, std::vector<std::string> shared, const std::string& tag = "team") {
        Proto::Message m;
        m.guid = guid;
        m.type = static_cast<Proto::MessageType>(1);
        m.author_id = m.sender_id = sender;
        m.conference_tag = tag;
        m.subscriber_id = tag.empty() ? 9 : 0;
        m.status = static_cast<Proto::MessageStatus>(status);
        m.text = text;
        return ChatHistoryStore::Write(con, m, m.status, ChatRules::PlanWrite, founder, shared);
    };
    const auto shares = [&](std::int64_t founder) {
        return ChatHistoryStore::LinksTo(con, ConversationOf(con, "team", founder), file) == Stores::Lookup::found;
    };
    const std::vector<std::string> none, readable = {file};
    struct Step {
        const char* what;
        std::function<HistoryWrite()> write;
        bool ok, in_3, in_5;
    };
    const Step steps[] = {
        {"the owner's message in founder 3's conference", [&] { return write("a-1", 2, 3, 3, link, readable); },
         true, true, false},
        {"another's link there, who could not read it", [&] { return write("c-1", 4, 3, 3, link, none); }, true, true,
         false},
        {"the owner edits the link out", [&] { return write("a-1", 2, 3, 5, "nothing", none); }, true, false, false},
        {"edited back by one who can no longer read it", [&] { return write("a-1", 2, 3, 5, link, none); }, true,
         false, false},
        {"edited back by one who can", [&] { return write("a-1", 2, 3, 5, link, readable); }, true, true, false},
        {"deleted", [&] { return write("a-1", 2, 3, 6, "", none); }, true, false, false},
        {"edited after its deletion", [&] { return write("a-1", 2, 3, 5, link, readable); }, false, false, false},
        {"written again after its deletion", [&] { return write("a-1", 2, 3, 3, link, readable); }, false, false,
         false},
        {"a message in founder 5's conference", [&] { return write("b-1", 2, 5, 3, link, readable); }, true, false,
         true},
        {"a private message shares with no conference", [&] { return write("p-1", 2, 0, 3, link, readable, ""); },
         true, false, true},
    };
    for (const Step& step : steps) {
        const HistoryWrite w = step.write();
        EXPECT_EQ(w.ok, step.ok) << step.what << ": " << w.stage;
        EXPECT_EQ(shares(3), step.in_3) << step.what;
        EXPECT_EQ(shares(5), step.in_5) << step.what;
    }
    EXPECT_EQ(zvtest::Sqlite(db_.history, "select m.guid from message_shares s join messages m on m.id = s.message_id "
                                          "order by m.guid"),
              "b-1\np-1\n");
    // A message an older server wrote (no founder noted) shares what the start's pass notes for it,
    // with the conversation that reads the unnoted messages.
    WriteUnnoted("o-1", "team", 6);
    zvtest::Sqlite(db_.history, "update messages set text_value = '" + link + "' where guid = 'o-1'");
    const std::string o1 = zvtest::Sqlite(db_.history, "select id from messages where guid = 'o-1'");
    EXPECT_FALSE(shares(6));
    ASSERT_TRUE(ChatHistoryStore::NoteShares(con, {{std::stoll(o1), file}}));
    EXPECT_TRUE(shares(6));
    EXPECT_FALSE(shares(3));
}

// A history from before the founder column: the messages noted in conference_chats take its
// founder, the others the founder of the newest stored conference that had their tag, and the
// rest (a temporary conference's) none.
TEST_F(TagHistoryTest, AnOlderHistoryGivesItsMessagesTheirFounders)
{
    const std::string old = (dir_ / "old-history.db").string();
    zvtest::Sqlite(old,
                   "create table messages (id integer primary key, guid text, dt integer, type integer, "
                   "author_id integer, sender_id integer, subscriber_id integer, conference_tag text, "
                   "text_value text, call_duration integer, call_result integer, data_preview text, data_url text, "
                   "status integer, modify_dt integer not null default 0);"
                   "create table conference_chats (conference_tag text not null primary key, founder_id integer not "
                   "null);"
                   "insert into conference_chats values ('noted', 7);"
                   "insert into messages (guid, sender_id, subscriber_id, conference_tag) values "
                   "('n-1', 2, 0, 'noted'), ('s-1', 2, 0, 'stored'), ('t-1', 2, 0, 'temp'), ('d-1', 2, 3, '');");
    zvtest::Sqlite(db_.main, "insert into conferences (id, tag, name, founder_id, creation_time, deleted) values "
                             "(2, 'stored', 'A', 3, 0, 1), (5, 'stored', 'B', 4, 0, 1), (6, 'noted', 'C', 9, 0, 1)");
    ASSERT_TRUE(EnsureHistoryDatabase(old, db_.main));
    EXPECT_EQ(zvtest::Sqlite(old, "select guid, conference_founder from messages order by guid"),
              "d-1|0\nn-1|7\ns-1|4\nt-1|0\n");
    // Once: a conference stored later under a tag takes nothing of it.
    zvtest::Sqlite(db_.main, "insert into conferences (id, tag, name, founder_id, creation_time) values "
                             "(8, 'temp', 'D', 5, 0)");
    ASSERT_TRUE(EnsureHistoryDatabase(old, db_.main));
    EXPECT_EQ(zvtest::Sqlite(old, "select conference_founder from messages where guid = 't-1'"), "0\n");
}

// A message written without a founder is looked up once: a later start looks no tag up again for
// the messages that found none (a temporary conference's, a tag no conference stored), so that its
// cost does not follow the history's tags times main.db's conferences. One written later without a
// founder (an older release run again) is looked up at the next start.
TEST_F(TagHistoryTest, AMessageWithoutAFounderIsLookedUpOnce)
{
    zvtest::Sqlite(db_.main, "insert into conferences (id, tag, name, founder_id, creation_time) values "
                             "(2, 'stored', 'A', 4, 0)");
    WriteUnnoted("t-1", "old-temp", 3);
    WriteUnnoted("s-1", "stored", 2);
    ASSERT_TRUE(EnsureHistoryDatabase(db_.history, db_.main));
    EXPECT_EQ(zvtest::Sqlite(db_.history, "select guid, conference_founder from messages order by guid"),
              "s-1|4\nt-1|0\n");

    // main.db's conferences cannot be read now: a look-up would fail the start.
    const std::string kept = (dir_ / "main-kept.db").string();
    std::filesystem::copy_file(db_.main, kept);
    zvtest::DamageTable(db_.main, "conferences");
    EXPECT_TRUE(EnsureHistoryDatabase(db_.history, db_.main));
    EXPECT_EQ(zvtest::Sqlite(db_.history, "select guid, conference_founder from messages order by guid"),
              "s-1|4\nt-1|0\n");

    db::release_idle_handles();
    std::filesystem::copy_file(kept, db_.main, std::filesystem::copy_options::overwrite_existing);
    WriteUnnoted("s-2", "stored", 5);
    ASSERT_TRUE(EnsureHistoryDatabase(db_.history, db_.main));
    EXPECT_EQ(zvtest::Sqlite(db_.history, "select guid, conference_founder from messages order by guid"),
              "s-1|4\ns-2|4\nt-1|0\n");
}

}  // namespace
