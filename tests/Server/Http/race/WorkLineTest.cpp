// The line in front of a worker pool, with a real pool: the addresses' turns at the threads, the
// shares of an address and of an account, and what an address may hold waiting.
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Server/Http/WorkLine.h"
#include "tests/support/WaitFor.h"

namespace {

// Jobs that wait until the gate opens.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Wait()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
    }
    void Open()
    {
        {
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

// How many jobs of a kind run at once, and the most that ever did.
struct Tally {
    std::atomic<int> running{0}, most{0}, done{0};
    void Enter()
    {
        const int now = ++running;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
    }
    void Leave()
    {
        --running;
        ++done;
    }
};

// Two threads and an otherwise idle line: one address runs on both. Once another address waits,
// the next thread that comes free is its, ahead of the busy address's own jobs.
TEST(FrontShares, AnAddressAloneRunsOnEveryThreadAndANewcomerRunsNext)
{
    Common::WorkerPool pool(2, 64);
    work_line line(pool, 64);
    Gate first, rest;
    Tally busy;
    std::mutex m;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] {
            busy.Enter();
            first.Wait();
            busy.Leave();
        }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return busy.running.load() == 2; })) << "one address on both threads";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(line.try_post("198.51.100.1", "", [&, i] {
            rest.Wait();
            note("busy-" + std::to_string(i));
        }));
    ASSERT_TRUE(line.try_post("192.0.2.1", "", [&] { note("newcomer"); }));
    first.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] {
        std::lock_guard lock(m);
        return !order.empty();
    }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(order.front(), "newcomer");
    }
    rest.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] {
        std::lock_guard lock(m);
        return order.size() == 4;
    }));
    EXPECT_EQ(busy.most.load(), 2);
    line.stop();
    pool.stop();
}

// Three threads: one account's commands from two addresses hold them all while nobody else asks.
// Of the addresses waiting alike, the one whose next job's account runs the fewest goes first: a
// user of a third address is served on every thread that comes free, ahead of the account's own.
TEST(FrontShares, OfAddressesAlikeTheAccountRunningTheFewestGoesFirst)
{
    Common::WorkerPool pool(3, 64);
    work_line line(pool, 64);
    Gate gate;
    Tally mallory;
    std::atomic<int> bob_done{0};
    const auto held = [&] {
        mallory.Enter();
        gate.Wait();
        mallory.Leave();
    };
    // Three run at once (one address on two threads, the other on one); the rest wait.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(line.try_post("198.51.100.1", "mallory", held));
        ASSERT_TRUE(line.try_post("198.51.100.2", "mallory", held));
    }
    EXPECT_TRUE(zvtest::WaitFor([&] { return mallory.running.load() == 3; }));
    std::mutex m;
    std::vector<std::string> order;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(line.try_post("192.0.2.1", "bob", [&] {
            {
                std::lock_guard lock(m);
                order.push_back("bob");
            }
            ++bob_done;
        }));
    EXPECT_EQ(bob_done.load(), 0);
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return mallory.done.load() == 8 && bob_done.load() == 2; }));
    EXPECT_EQ(mallory.most.load(), 3);
    line.stop();
    pool.stop();
}

// One thread: the addresses take turns job by job, so the next address's job runs after the one
// running, ahead of the busy address's others.
TEST(FrontShares, TheNextAddressRunsNextAheadOfTheBusyAddresssOtherJobs)
{
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 64);
    Gate gate;
    std::mutex m;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] {
        gate.Wait();
        note("busy-1");
    }));
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { note("busy-2"); }));
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { note("busy-3"); }));
    ASSERT_TRUE(line.try_post("192.0.2.1", "carol", [&] { note("carol"); }));
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] {
        std::lock_guard lock(m);
        return order.size() == 4;
    }));
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"busy-1", "carol", "busy-2", "busy-3"}));
    line.stop();
    pool.stop();
}

// Two threads: the office's job and the first of a site's /64s run. The office's ends while the
// site's still runs, and five more /64s of the site wait beside carol at the office: the free
// thread is the office's, since the site runs on one already, however many /64s it uses.
TEST(FrontShares, OneSitesSlash64sTakeTheirTurnsAsOneHolder)
{
    Common::WorkerPool pool(2, 64);
    work_line line(pool, 64);
    Gate office, site;
    std::mutex m;
    std::vector<std::string> order;
    const auto note = [&](std::string what) {
        std::lock_guard lock(m);
        order.push_back(std::move(what));
    };
    const auto slash64 = [](int i) { return "2001:db8:0:" + std::to_string(i) + "::/64"; };
    ASSERT_TRUE(line.try_post("192.0.2.1", "olga", [&] {
        office.Wait();
        note("olga");
    }));
    ASSERT_TRUE(line.try_post(slash64(1), "a1", [&] {
        site.Wait();
        note("a1");
    }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return line.waiting() == 0; }));
    for (int i = 2; i <= 6; ++i)
        ASSERT_TRUE(line.try_post(slash64(i), "a" + std::to_string(i), [&, i] { note("a" + std::to_string(i)); }));
    ASSERT_TRUE(line.try_post("192.0.2.1", "carol", [&] { note("carol"); }));
    office.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] {
        std::lock_guard lock(m);
        return order.size() == 7;
    }));
    site.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] {
        std::lock_guard lock(m);
        return order.size() == 8;
    }));
    {
        std::lock_guard lock(m);
        ASSERT_EQ(order.size(), 8u);
        EXPECT_EQ(order[0], "olga");
        EXPECT_EQ(order[1], "carol");
    }
    line.stop();
    pool.stop();
}

// A job that is told when it gives way.
struct Told {
    std::atomic<int>* ran;
    std::atomic<int>* told;
    std::string* why;
    std::mutex* m;
    void operator()() { ++*ran; }
    void gave_way(const work_line::refusal& r)
    {
        {
            std::lock_guard lock(*m);
            *why = r.text();
        }
        ++*told;
    }
};

// A line of eight places: one address fills it alone. Newcomers below their equal part each take
// the place of the newest job of the address holding the most, which is told and never runs; an
// address at its part is refused. What waited runs once the thread is free, and nothing is
// queued after stop().
TEST(FrontShares, AnAddressAloneFillsTheLineAndGivesWayToNewcomers)
{
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 8);
    Gate gate;
    std::atomic<int> ran{0}, gave_way{0};
    std::string why;
    std::mutex m;
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] {
        gate.Wait();
        ++ran;
    }));
    // The first has left the line for the thread: eight more of the address wait.
    EXPECT_TRUE(zvtest::WaitFor([&] { return line.waiting() == 0; }));
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(line.try_post("198.51.100.1", "", Told{&ran, &gave_way, &why, &m})) << i;
    const auto refused = line.try_post("198.51.100.1", "", Told{&ran, &gave_way, &why, &m});
    EXPECT_FALSE(refused);
    EXPECT_STREQ(refused.why.share, "address");
    EXPECT_EQ(gave_way.load(), 0);
    // Three newcomers: each takes a place of the full address.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(line.try_post("192.0.2." + std::to_string(i + 1), "", [&] { ++ran; })) << i;
    EXPECT_EQ(gave_way.load(), 3);
    {
        std::lock_guard lock(m);
        EXPECT_NE(why.find("198.51.100.1 held the most"), std::string::npos) << why;
    }
    EXPECT_EQ(line.waiting("198.51.100.1"), 5u);
    // Four addresses share eight places: two each. The newcomers take places until each holds two.
    EXPECT_TRUE(line.try_post("192.0.2.1", "", [&] { ++ran; }));
    EXPECT_TRUE(line.try_post("192.0.2.2", "", [&] { ++ran; }));
    EXPECT_TRUE(line.try_post("192.0.2.3", "", [&] { ++ran; }));
    EXPECT_EQ(gave_way.load(), 6);
    EXPECT_EQ(line.waiting("198.51.100.1"), 2u);
    EXPECT_FALSE(line.try_post("192.0.2.1", "", [&] { ++ran; })) << "at its part";
    EXPECT_FALSE(line.try_post("198.51.100.1", "", [&] { ++ran; })) << "at its part";
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return ran.load() == 9; }));
    line.stop();
    EXPECT_FALSE(line.try_post("203.0.113.1", "", [&] { ++ran; }));
    pool.stop();
}

// A line of 64 places of 1 MiB each: an address fills it with eight jobs of 8 MiB; a ninth is
// refused, and a newcomer's small job takes the place of the newest of them, which is told.
TEST(FrontShares, BigJobsTakeAsManyPlacesAsTheirBytesFill)
{
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 64);
    ASSERT_EQ(line.place_bytes(), std::size_t(1) << 20);
    Gate gate;
    std::atomic<int> ran{0}, gave_way{0};
    std::string why;
    std::mutex m;
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { gate.Wait(); }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return line.waiting() == 0; }));
    constexpr std::size_t kBig = std::size_t(8) << 20;
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(line.try_post("198.51.100.1", "mallory", kBig, Told{&ran, &gave_way, &why, &m})) << i;
    EXPECT_EQ(line.waiting(), 64u);
    EXPECT_FALSE(line.try_post("198.51.100.1", "mallory", kBig, Told{&ran, &gave_way, &why, &m}));
    EXPECT_TRUE(line.try_post("192.0.2.1", "bob", 300, [&] { ++ran; }));
    EXPECT_EQ(gave_way.load(), 1);
    EXPECT_EQ(line.waiting("198.51.100.1"), 56u);
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return ran.load() == 8; }));
    line.stop();
    pool.stop();
}

// Places by account within an address: an account alone fills the line; once it is full, the
// account of the address holding the most that itself holds the most gives way.
TEST(FrontShares, WithinTheAddressHoldingTheMostItsAccountHoldingTheMostGivesWay)
{
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 6);
    Gate gate;
    std::atomic<int> ran{0}, gave_way{0}, ann_ran{0};
    std::string why;
    std::mutex m;
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { gate.Wait(); }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return line.waiting() == 0; }));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(line.try_post("198.51.100.1", "ann", [&] { ++ann_ran; }));
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(line.try_post("198.51.100.1", "bot", Told{&ran, &gave_way, &why, &m}));
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(line.try_post("192.0.2.1", "carol", [&] { ++ran; }));
    EXPECT_EQ(gave_way.load(), 2) << "bot's, never ann's";
    EXPECT_FALSE(line.try_post("192.0.2.1", "carol", [&] { ++ran; })) << "carol holds her account's part";
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return ann_ran.load() == 2 && ran.load() == 4; }));
    line.stop();
    pool.stop();
}

// A job that may not be refused keeps its place: a newcomer takes the place of the holder's newest
// job that may give way; when the holder waits with such jobs alone, the rule looks further (a job
// of another holder gives way), and a newcomer is refused only when no waiting job may give way.
TEST(FrontShares, AJobThatMayNotBeRefusedNeverGivesWay)
{
    struct Kept {
        std::atomic<int>* ran;
        std::atomic<int>* told;
        void operator()() { ++*ran; }
        void gave_way(const work_line::refusal&) { ++*told; }
        bool may_give_way() const { return false; }
    };
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 4);
    Gate gate;
    std::atomic<int> ran{0}, told{0}, kept_told{0};
    std::string why;
    std::mutex m;
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { gate.Wait(); }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return line.waiting() == 0; }));
    ASSERT_TRUE(line.try_post("198.51.100.1", "", Told{&ran, &told, &why, &m}));
    ASSERT_TRUE(line.try_post("198.51.100.1", "", Kept{&ran, &kept_told}));
    ASSERT_TRUE(line.try_post("198.51.100.1", "", Kept{&ran, &kept_told}));
    ASSERT_TRUE(line.try_post("192.0.2.1", "", Told{&ran, &told, &why, &m}));
    EXPECT_TRUE(line.try_post("192.0.2.2", "", Kept{&ran, &kept_told})) << "the one that may give way does";
    EXPECT_EQ(told.load(), 1);
    EXPECT_TRUE(line.try_post("192.0.2.3", "", Kept{&ran, &kept_told})) << "so does another holder's";
    EXPECT_EQ(told.load(), 2);
    const auto refused = line.try_post("192.0.2.4", "", [&] { ++ran; });
    EXPECT_FALSE(refused) << "what is left may not give way";
    EXPECT_STREQ(refused.why.share, "nothing");
    EXPECT_NE(refused.why.text().find("the line is full (4 places) and nothing held may give way"), std::string::npos)
        << refused.why.text();
    EXPECT_EQ(kept_told.load(), 0);
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return ran.load() == 4; }));
    line.stop();
    pool.stop();
}

// A full line where carol's account holds its part with a job whose client is gone (she dropped
// her logon and tries again): her new job takes its place, the gone one is told and never runs. A
// job of hers whose client is still there keeps its place: her next one is refused as before.
TEST(FrontShares, AClientsGoneJobGivesWayToItsOwnNewcomer)
{
    struct Client : Told {
        std::shared_ptr<std::atomic<bool>> gone_flag;
        bool gone() const { return gone_flag->load(); }
    };
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 2);
    Gate gate;
    std::atomic<int> ran{0}, told{0}, carol_ran{0};
    std::string why;
    std::mutex m;
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { gate.Wait(); }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return line.waiting() == 0; }));
    ASSERT_TRUE(line.try_post("198.51.100.1", "mallory", [&] { ++ran; }));
    const auto first = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(line.try_post("192.0.2.1", "carol", Client{{&carol_ran, &told, &why, &m}, first}));
    const auto second = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(line.try_post("192.0.2.1", "carol", Client{{&carol_ran, &told, &why, &m}, second}))
        << "her first job's client is there: she holds her part";
    first->store(true);
    EXPECT_TRUE(line.try_post("192.0.2.1", "carol", Client{{&carol_ran, &told, &why, &m}, second}));
    EXPECT_EQ(told.load(), 1);
    {
        std::lock_guard lock(m);
        EXPECT_NE(why.find("its client is gone"), std::string::npos) << why;
    }
    EXPECT_EQ(line.waiting("192.0.2.1"), 1u);
    EXPECT_FALSE(line.try_post("192.0.2.1", "carol", [&] { ++carol_ran; })) << "the new one's client is there";
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return ran.load() == 1 && carol_ran.load() == 1; }));
    EXPECT_EQ(told.load(), 1);
    line.stop();
    pool.stop();
}

// More addresses than places, each waiting with one job: a newcomer always gets in, and the job
// that has waited longest gives way (told, never run).
TEST(FrontShares, WithOneEachTheJobThatWaitedLongestGivesWay)
{
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 3);
    Gate gate;
    std::atomic<int> ran{0};
    std::mutex m;
    std::vector<std::string> told(6), whys(6);
    struct Named {
        std::atomic<int>* ran;
        std::string* told;
        std::mutex* m;
        void operator()() { ++*ran; }
        void gave_way(const work_line::refusal& r)
        {
            std::lock_guard lock(*m);
            *told = r.text();
        }
    };
    ASSERT_TRUE(line.try_post("198.51.100.1", "", [&] { gate.Wait(); }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return line.waiting() == 0; }));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(line.try_post("203.0.113." + std::to_string(i + 1), "", Named{&ran, &told[i], &m})) << i;
    {
        std::lock_guard lock(m);
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(told[i].find("its place in the full line went to a newcomer (203.0.113." + std::to_string(i + 1) +
                                   " held the most: 1 of 3 places)"),
                      std::string::npos)
                << i << ": " << told[i];
        for (int i = 3; i < 6; ++i)
            EXPECT_TRUE(told[i].empty()) << i;
    }
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] { return ran.load() == 3; }));
    line.stop();
    pool.stop();
}

// One thread, in a line that puts known accounts first: which of the jobs (address, account, what)
// posted while a job of `running` holds the thread goes to it first.
std::string FirstToRun(const std::string& running, const std::vector<std::array<std::string, 3>>& jobs)
{
    Common::WorkerPool pool(1, 64);
    work_line line(pool, 64, true);
    Gate gate;
    std::mutex m;
    std::vector<std::string> order;
    EXPECT_TRUE(line.try_post("198.51.100.1", running, [&] { gate.Wait(); }));
    EXPECT_TRUE(zvtest::WaitFor([&] { return line.waiting() == 0; }));
    for (const auto& [address, account, what] : jobs)
        EXPECT_TRUE(line.try_post(address, account, [&, w = what] {
            std::lock_guard lock(m);
            order.push_back(w);
        }));
    gate.Open();
    EXPECT_TRUE(zvtest::WaitFor([&] {
        std::lock_guard lock(m);
        return order.size() == jobs.size();
    }));
    line.stop();
    pool.stop();
    std::lock_guard lock(m);
    return order.empty() ? std::string() : order.front();
}

// In a line that puts known accounts first (the credential checks), a check of an account from an
// address it logged on from and the others take the thread in turn: the known one goes next after
// a stranger's, however many addresses wait with strangers' checks, and ahead of those that came
// before it from its own address; a user at a new place (a stranger to his own account) goes next
// after a known account's, however many of those wait.
TEST(FrontShares, KnownAccountsChecksAndStrangersTakeTheThreadInTurn)
{
    std::vector<std::array<std::string, 3>> jobs;
    for (int i = 0; i < 5; ++i)
        jobs.push_back({"198.51.100." + std::to_string(i + 2), "\nalice", "stranger"});
    jobs.push_back({"198.51.100.9", "", "none"});
    for (int i = 0; i < 2; ++i)
        jobs.push_back({"192.0.2.1", "\nbob", "stranger at alice's"});
    jobs.push_back({"192.0.2.1", "alice", "alice"});
    EXPECT_EQ(FirstToRun("\nalice", jobs), "alice");

    jobs.clear();
    for (int i = 0; i < 10; ++i)
        jobs.push_back({"198.51.100." + std::to_string(i + 2), "a" + std::to_string(i + 2), "known"});
    jobs.push_back({"192.0.2.1", "\ncarol", "carol"});
    EXPECT_EQ(FirstToRun("a1", jobs), "carol");
}

// Many threads post while others give way and the pool runs: every job either runs or is told it
// gave way, exactly once, and the counts settle at nothing waiting.
TEST(FrontShares, UnderContentionEveryJobRunsOrIsToldOnce)
{
    Common::WorkerPool pool(3, 64);
    work_line line(pool, 16);
    std::atomic<int> ran{0}, told{0}, refused{0};
    struct Counted {
        std::atomic<int>* ran;
        std::atomic<int>* told;
        void operator()() { ++*ran; }
        void gave_way(const work_line::refusal&) { ++*told; }
    };
    std::vector<std::thread> posters;
    constexpr int kPosters = 6, kEach = 400;
    for (int t = 0; t < kPosters; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string address = "10.0.0." + std::to_string(t % 3 == 0 ? 1 : t);
                if (!line.try_post(address, "u" + std::to_string(i % 4), Counted{&ran, &told}))
                    ++refused;
            }
        });
    for (auto& p : posters)
        p.join();
    EXPECT_TRUE(zvtest::WaitFor([&] { return ran.load() + told.load() + refused.load() == kPosters * kEach; },
                                std::chrono::seconds(30)));
    EXPECT_EQ(line.waiting(), 0u);
    line.stop();
    pool.stop();
}

}  // namespace
