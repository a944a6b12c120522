// The worker-node service on loopback: 50 nodes connected on "/can" through the real front end,
// each taking jobs addressed to it and reporting them completed at once; one thread submits a new
// job to a node as soon as the service has seen the node's previous job completed.
//
// Reported: submissions per second and the time from submission to the node receiving the job
// (p50, p99), next to a bare baseline in the same run: the same nodes, the same front end and the
// same messages, but the job text written straight to the node's session (no queue, no matching,
// no bookkeeping). And the time of one statistics document with 1,000 jobs held.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Server/Http/Listener.h"
#include "bench/Smoke.h"
#include "foundation/Config.h"
#include "seam/IWSSession.h"
#include "nodes/CanManager.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/support/IoThreads.h"
#include "tests/support/TempDir.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Smoke mode: 2 nodes, 100 jobs, one round; statistics of 50 jobs.
const int kNodes = bench::Scaled(50, 2);
const int kJobs = bench::Scaled(50000, 100);
const int kRounds = bench::Scaled(3, 1);
const int kHeld = bench::Scaled(1000, 50);
const int kStatsRounds = bench::Scaled(200, 2);
constexpr int kServerThreads = 4;
constexpr const char* kToken = "bench-token";
const std::string kStop = R"({"type":"bench_stop"})";

std::int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The number after "j" in a job id (the job's index), found in a message text.
int JobIndex(std::string_view text)
{
    const auto at = text.find("\"job_id\":\"j");
    if (at == std::string_view::npos)
        return -1;
    int k = 0;
    for (std::size_t i = at + 11; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        k = k * 10 + (text[i] - '0');
    return k;
}

struct Jobs {
    std::vector<std::int64_t> submitted = std::vector<std::int64_t>(kJobs, 0);
    std::vector<std::atomic<std::int64_t>> received = std::vector<std::atomic<std::int64_t>>(kJobs);
    std::vector<int> node_of = std::vector<int>(kJobs, 0);
    std::vector<std::atomic<bool>> free = std::vector<std::atomic<bool>>(kNodes);

    void Completed(int k)
    {
        if (k >= 0 && k < kJobs)
            free[static_cast<std::size_t>(node_of[static_cast<std::size_t>(k)])].store(true);
    }
};

// The hub's part: the "/can" entry points of the real hub, or (baseline) a record of the sessions
// and the completions.
struct BenchHub final : zvtest::NullProcessor {
    Processor::CanManager can;
    bool baseline = false;
    Jobs* run = nullptr;
    std::mutex mutex;
    std::vector<Session> sessions;

    void CanOpen(Session s, std::string_view token) override
    {
        {
            std::lock_guard lock(mutex);
            sessions.push_back(s);
        }
        can.Open(std::move(s), token);
    }
    void CanMessage(Session s, std::string_view text) override
    {
        if (baseline && text.find("job_event") != std::string_view::npos)
            return run->Completed(JobIndex(text));
        can.Message(std::move(s), text);
    }
    void CanClose(Session s) override { can.Close(std::move(s)); }
    void Logout(Session s, bool) override { can.Close(std::move(s)); }
};

class Node {
public:
    Node(net::io_context& ioc, unsigned short port, int index, Jobs*& run) : ws_(ioc), run_(run)
    {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(http::field::authorization, std::string("Bearer ") + kToken); }));
        ws_.handshake("127.0.0.1", "/can");
        ws_.text(true);
        ws_.write(net::buffer("{\"type\":\"hello\",\"node_id\":\"node-" + std::to_string(index) +
                              "\",\"role\":\"worker\",\"capabilities\":[\"bench\"]}"));
        beast::flat_buffer b;
        ws_.read(b);
    }
    void Start() { thread_ = std::thread([this] { Loop(); }); }
    // After the server wrote the node its stop message.
    void Join()
    {
        if (thread_.joinable())
            thread_.join();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    void Loop()
    {
        beast::flat_buffer b;
        for (;;) {
            beast::error_code ec;
            ws_.read(b, ec);
            if (ec)
                return;
            const std::string text = beast::buffers_to_string(b.data());
            b.consume(b.size());
            if (text == kStop)
                return;
            const int k = JobIndex(text);
            if (k < 0 || text.find("\"type\":\"job\"") == std::string::npos)
                continue;
            run_->received[static_cast<std::size_t>(k)].store(Now());
            ws_.write(net::buffer("{\"type\":\"job_event\",\"job_id\":\"j" + std::to_string(k) +
                                  "\",\"status\":\"completed\"}"),
                      ec);
        }
    }

    websocket::stream<beast::tcp_stream> ws_;
    Jobs*& run_;
    std::thread thread_;
};

struct Figures {
    double per_second = 0;
    double p50_us = 0, p99_us = 0;
};

Figures Measure(BenchHub& hub, Jobs& run)
{
    for (auto& f : run.free)
        f.store(true);
    std::vector<std::shared_ptr<IWSSession>> sessions;
    {
        std::lock_guard lock(hub.mutex);
        sessions = hub.sessions;
    }
    const auto t0 = Clock::now();
    int next_node = 0;
    for (int k = 0; k < kJobs; ++k) {
        // The next node that is free, round robin.
        for (;; next_node = (next_node + 1) % kNodes)
            if (run.free[static_cast<std::size_t>(next_node)].load())
                break;
        const int node = next_node;
        next_node = (next_node + 1) % kNodes;
        run.free[static_cast<std::size_t>(node)].store(false);
        run.node_of[static_cast<std::size_t>(k)] = node;
        const std::string id = "j" + std::to_string(k);
        const std::string target = "node-" + std::to_string(node);
        run.submitted[static_cast<std::size_t>(k)] = Now();
        if (hub.baseline) {
            // What the queue would write, straight to the node's session.
            sessions[static_cast<std::size_t>(node)]->write(
                "{\"job_id\":\"" + id + "\",\"job_type\":\"bench\",\"payload\":{},\"server_time\":" +
                std::to_string(Now()) + ",\"type\":\"job\"}");
        } else {
            int status = 0;
            hub.can.SubmitJobJson("{\"job_id\":\"" + id + "\",\"job_type\":\"bench\",\"target_node_id\":\"" + target +
                                      "\",\"required_capability\":\"bench\"}",
                                  &status);
            if (status != 200)
                std::fprintf(stderr, "submission %d refused: %d\n", k, status);
        }
    }
    // Wait for the last jobs to arrive.
    for (int k = 0; k < kJobs; ++k)
        while (run.received[static_cast<std::size_t>(k)].load() == 0)
            std::this_thread::yield();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> latency;
    latency.reserve(kJobs);
    for (int k = 0; k < kJobs; ++k)
        latency.push_back(static_cast<double>(run.received[static_cast<std::size_t>(k)].load() -
                                              run.submitted[static_cast<std::size_t>(k)]) /
                          1000.0);
    std::sort(latency.begin(), latency.end());
    return {kJobs / seconds, latency[latency.size() / 2], latency[latency.size() * 99 / 100]};
}

Figures Loopback(bool baseline)
{
    // Before the hub: the sessions the hub keeps die while their context still exists.
    zvtest::IoThreads server_io(kServerThreads);
    BenchHub hub;
    hub.baseline = baseline;
    Jobs run;
    Jobs* current = &run;
    hub.run = current;
    hub.can.SetJobEventObserver([&](std::string text) { run.Completed(JobIndex(text)); });
    net::ssl::context ctx(net::ssl::context::sslv23_server);
    auto l = std::make_shared<listener>(server_io.ioc(), ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0), hub,
                                        front_settings{});
    const unsigned short port = l->local_endpoint().port();
    l->do_accept();

    net::io_context client_ioc;
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < kNodes; ++i)
        nodes.push_back(std::make_unique<Node>(client_ioc, port, i, current));
    for (auto& n : nodes)
        n->Start();
    const Figures f = Measure(hub, run);
    {
        std::lock_guard lock(hub.mutex);
        for (auto& s : hub.sessions)
            s->write(std::string(kStop));
    }
    for (auto& n : nodes)
        n->Join();
    nodes.clear();
    server_io.Stop();
    return f;
}

// Average time of one statistics document, in microseconds, with kHeld jobs held of which
// `unfinished` are still waiting (those are always listed).
double StatsTime(int unfinished)
{
    Processor::CanManager can;
    auto session = std::shared_ptr<IWSSession>();
    int status = 0;
    for (int k = 0; k < kHeld; ++k) {
        const std::string target = k < unfinished ? "nobody" : "";
        can.SubmitJobJson("{\"job_id\":\"s" + std::to_string(k) +
                              "\",\"job_type\":\"recording.start\",\"target_node_id\":\"" + target +
                              "\",\"payload\":{\"conference_tag\":\"room-" + std::to_string(k) +
                              "\",\"auth\":{\"access_token\":\"x\",\"type\":\"bearer\"}}}",
                          &status);
        if (k >= unfinished)
            can.CancelJobJson("{\"job_id\":\"s" + std::to_string(k) + "\"}", &status);
    }
    std::size_t bytes = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kStatsRounds; ++i)
        bytes += can.StatsJson().size();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kStatsRounds;
    std::printf("  statistics, %d jobs held, %4d unfinished: %8.1f us per document (%zu bytes)\n", kHeld, unfinished,
                us, bytes / static_cast<std::size_t>(kStatsRounds));
    return us;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    zvtest::TempDir dir;
    const auto conf = dir / "zvserver.conf";
    zvtest::WriteFile(conf, "[CAN]\nServiceToken = " + std::string(kToken) + "\nMaxJobs = " + std::to_string(kHeld) +
                                "\n");
    kiv::config::use_ini_file(conf.string());

    std::printf("worker nodes on loopback: %d nodes, %d jobs, one job per node at a time\n", kNodes, kJobs);
    Figures queue{}, bare{};
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        const Figures q = Loopback(false);
        const Figures b = Loopback(true);
        std::printf("  round %d: queue %8.0f jobs/s p50 %6.1f us p99 %6.1f us | bare write %8.0f msg/s p50 %6.1f us "
                    "p99 %6.1f us\n",
                    round, q.per_second, q.p50_us, q.p99_us, b.per_second, b.p50_us, b.p99_us);
        ratios.push_back(q.per_second / b.per_second);
        if (round == 0 || q.p99_us < queue.p99_us)
            queue = q;
        if (round == 0 || b.p99_us < bare.p99_us)
            bare = b;
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("  queue / bare write throughput (median of paired rounds): %.1f%%\n",
                100.0 * ratios[ratios.size() / 2]);
    StatsTime(kHeld / 10);
    StatsTime(kHeld);
    return 0;
}
