// Who may found a conference under a tag that has a chat in the history, on real history.db and
// main.db files: the founder noted by the history's own writes, and, for a chat an older server
// wrote without one, the stored conference that had the tag or the users who wrote in it.
#include <gtest/gtest.h>

#include "foundation/Db.h"
#include "hub/chat/ChatRules.h"
#include "hub/conference/TagHistory.h"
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

TEST_F(TagHistoryTest, AChatGoesOnlyToItsFoundersConferences)
{
    Write("n-1", "noted", 2, 3);
    Write("m-1", "moved", 2, 3);
    Write("m-2", "moved", 2, 5);  // the conference was handed to user 5
    WriteUnnoted("s-1", "old-stored", 2);
    zvtest::Sqlite(db_.main, "insert into conferences (id, tag, name, founder_id, creation_time, deleted) values "
                             "(2, 'old-stored', 'A', 3, 0, 1), (5, 'old-stored', 'B', 1, 0, 1)");
    WriteUnnoted("t-1", "old-temp", 3);
    WriteUnnoted("t-2", "old-temp", 6);

    const struct {
        const char* tag;
        std::int64_t founder;
        bool may;
    } cases[] = {
        {"fresh", 1, true},       {"fresh", 4, true},        // nothing was written under it
        {"noted", 3, true},       {"noted", 2, false},       // a writer is not the founder
        {"noted", 4, false},      {"moved", 5, true},        // the newest founder noted
        {"moved", 3, false},      {"old-stored", 1, true},   // the newest stored conference's founder
        {"old-stored", 3, false}, {"old-stored", 2, false},  //
        {"old-temp", 3, true},    {"old-temp", 6, true},     // those who wrote in it
        {"old-temp", 4, false},                              // nobody else
    };
    for (const auto& c : cases)
        EXPECT_EQ(MayTakeTag(db_, c.tag, c.founder), c.may) << c.tag << " " << c.founder;

    // What cannot be read takes no tag.
    DatabasePaths unreadable = db_;
    unreadable.history = (dir_ / "none" / "history.db").string();
    EXPECT_FALSE(MayTakeTag(unreadable, "fresh", 1));
    unreadable = db_;
    unreadable.main = (dir_ / "none" / "main.db").string();
    EXPECT_FALSE(MayTakeTag(unreadable, "old-stored", 1));
    EXPECT_TRUE(MayTakeTag(unreadable, "fresh", 1));
}

}  // namespace
