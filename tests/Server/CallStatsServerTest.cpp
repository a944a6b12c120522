// A stay's end in the call statistics (history.db) that could not be written as the participant
// left, because an operator's sqlite3 held history.db past the writers' wait, waits in memory for a
// later try. A clean stop (SIGTERM) writes it; after a kill -9 the next start closes the row at the
// end the conference statistics recorded for the stay.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/Server/ConferenceTestSupport.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace conftest;

class CallStatsServer : public ConferenceServer {
protected:
    void SetUp() override
    {
        ConferenceServer::SetUp();
        AddConference(1, "team", 1);
        AddMember(1, 1, 1, 0);
    }
    std::string History() const { return (server.dir() / "db" / "history.db").string(); }
    std::string One(const std::string& sql) const
    {
        std::string out = zvtest::Sqlite(History(), sql);
        return out.substr(0, out.find('\n'));
    }

    // Alice joins and leaves while history.db is held: her stay's end waits in memory. The
    // holder stays; `left_from` and `left_by` bound the time she left.
    void LeaveWhileTheHistoryIsHeld()
    {
        Start();
        alice_ = Logon("alice");
        ASSERT_EQ(JoinReply(alice_->Do(Join("team")))["result"], 1);
        ASSERT_TRUE(zvtest::WaitFor([&] { return One("select count(*) from call_stats where time_end is null") == "1"; }));
        holder_ = std::make_unique<zvtest::ForeignWriter>(History(), server.dir() / "history.fifo");
        ASSERT_TRUE(holder_->Holds());
        left_from_ = std::time(nullptr);
        alice_->Send(Leave());
        ASSERT_TRUE(server.WaitLog("FinishCallStats :: call statistics not closed, will try again", 1, 60s))
            << server.Log();
        left_by_ = std::time(nullptr);
    }
    void ExpectTheEndSheLeftAt()
    {
        const std::string end = One("select time_end from call_stats");
        ASSERT_FALSE(end.empty()) << "left open";
        EXPECT_GE(std::stoll(end), left_from_);
        EXPECT_LE(std::stoll(end), left_by_);
    }

    std::unique_ptr<Peer> alice_;
    std::unique_ptr<zvtest::ForeignWriter> holder_;
    std::time_t left_from_ = 0, left_by_ = 0;
};

TEST_F(CallStatsServer, AnEndThatWaitsIsWrittenByACleanStop)
{
    ASSERT_NO_FATAL_FAILURE(LeaveWhileTheHistoryIsHeld());
    server.process().Signal(SIGTERM);
    // The stop writes what waits, waiting for the history as every write does: it lets go then.
    EXPECT_TRUE(server.WaitLog("Call statistics: writing the ends due at the stop (rows: 1)", 1, 60s))
        << server.Log();
    holder_.reset();
    EXPECT_EQ(server.process().Wait(60s), std::optional<int>(0));
    started_ = false;
    ExpectTheEndSheLeftAt();
}

TEST_F(CallStatsServer, AnEndLostWithAKillIsClosedByTheNextStart)
{
    ASSERT_NO_FATAL_FAILURE(LeaveWhileTheHistoryIsHeld());
    server.process().Signal(SIGKILL);
    server.process().Wait(10s);
    holder_.reset();
    EXPECT_EQ(One("select count(*) from call_stats where time_end is null"), "1");
    server.Launch();
    ASSERT_TRUE(server.WaitLog("The service is ready", 2, 60s)) << server.Log();
    EXPECT_TRUE(server.WaitLog("Call statistics left open by the last run closed (rows: 1, at the end the "
                               "statistics recorded: 1, at the last time known: 0)"))
        << server.Log();
    ExpectTheEndSheLeftAt();
}

}  // namespace
