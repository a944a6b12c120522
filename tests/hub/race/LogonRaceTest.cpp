// Logons, drops, logouts and channel ends racing with the work timer's sweep.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hub/logon/tokens/AccessToken.h"
#include "tests/hub/LogonFixture.h"

namespace {

using hubtest::HubLogon;
using hubtest::Session;

// Logons, drops, explicit logouts and channel ends of two users race with the sweep; nothing may
// be left behind (run under ThreadSanitizer too).
TEST_F(HubLogon, LogonsAndLogoutsRaceWithTheSweep)
{
    Start();
    // With a grace of zero seconds a dropped session need not wait, so the sweep has work while
    // the workers still run.
    hub->ctx.settings.stale_grace_sec = 0;
    const std::int64_t now = std::time(nullptr);
    const std::vector<std::string> tokens = {
        Processor::MakeServiceAccessToken({1, "alice", "Alice", 1}, "", Processor::UserTokenScopes(),
                                          "hub-test-secret", now, 3600),
        Processor::MakeServiceAccessToken({2, "bob", "Bob", 0}, "", Processor::UserTokenScopes(), "hub-test-secret",
                                          now, 3600)};
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        while (!done)
            hub->timer.onTimer();
    });
    std::vector<std::thread> workers;
    std::mutex kept_lock;
    std::vector<Session> kept;
    // The parity of w picks the user: workers 0, 2 and 4 log on as Alice and 1, 3 and 5 as Bob, so
    // three threads compete for one account.
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                Proto::CONNECT_REQUEST::Command cmd;
                cmd.access_token = tokens[w % 2];
                // The ids i0, i1 and i2 are common to the workers, so logons of one user can meet
                // on the same instance id.
                cmd.control_instance_id = "i" + std::to_string(i % 3);
                const Session s = LogOn(cmd);
                const Session media = Channel(1, tokens[w % 2]);
                switch (i % 3) {
                case 0: Drop(s); break;
                case 1: hub->logon.Logout(s, true); break;
                default: hub->logon.Logout(media, false); break;
                }
                // The lock covers the list alone and is taken after the hub calls, so it does not
                // serialise the race itself.
                std::lock_guard guard(kept_lock);
                kept.push_back(s);
                kept.push_back(media);
            }
        });
    for (auto& t : workers)
        t.join();
    done = true;
    sweeper.join();

    // Sessions already dropped or logged out are logged out again here, so a repeated logout must
    // be harmless. The sweeper has been joined, so it cannot tidy up what this loop leaves.
    for (const auto& s : kept)
        hub->logon.Logout(s, true);
    EXPECT_TRUE(clients().GetClients().empty());
    EXPECT_FALSE(clients().IsOnline(1));
    EXPECT_FALSE(clients().IsOnline(2));
}

}  // namespace
