// The administration views on a large main database, and the server information under load.
//
// Views: a main.db of 10,000 users (each in its private group and one of 1,000 groups), 1,000
// conferences with 10 members and 2 schedule entries each; the dashboard, the user view and the
// conference view (full and summary) are built by the API object as the router calls them, and
// timed (median of 15 runs, milliseconds).
//
// server_info: 100 clients, each on its own keep-alive connection in a closed loop, against the
// real server binary and against a bare Beast HTTP server that answers every request with the
// same bytes (same body, same number of I/O threads), in turns. Reported: requests per second of
// each and the median of the runs' ratios.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/Smoke.h"
#include "foundation/Config.h"
#include "foundation/Log.h"
#include "foundation/Version.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/api/StandaloneApi.h"
#include "tests/hub/MainDbFixture.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Smoke mode: 100 users, 10 groups and conferences, one run of each view; two clients for a
// tenth of a second, once.
constexpr int kIoThreads = 4;
// These constants are fixed during static initialisation, before main can look at the command
// line. That is why --smoke has to restart the process: changing the environment later would leave
// them at their full size.
const int kUsers = bench::Scaled(10000, 100);
const int kGroups = bench::Scaled(1000, 10);
const int kConferences = bench::Scaled(1000, 10);
const int kViewRuns = bench::Scaled(15, 1);
const int kClients = bench::Scaled(100, 2);
const std::chrono::milliseconds kLoadTime = bench::Scaled(2000, 100) * std::chrono::milliseconds(1);
const int kRuns = bench::Scaled(5, 1);

// Builds one script and runs it as a single transaction. Later inserts compute ids instead of
// looking them up, so they expect users and shared groups to be numbered from 1 without gaps, and
// the statements must keep their order. The ")" right after some of the raw string openings is SQL
// text that closes the recursive query, not C++.
void FillViewsFixture(const std::string& path)
{
    zvtest::MakeCurrentMainDb(path);
    const std::string users = std::to_string(kUsers), groups = std::to_string(kGroups),
                      conferences = std::to_string(kConferences);
    // Shared groups get owner_id 0 and private ones their user's id, so the join on owner_id finds
    // just the private group. The shared group is id % groups + 1: with 1,000 groups user 1 goes
    // to group 2 and user 1000 to group 1. Conference members are (id * 10 + 0..9) % users + 1:
    // with 10,000 users conference 1 gets users 11 to 20 and conference 1000 wraps round to users
    // 1 to 10, so the members of one conference are distinct.
    const std::string sql = R"(
begin;
with recursive n(i) as (select 1 union all select i + 1 from n where i < )" + groups + R"()
insert into groups (parent_id, tag, name, grants, owner_id) select 0, 'group' || i, 'Group ' || i, 0, 0 from n;
with recursive n(i) as (select 1 union all select i + 1 from n where i < )" + users + R"()
insert into clients (login, name, password, type, number, grants, time_limit, creation_time, email, position)
select 'user' || i, 'User ' || i, 'x', 1, 1000 + i, 1, 0, 0, 'user' || i || '@example.com', 'Staff' from n;
insert into groups (parent_id, tag, name, grants, owner_id) select 0, login, name, 2, id from clients;
insert into client_groups (client_id, group_id) select c.id, g.id from clients c join groups g on g.owner_id = c.id;
insert into client_groups (client_id, group_id)
select c.id, (select id from groups where tag = 'group' || (c.id % )" + groups + R"( + 1)) from clients c;
with recursive n(i) as (select 1 union all select i + 1 from n where i < )" + conferences + R"()
insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time)
select i, 'conf' || i, 'Conference ' || i, 'About ' || i, i, 0, 1, 0 from n;
with recursive n(i) as (select 0 union all select i + 1 from n where i < 9)
insert into conference_clients (conference_id, client_id, rank, grants)
select c.id, (c.id * 10 + n.i) % )" + users + R"( + 1, n.i, 2048 from conferences c, n;
with recursive n(i) as (select 0 union all select i + 1 from n where i < 1)
insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit)
select c.id, 1700000000 + n.i * 3600, 31, 3600 from conferences c, n;
commit;
)";
    zvtest::Sqlite(path, sql);
}

// Times whole calls of f, whose result must have size(). At least one run is needed, since the
// middle element is read without a check for an empty list.
template <class F>
double MedianMs(F&& f, int runs = kViewRuns)
{
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        // The result is a temporary that dies at the end of this statement, so freeing it is part
        // of the measured time. Adding up the sizes also puts each answer to use.
        bytes += f().size();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    // The sum is zero only when all runs came back empty, so a single empty answer among others is
    // not reported.
    if (bytes == 0)
        std::printf("  (empty answer)\n");
    // For 15 runs this is index 7, the eighth smallest; for an even number it is the upper of the
    // two middle values.
    return ms[ms.size() / 2];
}

// The declaration order matters for teardown: the directory outlives the API object that works on
// the files in it, and the hub outlives the API object built on it. The target in the heading is
// just printed and does not affect the exit code.
void BenchViews()
{
    zvtest::TempDir dir;
    const std::string main_db = (dir / "main.db").string();
    FillViewsFixture(main_db);
    zvtest::WriteFile(dir / "zvserver.conf", "[Db]\nMainDb = " + main_db + "\nHistoryDb = " +
                                                 (dir / "history.db").string() + "\n");
    kiv::config::use_ini_file((dir / "zvserver.conf").string());

    zvtest::NullProcessor hub;
    zvtest::StandaloneApi standalone(hub);
    Processor::API& api = standalone.api;

    int status = 200;
    std::printf("views on %d users, %d groups, %d conferences (median of %d, target < 50 ms):\n", kUsers, kGroups,
                kConferences, kViewRuns);
    std::printf("  dashboard                 %7.2f ms\n", MedianMs([&] { return api.GetAdminDashboard(&status); }));
    std::printf("  user view                 %7.2f ms\n", MedianMs([&] { return api.GetAdminUsers(&status); }));
    std::printf("  conference view           %7.2f ms\n", MedianMs([&] { return api.GetAdminConferences(false, 0); }));
    std::printf("  conference view, summary  %7.2f ms\n", MedianMs([&] { return api.GetAdminConferences(true, 0); }));
    std::printf("  group view                %7.2f ms\n", MedianMs([&] { return api.GetAdminGroups(&status); }));
}

// The least a Beast HTTP server does per request: read it, answer fixed bytes, keep the connection.
class BareServer {
public:
    // Port 0 lets the system pick a free port, which port() reports. The first accept must be
    // pending before the threads start, because run() returns at once when the context has no
    // work.
    explicit BareServer(std::string body) : body_(std::move(body)), acceptor_(ioc_, {net::ip::address_v4::loopback(), 0})
    {
        Accept();
        for (int i = 0; i < kIoThreads; ++i)
            threads_.emplace_back([this] { ioc_.run(); });
    }
    // The threads must be joined before the members go, as their handlers use this object.
    // Handlers still pending are destroyed with ioc_, and the sessions they hold go with them.
    ~BareServer()
    {
        ioc_.stop();
        for (auto& t : threads_)
            t.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    // One connection, alternating between Read and Write so that one operation is pending at a
    // time. The handlers' shared_ptr is what keeps the session alive: on an error no new operation
    // starts, the last reference goes and the socket closes.
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket s, const std::string& body) : stream(std::move(s)), body(body) {}
        void Read()
        {
            // A message that is read into must not hold contents of the previous request.
            req = {};
            http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (!ec)
                    self->Write();
            });
        }
        void Write()
        {
            res = {};
            res.result(http::status::ok);
            res.version(11);
            res.set(http::field::server, Common::kServerName);
            res.set(http::field::content_type, "text/json; charset=utf-8");
            res.keep_alive(req.keep_alive());
            res.body() = body;
            // Sets Content-Length from the body, so the body must be assigned first. Without it a
            // keep-alive client could not tell where the answer ends.
            res.prepare_payload();
            http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
                if (!ec)
                    self->Read();
            });
        }
        beast::tcp_stream stream;
        // Refers to the server's body_, which must outlive the session.
        const std::string& body;
        // Kept from request to request, because a read may take in bytes beyond the message it
        // completes.
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
    };
    void Accept()
    {
        // The strand becomes the new socket's executor, so one session's handlers do not run at
        // the same time although several threads share the context.
        acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
            if (!ec)
                std::make_shared<Session>(std::move(s), body_)->Read();
            Accept();
        });
    }
    // Declared before ioc_ and therefore destroyed after it, when the sessions that refer to it
    // are gone.
    std::string body_;
    net::io_context ioc_{kIoThreads};
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// Makes one blocking request on a connection of its own. These overloads take no error_code, so a
// failure throws.
std::string FetchOnce(unsigned short port, const std::string& target)
{
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res.body();
}

// Requests per second of kClients keep-alive clients in a closed loop.
double Load(unsigned short port, const std::string& target)
{
    std::atomic<bool> go{false}, stop{false};
    std::atomic<long long> done{0}, failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            // Needed to construct the stream but not run, as this client makes blocking calls
            // only.
            net::io_context ioc;
            beast::tcp_stream stream(ioc);
            beast::error_code ec;
            // A failed connect leaves ec set, so the loop below is skipped and the client counts
            // as failed with no requests.
            stream.socket().connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
            http::request<http::empty_body> req(http::verb::get, target, 11);
            req.set(http::field::host, "127.0.0.1");
            beast::flat_buffer buffer;
            while (!go)
                std::this_thread::yield();
            long long n = 0;
            // stop is checked between requests, so one already under way is finished and may still
            // count. With 100 clients that adds at most 100 requests to the total.
            while (!ec && !stop) {
                http::write(stream, req, ec);
                http::response<http::string_body> res;
                if (!ec)
                    http::read(stream, buffer, res, ec);
                if (!ec && res.result() == http::status::ok)
                    ++n;
            }
            // Added once at the end, so the clients do not contend for a shared counter on every
            // request.
            done += n;
            failed += ec ? 1 : 0;
        });
    go = true;
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(kLoadTime);
    stop = true;
    // Uses the time that really passed, since the sleep may overrun, and takes it before the joins
    // so that waiting for the last answers is left out.
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& t : clients)
        t.join();
    if (failed)
        std::printf("  (%lld clients ended with an error)\n", failed.load());
    return static_cast<double>(done) / seconds;
}

// False when the server did not start.
bool BenchServerInfo()
{
    // The thread count and the database are put in place before Start.
    zvtest::ServerRun server;
    server.ini()["System"]["Threads"] = std::to_string(kIoThreads);
    zvtest::MakeCurrentMainDb((server.dir() / "db" / "main.db").string());
    if (!server.Start()) {
        std::printf("server did not start:\n%s\n", server.Log().c_str());
        return false;
    }
    const std::string target = "/api/v1/server_info";
    // Taken from the running server, so both sides send the same body; the bare server repeats
    // this one copy for all runs.
    const std::string body = FetchOnce(static_cast<unsigned short>(server.port()), target);
    BareServer bare(body);
    std::printf("server_info, %d keep-alive clients, %d I/O threads each side, %d paired runs of %.1f s:\n",
                kClients, kIoThreads, kRuns, std::chrono::duration<double>(kLoadTime).count());
    // The two servers take turns, so changes in the machine's load hit both alike; the ratio is the
    // median of the runs' ratios.
    std::vector<double> fronts, baselines, ratios;
    for (int run = 0; run < kRuns; ++run) {
        fronts.push_back(Load(static_cast<unsigned short>(server.port()), target));
        baselines.push_back(Load(bare.port(), target));
        // Pairs the two loads of one run. With fronts 80, 60, 90 and baselines 100, 100, 120 the
        // ratios are 0.8, 0.6 and 0.75, so 0.75 is reported, whereas dividing the medians would
        // give 0.8.
        ratios.push_back(fronts.back() / baselines.back());
    }
    // Takes the list by value, so sorting leaves the caller's run order as it was.
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("  zvserver     %10.0f req/s (median)\n", median(fronts));
    std::printf("  bare Beast   %10.0f req/s (median)\n", median(baselines));
    std::printf("  ratio        %10.1f %% (median of the runs; target >= 70 %%)\n", 100.0 * median(ratios));
    server.Stop();
    return true;
}

}  // namespace

// The flag is handled before any work because it may replace the process. The exit code is 1 when
// the server did not start; slow figures do not change it.
int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    BenchViews();
    return BenchServerInfo() ? 0 : 1;
}
