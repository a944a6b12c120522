// Logons end to end: 100 clients at once against the real server on loopback, each logon on a
// fresh WebSocket connection (connect_request up to the last message of the initial state, and the
// whole cycle from connect to the close after the logout), with access tokens and with passwords
// (Argon2id by design), the server's system calls per logon (through perf, when present) and its
// CPU time per logon (user and system, from /proc). Beside it, in one process, the number of
// SQLite connections a logon opens. Then a stranger's password logon while one account holds its
// bound of sessions and has each of them log on again as soon as it is answered.
//
// How the figures are taken: each client is a thread that runs whole cycles one after the other
// (connect, upgrade, connect_request, the initial state up to conferences_list, disconnect, the
// server's close, answered as the closing handshake asks, so that the server ends the connection
// and the clients' ports are free again at once). The PolledClients variant runs the same clients
// and cycles on four threads waiting with epoll: on a machine shared with the server, a hundred
// client threads compete with the server's threads for the processors, and their wake-ups show
// up in the server's figures. Period 0 is a closed loop flat out: the server's capacity, where a cycle's time
// is mostly waiting in line (100 clients / throughput). A period of P ms is an open load: each
// client starts a cycle every P ms (100 clients: 100000 / P logons a second offered), a late one at
// once; its percentiles are what a client sees at that rate, clients, server and machine together.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench/Smoke.h"
#include "tests/support/RecordingSession.h"
#include "foundation/Config.h"
#include "foundation/Db.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/stores/Databases.h"
#include "hub/stores/MainDbMigration.h"
#include "hub/logon/Passwords.h"
#include "protocol/CmdConnectRequest.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/WsClient.h"
#include "tests/hub/HubAreas.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/media/Peer.h"
#include "tests/support/SqliteFile.h"
#include "tests/support/TempDir.h"
#include "bench/support/ProcessFigures.h"

// Counted on their way to the library: every database connection the process opens (each one sets
// its busy handler once), and every file handle SQLite opens for them (fewer: closed connections
// leave their handles for the next ones).
namespace {
std::atomic<long> g_sqlite_opens{0};
std::atomic<long> g_connections{0};
}
struct sqlite3;
extern "C" int sqlite3_open(const char* filename, sqlite3** db)
{
    g_sqlite_opens.fetch_add(1, std::memory_order_relaxed);
    using Open = int (*)(const char*, sqlite3**);
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "sqlite3_open"));
    return real(filename, db);
}
extern "C" int sqlite3_busy_handler(sqlite3* db, int (*handler)(void*, int), void* arg)
{
    if (handler != nullptr)
        g_connections.fetch_add(1, std::memory_order_relaxed);
    using Set = int (*)(sqlite3*, int (*)(void*, int), void*);
    static const Set real = reinterpret_cast<Set>(dlsym(RTLD_NEXT, "sqlite3_busy_handler"));
    return real(db, handler, arg);
}

namespace {

using Clock = std::chrono::steady_clock;

// Smoke mode: 4 clients, a few dozen logons, a storm of 20 sessions among 20, a second of the mixed
// load.
const int kClients = bench::Scaled(100, 4);
constexpr int kUsers = 100;
const int kStormUsers = bench::Scaled(2000, 40);
constexpr int kStormFirstId = 3001;
const std::string kSecret = "bench-logon-secret";
const std::string kPassword = "correct horse battery staple";

// A scratch folder with a migrated main.db holding users u0..u99 (one shared Argon2id hash).
struct Fixture {
    zvtest::TempDir dir;
    std::string db = (dir / "main.db").string();
    std::vector<std::string> tokens;  // each user's access token
    std::vector<std::string> speaker_tokens;  // the media stream's alice and bob
    std::vector<std::string> storm_tokens;    // the presence storm's users s0..s1999 (ids from 3001)

    Fixture()
    {
        zvtest::MakeCurrentMainDb(db);
        const std::string hash = Processor::Password::Hash(kPassword);
        db::connection con(db::dbms::sqlite, db);
        db::transaction tr(con);
        tr.start();
        db::query q(con);
        q.prepare("insert into clients (id, login, password, name, number, type, grants, time_limit) values (?, ?, "
                  "?, ?, ?, 1, 0, 0)");
        const std::int64_t now = std::time(nullptr);
        for (int i = 0; i < kUsers; ++i) {
            const std::string login = "u" + std::to_string(i);
            q.reset();
            q.set(0, i + 1);
            q.set(1, login);
            q.set(2, hash);
            q.set(3, "User " + std::to_string(i));
            q.set(4, 1000 + i);
            q.step();
            tokens.push_back(Processor::MakeServiceAccessToken({i + 1, login, "User " + std::to_string(i), 0}, "",
                                                               Processor::UserTokenScopes(), kSecret, now, 86400));
        }
        for (int i = 0; i < kStormUsers; ++i) {
            const std::string login = "s" + std::to_string(i);
            q.reset();
            q.set(0, kStormFirstId + i);
            q.set(1, login);
            q.set(2, std::string());
            q.set(3, "Storm " + std::to_string(i));
            q.set(4, 10000 + i);
            q.step();
            storm_tokens.push_back(Processor::MakeServiceAccessToken({kStormFirstId + i, login, login, 0}, "",
                                                                     Processor::UserTokenScopes(), kSecret, now,
                                                                     86400));
        }
        q.close();
        // The media stream's two speakers (ids past the logon users) in one conference.
        for (const char* sql : {
                 "insert into clients (id, login, password, name, number, type, grants, time_limit) values (1001, "
                 "'alice', '', 'Alice', 5001, 1, 0, 0)",
                 "insert into clients (id, login, password, name, number, type, grants, time_limit) values (1002, "
                 "'bob', '', 'Bob', 5002, 1, 0, 0)",
                 "insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values (1, "
                 "'room', 'Room', '', 1001, 0, 0, 0)",
                 "insert into conference_clients (conference_id, client_id, rank, grants) values (1, 1001, 1, 2048)",
                 "insert into conference_clients (conference_id, client_id, rank, grants) values (1, 1002, 2, 2048)"}) {
            db::query one(con);
            one.prepare(sql);
            one.step();
        }
        tr.commit();
        for (const auto& [id, login] : {std::pair{1001, "alice"}, std::pair{1002, "bob"}})
            speaker_tokens.push_back(Processor::MakeServiceAccessToken({id, login, login, 0}, "",
                                                                       Processor::UserTokenScopes(), kSecret, now,
                                                                       86400));
    }
};

Fixture& Data()
{
    static Fixture fixture;
    return fixture;
}

// The real server binary (the build's own) on a loopback port, on the fixture's main.db.
class Server {
public:
    Server()
    {
        zvtest::Ini& ini = run_.ini();
        // Every client comes from 127.0.0.1: with nobody else asking, it may hold every place of
        // its connections, logged on or not, and of the lines.
        ini["System"] = {{"Threads", "4"}, {"WorkerQueue", "4096"}};
        ini["User"]["LogLevel"] = "3";
        ini["Db"]["MainDb"] = Data().db;
        ini["Translator"].erase("Count");
        ini["Auth"] = {{"JwtSecret", kSecret}};
        // Its log holds warnings only (no ready line): it is ready once the listener accepts.
        run_.Launch();
        if (!zvtest::WaitForPort(run_.port(), std::chrono::seconds(60))) {
            std::fprintf(stderr, "server did not start:\n%s\n", run_.Log().c_str());
            std::abort();
        }
    }
    ~Server() { run_.Stop(); }
    int port() const { return run_.port(); }
    pid_t pid() { return run_.process().pid(); }

private:
    zvtest::ServerRun run_;
};

// The server's system calls while it runs, counted by the kernel's tracepoints through `perf
// stat` (when perf is not there or may not trace, the figures stay -1).
class SyscallCount {
public:
    explicit SyscallCount(pid_t server)
    {
        char tmpl[] = "/tmp/zvsyscalls-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0)
            return;
        ::close(fd);
        out_ = tmpl;
        const std::string target = std::to_string(server);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("perf", "perf", "stat", "-x,", "-o", out_.c_str(), "-e",
                     "raw_syscalls:sys_enter,syscalls:sys_enter_sendmsg,syscalls:sys_enter_recvmsg", "-p",
                     target.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // perf attaches
    }
    // Stops counting: {all, sendmsg, recvmsg}.
    std::vector<double> Stop()
    {
        std::vector<double> counts(3, -1);
        if (pid_ <= 0)
            return counts;
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::ifstream in(out_);
        const char* names[] = {"raw_syscalls:sys_enter", "syscalls:sys_enter_sendmsg", "syscalls:sys_enter_recvmsg"};
        for (std::string line; std::getline(in, line);)
            for (int i = 0; i < 3; ++i)
                if (line.find(std::string(",") + names[i] + ",") != std::string::npos)
                    counts[i] = std::atof(line.c_str());
        std::remove(out_.c_str());
        return counts;
    }

private:
    pid_t pid_ = -1;
    std::string out_;
};

using zvbench::CpuSeconds;

// The context switches of a process's threads so far: {voluntary (a thread went to sleep),
// involuntary (a thread was preempted)}. Threads that ended meanwhile are not counted.
std::pair<double, double> ContextSwitches(pid_t pid)
{
    std::pair<double, double> sum{0, 0};
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sum.first += std::atof(line.c_str() + line.find(':') + 1);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                sum.second += std::atof(line.c_str() + line.find(':') + 1);
        }
    }
    return sum;
}

Server& TheServer()
{
    static Server server;
    return server;
}

const std::string kUpgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                             "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-"
                             "Version: 13\r\n\r\n";

// A client's frame (RFC 6455): final and masked, as every frame a client sends must be.
std::string ClientFrame(std::uint8_t opcode, std::string_view payload)
{
    thread_local std::mt19937 random{std::random_device{}()};
    return zvtest::MaskedFrame(opcode, true, payload, random);
}

// Takes the first frame off `buffer` when it is whole there: its opcode and payload.
bool TakeFrame(std::string& buffer, int& opcode, std::string& payload)
{
    std::uint8_t code = 0;
    bool fin = false;
    if (!zvtest::TakeFrame(buffer, code, fin, payload))
        return false;
    opcode = code;
    return true;
}

// The frame that answers a close: the status code of the server's close, echoed.
std::string CloseReply(const std::string& close_payload)
{
    return ClientFrame(0x8, std::string_view(close_payload).substr(0, 2));
}

// A minimal blocking WebSocket client (RFC 6455): text frames out, masked; frames in, unmasked.
// It answers the server's close, so that the server, which began the closing handshake, ends the
// connection first and keeps its TIME_WAIT (the clients' ports are free again at once).
class WsClient {
public:
    bool Connect(int port)
    {
        conn_ = std::make_unique<zvtest::Conn>(port);
        if (!conn_->connected())
            return false;
        const int one = 1;
        ::setsockopt(conn_->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval tv{10, 0};
        ::setsockopt(conn_->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (!SendAll(kUpgrade))
            return false;
        while (buffer_.find("\r\n\r\n") == std::string::npos)
            if (!Fill())
                return false;
        const bool ok = buffer_.rfind("HTTP/1.1 101", 0) == 0;
        buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
        return ok;
    }

    bool SendText(const std::string& text) { return SendFrame(0x1, text); }
    bool SendBinary(const std::string& data) { return SendFrame(0x2, data); }
    // Ends the connection at once; a thread blocked reading it returns.
    void Shutdown()
    {
        if (conn_)
            ::shutdown(conn_->fd(), SHUT_RDWR);
    }

    // The next text message holding `needle`; false on a closed or silent connection.
    bool ReadUntil(const std::string& needle, std::string& out)
    {
        while (ReadText(out))
            if (out.find(needle) != std::string::npos)
                return true;
        return false;
    }

private:
    bool SendFrame(std::uint8_t opcode, const std::string& text) { return SendAll(ClientFrame(opcode, text)); }

public:
    // The next text message; false on a closed or silent connection.
    bool ReadText(std::string& out)
    {
        for (;;) {
            int opcode = 0;
            std::string payload;
            while (!TakeFrame(buffer_, opcode, payload))
                if (!Fill())
                    return false;
            if (opcode == 8) {
                if (!close_answered_)
                    SendAll(CloseReply(payload));
                close_answered_ = true;
                return false;
            }
            if (opcode == 9) {  // a keep-alive ping
                SendFrame(0xA, payload);
                continue;
            }
            if (opcode == 1) {
                out = std::move(payload);
                return true;
            }
        }
    }

    // After the server's close was answered: waits until the server ends the connection.
    void AwaitEnd()
    {
        char buf[4096];
        while (close_answered_ && ::recv(conn_->fd(), buf, sizeof buf, 0) > 0) {
        }
    }

private:
    bool SendAll(const std::string& data) { return conn_->Send(data); }
    bool Fill()
    {
        char buf[16384];
        const ssize_t n = ::recv(conn_->fd(), buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            return false;
        }
        buffer_.append(buf, static_cast<size_t>(n));
        return true;
    }

public:
    // The last failed read found the connection ended (not just quiet).
    bool closed() const { return closed_; }

private:
    std::unique_ptr<zvtest::Conn> conn_;
    std::string buffer_;
    bool closed_ = false;
    bool close_answered_ = false;
};

struct LogonTimes {
    long logon_us = -1;  // connect_request to conferences_list; -1 when the logon failed
    long cycle_us = -1;  // connect to the server's close after the logout
    // The cycle's stages: connect to the upgrade's answer, connect_request to connect_response,
    // connect_response to conferences_list, disconnect to the server's close.
    long upgrade_us = -1, answer_us = -1, state_us = -1, logout_us = -1;
};

long Micros(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
}

// One logon on a fresh connection, logged off again.
LogonTimes OneLogon(int port, const std::string& request)
{
    LogonTimes times;
    const auto connect = Clock::now();
    WsClient ws;
    if (!ws.Connect(port))
        return times;
    const auto start = Clock::now();
    if (!ws.SendText(request))
        return times;
    std::string message;
    bool accepted = false;
    Clock::time_point answered;
    while (ws.ReadText(message)) {
        if (message.rfind("{\"connect_response\":", 0) == 0) {
            answered = Clock::now();
            accepted = message.rfind("{\"connect_response\":{\"result\":1,", 0) == 0;
            if (!accepted)
                return times;
        }
        if (message.rfind("{\"conferences_list\"", 0) == 0) {
            const auto listed = Clock::now();
            // Logged off once the server has closed the session.
            ws.SendText(R"({"disconnect":{}})");
            while (ws.ReadText(message)) {
            }
            if (accepted) {
                const auto closed = Clock::now();
                times.logon_us = Micros(start, listed);
                times.cycle_us = Micros(connect, closed);
                times.upgrade_us = Micros(connect, start);
                times.answer_us = Micros(start, answered);
                times.state_us = Micros(answered, listed);
                times.logout_us = Micros(listed, closed);
            }
            ws.AwaitEnd();
            return times;
        }
    }
    return times;
}

std::string Request(int user, bool with_token)
{
    const std::string login = "u" + std::to_string(user);
    const std::string instance = "bench-" + std::to_string(user);
    if (with_token)
        return R"({"connect_request":{"access_token":")" + Data().tokens[user] + R"(","control_instance_id":")" +
               instance + "\"}}";
    return R"({"connect_request":{"login":")" + login + R"(","password":")" + kPassword +
           R"(","control_instance_id":")" + instance + "\"}}";
}

// The q-quantile of one field of `times`, in milliseconds.
double Quantile(const std::vector<LogonTimes>& times, long LogonTimes::*field, double q)
{
    std::vector<long> v;
    v.reserve(times.size());
    for (const LogonTimes& t : times)
        v.push_back(t.*field);
    if (v.empty())
        return 0.0;
    const size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return double(v[i]) / 1000.0;
}

// Measures one run of `total` logons: `drive(start, count, failures)` runs `count` of them and
// returns the times of those that passed. Throughput, percentiles of the cycle and its stages, and
// the server's CPU time and system calls per logon.
//
// The run is measured once the server has reached its steady state under the same load: `warm_up`
// logons go first, unmeasured but for the cycle's p99 (warm_up_cycle_p99_ms). On a server that
// has just started, the first logons take several times as long, so the clients of the first
// period are all online at once, every logon among them is announced to all the others, and the
// load takes some 100 ms to settle back. A pause of the load does the same on a smaller scale,
// so the system calls are counted from before the warm-up (the counter takes a moment to attach)
// over both runs, and the measured run follows the warm-up at once.
template <class Drive>
void MeasureLogons(benchmark::State& state, int total, int warm_up, Drive&& drive)
{
    for (auto _ : state) {
        int failures = 0;
        SyscallCount syscalls(TheServer().pid());
        double warmed = 0;  // cycles of the warm-up, passed or not
        if (warm_up > 0) {
            int warm_failures = 0;
            const std::vector<LogonTimes> warm = drive(Clock::now(), warm_up, warm_failures);
            state.counters["warm_up_cycle_p99_ms"] = Quantile(warm, &LogonTimes::cycle_us, 0.99);
            warmed = double(warm.size()) + warm_failures;
        }
        const double cpu_before = CpuSeconds(TheServer().pid());
        const auto switches_before = ContextSwitches(TheServer().pid());
        const auto start = Clock::now();
        const std::vector<LogonTimes> all = drive(start, total, failures);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double cpu = CpuSeconds(TheServer().pid()) - cpu_before;
        const auto switches = ContextSwitches(TheServer().pid());
        const std::vector<double> calls = syscalls.Stop();
        state.SetIterationTime(seconds);
        const auto at = [&](long LogonTimes::*field, double q) { return Quantile(all, field, q); };
        state.counters["logons_per_s"] = double(all.size()) / seconds;
        state.counters["p50_ms"] = at(&LogonTimes::logon_us, 0.50);
        state.counters["p99_ms"] = at(&LogonTimes::logon_us, 0.99);
        state.counters["max_ms"] = at(&LogonTimes::logon_us, 1.0);
        state.counters["failed"] = failures;
        // The whole cycle: connect, upgrade, logon, initial state, logout; and its stages.
        state.counters["cycle_p50_ms"] = at(&LogonTimes::cycle_us, 0.50);
        state.counters["cycle_p99_ms"] = at(&LogonTimes::cycle_us, 0.99);
        state.counters["upgrade_p99_ms"] = at(&LogonTimes::upgrade_us, 0.99);
        state.counters["answer_p99_ms"] = at(&LogonTimes::answer_us, 0.99);
        state.counters["state_p99_ms"] = at(&LogonTimes::state_us, 0.99);
        state.counters["logout_p99_ms"] = at(&LogonTimes::logout_us, 0.99);
        const double done = double(all.size()) + failures;
        state.counters["server_cpu_us_per_logon"] = cpu * 1e6 / done;
        state.counters["syscalls_per_logon"] = calls[0] < 0 ? -1 : calls[0] / (done + warmed);
        state.counters["sendmsg_per_logon"] = calls[1] < 0 ? -1 : calls[1] / (done + warmed);
        state.counters["recvmsg_per_logon"] = calls[2] < 0 ? -1 : calls[2] / (done + warmed);
        state.counters["sleeps_per_logon"] = (switches.first - switches_before.first) / done;
        state.counters["preempted_per_logon"] = (switches.second - switches_before.second) / done;
    }
}

// Runs `body(i, failures)` on `threads` threads at once (i = 0 .. threads - 1), each returning the
// times of its cycles and counting its failures; all the times together (room for `total`), the
// failures summed into `failed`.
template <class Body>
std::vector<LogonTimes> OnThreads(int threads, int total, int& failed, Body&& body)
{
    std::mutex lock;
    std::vector<LogonTimes> all;
    all.reserve(total);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([&, i] {
            int failures = 0;
            const std::vector<LogonTimes> mine = body(i, failures);
            std::lock_guard guard(lock);
            all.insert(all.end(), mine.begin(), mine.end());
            failed += failures;
        });
    for (auto& t : running)
        t.join();
    return all;
}

// kClients threads log on over and over until `total` logons are done: back to back (period 0,
// the server's capacity) or each client once per period (a steady load, the latency a client sees).
void RunLogons(benchmark::State& state, bool with_token, int total, int warm_up, int period_ms)
{
    const int port = TheServer().port();
    MeasureLogons(state, total, warm_up, [&](Clock::time_point start, int count, int& failed) {
        std::atomic<int> next{0};
        return OnThreads(kClients, count, failed, [&](int c, int& failures) {
            std::vector<LogonTimes> mine;
            const std::string request = Request(c, with_token);
            // Spread the clients over the period so the load is even.
            auto due = start + std::chrono::milliseconds(period_ms) * c / kClients;
            while (next.fetch_add(1) < count) {
                if (period_ms > 0) {
                    std::this_thread::sleep_until(due);
                    due += std::chrono::milliseconds(period_ms);
                }
                const LogonTimes t = OneLogon(port, request);
                if (t.logon_us < 0)
                    ++failures;
                else
                    mine.push_back(t);
            }
            return mine;
        });
    });
}

// The same clients and cycles driven by kPollingThreads threads, each waiting on the sockets of
// its share of the clients with epoll instead of one blocked thread per client: fewer threads for
// the machine to run beside the server, and a thread woken once for whatever several of its
// clients received. Every step of a cycle is non-blocking; its times are taken as the thread
// handles it.
constexpr int kPollingThreads = 4;

class PolledClients {
public:
    PolledClients(int port, int period_ms) : port_(port), period_(period_ms), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~PolledClients() { ::close(epoll_); }
    PolledClients(const PolledClients&) = delete;
    PolledClients& operator=(const PolledClients&) = delete;

    // A client joins, sending `request` to log on, its first cycle due at `due`.
    void Add(std::string request, Clock::time_point due)
    {
        auto c = std::make_unique<Client>();
        c->request = std::move(request);
        c->due = due;
        clients_.push_back(std::move(c));
    }

    // Runs cycles until `next` passes `total`; the times of the cycles that passed.
    std::vector<LogonTimes> Run(std::atomic<int>& next, int total, int& failures)
    {
        std::vector<LogonTimes> done;
        size_t active = clients_.size();
        epoll_event events[64];
        while (active > 0) {
            auto now = Clock::now();
            auto wake = now + std::chrono::milliseconds(100);
            for (auto& c : clients_) {
                if (c->step == Step::Waiting && c->due <= now) {
                    if (next.fetch_add(1) >= total) {
                        c->step = Step::Retired;
                        --active;
                        continue;
                    }
                    Begin(*c);
                }
                if (c->step == Step::Waiting)
                    wake = std::min(wake, c->due);
                else if (c->step != Step::Retired && now - c->connect > std::chrono::seconds(10))
                    End(*c, false, done, failures);  // a silent server
            }
            if (active == 0)
                break;
            const auto wait = std::max(Clock::duration::zero(), wake - now);
            timespec ts{static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
                        static_cast<long>((wait % std::chrono::seconds(1)).count())};
            const int n = ::epoll_pwait2(epoll_, events, 64, &ts, nullptr);
            for (int i = 0; i < n; ++i)
                Handle(*static_cast<Client*>(events[i].data.ptr), events[i].events, done, failures);
        }
        return done;
    }

private:
    enum class Step { Waiting, Connecting, Upgrading, LoggingOn, LoggingOff, Ending, Retired };
    struct Client {
        int fd = -1;
        Step step = Step::Waiting;
        std::string request;
        std::string in;
        bool accepted = false;
        Clock::time_point due, connect, start, answered, listed, closed;
    };

    void Begin(Client& c)
    {
        c.connect = Clock::now();
        c.in.clear();
        c.accepted = false;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port_));
        c.step = Step::Connecting;
        const int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = &c;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
        if (rc != 0 && errno != EINPROGRESS)
            c.step = Step::Ending;  // the next event ends it as failed
    }

    // The cycle is over: its times kept when it passed, the client's next one due.
    void End(Client& c, bool passed, std::vector<LogonTimes>& done, int& failures)
    {
        ::close(c.fd);  // also leaves the epoll set
        c.fd = -1;
        if (passed) {
            LogonTimes t;
            t.logon_us = Micros(c.start, c.listed);
            t.cycle_us = Micros(c.connect, c.closed);
            t.upgrade_us = Micros(c.connect, c.start);
            t.answer_us = Micros(c.start, c.answered);
            t.state_us = Micros(c.answered, c.listed);
            t.logout_us = Micros(c.listed, c.closed);
            done.push_back(t);
        } else {
            ++failures;
        }
        c.step = Step::Waiting;
        if (period_ > 0)
            c.due += std::chrono::milliseconds(period_);
    }

    bool Send(Client& c, const std::string& data)
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(c.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno == EAGAIN) {
                pollfd p{c.fd, POLLOUT, 0};
                ::poll(&p, 1, 1000);
            } else {
                return false;
            }
        }
        return true;
    }

    void Handle(Client& c, std::uint32_t events, std::vector<LogonTimes>& done, int& failures)
    {
        if (c.step == Step::Connecting) {
            int error = 0;
            socklen_t len = sizeof error;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0 || !Send(c, kUpgrade))
                return End(c, false, done, failures);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &c;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
            c.step = Step::Upgrading;
            if ((events & EPOLLIN) == 0)
                return;
        }
        bool ended = false;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                continue;
            }
            ended = n == 0 || errno != EAGAIN;
            break;
        }
        if (c.step == Step::Upgrading) {
            const size_t head = c.in.find("\r\n\r\n");
            if (head == std::string::npos)
                return ended ? End(c, false, done, failures) : void();
            if (c.in.rfind("HTTP/1.1 101", 0) != 0)
                return End(c, false, done, failures);
            c.in.erase(0, head + 4);
            c.start = Clock::now();
            if (!Send(c, ClientFrame(0x1, c.request)))
                return End(c, false, done, failures);
            c.step = Step::LoggingOn;
        }
        int opcode = 0;
        std::string payload;
        while (c.step != Step::Ending && TakeFrame(c.in, opcode, payload)) {
            if (opcode == 9) {  // a keep-alive ping
                Send(c, ClientFrame(0xA, payload));
            } else if (opcode == 8) {
                if (c.step != Step::LoggingOff)
                    return End(c, false, done, failures);
                c.closed = Clock::now();
                Send(c, CloseReply(payload));
                c.step = Step::Ending;
            } else if (opcode == 1 && c.step == Step::LoggingOn) {
                if (payload.rfind("{\"connect_response\":", 0) == 0) {
                    c.answered = Clock::now();
                    c.accepted = payload.rfind("{\"connect_response\":{\"result\":1,", 0) == 0;
                    if (!c.accepted)
                        return End(c, false, done, failures);
                } else if (payload.rfind("{\"conferences_list\"", 0) == 0) {
                    c.listed = Clock::now();
                    if (!Send(c, ClientFrame(0x1, R"({"disconnect":{}})")))
                        return End(c, false, done, failures);
                    c.step = Step::LoggingOff;
                }
            }
        }
        // The server ends the connection once its close was answered.
        if (ended)
            End(c, c.step == Step::Ending && c.accepted, done, failures);
    }

    const int port_;
    const int period_;
    const int epoll_;
    std::vector<std::unique_ptr<Client>> clients_;
};

void RunPolledLogons(benchmark::State& state, int total, int warm_up, int period_ms)
{
    const int port = TheServer().port();
    MeasureLogons(state, total, warm_up, [&](Clock::time_point start, int count, int& failed) {
        std::atomic<int> next{0};
        return OnThreads(kPollingThreads, count, failed, [&](int t, int& failures) {
            PolledClients clients(port, period_ms);
            for (int c = t; c < kClients; c += kPollingThreads)
                clients.Add(Request(c, true), start + std::chrono::milliseconds(period_ms) * c / kClients);
            return clients.Run(next, count, failures);
        });
    });
}

void BM_TokenLogons100Clients(benchmark::State& state)
{
    const int total = static_cast<int>(state.range(1));
    RunLogons(state, true, total, total / 10, static_cast<int>(state.range(0)));
}
// Each load (period, logons) is one timed run.
void OneRunEach(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"period_ms", "logons"})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
// Back to back, then 100 clients each logging on every 200 ms (500 logons/s), every 50 ms
// (2000 logons/s) and every 20 ms (5000 logons/s); each after a tenth as many at the same load.
void TokenLoads(benchmark::internal::Benchmark* b)
{
    if (bench::Smoke())
        b->Args({0, 40})->Apply(OneRunEach);
    else
        b->Args({0, 20000})->Args({200, 2000})->Args({50, 6000})->Args({20, 15000})->Apply(OneRunEach);
}
BENCHMARK(BM_TokenLogons100Clients)->Apply(TokenLoads);

void BM_TokenLogons100PolledClients(benchmark::State& state)
{
    const int total = static_cast<int>(state.range(1));
    RunPolledLogons(state, total, total / 10, static_cast<int>(state.range(0)));
}
// As above, the clients driven by a few polling threads.
BENCHMARK(BM_TokenLogons100PolledClients)->Apply(TokenLoads);

void BM_PasswordLogons100Clients(benchmark::State& state)
{
    RunLogons(state, false, static_cast<int>(state.range(1)), 0, static_cast<int>(state.range(0)));
}
void PasswordLoads(benchmark::internal::Benchmark* b)
{
    if (bench::Smoke())
        b->Args({0, 8})->Apply(OneRunEach);
    else
        b->Args({0, 1000})->Args({10000, 300})->Apply(OneRunEach);
}
BENCHMARK(BM_PasswordLogons100Clients)->Apply(PasswordLoads);

// In one process: SQLite connections opened by one logon and by its logout, and the new SQLite
// handles they needed.
void BM_SqliteOpensPerLogon(benchmark::State& state)
{
    const bool with_token = state.range(0) != 0;
    const Fixture& f = Data();
    for (const char* name : {"System", "Error"})
        if (!spdlog::get(name))
            spdlog::register_logger(
                std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>()));
    const std::string conf = (f.dir / "inprocess.conf").string();
    std::ofstream(conf) << "[Auth]\nJwtSecret = " << kSecret << "\n[Translator]\nCount = 0\n";
    kiv::config::use_ini_file(conf);
    auto hub = std::make_unique<zvtest::HubAreas>(f.db);

    long logons = 0;
    long logon_connections = 0;
    long logout_connections = 0;
    long handles = 0;
    int user = 0;
    for (auto _ : state) {
        Proto::CONNECT_REQUEST::Command cmd;
        if (with_token) {
            cmd.access_token = f.tokens[user];
        } else {
            cmd.login = "u" + std::to_string(user);
            cmd.password = kPassword;
        }
        user = (user + 1) % kUsers;
        auto session = zvtest::RecordingSession::Counting();
        const long before = g_connections.load();
        const long handles_before = g_sqlite_opens.load();
        hub->logon.Logon(session, cmd);
        const long middle = g_connections.load();
        hub->logon.Logout(session, true);
        logon_connections += middle - before;
        logout_connections += g_connections.load() - middle;
        handles += g_sqlite_opens.load() - handles_before;
        ++logons;
    }
    state.counters["connections_per_logon"] = double(logon_connections) / double(logons);
    state.counters["connections_per_logout"] = double(logout_connections) / double(logons);
    state.counters["new_handles_per_logon"] = double(handles) / double(logons);
    hub.reset();
}
BENCHMARK(BM_SqliteOpensPerLogon)->Arg(1)->Arg(0)->ArgNames({"token"})->Unit(benchmark::kMicrosecond);


// Token logons and a media-over-WebSocket stream, alone and beside a steady 20 password logons a
// second (each an Argon2id hash): the p99 of the token logons and of the media frames' trip
// (the frame's send on Alice's media channel to its arrival as a datagram at Bob's UDP socket,
// through the conference's translator) should not move much when the hashes run.
namespace mixed {

const int kPasswordClients = bench::Scaled(20, 1);  // users u0..u19, each logging on every second: 20/s
constexpr int kPasswordPeriodMs = 1000;
const int kTokenClients = bench::Scaled(40, 2);     // users u20..u59, each logging on every 200 ms: 200/s
constexpr int kTokenPeriodMs = 200;
constexpr int kFramePeriodMs = 20;                  // 50 frames a second of 1200 bytes
const int kSeconds = bench::Scaled(10, 1);

long Number(const std::string& text, const std::string& key)
{
    const size_t at = text.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + key.size() + 3);
}

// A datagram of the test peers' (tests/media/Peer.h) as text.
std::string Text(const mediatest::Bytes& datagram)
{
    return std::string(datagram.begin(), datagram.end());
}

// A media-over-WebSocket frame: kind 1, the SSRC, the translator port, the packet.
std::string Frame(std::uint32_t ssrc, std::uint16_t port, const std::string& packet)
{
    std::string f(10, '\0');
    f[0] = 1;
    for (int i = 0; i < 4; ++i)
        f[2 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    f[6] = static_cast<char>(port >> 8);
    f[7] = static_cast<char>(port & 0xff);
    return f + packet;
}

struct Percentiles {
    double p50 = 0, p99 = 0;
    size_t count = 0;
};

Percentiles Of(std::vector<long> us)
{
    Percentiles p;
    std::sort(us.begin(), us.end());
    p.count = us.size();
    if (!us.empty()) {
        p.p50 = us[std::min(us.size() - 1, size_t(0.50 * us.size()))] / 1000.0;
        p.p99 = us[std::min(us.size() - 1, size_t(0.99 * us.size()))] / 1000.0;
    }
    return p;
}

// Alice sends her camera over her media channel, Bob receives it over UDP.
class MediaStream {
public:
    bool Open(int port)
    {
        const Fixture& f = Data();
        std::string m;
        if (!alice_.Connect(port) || !bob_.Connect(port) || !media_.Connect(port))
            return false;
        alice_.SendText(R"({"connect_request":{"access_token":")" + f.speaker_tokens[0] +
                        R"(","control_instance_id":"bench-alice"}})");
        if (!alice_.ReadUntil("connect_response", m) || Number(m, "result") != 1)
            return Fail("alice's logon", m);
        media_.SendText(R"({"connect_request":{"channel_type":1,"access_token":")" + f.speaker_tokens[0] + "\"}}");
        if (!media_.ReadUntil("connect_response", m) || Number(m, "result") != 1)
            return Fail("the media channel's logon", m);
        bob_.SendText(R"({"connect_request":{"access_token":")" + f.speaker_tokens[1] +
                      R"(","control_instance_id":"bench-bob"}})");
        if (!bob_.ReadUntil("connect_response", m) || Number(m, "result") != 1)
            return Fail("bob's logon", m);
        // Bob's UDP socket answers the translator's challenges under his session's secret.
        udp_.SetSecret(nlohmann::json::parse(m)["connect_response"].value("session_secret", ""));
        for (WsClient* c : {&alice_, &bob_}) {
            c->SendText(R"({"connect_to_conference_request":{"tag":"room","has_camera":true}})");
            if (!c->ReadUntil("connect_to_conference_response", m) || Number(m, "result") != 1)
                return Fail("a join", m);
        }
        alice_.SendText(R"({"device_params":{"device_type":1,"name":"cam"}})");
        if (!alice_.ReadUntil("{\"device_params\"", m))
            return Fail("device_params", m);
        const long device = Number(m, "id");
        ssrc_ = static_cast<std::uint32_t>(Number(m, "ssrc"));
        alice_.SendText(R"({"device_connect":{"device_type":1,"device_id":)" + std::to_string(device) +
                        R"(,"author_ssrc":)" + std::to_string(ssrc_) + R"(,"name":"cam","resolution":47187200}})");
        while (alice_.ReadUntil("{\"device_connect\"", m) && Number(m, "connect_type") != 1) {
        }
        port_ = static_cast<std::uint16_t>(Number(m, "port"));
        // Her camera's first datagram over her media channel binds its SSRC there; only then is Bob
        // told of it.
        media_.SendBinary(Frame(ssrc_, port_, Text(mediatest::Rtp(ssrc_, 0, 1200))));
        while (bob_.ReadUntil("{\"device_connect\"", m) &&
               (Number(m, "connect_type") != 2 || Number(m, "device_id") != device)) {
        }
        const auto receiver = static_cast<std::uint32_t>(Number(m, "receiver_ssrc"));
        if (port_ == 0 || Number(m, "receiver_ssrc") < 0)
            return Fail("the device announcements", m);

        // Bob's hello, the translator's challenge answered, and its reachability test echoed: the
        // translator sends to his address.
        if (!mediatest::Introduce(udp_, port_, receiver))
            return Fail("the reachability echo", "");
        // The control sessions hear of every logon; their messages are read and dropped.
        for (WsClient* c : {&alice_, &bob_, &media_})
            drains_.emplace_back([c] {
                std::string ignored;
                while (c->ReadText(ignored)) {
                }
            });
        return true;
    }

    ~MediaStream()
    {
        for (WsClient* c : {&alice_, &bob_, &media_})
            c->Shutdown();
        for (auto& t : drains_)
            t.join();
    }

    // Sends a frame every kFramePeriodMs until `stop`; each frame's trip in microseconds.
    std::vector<long> Run(const std::atomic<bool>& stop, long& lost)
    {
        std::vector<long> trips;
        std::vector<std::atomic<Clock::rep>> sent(65536);
        std::thread receiver([&] {
            char buf[2048];
            while (!stop.load()) {
                pollfd ready{udp_.fd(), POLLIN, 0};
                if (::poll(&ready, 1, 100) != 1)
                    continue;
                const ssize_t n = ::recv(udp_.fd(), buf, sizeof buf, 0);
                if (n < 12)
                    continue;
                const mediatest::Bytes datagram(buf, buf + n);
                if (mediatest::IsChallenge(datagram)) {  // the translator asks again now and then
                    udp_.SendTo(port_, mediatest::AnswerTo(datagram, udp_.Secret()));
                    continue;
                }
                const auto seq = static_cast<std::uint16_t>((static_cast<unsigned char>(buf[2]) << 8) |
                                                            static_cast<unsigned char>(buf[3]));
                const Clock::time_point at{Clock::duration(sent[seq].load())};
                trips.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - at).count());
            }
        });
        std::uint16_t seq = 1;
        long frames = 0;
        for (auto due = Clock::now(); !stop.load(); due += std::chrono::milliseconds(kFramePeriodMs)) {
            std::this_thread::sleep_until(due);
            sent[seq].store(Clock::now().time_since_epoch().count());
            media_.SendBinary(Frame(ssrc_, port_, Text(mediatest::Rtp(ssrc_, seq, 1200))));
            ++seq;
            ++frames;
        }
        receiver.join();
        lost = frames - static_cast<long>(trips.size());
        return trips;
    }

private:
    static bool Fail(const char* what, const std::string& last)
    {
        std::fprintf(stderr, "media stream: %s failed (last message: %s)\n", what, last.c_str());
        return false;
    }

    WsClient alice_, bob_, media_;
    mediatest::Peer udp_;  // Bob's
    std::uint32_t ssrc_ = 0;
    std::uint16_t port_ = 0;
    std::vector<std::thread> drains_;
};

// `clients` users from `first`, each logging on once per period until `stop`.
void LogonLoad(int first, int clients, int period_ms, bool with_token, const std::atomic<bool>& stop,
               std::vector<long>& latencies, std::atomic<int>& failures, std::mutex& lock,
               std::vector<std::thread>& threads)
{
    const int port = TheServer().port();
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&stop, &latencies, &failures, &lock, c, start, port, first, clients, period_ms,
                              with_token] {
            std::vector<long> mine;
            const std::string request = Request(first + c, with_token);
            auto due = start + std::chrono::milliseconds(period_ms) * c / clients;
            while (!stop.load()) {
                std::this_thread::sleep_until(due);
                due += std::chrono::milliseconds(period_ms);
                const long us = OneLogon(port, request).logon_us;
                if (us < 0)
                    ++failures;
                else
                    mine.push_back(us);
            }
            std::lock_guard guard(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
}

}  // namespace mixed

void BM_TokenLogonsAndMediaBesidePasswordLogons(benchmark::State& state)
{
    using namespace mixed;
    const bool passwords = state.range(0) != 0;
    for (auto _ : state) {
        MediaStream media;
        if (!media.Open(TheServer().port())) {
            state.SkipWithError("the media stream could not be set up");
            return;
        }
        std::atomic<bool> stop{false};
        std::mutex lock;
        std::vector<long> token_us, password_us;
        std::atomic<int> token_failures{0}, password_failures{0};
        std::vector<std::thread> threads;
        LogonLoad(kPasswordClients, kTokenClients, kTokenPeriodMs, true, stop, token_us, token_failures, lock, threads);
        if (passwords)
            LogonLoad(0, kPasswordClients, kPasswordPeriodMs, false, stop, password_us, password_failures, lock,
                      threads);
        long lost = 0;
        std::vector<long> frame_us;
        std::thread stream([&] { frame_us = media.Run(stop, lost); });
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        stop = true;
        stream.join();
        for (auto& t : threads)
            t.join();
        state.SetIterationTime(kSeconds);
        const Percentiles tokens = Of(token_us), frames = Of(frame_us), hashes = Of(password_us);
        state.counters["token_logons"] = double(tokens.count);
        state.counters["token_p50_ms"] = tokens.p50;
        state.counters["token_p99_ms"] = tokens.p99;
        state.counters["frames"] = double(frames.count);
        state.counters["frame_p50_ms"] = frames.p50;
        state.counters["frame_p99_ms"] = frames.p99;
        state.counters["frames_lost"] = double(lost);
        state.counters["password_logons"] = double(hashes.count);
        state.counters["password_p99_ms"] = hashes.p99;
        state.counters["failed"] = token_failures.load() + password_failures.load();
    }
}
// ---- a presence storm -----------------------------------------------------------------------

// What one storm session saw of the others' presence notices.
struct StormPeer {
    WsClient ws;
    std::vector<signed char> state;  // by storm user index: 0 unknown, else the newest state heard
    std::vector<float> delivery_ms;  // each online notice: from that user's connect_request to here
    bool logged_on = false;
    bool refused = false;  // the connection or its upgrade failed
    bool cut = false;
    int online = 0;                  // storm users last heard online
};

// {"change_contact_state":{"id":N,"state":S,...}} -> id and state; false for anything else.
bool ParseNotice(const std::string& m, long& id, int& state)
{
    if (m.rfind("{\"change_contact_state\":", 0) != 0)
        return false;
    const size_t i = m.find("\"id\":"), st = m.find("\"state\":");
    if (i == std::string::npos || st == std::string::npos)
        return false;
    id = std::strtol(m.c_str() + i + 5, nullptr, 10);
    state = int(std::strtol(m.c_str() + st + 8, nullptr, 10));
    return true;
}

// `online` sessions log on first; then `storm` more log on spread over `spread_ms`, each staying
// on. Every session reads all along; a watcher (one of the first) is done once it has heard every
// storm user online. Reported: sessions cut, watchers that did not end with every storm user
// online, and the delivery of online notices (from the user's connect_request to the arrival).
void BM_PresenceStorm(benchmark::State& state)
{
    const int online = static_cast<int>(state.range(0)), storm = static_cast<int>(state.range(1));
    const int kSpreadMs = bench::Scaled(2000, 200);
    const int port = TheServer().port();
    const Fixture& f = Data();
    for (auto _ : state) {
        const int total = online + storm;
        std::vector<std::unique_ptr<StormPeer>> peers;
        for (int i = 0; i < total; ++i) {
            peers.push_back(std::make_unique<StormPeer>());
            peers.back()->state.assign(size_t(storm), 0);
        }
        std::vector<std::atomic<long long>> sent_ns(static_cast<size_t>(storm));
        std::atomic<int> watchers_done{0};
        std::atomic<bool> stop{false};
        const auto now_ns = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); };

        auto run = [&](int i, Clock::time_point when, std::atomic<int>* logged) {
            StormPeer& p = *peers[size_t(i)];
            std::this_thread::sleep_until(when);
            const bool in_storm = i >= online;
            const int storm_index = i - online;
            if (!p.ws.Connect(port)) {
                p.refused = true;
                if (logged)
                    logged->fetch_add(1);
                return;
            }
            if (in_storm)
                sent_ns[size_t(storm_index)] = now_ns();
            p.ws.SendText(R"({"connect_request":{"access_token":")" + f.storm_tokens[size_t(i)] +
                          R"(","control_instance_id":"storm-)" + std::to_string(i) + "\"}}");
            bool watcher_done = false;
            std::string m;
            for (;;) {
                if (!p.ws.ReadText(m)) {
                    if (stop.load())
                        break;
                    if (p.ws.closed()) {
                        p.cut = true;
                        break;
                    }
                    continue;  // quiet for a while
                }
                if (!p.logged_on && m.rfind("{\"conferences_list\"", 0) == 0) {
                    p.logged_on = true;
                    if (logged)
                        logged->fetch_add(1);
                }
                long id = 0;
                int st = 0;
                if (!ParseNotice(m, id, st) || id < kStormFirstId + online || id >= kStormFirstId + total)
                    continue;
                const size_t u = size_t(id - kStormFirstId - online);
                if (st == 2) {
                    p.delivery_ms.push_back(float(double(now_ns() - sent_ns[u].load()) / 1e6));
                    if (p.state[u] != 2)
                        ++p.online;
                } else if (p.state[u] == 2) {
                    --p.online;
                }
                p.state[u] = static_cast<signed char>(st);
                if (!in_storm && !watcher_done && p.online == storm) {
                    watcher_done = true;
                    watchers_done.fetch_add(1);
                }
            }
        };

        std::vector<std::thread> threads;
        std::atomic<int> logged{0};
        const auto t0 = Clock::now();
        for (int i = 0; i < online; ++i)  // the online sessions, a few at a time
            threads.emplace_back(run, i, t0 + std::chrono::milliseconds(i / 10), &logged);
        while (logged.load() < online && Clock::now() - t0 < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto storm_start = Clock::now() + std::chrono::milliseconds(100);
        for (int s = 0; s < storm; ++s)
            threads.emplace_back(run, online + s, storm_start + std::chrono::milliseconds(kSpreadMs) * s / storm,
                                 nullptr);
        while (watchers_done.load() < online && Clock::now() - storm_start < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double settled_s = std::chrono::duration<double>(Clock::now() - storm_start).count();
        state.SetIterationTime(settled_s);
        // Let the storm sessions take what is still on its way, then end every read.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop = true;
        for (auto& p : peers)
            p->ws.Shutdown();
        for (auto& t : threads)
            t.join();

        int cut = 0, wrong = 0, refused = 0;
        std::vector<float> delivery;
        for (int i = 0; i < total; ++i) {
            const StormPeer& p = *peers[size_t(i)];
            cut += p.cut ? 1 : 0;
            refused += p.refused ? 1 : 0;
            if (i < online && p.online != storm)
                ++wrong;
            delivery.insert(delivery.end(), p.delivery_ms.begin(), p.delivery_ms.end());
        }
        std::sort(delivery.begin(), delivery.end());
        const auto at = [&](double q) {
            return delivery.empty() ? 0.0 : double(delivery[std::min(delivery.size() - 1, size_t(q * delivery.size()))]);
        };
        state.counters["cut"] = cut;
        state.counters["refused"] = refused;
        state.counters["wrong_state"] = wrong;
        state.counters["settled_s"] = settled_s;
        state.counters["notices"] = double(delivery.size());
        state.counters["notice_p50_ms"] = at(0.50);
        state.counters["notice_p99_ms"] = at(0.99);
    }
}
void StormSizes(benchmark::internal::Benchmark* b)
{
    b->Args({20, 20});
    if (!bench::Smoke())
        b->Args({1000, 1000});
}
BENCHMARK(BM_PresenceStorm)
    ->Apply(StormSizes)
    ->ArgNames({"online", "logons"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_TokenLogonsAndMediaBesidePasswordLogons)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"password_logons"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A stranger's password logon while one account holds its bound of sessions ([Network]
// SessionsPerUser) and each of them sends connect_request again as soon as it is answered, against
// the same logon on the same server idle just before. Its own server with the default limits (every
// client comes from 127.0.0.1, so the address's shares are in play too) on its own main.db. The
// stranger's logons run one after the other, each on a fresh connection logged off after; the time
// is from connect_request to connect_response.
namespace resends {

const std::string kHolderPassword = "holder-pw";
const std::string kStrangerPassword = "stranger-pw";

// A password logon of `login` on the control instance `instance` (one per session of a user).
std::string PasswordRequest(const std::string& login, const std::string& password, const std::string& instance)
{
    return R"({"connect_request":{"login":")" + login + R"(","password":")" + password +
           R"(","control_instance_id":")" + instance + "\"}}";
}

// `count` logons of the stranger; the milliseconds to each connect_response, sorted, and failures.
std::vector<double> StrangerLogons(int port, int count, long& failed)
{
    std::vector<double> ms;
    const std::string request = PasswordRequest("stranger", kStrangerPassword, "bench-stranger");
    for (int i = 0; i < count; ++i) {
        const LogonTimes t = OneLogon(port, request);
        if (t.answer_us < 0)
            ++failed;
        else
            ms.push_back(double(t.answer_us) / 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

}  // namespace resends

void BM_PasswordLogonBesideAnAccountResendingLogons(benchmark::State& state)
{
    using namespace resends;
    const int bound = static_cast<int>(state.range(0)), logons = static_cast<int>(state.range(1));
    for (auto _ : state) {
        zvtest::ServerRun server;
        const std::string main_db = (server.dir() / "db" / "main.db").string();
        zvtest::MakeCurrentMainDb(main_db);
        for (const auto& [login, password] : {std::pair{"stranger", kStrangerPassword},
                                              std::pair{"holder", kHolderPassword}})
            zvtest::Sqlite(main_db, "insert into clients (name, login, password, type, number, grants, time_limit, "
                                    "creation_time) values ('" + std::string(login) + "', '" + login + "', '" +
                                        Processor::Password::Hash(password) + "', 1, 100, 1, 0, 1)");
        server.ini()["Network"]["SessionsPerUser"] = std::to_string(bound);
        server.ini()["Auth"]["JwtSecret"] = kSecret;
        if (!server.Start()) {
            state.SkipWithError("the server did not start");
            return;
        }
        const int port = server.port();
        long failed = 0;

        const auto idle = StrangerLogons(port, logons, failed);

        // The holder's sessions up to the bound, each logged on by password, and one more, refused.
        std::vector<std::string> requests;
        std::vector<std::unique_ptr<zvtest::WsClient>> held;
        for (int i = 0; i <= bound; ++i) {
            requests.push_back(PasswordRequest("holder", kHolderPassword, "bench-holder-" + std::to_string(i)));
            held.push_back(std::make_unique<zvtest::WsClient>(port));
            const auto answer = held.back()->Send(requests.back())
                                    ? held.back()->ReceiveUntil("connect_response", nullptr, std::chrono::seconds(30))
                                    : std::nullopt;
            if (!answer || (answer->find("\"result\":1") != std::string::npos) != (i < bound)) {
                state.SkipWithError(i < bound ? "a session within the bound was not logged on"
                                              : "a session past the bound was logged on");
                return;
            }
        }
        held.pop_back();
        std::atomic<bool> stop{false};
        std::atomic<long> answers{0}, lost{0};
        std::vector<std::thread> loops;
        for (size_t i = 0; i < held.size(); ++i)
            loops.emplace_back([&, c = held[i].get(), again = requests[i]] {
                while (!stop.load(std::memory_order_relaxed)) {
                    if (!c->Send(again) || !c->ReceiveUntil("connect_response", nullptr, std::chrono::seconds(10))) {
                        lost.fetch_add(1);
                        return;
                    }
                    answers.fetch_add(1, std::memory_order_relaxed);
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(bench::Scaled(500, 200)));
        const auto start = Clock::now();
        const long answers_before = answers.load();
        const auto loaded = StrangerLogons(port, logons, failed);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const long resent = answers.load() - answers_before;
        stop = true;
        for (auto& t : loops)
            t.join();
        state.SetIterationTime(seconds);

        if (idle.empty() || loaded.empty()) {
            state.SkipWithError("no logon of the stranger was answered");
            return;
        }
        const auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
        state.counters["idle_p50_ms"] = median(idle);
        state.counters["idle_max_ms"] = idle.back();
        state.counters["p50_ms"] = median(loaded);
        state.counters["max_ms"] = loaded.back();
        state.counters["ratio_p50"] = median(loaded) / median(idle);
        state.counters["ratio_max"] = loaded.back() / idle.back();
        state.counters["resends_per_s"] = double(resent) / seconds;
        state.counters["resends_lost"] = double(lost.load());
        state.counters["failed"] = double(failed);
        state.counters["worker_queue_full"] = double(zvtest::Count(server.Log(), "worker queue full"));
    }
}
BENCHMARK(BM_PasswordLogonBesideAnAccountResendingLogons)
    ->Args({bench::Scaled(32, 4), bench::Scaled(40, 3)})
    ->ArgNames({"sessions", "logons"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace
