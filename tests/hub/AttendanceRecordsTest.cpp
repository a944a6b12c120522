// A join's call statistics row that cannot be written: the session gets no row and the error log
// says which step failed and why.
#include <gtest/gtest.h>

#include "foundation/ServerConfig.h"
#include "hub/conference/AttendanceRecords.h"
#include "hub/context/HubContext.h"
#include "hub/stores/Databases.h"
#include "media/ConferenceStatistics.h"
#include "state/ClientContainer.h"
#include "tests/hub/FakeSession.h"
#include "tests/hub/LogCapture.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"

namespace {

// Sends one join's statistics write into a history database that refuses the insert, then checks
// what remains: no row id on the session and one log line with the step, the SQLite code and the
// message. The schema has to exist before the trigger can be attached to it, and the session must
// be registered before its join is recorded.
TEST(AttendanceRecords, ARowNotWrittenIsLoggedWithItsReason)
{
    zvtest::TempDir dir;
    zvtest::LogCapture log;
    Processor::HubContext ctx{Common::ServerConfig::Read()};
    ctx.db.history = (dir / "history.db").string();
    ASSERT_TRUE(Processor::EnsureHistoryDatabase(ctx.db.history));
    // An abort raised by a trigger is reported as a constraint failure, which is code 19 in
    // SQLite.
    zvtest::Sqlite(ctx.db.history,
                   "create trigger refuse before insert on call_stats begin select raise(abort, 'disk full'); end;");
    Processor::ConferenceStatistics stats(ctx.system_log, ctx.error_log);
    Processor::AttendanceRecords attendance(ctx, stats);
    const Processor::SessionPtr session = hubtest::NewSession();
    ctx.clients.AddClient(session, Proto::MemberType::Ordinary, "alice", "Alice", 7, {}, 0, 0, 0, "key", "", "inst");

    attendance.StartCallStats(session, "room", 1, 7, 1000);

    // Row ids start at 1, so a value below that means none was stored.
    EXPECT_LT(ctx.clients.GetStatId(session), 1);
    const auto lines = log.Find("call statistics not saved");
    ASSERT_EQ(lines.size(), 1u) << zvtest::Dump(log.Lines());
    EXPECT_EQ(lines[0].text, "ConnectToConference :: call statistics not saved (client_id: 7, conference: room, "
                             "step: insert, code: 19, error: disk full)");
}

}  // namespace
