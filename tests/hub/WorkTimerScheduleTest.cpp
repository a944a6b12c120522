// The work timer's scheduled work inside one hub, ticked by hand with its wall clock injected:
// every 33rd tick, the update check at most once an hour, invitations while a meeting lasts.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <mutex>

#include <gtest/gtest.h>

#include "foundation/ServerConfig.h"
#include "foundation/Config.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "hub/context/HubContext.h"
#include "hub/WorkTimer.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/RecordingSession.h"
#include "tests/support/WaitFor.h"

namespace {

TEST(WorkTimerSchedule, EveryThirtyThirdTickWithTheUpdateCheckAtMostHourly)
{
    zvtest::TempDir dir;
    const std::string db = (dir / "main.db").string();
    zvtest::MakeCurrentMainDb(db);
    const std::time_t start = 1715774400;  // the meeting's start
    zvtest::Sqlite(db, "insert into conferences (id, tag, name, grants) values (7, 'weekly', 'Planning', 0);"
                       "insert into conference_clients (conference_id, client_id, rank, grants) values (7, 2, 1, 0);"
                       "insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) "
                       "values (7, " + std::to_string(start) + ", 0, 600);");
    const auto ini = dir / "zv.ini";
    zvtest::WriteFile(ini, "[Translator]\nStartPort = " + std::to_string(zvtest::FreePort(true)) + "\nCount = 1\n");
    ASSERT_TRUE(kiv::config::use_ini_file(ini.string()));
    {
        Processor::HubContext hub{Common::ServerConfig::Read()};
        hub.db.main = db;
        hub.LoadStart();
        auto bob = std::make_shared<zvtest::RecordingSession>();
        hub.clients.AddClient(bob, Proto::MemberType::Ordinary, "bob", "Bob", 2, {}, 102, 0, 0, "", "", "");
        std::time_t now = start;
        int update_checks = 0;
        Processor::WorkTimer timer({[] {}, [] {}, [&update_checks] { ++update_checks; }, [db] { return db; }, nullptr, {}, {}},
                                   hub.clients, hub.conferences, hub.system_log, hub.error_log, [&now] { return now; });

        // The tick counters belong to the process: run up to the first scheduled work.
        int ticks = 0;
        while (bob->Count("schedule_connect") == 0 && ticks < 40) {
            timer.onTimer();
            ++ticks;
        }
        ASSERT_LE(ticks, 33);
        EXPECT_EQ(bob->Count(R"({"schedule_connect":{"tag":"weekly","name":"Planning","time_limit":600}})"), 1u);
        EXPECT_EQ(update_checks, 1);

        // The next one 33 ticks later; the update check waits for the hour.
        now += 8;
        for (int i = 0; i < 32; ++i)
            timer.onTimer();
        EXPECT_EQ(bob->Count("schedule_connect"), 1u);
        timer.onTimer();
        EXPECT_EQ(bob->Count(R"("time_limit":592)"), 1u);
        EXPECT_EQ(update_checks, 1);

        // Past the meeting's end nothing comes; after an hour the update check runs again.
        now = start + 3601;
        for (int i = 0; i < 33; ++i)
            timer.onTimer();
        EXPECT_EQ(bob->Count("schedule_connect"), 2u);
        EXPECT_EQ(update_checks, 2);
    }
    kiv::config::use_ini_file((dir / "gone.ini").string());
}

// A timer of an hour's period, woken between two calls: what the wake-up asked for runs at once
// (a new device's viewers are told as soon as its media flows, not at the next tick), the period
// unchanged; a waker that outlives its timer does nothing.
TEST(WorkTimerSchedule, AWakeUpRunsItsWorkAtOnce)
{
    struct HourTimer : mt::timer {
        HourTimer(std::atomic<int>& ticks, std::atomic<int>& woken)
            : mt::timer([&ticks] { ++ticks; }, 3600 * 1000, [&woken] { ++woken; })
        {
            start(3600 * 1000);
        }
        ~HourTimer() { stop(); }
    };
    std::atomic<int> ticks{0}, woken{0};
    std::function<void()> wake;
    {
        HourTimer timer(ticks, woken);
        ASSERT_TRUE(zvtest::WaitFor([&] { return ticks.load() == 1; }));
        wake = timer.waker();
        wake();
        EXPECT_TRUE(zvtest::WaitFor([&] { return woken.load() == 1; }));
        wake();
        EXPECT_TRUE(zvtest::WaitFor([&] { return woken.load() == 2; }));
        EXPECT_EQ(ticks.load(), 1);
    }
    wake();
    EXPECT_EQ(woken.load(), 2);
}

}  // namespace
