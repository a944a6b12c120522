// The work timer's invitations of scheduled and auto-connect conferences, on real registries and
// a real main database, with the wall clock and the time zone pinned.
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Log.h"
#include "foundation/Db.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/conference/ScheduledConnections.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/RecordingSession.h"

namespace {

using zvtest::RecordingSession;

// The tests drive the timer checks by hand: each one sets now_, calls a check on schedules_ and
// reads what the recording sessions were sent. Sessions stand for online members, and LastPush
// shows the time noted for a member who is offline. Both registries and the database must describe
// the same conferences, because membership comes from the rows while presence comes from clients_
// and conferences_.
class ScheduledConnections : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The zone is three hours ahead of UTC with no summer time, so noon here is 09:00 UTC.
        // tzset has to follow setenv for the C library to pick the new zone up.
        setenv("TZ", "MSK-3", 1);
        tzset();
        zvtest::MakeCurrentMainDb(db_);
        // Conference 7 "weekly" with members 1 to 4, member 3 opted out; conference 8
        // "auto" with auto-connect and members 1 and 5.
        zvtest::Sqlite(db_,
                       "insert into conferences (id, tag, name, grants) values (7, 'weekly', 'Planning', 0), "
                       "(8, 'auto', '', 16), (9, 'other', 'Other', 0);"
                       "insert into conference_clients (conference_id, client_id, rank, grants) values (7, 1, 1, 0), "
                       "(7, 2, 2, 0), (7, 3, 3, 0), (7, 4, 4, 0), (8, 1, 1, 0), (8, 5, 2, 0);"
                       "insert into conference_invite_opt_outs (conference_id, client_id, created_at) values (7, 3, 1);");
        // Ids, tags, names and grants repeat the rows inserted above. Nobody is put into "weekly"
        // or "auto", so an invitation to either cannot depend on someone already sitting there
        // unless a test adds them.
        conferences_.AddConference("weekly", 7, "Planning", "", Proto::ConferenceType{0}, 1, 0, false);
        conferences_.AddConference("auto", 8, "", "", Proto::ConferenceType{0}, 5, 16, false);
        conferences_.AddConference("other", 9, "Other", "", Proto::ConferenceType{0}, 2, 0, false);
        Logon(one_, 1);
        Logon(two_, 2);
        Logon(three_, 3);
        // Member 2 sits in another conference; member 4 is offline.
        conferences_.TryAddClient("other", 2, two_, 0, 0, false, false, false);
    }
    void TearDown() override
    {
        // The zone belongs to the whole process, so it is undone here for the tests that run after
        // this one.
        unsetenv("TZ");
        tzset();
    }

    void Logon(const std::shared_ptr<RecordingSession>& s, std::int64_t id)
    {
        clients_.AddClient(s, Proto::MemberType::Ordinary, "u" + std::to_string(id), "U", id, {}, 0, 0, 0, "", "", "");
    }

    // 12:00 local time on 15 May 2024: tm_year counts from 1900 and tm_mon from 0.
    std::int64_t Noon() const
    {
        std::tm t{};
        t.tm_year = 124;
        t.tm_mon = 4;
        t.tm_mday = 15;
        t.tm_hour = 12;
        t.tm_isdst = -1;
        return static_cast<std::int64_t>(mktime(&t));
    }

    // The row belongs to conference 7. With days 0 the tests pass an absolute time, and with a day
    // mask they pass seconds into the day.
    void Schedule(std::int64_t time, unsigned days, std::int64_t limit)
    {
        zvtest::Sqlite(db_, "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) "
                            "values (7, " + std::to_string(time) + ", " + std::to_string(days) + ", " +
                                std::to_string(limit) + ")");
    }

    zvtest::TempDir dir_;
    std::string db_ = (dir_ / "main.db").string();
    Processor::ClientContainer clients_;
    Processor::ConferenceContainer conferences_;
    std::int64_t now_ = 0;
    // The Processor qualifier is needed because the plain name means the fixture here. Both
    // lambdas read their member at the moment of the call, so assigning now_ moves the clock. It
    // is declared after the registries, so it is destroyed before them.
    Processor::ScheduledConnections schedules_{clients_, conferences_, [this] { return db_; }, nullptr,
                                               Common::SystemLog(), [this] { return now_; }};
    std::shared_ptr<RecordingSession> one_ = std::make_shared<RecordingSession>(),
                                      two_ = std::make_shared<RecordingSession>(),
                                      three_ = std::make_shared<RecordingSession>();
};

TEST_F(ScheduledConnections, MeetingTimeInvitesFreeOnlineMembersAndRemembersOfflineOnes)
{
    Schedule(Noon(), 0, 3600);
    now_ = Noon() - 6;
    schedules_.CheckTimeSchedules();
    EXPECT_TRUE(one_->Take().empty());
    EXPECT_FALSE(schedules_.LastPush(7, 4));

    // The meeting opens five seconds early, and those seconds are added to the time left: 3600 + 5
    // = 3605. One second sooner, nothing was sent.
    now_ = Noon() - 5;
    schedules_.CheckTimeSchedules();
    EXPECT_EQ(one_->Take(), std::vector<std::string>{
                                R"({"schedule_connect":{"tag":"weekly","name":"Planning","time_limit":3605}})"});
    EXPECT_TRUE(two_->Take().empty());    // in another conference
    EXPECT_TRUE(three_->Take().empty());  // opted out
    EXPECT_EQ(schedules_.LastPush(7, 4), now_);
    EXPECT_FALSE(schedules_.LastPush(7, 3));

    // Online members are asked again on every check while the meeting lasts.
    now_ = Noon() + 3604;
    schedules_.CheckTimeSchedules();
    EXPECT_EQ(one_->Take().size(), 1u);
    // The end has the same five seconds of slack: 3604 seconds after the start still invites, 3605
    // does not.
    now_ = Noon() + 3605;
    schedules_.CheckTimeSchedules();
    EXPECT_TRUE(one_->Take().empty());
}

TEST_F(ScheduledConnections, OfflineMembersAreThrottledByWhatIsLeft)
{
    // The pairs fit the larger of 900 and the remaining time plus 60: 600 gives 660 and so 900,
    // while 3600 gives 3660. Each pair is probed one second before the throttle ends and exactly
    // at its end.
    struct Case {
        std::int64_t remaining, throttle;
    } cases[] = {{600, 900}, {0, 900}, {3600, 3660}};
    std::int64_t t = Noon();
    for (const auto& c : cases) {
        t += 100000;  // earlier entries are forgotten after a day
        now_ = t;
        schedules_.ConnectSchedule(7, c.remaining);
        ASSERT_EQ(schedules_.LastPush(7, 4), t) << c.remaining;
        now_ = t + c.throttle - 1;
        schedules_.ConnectSchedule(7, c.remaining);
        EXPECT_EQ(schedules_.LastPush(7, 4), t) << c.remaining;
        now_ = t + c.throttle;
        schedules_.ConnectSchedule(7, c.remaining);
        EXPECT_EQ(schedules_.LastPush(7, 4), t + c.throttle) << c.remaining;
    }
}

TEST_F(ScheduledConnections, WeeklyMeetingOnlyOnItsDaysAndAutoConnectOnlyWithAPresenter)
{
    // 10:00 UTC clock fields on Saturdays and Sundays; 15 May 2024 is a Wednesday.
    Schedule(36000, 0x41, 3600);
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 4;
    t.tm_mday = 15;
    t.tm_hour = 10;
    t.tm_isdst = -1;
    // The local hour is 10 although UTC is at 07:00, so the stored 36000 is matched by its clock
    // fields and not as an instant. Only the weekday holds the invitation back.
    now_ = mktime(&t);
    schedules_.CheckTimeSchedules();
    EXPECT_TRUE(one_->Take().empty());
    t.tm_mday = 18;
    now_ = mktime(&t);
    schedules_.CheckTimeSchedules();
    EXPECT_EQ(one_->Take().size(), 1u);

    // Member 1 is online and free, yet nothing goes out until member 5 has joined "auto" with the
    // 0x400 grant.
    schedules_.CheckAutoConnects();
    EXPECT_TRUE(one_->Take().empty());
    auto presenter = std::make_shared<RecordingSession>();
    Logon(presenter, 5);
    conferences_.TryAddClient("auto", 5, presenter, 0x400, 0, false, false, false);
    schedules_.CheckAutoConnects();
    EXPECT_EQ(one_->Take(),
              std::vector<std::string>{R"({"schedule_connect":{"tag":"auto","name":"","time_limit":0}})"});
    EXPECT_TRUE(presenter->Take().empty());  // already there
}

TEST_F(ScheduledConnections, ATemporaryConferenceWithTheSameIdIsNotInvitedTo)
{
    conferences_.DeleteConference("weekly");
    conferences_.AddConference("temp", 7, "", "", Proto::ConferenceType{1}, 9, 0, true);
    // The member rows for id 7 are still in the database and the clock stands exactly at the
    // start, so a match by id alone would invite member 1.
    Schedule(Noon(), 0, 0);
    now_ = Noon();
    schedules_.CheckTimeSchedules();
    EXPECT_TRUE(one_->Take().empty());
}

}  // namespace
