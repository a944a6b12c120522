// A large conference through the real server, all on loopback: N participants log on (access
// tokens), join one conference and open a "video-subscribe" WebRTC peer for the camera of one
// publisher, whose 1200-byte H264 packets (100 a second, plain RTP to its translator) then reach
// every participant's browser (the transport's own client side: ICE check, DTLS, SRTP). The same
// scenario runs against this build's server and, in the same run, against another binary (the
// baseline), each on a fresh database, and their figures are printed side by side:
//   - setup: from the first participant's connection to the last one's DTLS handshake; joins:
//     from the first join request to the last join answer;
//   - join p50/p99: connect_to_conference_request to its answer; logon+join: connect_request to
//     the join's answer; offer: webrtc_offer to the answer with its candidate;
//   - CPU of the server per delivered packet, RSS of the server and its growth per subscriber
//     (from before the first participant to the end of the measurement), loss and reordering of
//     the packets the publisher sent during the measurement;
//   - conference lists and megabytes each participant received over the whole run.
// The participants are driven by a few threads, each setting up one participant after the other;
// the control connections of those already in are read all along on one epoll thread.
//
// Every participant is a listed member of the conference (a conference with members admits only
// them), so every conference list carries all of them.
//
//   conference_bench [--smoke] [--baseline PATH] [--server PATH] [--seconds S] [N...]
//     N: participants (default 100 500 1000); --smoke: 10 participants and a short measurement,
//     this build's server only unless --baseline is given; --server: the binary to measure
//     (default this build's); --seconds: the measurement's length (default 5).
#include "bench/support/BrowserReceiver.h"
#include "bench/support/Consent.h"
#include "bench/support/ProcessFigures.h"
#include "foundation/Db.h"
#include "hub/logon/tokens/AccessToken.h"
#include "media/transport/Packet.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/Server/WsClient.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/media/Peer.h"
#include "tests/support/TempDir.h"
#include "tests/webrtc/FakeBrowser.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kSecret = "conference-bench-secret";
const std::string kTag = "big";
constexpr size_t kPacket = 1200;
constexpr int kRate = 100;
constexpr int kKeyframeEvery = 25;  // packets: a subscriber's keyframe gate opens within 250 ms
constexpr int kClientThreads = 8;
constexpr auto kStepTimeout = 60s;  // one step of one participant's setup

struct Options {
    bool smoke = false;
    double seconds = 5;
    std::string server = zvtest::ServerBinary();
    std::string baseline;
    std::vector<int> ns;
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    const size_t i = std::min(v.size() - 1, size_t(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(i), v.end());
    return v[i];
}

// A main database with users 1 .. n + 1 (user 1, the publisher, founded conference "big") and
// each user's access token; every user is a listed member of the conference.
struct Scenario {
    zvtest::TempDir dir;
    std::string db;
    std::vector<std::string> tokens;  // by user id - 1

    explicit Scenario(int n)
    {
        db = (dir.path() / "main.db").string();
        zvtest::MakeCurrentMainDb(db);
        db::connection con(db::dbms::sqlite, db);
        db::transaction tr(con);
        tr.start();
        db::query q(con);
        q.prepare("insert into clients (id, login, password, name, number, type, grants, time_limit) values (?, ?, "
                  "'', ?, ?, 1, 0, 0)");
        const std::int64_t now = std::time(nullptr);
        for (int id = 1; id <= n + 1; ++id) {
            const std::string login = "p" + std::to_string(id);
            const std::string name = "Participant " + std::to_string(id);
            q.reset();
            q.set(0, id);
            q.set(1, login);
            q.set(2, name);
            q.set(3, 1000 + id);
            q.step();
            tokens.push_back(Processor::MakeServiceAccessToken({id, login, name, 0}, "", Processor::UserTokenScopes(),
                                                               kSecret, now, 86400));
        }
        q.close();
        db::query c(con);
        c.prepare("insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values (1, "
                  "'big', 'Big', '', 1, 0, 0, 0)");
        c.step();
        c.close();
        db::query m(con);
        m.prepare("insert into conference_clients (conference_id, client_id, rank, grants) values (1, ?, ?, 0)");
        for (int id = 1; id <= n + 1; ++id) {
            m.reset();
            m.set(0, id);
            m.set(1, id);
            m.step();
        }
        m.close();
        tr.commit();
    }
};

std::string Logon(const std::string& token, const std::string& instance)
{
    return json{{"connect_request", {{"access_token", token}, {"control_instance_id", instance}}}}.dump();
}

// The body of a message named `name`, or null.
json Body(const std::string& text, const std::string& name)
{
    const json j = json::parse(text, nullptr, false);
    return j.is_object() && j.contains(name) ? j[name] : json();
}

// The body of the next message named `name` on the connection (those before it are skipped).
std::optional<json> Await(zvtest::WsClient& ws, const std::string& name)
{
    const auto m = ws.ReceiveUntil("{\"" + name + "\"", nullptr, kStepTimeout);
    if (!m)
        return std::nullopt;
    return Body(*m, name);
}

// One participant: its control connection and its browser, with the times of its setup.
struct Participant {
    int id = 0;
    std::unique_ptr<zvtest::WsClient> ws;
    std::unique_ptr<rtctest::FakeBrowser> browser;
    Clock::time_point connect, logon_sent, join_sent, joined, offer_sent, answered, ready;
    bool ok = false;
    std::string failure;
    // Read by the drainer once the participant is in.
    uint64_t lists = 0, notices = 0, bytes = 0;
    bool cut = false;
};

// Reads the control connections of the participants that are in, all along, on one thread: the
// server's notices must not pile up against its pending limits. Counts what each received.
class Drainer {
public:
    Drainer() : epoll_(epoll_create1(EPOLL_CLOEXEC)), thread_([this] { Run(); }) {}
    ~Drainer()
    {
        stop_ = true;
        thread_.join();
        close(epoll_);
    }
    void Add(Participant& p)
    {
        epoll_event e{EPOLLIN | EPOLLRDHUP, {.ptr = &p}};
        epoll_ctl(epoll_, EPOLL_CTL_ADD, p.ws->fd(), &e);
    }

private:
    void Run()
    {
        epoll_event events[128];
        while (!stop_) {
            const int n = epoll_wait(epoll_, events, 128, 50);
            for (int i = 0; i < n; ++i) {
                auto& p = *static_cast<Participant*>(events[i].data.ptr);
                while (auto m = p.ws->ReceiveNow()) {
                    p.bytes += m->size();
                    if (m->rfind("{\"conferences_list\"", 0) == 0)
                        ++p.lists;
                    else
                        ++p.notices;
                }
                if (!p.ws->open()) {
                    p.cut = true;
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, p.ws->fd(), nullptr);
                }
            }
        }
    }

    const int epoll_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The publisher's camera: logged on, joined, announced; its RTP to the translator from a UDP
// socket of 127.0.0.1 (the session's host), numbered from 0, once that socket answered the
// translator's challenge (as it answers those that come while it streams).
class Publisher {
public:
    bool Open(int port, const std::string& token)
    {
        ws_ = std::make_unique<zvtest::WsClient>(port);
        if (!ws_->open() || !ws_->Send(Logon(token, "bench-publisher")))
            return false;
        const auto answer = Await(*ws_, "connect_response");
        if (!answer || answer->value("result", 0) != 1)
            return false;
        secret_ = answer->value("session_secret", "");
        ws_->Send(json{{"connect_to_conference_request", {{"tag", kTag}, {"has_camera", true}}}}.dump());
        const auto joined = Await(*ws_, "connect_to_conference_response");
        if (!joined || joined->value("result", 0) != 1)
            return false;
        ws_->Send(R"({"device_params":{"device_type":1,"name":"camera"}})");
        const auto params = Await(*ws_, "device_params");
        if (!params)
            return false;
        device_ = params->value("id", 0u);
        ssrc_ = params->value("ssrc", 0u);
        ws_->Send(json{{"device_connect",
                        {{"device_type", 1}, {"device_id", device_}, {"author_ssrc", ssrc_}, {"name", "camera"},
                         {"resolution", 47187200}}}}
                      .dump());
        for (;;) {
            const auto connected = Await(*ws_, "device_connect");
            if (!connected)
                return false;
            if (connected->value("connect_type", 0) == 1) {
                port_ = connected->value("port", 0);
                break;
            }
        }
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (port_ == 0 || connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            !mediatest::IntroduceFrom(fd_, a, ssrc_, secret_))
            return false;
        self_.ws = std::move(ws_);
        drainer_.Add(self_);
        thread_ = std::thread([this] { Stream(); });
        return true;
    }
    ~Publisher()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    uint32_t device() const { return device_; }
    // The sequence number the next packet gets.
    uint16_t next() const { return next_.load(); }

private:
    void Stream()
    {
        std::vector<uint8_t> p(kPacket, 0x41);
        p[0] = 0x80;
        p[1] = 96;
        Transport::WriteBE32(p.data() + 8, ssrc_);
        const auto start = Clock::now();
        for (uint32_t i = 0; !stop_; ++i) {
            const uint16_t seq = next_.load();
            Transport::WriteBE16(p.data() + 2, seq);
            Transport::WriteBE32(p.data() + 4, zvbench::NowUs());  // the send time rides in the clear header
            p[12] = i % kKeyframeEvery == 0 ? 0x65 : 0x41;         // an IDR slice now and then
            [[maybe_unused]] ssize_t n = send(fd_, p.data(), p.size(), 0);
            next_.store(uint16_t(seq + 1));
            mediatest::Bytes in(64);
            for (ssize_t got; (got = recv(fd_, in.data(), in.size(), MSG_DONTWAIT)) > 0;) {
                in.resize(size_t(got));
                if (mediatest::IsChallenge(in)) {
                    const auto reply = mediatest::AnswerTo(in, secret_);
                    [[maybe_unused]] ssize_t r = send(fd_, reply.data(), reply.size(), 0);
                }
                in.resize(64);
            }
            std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000ull / kRate));
        }
    }

    std::unique_ptr<zvtest::WsClient> ws_;
    Participant self_;  // its control connection, read by the drainer
    Drainer drainer_;
    uint32_t device_ = 0, ssrc_ = 0;
    std::string secret_;  // its session's, which its answers to the translator's challenges are made under
    uint16_t port_ = 0;
    int fd_ = -1;
    std::atomic<uint16_t> next_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Logon, join, the publisher's camera announced, the offer answered, ICE and DTLS done.
void SetUp(Participant& p, int port, const std::string& token, uint32_t camera)
{
    const auto fail = [&](const std::string& what) { p.failure = what; };
    p.connect = Clock::now();
    p.ws = std::make_unique<zvtest::WsClient>(port);
    if (!p.ws->open())
        return fail("upgrade");
    p.logon_sent = Clock::now();
    p.ws->Send(Logon(token, "bench-" + std::to_string(p.id)));
    const auto answer = Await(*p.ws, "connect_response");
    if (!answer || answer->value("result", 0) != 1)
        return fail("logon");
    p.join_sent = Clock::now();
    p.ws->Send(json{{"connect_to_conference_request", {{"tag", kTag}}}}.dump());
    const auto joined = Await(*p.ws, "connect_to_conference_response");
    if (!joined || joined->value("result", 0) != 1)
        return fail("join (" + (joined ? joined->dump() : std::string("no answer")) + ")");
    p.joined = Clock::now();
    json cam;
    while (cam.is_null()) {
        const auto d = Await(*p.ws, "device_connect");
        if (!d)
            return fail("the camera's announcement");
        if (d->value("connect_type", 0) == 2 && d->value("device_id", 0u) == camera)
            cam = *d;
    }
    p.browser = std::make_unique<rtctest::FakeBrowser>();
    p.offer_sent = Clock::now();
    p.ws->Send(json{{"webrtc_offer",
                     {{"peer_id", "camera"},
                      {"conference_tag", kTag},
                      {"scope", "video-subscribe"},
                      {"sdp", p.browser->offer("recvonly")},
                      {"device_id", cam.value("device_id", 0u)},
                      {"author_ssrc", cam.value("author_ssrc", 0u)},
                      {"receiver_ssrc", cam.value("receiver_ssrc", 0u)},
                      {"port", cam.value("port", 0)}}}}
                   .dump());
    std::string sdp;
    unsigned server_port = 0;
    const auto deadline = Clock::now() + kStepTimeout;
    while ((sdp.empty() || !server_port) && Clock::now() < deadline) {
        const auto m = p.ws->Receive(kStepTimeout);
        if (!m)
            break;
        if (m->rfind("{\"webrtc_answer\"", 0) == 0) {
            sdp = Body(*m, "webrtc_answer").value("sdp", "");
            if (sdp.empty())
                return fail("the offer (refused)");
        } else if (m->rfind("{\"webrtc_ice_candidate\"", 0) == 0) {
            const json c = Body(*m, "webrtc_ice_candidate");
            const std::string line = c.contains("candidate") && c["candidate"].is_object()
                                         ? c["candidate"].value("candidate", "")
                                         : c.value("candidate", "");
            char address[64];
            unsigned candidate_port = 0;
            if (std::sscanf(line.c_str(), "candidate:%*s %*u %*s %*u %63s %u", address, &candidate_port) == 2)
                server_port = candidate_port;
        }
    }
    if (sdp.empty() || !server_port)
        return fail("the answer");
    p.answered = Clock::now();
    p.browser->useAnswer(sdp, uint16_t(server_port));
    bool checked = false;
    for (int i = 0; i < 5 && !checked; ++i)
        checked = p.browser->check(true);
    if (!checked || !p.browser->handshake())
        return fail("ICE or DTLS");
    p.ready = Clock::now();
    p.ok = true;
}

struct Figures {
    bool started = false;
    int n = 0, ready = 0;
    double setup_s = 0, joins_s = 0;
    double join_p50 = 0, join_p99 = 0, logon_join_p50 = 0, logon_join_p99 = 0, offer_p50 = 0, offer_p99 = 0;
    double cpu_us = 0, rss_mb = 0, rss_kb_per_sub = 0, loss = 0;
    uint64_t reordered = 0, cut = 0;
    double lists = 0, mb = 0;
    std::string first_failure;
};

Figures Run(const std::string& binary, int n, const Options& o)
{
    Figures f;
    f.n = n;
    Scenario scenario(n);
    zvtest::ServerRun server(binary);
    // Every participant comes from 127.0.0.1: with nobody else asking, it may hold every place.
    server.ini()["System"] = {{"Threads", "4"}, {"WorkerQueue", "4096"}};
    server.ini()["Db"]["MainDb"] = scenario.db;
    server.ini()["Auth"] = {{"JwtSecret", kSecret}};
    server.ini()["WebRTC"] = {{"BindAddress", "127.0.0.1"}, {"AdvertiseAddress", "127.0.0.1"}};
    if (!server.Start()) {
        f.first_failure = "the server did not start: " + binary;
        return f;
    }
    f.started = true;
    const pid_t pid = server.process().pid();
    const int port = server.port();

    Publisher publisher;
    if (!publisher.Open(port, scenario.tokens[0])) {
        f.first_failure = "the publisher";
        return f;
    }
    std::this_thread::sleep_for(200ms);
    const long rss_before = zvbench::RssKb(pid);

    std::vector<std::unique_ptr<Participant>> people;
    for (int i = 0; i < n; ++i) {
        people.push_back(std::make_unique<Participant>());
        people.back()->id = i + 2;
    }
    auto drainer = std::make_unique<Drainer>();
    // Consent: every browser in renews it every two seconds, as browsers do.
    auto consent = std::make_unique<zvbench::Consent>();
    const auto start = Clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t)
        clients.emplace_back([&] {
            for (int i; (i = next++) < n;) {
                Participant& p = *people[size_t(i)];
                SetUp(p, port, scenario.tokens[size_t(p.id - 1)], publisher.device());
                if (p.ws && p.ws->open())
                    drainer->Add(p);
                if (p.ok)
                    consent->Add(p.browser.get());
            }
        });
    for (auto& c : clients)
        c.join();

    std::vector<double> join, logon_join, offer;
    Clock::time_point first_join = Clock::time_point::max(), last_joined{}, last_ready{};
    std::vector<int> fds;
    for (const auto& p : people) {
        if (!p->ok) {
            if (f.first_failure.empty())
                f.first_failure = "participant " + std::to_string(p->id) + ": " + p->failure;
            continue;
        }
        ++f.ready;
        join.push_back(Ms(p->joined - p->join_sent));
        logon_join.push_back(Ms(p->joined - p->logon_sent));
        offer.push_back(Ms(p->answered - p->offer_sent));
        first_join = std::min(first_join, p->join_sent);
        last_joined = std::max(last_joined, p->joined);
        last_ready = std::max(last_ready, p->ready);
        fds.push_back(p->browser->fd());
        int size = 4 << 20;  // as a browser's: the receiving side is not what is measured
        setsockopt(p->browser->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (f.ready > 0) {
        f.setup_s = std::chrono::duration<double>(last_ready - start).count();
        f.joins_s = std::chrono::duration<double>(last_joined - first_join).count();
    }
    f.join_p50 = Quantile(join, 0.5);
    f.join_p99 = Quantile(join, 0.99);
    f.logon_join_p50 = Quantile(logon_join, 0.5);
    f.logon_join_p99 = Quantile(logon_join, 0.99);
    f.offer_p50 = Quantile(offer, 0.5);
    f.offer_p99 = Quantile(offer, 0.99);

    if (!fds.empty()) {
        // Until every browser has had media (its gate opened on a keyframe), and what queued up
        // meanwhile is read.
        {
            zvbench::BrowserReceiver warm;
            warm.Start(fds);
            const auto deadline = Clock::now() + (o.smoke ? 10s : 30s);
            while (warm.reached.load() < fds.size() && Clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            std::this_thread::sleep_for(300ms);
        }
        zvbench::BrowserReceiver receiver;
        receiver.Start(fds);
        std::this_thread::sleep_for(100ms);
        const double cpu_before = zvbench::CpuSeconds(pid);
        const uint16_t first = publisher.next();
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        const uint16_t sent = uint16_t(publisher.next() - first);
        std::this_thread::sleep_for(300ms);  // the last of them arrive
        const double cpu = zvbench::CpuSeconds(pid) - cpu_before;
        f.rss_mb = double(zvbench::RssKb(pid)) / 1024.0;
        f.rss_kb_per_sub = double(zvbench::RssKb(pid) - rss_before) / double(fds.size());
        receiver.Stop();
        const uint64_t delivered = receiver.Delivered(first, sent);
        const double expected = double(sent) * double(fds.size());
        f.cpu_us = cpu * 1e6 / double(std::max<uint64_t>(delivered, 1));
        f.loss = expected > 0 ? 1.0 - double(delivered) / expected : 1.0;
        f.reordered = receiver.reordered.load();
    }
    consent.reset();
    drainer.reset();
    for (const auto& p : people) {
        f.lists += double(p->lists);
        f.mb += double(p->bytes) / 1048576.0;
        f.cut += p->cut ? 1 : 0;
    }
    f.lists /= std::max(1, n);
    f.mb /= std::max(1, n);
    return f;
}

void Print(const char* which, const Figures& f)
{
    if (!f.started) {
        std::printf("%6d %-9s %s\n", f.n, which, f.first_failure.c_str());
        return;
    }
    std::printf("%6d %-9s %6d %8.2f %8.2f %8.1f %8.1f %8.1f %8.1f %8.1f %8.1f %8.2f %8.1f %8.0f %7.3f %9llu %6llu "
                "%8.1f %8.2f\n",
                f.n, which, f.ready, f.setup_s, f.joins_s, f.join_p50, f.join_p99, f.logon_join_p50, f.logon_join_p99,
                f.offer_p50, f.offer_p99, f.cpu_us, f.rss_mb, f.rss_kb_per_sub, 100.0 * f.loss,
                static_cast<unsigned long long>(f.reordered), static_cast<unsigned long long>(f.cut), f.lists, f.mb);
    if (!f.first_failure.empty())
        std::printf("       %-9s first failure: %s\n", which, f.first_failure.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke")
            o.smoke = true;
        else if (a == "--baseline" && i + 1 < argc)
            o.baseline = argv[++i];
        else if (a == "--server" && i + 1 < argc)
            o.server = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            o.seconds = std::atof(argv[++i]);
        else if (std::atoi(a.c_str()) > 0)
            o.ns.push_back(std::atoi(a.c_str()));
        else {
            std::fprintf(stderr,
                         "usage: conference_bench [--smoke] [--baseline PATH] [--server PATH] "
                         "[--seconds S] [N...]\n");
            return 2;
        }
    }
    if (o.ns.empty())
        o.ns = o.smoke ? std::vector<int>{10} : std::vector<int>{100, 500, 1000};
    if (o.smoke)
        o.seconds = std::min(o.seconds, 0.5);
    // Each participant holds a control connection and a browser socket here, and the server a
    // connection and two sockets for it (the server inherits the limit).
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    std::printf("conference \"%s\", every participant a member; server %s%s%s\n", kTag.c_str(), o.server.c_str(), o.baseline.empty() ? "" : "; baseline ", o.baseline.c_str());
    std::printf("%6s %-9s %6s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %7s %9s %6s %8s %8s\n", "N", "server", "ready",
                "setup s", "joins s", "join p50", "join p99", "l+j p50", "l+j p99", "offr p50", "offr p99", "us/pkt",
                "RSS MB", "KB/sub", "loss %", "reordered", "cut", "lists", "MB/part");
    bool failed = false;
    for (int n : o.ns) {
        const Figures mine = Run(o.server, n, o);
        Print("this", mine);
        failed = failed || !mine.started || mine.ready < n || mine.loss > 0.5;
        if (!o.baseline.empty())
            Print("baseline", Run(o.baseline, n, o));
    }
    return failed ? 1 : 0;
}
