// The node service under concurrent use, for the ThreadSanitizer build: nodes join, report and
// leave while other threads submit, cancel and read statistics, and handlers call back into the
// manager. Everywhere, the books must balance at the end: every job finished, no node left.
#include <atomic>
#include <thread>

#include "tests/nodes/NodeTestSupport.h"

using namespace nodetest;
using Processor::CanManager;

// Three node threads each run 150 rounds of open, hello, work and close, while one thread submits
// and cancels and another polls the statistics. Only the node threads have a fixed amount of work
// that decides the length of the test; the other two also watch `stop`. The checks run after every
// thread has been joined, so they see a manager at rest.
TEST(CanConcurrency, NodesComeAndGoWhileJobsAreSubmittedDispatchedAndCancelled)
{
    Settings settings("0");  // no limit: every submission is taken
    CanManager can;
    std::atomic<int> observed{0}, closed{0};
    can.SetJobEventObserver([&](std::string) { ++observed; });
    can.SetNodeClosedHandler([&](std::string, std::string) {
        ++closed;
        can.HasNode("", "");  // a callback may call back in
    });
    std::atomic<bool> stop{false};
    constexpr int kNodeThreads = 3, kRounds = 150;

    std::vector<std::thread> threads;
    for (int t = 0; t < kNodeThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto session = std::make_shared<Session>();
                can.Open(session, kToken);
                // The thread number keeps ids apart between threads, while `i % 4` makes each
                // thread come back under its own earlier ids: thread 0 is node-0-1 in rounds 1, 5
                // and 9.
                const std::string id = "node-" + std::to_string(t) + "-" + std::to_string(i % 4);
                can.Message(session, json{{"type", "hello"}, {"node_id", id}, {"role", "worker"}}.dump());
                // Only jobs that arrived by now are acknowledged and completed. One that arrives
                // later is still open when the session closes, so the manager has to settle it
                // itself.
                for (const auto& m : session->TakeOfType("job")) {
                    can.Message(session, json{{"type", "job_ack"}, {"job_id", m["job_id"]}}.dump());
                    can.Message(session,
                                json{{"type", "job_event"}, {"job_id", m["job_id"]}, {"status", "completed"}}.dump());
                }
                can.Message(session, R"({"type":"heartbeat","load":1})");
                can.Close(session);
            }
        });
    }
    std::atomic<int> submitted{0};
    threads.emplace_back([&] {
        int status = 0;
        for (int i = 0; i < 600 && !stop; ++i) {
            // The handler calls back into the manager, which would hang if the manager ran
            // handlers while holding a lock that this call needs.
            const json reply = json::parse(can.SubmitJobJson(R"({"job_type":"t","target_role":"worker"})", &status,
                                                             [&](std::string) { can.RemoveJobHandler("x"); }));
            ++submitted;
            if (submitted % 3 == 0)
                can.CancelJobJson(json{{"job_id", reply["job"]["job_id"]}}.dump(), &status);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            EXPECT_TRUE(json::parse(can.StatsJson()).is_object());
            can.ListNodes("worker", "");
        }
    });
    // The node threads were added first, so they are entries 0 to 2. Joining them before setting
    // `stop` keeps the reader running for as long as nodes come and go.
    for (int t = 0; t < kNodeThreads; ++t)
        threads[static_cast<std::size_t>(t)].join();
    stop = true;
    for (std::size_t t = kNodeThreads; t < threads.size(); ++t)
        threads[t].join();

    const json stats = json::parse(can.StatsJson());
    EXPECT_TRUE(stats["nodes"].empty());
    EXPECT_GT(submitted.load(), 0);
    // Each round closes one session that had said hello, so the handler must have run 3 * 150 =
    // 450 times, with none lost or doubled.
    EXPECT_EQ(closed.load(), kNodeThreads * kRounds);
    // Pending is a valid end, since jobs can be submitted when no worker is left to take them. A
    // state between dispatch and finish is not, because every node is gone.
    for (const auto& job : stats["jobs"]) {
        const std::string status = job["status"];
        EXPECT_TRUE(status == "pending" || status == "completed" || status == "failed" || status == "cancelled")
            << job.dump();
    }
}
