// WebSocket sessions of the front end against a bare Beast echo server, plain, on loopback.
//
// N clients each send a cheap client command and wait for its answer, in a closed loop. The
// front end runs the real listener, detection, HTTP session, WebSocket session and command
// dispatch (the record is parsed and its hub operation answers on the session); the echo server
// is the least a Beast WebSocket server can do per message, the ceiling of the stack. Both get
// the same number of I/O threads and the same client. Reported: messages per second, the round
// trip's p50 and p99 in microseconds, and each server's CPU time per message.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "Server/Http/Listener.h"
#include "bench/GoogleBenchmark.h"
#include "seam/IWSSession.h"
#include "protocol/CmdSetMaxBitrate.h"
#include "tests/Server/Http/NullProcessor.h"
#include "tests/support/IoThreads.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using zvtest::IoThreads;

namespace {

// BM_FrontVsEcho starts both servers, connects one ClientSet to each and gives them rounds in
// turn. Within a round every Client runs its own chain of write, read and next write on its
// strand, while the benchmark thread waits for the last one to finish. Samples are collected and
// sockets closed from the benchmark thread, so this may happen only between rounds, when no client
// has an operation pending. The figures reach main through g_results, which prints them after the
// last run.
constexpr int kServerThreads = 4;
constexpr int kClientThreads = 4;
// Client::Send hands async_write a view of these bytes, not a copy, so the string has to outlive
// every write; at namespace scope it does. It is 36 bytes long and comes back unchanged from both
// servers, so the payload is the same in both directions and on both sides.
const std::string kCommand = R"({"set_max_bitrate":{"bitrate":1000}})";

// The hub's part: the parsed command is answered on the session with a text of the same size.
struct BenchHub final : zvtest::NullProcessor {
    void SetMaxBitrate(Session s, const Proto::SET_MAX_BITRATE::Command&) override { s->write(std::string(kCommand)); }
};

class Server {
public:
    virtual ~Server() = default;
    virtual unsigned short port() const = 0;
    // A running total, not the cost of one round: callers read it before and after and use the
    // difference.
    virtual double CpuSeconds() = 0;
};

class FrontServer final : public Server {
public:
    // The clients speak plain WebSocket, so no certificate is loaded; the context is here because
    // the listener's constructor takes one.
    FrontServer() : ctx_(net::ssl::context::sslv23_server)
    {
        io_ = std::make_unique<IoThreads>(kServerThreads);
        // The clients never log on and all come from one address.
        front_settings settings;
        settings.key_limits = {};
        settings.limits = std::make_shared<front_limits>(settings.body_memory_limit, 0, settings.key_limits);
        auto l = std::make_shared<listener>(io_->ioc(), ctx_, tcp::endpoint(net::ip::address_v4::loopback(), 0), hub_,
                                            std::move(settings));
        // The endpoint asked for port 0, which lets the system pick a free one, so the real number
        // has to be read back before a client can connect. No pointer to the listener is stored
        // here: after the constructor only its own pending work can keep it alive.
        port_ = l->local_endpoint().port();
        l->do_accept();
    }
    // The listener was given hub_ and ctx_, so the I/O side is torn down while both still exist.
    // The order of the members gives the same result; keep io_ declared after them.
    ~FrontServer() override { io_.reset(); }
    unsigned short port() const override { return port_; }
    double CpuSeconds() override { return io_->CpuSeconds(); }

private:
    BenchHub hub_;
    net::ssl::context ctx_;
    std::unique_ptr<IoThreads> io_;
    unsigned short port_ = 0;
};

// Has one operation in flight at a time: read a message, write it back, read the next. Each
// pending handler holds a shared_ptr to the session, so a handler that returns without starting
// another operation, as on an error, lets go of the session and with it the socket.
class EchoSession : public std::enable_shared_from_this<EchoSession> {
public:
    explicit EchoSession(tcp::socket&& s) : ws_(std::move(s)) {}
    void run()
    {
        ws_.async_accept(beast::bind_front_handler(&EchoSession::on_accept, shared_from_this()));
    }

private:
    void on_accept(beast::error_code ec)
    {
        if (!ec)
            do_read();
    }
    void do_read() { ws_.async_read(buf_, beast::bind_front_handler(&EchoSession::on_read, shared_from_this())); }
    void on_read(beast::error_code ec, std::size_t)
    {
        if (ec)
            return;
        // The reply goes out as the kind of message that came in, text for text and binary for
        // binary.
        ws_.text(ws_.got_text());
        // The write sends straight from the read buffer without a copy, so the buffer must not be
        // touched until on_write runs.
        ws_.async_write(buf_.data(), beast::bind_front_handler(&EchoSession::on_write, shared_from_this()));
    }
    void on_write(beast::error_code ec, std::size_t)
    {
        if (ec)
            return;
        // async_read appends to the buffer. Without emptying it here the second echo would carry
        // two messages, the third three, and so on.
        buf_.consume(buf_.size());
        do_read();
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buf_;
};

class EchoServer final : public Server {
public:
    EchoServer()
    {
        io_ = std::make_unique<IoThreads>(kServerThreads);
        acceptor_ = std::make_unique<tcp::acceptor>(net::make_strand(io_->ioc()),
                                                    tcp::endpoint(net::ip::address_v4::loopback(), 0));
        port_ = acceptor_->local_endpoint().port();
        do_accept();
    }
    ~EchoServer() override
    {
        // The order matters. The accept handler holds a bare pointer to this server, so the
        // threads stop before anything it uses goes away; the acceptor is then closed, and the io
        // context it belongs to is destroyed last.
        io_->Stop();
        acceptor_.reset();
        io_.reset();
    }
    unsigned short port() const override { return port_; }
    double CpuSeconds() override { return io_->CpuSeconds(); }

private:
    void do_accept()
    {
        // Every accepted socket gets a strand of its own, so one session's handlers never run at
        // the same time although several threads serve the context. The handler starts the next
        // accept itself; an error ends the chain.
        acceptor_->async_accept(net::make_strand(io_->ioc()), [this](beast::error_code ec, tcp::socket s) {
            if (ec)
                return;
            std::make_shared<EchoSession>(std::move(s))->run();
            do_accept();
        });
    }

    std::unique_ptr<IoThreads> io_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    unsigned short port_ = 0;
};

// All clients' rounds of one benchmark iteration.
struct Round {
    // n counts clients, not messages: a client calls Finish once per round, after its last answer
    // or at its first error.
    explicit Round(int n) : left(n) {}
    void Finish()
    {
        if (left.fetch_sub(1) == 1) {
            std::lock_guard lock(m);
            cv.notify_one();
        }
    }
    void Wait()
    {
        std::unique_lock lock(m);
        cv.wait(lock, [this] { return left.load() == 0; });
    }
    std::atomic<int> left;
    std::mutex m;
    std::condition_variable cv;
};

class Client : public std::enable_shared_from_this<Client> {
public:
    // The strand keeps a client's handlers, and the fields they share, on one thread at a time.
    explicit Client(net::io_context& ioc) : ws_(net::make_strand(ioc)) {}

    // Blocks the calling thread through the TCP connect and the WebSocket handshake, and throws if
    // either fails. It must return before Start is called.
    void Connect(unsigned short port)
    {
        beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
        ws_.handshake("127.0.0.1", "/");
        ws_.text(true);
    }
    void Close()
    {
        beast::error_code ec;
        // Drops the TCP connection without the WebSocket closing handshake; the echo session sees
        // its pending read fail and ends. The error code overload keeps a failed close from
        // throwing in ~ClientSet.
        beast::get_lowest_layer(ws_).socket().close(ec);
    }
    void Start(int messages, Round* round)
    {
        // Posting to the strand means left_ and round_ are set where the handlers read them.
        // messages must be at least 1, because the first Send goes out before the count is looked
        // at.
        net::post(ws_.get_executor(), [self = shared_from_this(), messages, round] {
            self->left_ = messages;
            self->round_ = round;
            self->Send();
        });
    }
    std::vector<float>& samples() { return rtt_us_; }

private:
    void Send()
    {
        // Taken before the write starts, so a sample covers the client's own write and read as
        // well as the server's work.
        sent_ = Clock::now();
        ws_.async_write(net::buffer(kCommand), beast::bind_front_handler(&Client::on_write, shared_from_this()));
    }
    void on_write(beast::error_code ec, std::size_t)
    {
        if (ec) {
            std::fprintf(stderr, "client write: %s\n", ec.message().c_str());
            // A failed client still reports to the round, otherwise Wait would never return. It
            // gives up the messages it had left.
            return round_->Finish();
        }
        ws_.async_read(buf_, beast::bind_front_handler(&Client::on_read, shared_from_this()));
    }
    void on_read(beast::error_code ec, std::size_t)
    {
        if (ec) {
            std::fprintf(stderr, "client read: %s\n", ec.message().c_str());
            return round_->Finish();
        }
        rtt_us_.push_back(std::chrono::duration<float, std::micro>(Clock::now() - sent_).count());
        buf_.consume(buf_.size());
        // With 3 messages, Start sends the first; the answers bring left_ to 2 and 1, each
        // followed by another Send, and then to 0, which finishes the round.
        if (--left_ > 0)
            return Send();
        round_->Finish();
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buf_;
    int left_ = 0;
    Round* round_ = nullptr;
    Clock::time_point sent_;
    std::vector<float> rtt_us_;
};

// N clients connected to one server; a round lets each client do `per_client` round trips.
class ClientSet {
public:
    ClientSet(net::io_context& ioc, unsigned short port, int n)
    {
        // Clients connect one after another, so all n handshakes are over when the constructor
        // returns and none falls into a round.
        clients_.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            clients_.push_back(std::make_shared<Client>(ioc));
            clients_.back()->Connect(port);
        }
    }
    ~ClientSet()
    {
        for (auto& c : clients_)
            c->Close();
    }
    // Seconds the round took.
    double Round(int per_client)
    {
        ::Round round(static_cast<int>(clients_.size()));
        // The time runs from before the first Start until the last client is done, so the slowest
        // client decides it.
        const auto t0 = Clock::now();
        for (auto& c : clients_)
            c->Start(per_client, &round);
        round.Wait();
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Hands over the samples of all rounds since the last call, sorted as Percentile needs them,
    // and empties the clients' vectors. Call it between rounds only, as the handlers append to
    // those vectors.
    std::vector<float> TakeSamples()
    {
        std::vector<float> all;
        for (auto& c : clients_) {
            all.insert(all.end(), c->samples().begin(), c->samples().end());
            c->samples().clear();
        }
        std::sort(all.begin(), all.end());
        return all;
    }

private:
    std::vector<std::shared_ptr<Client>> clients_;
};

// Needs ascending input and gives 0 when there is none. With 200 samples, p = 50 picks index 100
// and p = 99 index 198; the min matters only for p = 100, where the index would be one past the
// end.
float Percentile(const std::vector<float>& sorted, int p)
{
    return sorted.empty() ? 0.f : sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<size_t>(p) / 100)];
}

struct Result {
    double front = 0, echo = 0, ratio = 0;
    double front_cpu_us = 0, echo_cpu_us = 0;  // server CPU time per message
};
// Keyed by the number of clients, so main prints in ascending order. The library may call the
// benchmark function several times while it settles the iteration count; the last call's result
// replaces the earlier ones.
std::map<int, Result> g_results;

// Both servers run side by side and every iteration does one round on each, so changes in the
// machine's load hit both alike; the ratio is the median of the iterations' ratios.
void BM_FrontVsEcho(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    // With more than one client a round has 20,000 messages in total: 200 each for 100 clients, 20
    // each for 1,000. The max keeps at least one message per client, which Start needs.
    const int per_client = std::max(1, (n == 1 ? bench::Scaled(5000, 20) : 20000) / n);
    FrontServer front;
    EchoServer echo;
    // The clients have threads of their own, so their work stays out of the servers' CPU time.
    // Being declared after the servers, the clients close first, then their io context goes, then
    // the servers.
    IoThreads io(kClientThreads);
    ClientSet to_front(io.ioc(), front.port(), n), to_echo(io.ioc(), echo.port(), n);
    to_front.Round(per_client);  // untimed: settles allocations and connections
    to_echo.Round(per_client);
    // Throws away the untimed round's samples. The vectors keep their capacity, so the timed
    // rounds start with room already allocated.
    to_front.TakeSamples();
    to_echo.TakeSamples();

    const double messages = static_cast<double>(n) * per_client;
    double front_seconds = 0, echo_seconds = 0, front_cpu = 0, echo_cpu = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        double cpu = front.CpuSeconds();
        const double f = to_front.Round(per_client);
        front_cpu += front.CpuSeconds() - cpu;
        cpu = echo.CpuSeconds();
        const double e = to_echo.Round(per_client);
        echo_cpu += echo.CpuSeconds() - cpu;
        front_seconds += f;
        echo_seconds += e;
        // Both rounds carry the same number of messages, so the inverted times give the ratio of
        // the rates: 0.5 s for the front end and 0.2 s for the echo server make 0.4, or 40% of the
        // echo server's throughput.
        ratios.push_back(e / f);
    }
    std::sort(ratios.begin(), ratios.end());
    const auto front_rtt = to_front.TakeSamples(), echo_rtt = to_echo.TakeSamples();
    Result r;
    // The rates come from the totals over all iterations, while the ratio is a median of single
    // iterations, so front divided by echo need not equal ratio exactly.
    r.front = messages * static_cast<double>(state.iterations()) / front_seconds;
    r.echo = messages * static_cast<double>(state.iterations()) / echo_seconds;
    // For an even count this is the upper of the two middle values, index 2 of 4.
    r.ratio = ratios[ratios.size() / 2];
    const double total = messages * static_cast<double>(state.iterations());
    r.front_cpu_us = 1e6 * front_cpu / total;
    r.echo_cpu_us = 1e6 * echo_cpu / total;
    g_results[n] = r;
    state.counters["front_msg_s"] = r.front;
    state.counters["echo_msg_s"] = r.echo;
    state.counters["ratio_pct"] = 100 * r.ratio;
    state.counters["front_cpu_us_msg"] = r.front_cpu_us;
    state.counters["echo_cpu_us_msg"] = r.echo_cpu_us;
    state.counters["front_p50_us"] = Percentile(front_rtt, 50);
    state.counters["front_p99_us"] = Percentile(front_rtt, 99);
    state.counters["echo_p50_us"] = Percentile(echo_rtt, 50);
    state.counters["echo_p99_us"] = Percentile(echo_rtt, 99);
}

// Smoke mode: one client, briefly.
void ClientCounts(benchmark::internal::Benchmark* b)
{
    b->Arg(1);
    if (!bench::Smoke())
        b->Arg(100)->Arg(1000);
}
// Real time decides the iteration count because the benchmark thread mostly sleeps in Wait; its
// own CPU time would hardly grow and the run would go on far too long.
BENCHMARK(BM_FrontVsEcho)
    ->Apply(ClientCounts)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(bench::Scaled(5.0, 0.001));

}  // namespace

int main(int argc, char** argv)
{
    const int failed = bench::RunBenchmarks(argc, argv);
    std::printf("\nfront end / echo server, messages per second (ratio: median of paired rounds), and the\n"
                "servers' CPU time per message (its ratio holds better than throughput on a busy machine):\n");
    // The CPU ratio is echo over front, so that it reads in the same direction as the throughput
    // ratio: 4 us against 10 us gives 40%, and a lower figure means a dearer front end in both.
    for (const auto& [n, r] : g_results)
        std::printf("  N=%-5d front %10.0f  echo %10.0f  ratio %5.1f%%   cpu/msg front %6.2f us  echo %6.2f us  "
                    "ratio %5.1f%%\n",
                    n, r.front, r.echo, 100.0 * r.ratio, r.front_cpu_us, r.echo_cpu_us,
                    100.0 * r.echo_cpu_us / r.front_cpu_us);
    return failed;
}
