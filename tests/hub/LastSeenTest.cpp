// Last-seen times are kept until they are stored: the newest per user, and again after a write
// that found the database locked.
#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "foundation/Db.h"
#include "hub/logon/LastSeen.h"
#include "tests/hub/LogCapture.h"
#include "tests/hub/MainDbFixture.h"

TEST(LastSeen, NewestTimeIsStoredAndALockedDatabaseLosesNothing)
{
    zvtest::LogCapture logs;
    zvtest::TempDir dir;
    const std::string path = (dir / "main.db").string();
    zvtest::MakeCurrentMainDb(path);
    zvtest::Sqlite(path, "insert into clients (id, login) values (1, 'a'), (2, 'b')");
    Processor::LastSeenRecorder recorder(path, Common::ErrorLog());

    recorder.Record(1, 100);
    recorder.Record(1, 90);  // an older time never replaces a newer one
    recorder.Record(2, 5000000000);  // beyond 32 bits
    {
        // Another connection holds the write lock: the store fails and keeps the times.
        db::connection other(db::dbms::sqlite, path);
        db::query lock(other);
        ASSERT_EQ(lock.prepare("begin immediate"), db::result::ok);
        lock.step();
        EXPECT_FALSE(recorder.Store());
        EXPECT_EQ(recorder.Pending(), 2u);
        EXPECT_TRUE(logs.Has("LastSeenRecorder :: Can't store last-seen times, retrying (users: 2"));
        recorder.Record(1, 120);
        lock.close();
        db::query rollback(other);
        rollback.prepare("rollback");
        rollback.step();
    }
    EXPECT_TRUE(recorder.Store());
    EXPECT_EQ(recorder.Pending(), 0u);
    EXPECT_EQ(zvtest::Sqlite(path, "select id, last_seen from clients order by id"), "1|120\n2|5000000000\n");
    EXPECT_TRUE(recorder.Store());  // nothing pending: nothing to do
}
