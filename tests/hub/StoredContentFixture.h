/*
 * Gives each test its own content area over a temporary folder with an object store, a storage
 * database and a history database. SetUp creates these and then hands the database paths to the
 * area. When the area needs to know who a token belongs to, what rights a user has or who is in a
 * conference, its hooks answer from two maps in the fixture, which a test may change. The helpers
 * play the client's side through the area's calls, or write database rows directly to set up a
 * state.
 */
#pragma once
// The hub's stored content area on real SQLite files and a real object folder (shared by the stored
// content tests and their concurrency test).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "hub/stores/Databases.h"
#include "hub/content/StoredContentArea.h"
#include "protocol/CmdChat.h"
#include "storage/Store.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/TempDir.h"

namespace hubtest {

// The area on its own databases; tokens are "t<user id>", grants from a table.
class StoredContentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // half-built area.
        ASSERT_TRUE(store.Open({"fs", (dir / "objects").string()}, nullptr));
        ASSERT_TRUE(Processor::EnsureStorageDatabase(Storage()));
        ASSERT_TRUE(Processor::EnsureHistoryDatabase(History()));
        area.SetDatabases(Storage(), History());
    }
    void TearDown() override
    {
        // Tests set these limits with setenv, which lasts for the whole process; without the reset
        // a small chunk or object limit would carry over into the next test.
        for (const char* v : {"ZV_STORAGE_MAX_CHUNK_SIZE", "ZV_STORAGE_MAX_OBJECT_SIZE",
                              "ZV_STORAGE_MAX_OPEN_UPLOADS_PER_USER", "ZV_STORAGE_MAX_RESERVED_BYTES_PER_USER"})
            unsetenv(v);
    }
    std::string Storage() const { return (dir / "storage.db").string(); }
    std::string History() const { return (dir / "history.db").string(); }
    std::string Sql(const std::string& sql) { return zvtest::Sqlite(Storage(), sql); }

    // A finished upload of `data` by the user; its blob id.
    std::string Upload(std::int64_t user, const std::string& data, const std::string& scope = "")
    {
        const std::string t = "t" + std::to_string(user);
        // All the data goes up as one chunk at offset 0, so it must be non-empty and fit the chunk
        // limit in force.
        auto up = area.StartUpload(t, "text/plain", "f.txt", data.size(), scope);
        EXPECT_TRUE(up.ok) << up.error;
        EXPECT_TRUE(area.AppendUpload(t, up.upload_id, 0, data).ok);
        EXPECT_TRUE(area.CompleteUpload(t, up.upload_id).ok);
        return up.blob_id;
    }
    Proto::Message Msg(std::string guid, std::int64_t from, std::int64_t to, std::string tag, std::string text)
    {
        Proto::Message m;
        m.guid = std::move(guid);
        m.sender_id = from;
        m.subscriber_id = to;
        m.conference_tag = std::move(tag);
        m.text = std::move(text);
        return m;
    }
    void Store(const Proto::Message& m, int status = 2)
    {
        // Only the history row is written; the area learns nothing of the message until a test
        // calls AttachToMessage. Values are joined into the SQL unescaped, so they must not
        // contain a single quote.
        zvtest::Sqlite(History(), "insert into messages (guid, sender_id, subscriber_id, conference_tag, text_value, "
                                  "data_preview, data_url, status) values ('" + m.guid + "', " +
                                      std::to_string(m.sender_id) + ", " + std::to_string(m.subscriber_id) + ", '" +
                                      m.conference_tag + "', '" + m.text + "', '', '', " + std::to_string(status) +
                                      ")");
    }
    void Delete(std::vector<std::string> guids)
    {
        Proto::DELIVERY_MESSAGES::Command cmd;
        for (auto& g : guids) {
            Proto::Message m;
            m.guid = g;
            m.status = Proto::MessageStatus::Deleted;
            cmd.messages.push_back(m);
        }
        // Must come before the rows are blanked: the command carries just guid and status, so the
        // links can be found only in the stored message.
        area.DeleteForDeletedMessages(cmd);
        for (auto& g : guids)
            zvtest::Sqlite(History(), "update messages set status = 6, text_value = '' where guid = '" + g + "'");
    }
    // Looks at the row alone; whether the object's file is still on disk has to be checked
    // separately.
    bool Exists(const std::string& id) { return !Sql("select 1 from blobs where id = '" + id + "'").empty(); }

    // Members are destroyed in reverse order, so the area goes before the store and maps it uses,
    // and the folder goes last.
    zvtest::TempDir dir;
    zvtest::LogCapture log;
    Storage::Store store;
    // User 30 holds bit 23, which lets him read recording scopes; 7 and 12 have no rights beyond
    // their own content and chats.
    std::map<std::int64_t, std::uint32_t> grants{{7, 0}, {12, 0}, {30, 1u << 23}};
    std::map<std::string, std::vector<std::int64_t>> conferences{{"team", {5}}};
    Processor::StoredContentArea area{store, Processor::StoredContentArea::Hooks{
                                      [this](std::string_view token, std::int64_t& id, std::uint32_t& g) {
                                          // "t12" gives user 12, while an empty token or "bogus"
                                          // is refused. What follows the t must start with a
                                          // number, or stoll throws.
                                          if (token.size() < 2 || token[0] != 't')
                                              return false;
                                          id = std::stoll(std::string(token.substr(1)));
                                          // An id missing from the table is added with no rights,
                                          // so user 5 works without an entry. Adding changes the
                                          // map, so ids used by several threads should be in it
                                          // beforehand.
                                          g = grants[id];
                                          return true;
                                      },
                                      [this](std::string_view tag, std::int64_t id) {
                                          // An unknown tag likewise gains an empty member list,
                                          // which makes nobody a member.
                                          const auto& m = conferences[std::string(tag)];
                                          return std::find(m.begin(), m.end(), id) != m.end();
                                      },
                                      [this](std::int64_t id) { return grants[id]; },
                                      nullptr, nullptr, nullptr, nullptr},
                                      Common::SystemLog(), Common::ErrorLog()};
};

}  // namespace hubtest
