#include "tests/Server/soak/Soak.h"

#include <sys/epoll.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tests/Server/ConferenceTestSupport.h"

namespace soak {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using conftest::Flag;
using conftest::Name;

constexpr int kCamera = 1;
constexpr auto kGrid = 250ms;  // actions start on a common grid, so that joins and announcements race

// A camera being published: the sender thread sends from its author's socket while `sending`.
struct Published {
    std::uint32_t ssrc = 0;
    std::uint32_t device = 0;
    int author = 0;
    int fd = -1;
    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> sending{false};
    std::atomic<std::uint64_t> sent{0};  // packets sent so far; the next one carries this index
    Clock::time_point announced_at;        // when its device_connect was sent (set before it is shared)
};

// A receiver's open window for one author SSRC: the packets from index `first` on, as they arrive.
struct OpenWindow {
    std::uint32_t device = 0;
    std::uint32_t receiver_ssrc = 0;
    std::uint16_t port = 0;
    int author = 0;  // user id
    std::shared_ptr<Published> published;
    std::uint64_t first = 0;
    std::vector<bool> got;
    std::uint64_t duplicates = 0;
    std::int64_t last = -1;  // index of the newest packet that arrived
    double opened_s = 0;
};

struct ClientState {
    int index = 0;
    std::int64_t user_id = 0;
    std::string login;
    std::string tag;
    bool publisher = false;
    std::string host;  // its IPv4 host: its RTP and its WebSockets over IPv4 come from there
    int udp = -1;
    std::mt19937 rng;

    // The receive thread and the client's own thread share the windows, and the session's secret
    // (which the receive thread answers the translators' challenges under).
    std::mutex mutex;
    std::unordered_map<std::uint32_t, OpenWindow> windows;  // by author SSRC
    std::string secret;
    std::unordered_set<std::uint32_t> missing;  // author SSRCs found unannounced (noted once)
    // The client's own thread only: every (author SSRC, receiver SSRC) it was announced.
    std::unordered_set<std::uint64_t> told;

    // The client's own thread only.
    std::unique_ptr<conftest::WsConnection> ws;
    std::unique_ptr<conftest::WsConnection> abandoned;  // left behind by a silent drop
    bool in_conference = false;
    bool joining = false;  // announcements may come before the join's answer
    // Joining a conference the server says the client is in already: that join announces every
    // device afresh, so what came before its answer (its own devices, announced by the join cut
    // short) is passed over.
    bool rejoining = false;
    Clock::time_point joined_at, left_at;
    // The last drop, and the logon that followed it: what the server announced in between reaches
    // the client when it is back.
    Clock::time_point dropped_at, back_at;
    bool away = false;
    std::int64_t connection_id = 0;
    std::string token;
    bool dual_stack = false;
    bool over_ipv6 = false;  // the WebSocket of the current connection
    // Over IPv6, the blob channel that proves the session holds the IPv4 address its RTP comes from.
    std::unique_ptr<conftest::WsConnection> channel;
    std::shared_ptr<Published> camera;
    std::unordered_map<std::uint32_t, std::uint32_t> device_ssrc;  // announced device -> author SSRC
    // Answers awaited by the client's thread.
    std::optional<json> logon, join, params, confirmation;
};

// A hello is as long as a challenge, or it asks for none.
std::string RtpPacket(std::uint32_t ssrc, std::uint64_t index, bool hello)
{
    std::string p(20, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = 96;
    p[2] = static_cast<char>((index >> 8) & 0xFF);
    p[3] = static_cast<char>(index & 0xFF);
    for (int i = 0; i < 4; ++i)
        p[8 + i] = static_cast<char>((ssrc >> (24 - 8 * i)) & 0xFF);
    if (!hello)
        for (int i = 0; i < 8; ++i)
            p[12 + i] = static_cast<char>((index >> (56 - 8 * i)) & 0xFF);
    return p;
}

std::uint64_t ReadBE(const unsigned char* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

void SendUdp(int fd, std::uint16_t port, const std::string& data)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

int OpenUdp(const std::string& host)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

Sample ReadProc(pid_t pid, double at_s)
{
    Sample s;
    s.at_s = at_s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:")
            status >> s.rss_kb;
        else if (key == "Threads:")
            status >> s.threads;
        status.ignore(1 << 12, '\n');
    }
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (e->d_name[0] != '.')
                ++s.fds;
        ::closedir(dir);
    }
    return s;
}

class Soak {
public:
    explicit Soak(const Options& options) : opt_(options), margin_(std::max(1, options.packets_per_second / 5)) {}

    Report Run()
    {
        if (!Prepare())
            return std::move(report_);
        start_ = Clock::now();
        const auto wall_now = std::chrono::system_clock::now();
        const std::time_t wall = std::chrono::system_clock::to_time_t(wall_now);
        char text[32];
        std::strftime(text, sizeof text, "%H:%M:%S", std::gmtime(&wall));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now.time_since_epoch()).count() % 1000;
        report_.started_at = fmt::format("{}.{:03d}", text, ms);
        end_ = start_ + opt_.duration;
        std::thread sampler([this] { Sample(); });
        std::thread receiver([this] { Receive(); });
        std::thread sender([this] { Send(); });
        std::vector<std::thread> threads;
        for (auto& c : clients_)
            threads.emplace_back([this, &c] { ClientLoop(*c); });
        for (auto& t : threads)
            t.join();
        running_ = false;
        sender.join();
        std::this_thread::sleep_for(300ms);  // the last packets on their way
        for (auto& c : clients_)
            CloseAll(*c);
        receiving_ = false;
        receiver.join();
        sampler.join();
        for (auto& c : clients_) {
            c->channel.reset();
            c->ws.reset();
        }
        Finish();
        return std::move(report_);
    }

private:
    bool Prepare()
    {
        const std::string db = (server_.dir() / "db" / "main.db").string();
        zvtest::MakeCurrentMainDb(db);
        const std::string hash = Processor::Password::Hash("soak-pw");
        const int conferences = (opt_.clients + opt_.conference_size - 1) / opt_.conference_size;
        // User 1 founds every conference and never comes, so that no leave ends one.
        std::string sql = "begin;";
        for (int i = 0; i <= opt_.clients; ++i)
            sql += fmt::format("insert into clients (id, login, password, name, number, type, grants, time_limit, "
                               "creation_time) values ({0}, 'soak{0}', '{1}', 'Soak {0}', {2}, 1, 0, 0, 0);",
                               i + 1, hash, 1000 + i);
        for (int k = 0; k < conferences; ++k)
            sql += fmt::format("insert into conferences (id, tag, name, descr, founder_id, type, grants, "
                               "creation_time) values ({0}, 'soak-{0}', 'Soak {0}', '', 1, 1, 0, 0);",
                               k + 1);
        for (int i = 0; i < opt_.clients; ++i)
            sql += fmt::format("insert into conference_clients (conference_id, client_id, rank, grants) values ({}, "
                               "{}, {}, 0);",
                               i / opt_.conference_size + 1, i + 2, i % opt_.conference_size + 1);
        sql += "commit;";
        const auto r = zvtest::Run({"sqlite3", db, sql});
        if (r.exit_code != 0) {
            report_.server_log_tail = "sqlite3: " + r.err;
            return false;
        }
        const int translators = conftest::FreeUdpPorts(2);
        server_.ini()["Auth"]["JwtSecret"] = "soak-secret-5c1d";
        server_.ini()["Translator"] = {{"StartPort", std::to_string(translators)}, {"Count", "2"}};
        server_.ini()["Network"]["BindAddress"] = "127.0.0.1";
        // Every client comes from the same address, all at once: with nobody else asking, it may
        // hold every place (enough of them not logged on for all its connections at once).
        server_.ini()["Network"]["PendingLogons"] = std::to_string(std::max(4096, 2 * opt_.clients + 16));
        server_.ini()["System"]["Threads"] = std::to_string(opt_.server_threads);
        server_.ini()["User"]["LogLevel"] = std::to_string(opt_.server_log_level);
        if (opt_.dual_stack)
            server_.ini()["Network"]["UseIPv6"] = "1";
        if (!server_.Start()) {
            report_.server_log_tail = Tail(server_.Log());
            return false;
        }
        report_.server_started = true;

        std::mt19937 seeder(opt_.seed);
        for (int i = 0; i < opt_.clients; ++i) {
            auto c = std::make_unique<ClientState>();
            c->index = i;
            c->user_id = i + 2;
            c->login = fmt::format("soak{}", i + 2);
            c->tag = fmt::format("soak-{}", i / opt_.conference_size + 1);
            c->publisher = (i % opt_.conference_size) < opt_.publishers * opt_.conference_size;
            c->host = opt_.clients_on_server_host ? std::string("127.0.0.1")
                                                  : fmt::format("127.1.{}.{}", i / 250, i % 250 + 1);
            c->udp = OpenUdp(c->host);
            c->dual_stack = i % 4 == 3 && opt_.dual_stack;
            c->rng.seed(seeder());
            clients_.push_back(std::move(c));
        }
        restores_.resize(clients_.size());
        return true;
    }

    double Seconds(Clock::time_point t) const { return std::chrono::duration<double>(t - start_).count(); }

    Clock::time_point OnGrid(Clock::time_point t) const
    {
        const auto steps = (t - start_ + kGrid - 1ns) / kGrid;
        return start_ + steps * kGrid;
    }

    Clock::time_point After(ClientState& c, std::chrono::milliseconds lo, std::chrono::milliseconds hi)
    {
        std::uniform_int_distribution<long> d(lo.count(), std::max(lo.count(), hi.count()));
        return OnGrid(Clock::now() + std::chrono::milliseconds(d(c.rng)));
    }

    // --- A client ---

    void ClientLoop(ClientState& c)
    {
        // The first password logons are spread out: each costs the server a password hash.
        std::this_thread::sleep_for(c.index * 25ms);
        if (!Logon(c))
            return;
        auto join_at = After(c, 0ms, 3000ms);
        auto leave_at = Clock::time_point::max();
        auto drop_at = After(c, opt_.drop_min, opt_.drop_max);
        auto restart_at = Clock::time_point::max();
        while (Clock::now() < end_) {
            const auto now = Clock::now();
            // A client whose connection the server closed comes back at once, as after a drop.
            const bool closed = c.away && c.ws && c.ws->closed();
            if (!closed && !c.in_conference && now >= join_at) {
                Join(c);
                leave_at = After(c, opt_.stay_min, opt_.stay_max);
                if (c.publisher)
                    restart_at = After(c, opt_.restart_min, opt_.restart_max);
                join_at = Clock::time_point::max();
            } else if (!closed && c.in_conference && now >= leave_at) {
                Leave(c);
                join_at = After(c, opt_.away_min, opt_.away_max);
                leave_at = restart_at = Clock::time_point::max();
            } else if (!closed && c.in_conference && c.publisher && now >= restart_at) {
                Unpublish(c);
                Publish(c);
                restart_at = After(c, opt_.restart_min, opt_.restart_max);
            } else if (closed || now >= drop_at) {
                if (!(closed ? Restore(c) : DropAndRestore(c)))
                    return;
                drop_at = After(c, opt_.drop_min, opt_.drop_max);
                if (!c.in_conference) {
                    leave_at = restart_at = Clock::time_point::max();
                } else if (leave_at == Clock::time_point::max()) {
                    leave_at = After(c, opt_.stay_min, opt_.stay_max);
                    if (c.publisher)
                        restart_at = After(c, opt_.restart_min, opt_.restart_max);
                }
            } else if (!c.in_conference && join_at == Clock::time_point::max()) {
                join_at = After(c, opt_.away_min, opt_.away_max);  // the conference ended under it
            }
            // A time that no longer applies (a place lost under the client) must not keep it
            // from reading.
            const auto soon = Clock::now() + 20ms;
            Pump(c, std::max(soon, std::min({join_at, leave_at, drop_at, restart_at, end_, soon + 230ms})));
            CheckMissing(c);  // once what came has been read
        }
        if (c.camera)
            c.camera->sending = false;
    }

    // The first logon gives a password; a client coming back presents its access token, as
    // clients do.
    static std::string LogonRequest(const ClientState& c)
    {
        json request = {{"client_version", 612}, {"control_instance_id", "soak-instance-" + c.login}};
        if (c.token.empty()) {
            request["login"] = c.login;
            request["password"] = "soak-pw";
        } else {
            request["access_token"] = c.token;
        }
        return json{{"connect_request", request}}.dump();
    }

    // Where the client's connection of the moment comes from: its IPv4 host, or ::1.
    static const char* From(const ClientState& c) { return c.over_ipv6 ? nullptr : c.host.c_str(); }

    bool Logon(ClientState& c)
    {
        // A dual-stack client reaches the server over either family; its RTP stays on IPv4.
        c.over_ipv6 = c.dual_stack && std::bernoulli_distribution(0.5)(c.rng);
        c.ws = std::make_unique<conftest::WsConnection>(server_.port(), "/", "", c.over_ipv6, From(c));
        c.logon.reset();
        c.ws->SendText(LogonRequest(c));
        if (!Await(c, c.logon, 60s) || (*c.logon)["result"] != 1) {
            Count(&Report::command_timeouts);
            Note(fmt::format("client {} could not log on: {}", c.user_id, c.logon ? c.logon->dump() : "no answer"));
            return false;
        }
        Count(&Report::logons);
        c.connection_id = (*c.logon).value("connection_id", std::int64_t{0});
        {
            std::lock_guard lock(c.mutex);
            c.secret = (*c.logon).value("session_secret", std::string());
        }
        if (c.token.empty())
            c.token = (*c.logon).value("access_token", std::string());
        // The server takes media from the other family than the WebSocket's only from an address
        // the session proved it holds: a channel of its own logged on from there.
        c.channel.reset();
        if (c.over_ipv6 && !ProveIPv4(c)) {
            Count(&Report::command_timeouts);
            Note(fmt::format("client {} could not open its blob channel over IPv4", c.user_id));
            return false;
        }
        return true;
    }

    bool ProveIPv4(ClientState& c)
    {
        c.channel = std::make_unique<conftest::WsConnection>(server_.port(), "/", "", false, c.host.c_str());
        c.channel->SendText(
            json{{"connect_request", {{"channel_type", 2}, {"access_token", c.token}}}}.dump());
        for (const auto& m : c.channel->Until("connect_response", 60s)) {
            const json j = json::parse(m, nullptr, false);
            if (j.is_object() && j.contains("connect_response"))
                return j["connect_response"].value("result", 0) == 1;
        }
        return false;
    }

    // What a traced client sends (">") and receives ("<"), on standard error.
    void Trace(const ClientState& c, const std::string& what) const
    {
        if (opt_.trace == c.user_id || opt_.trace == -1)
            std::fprintf(stderr, "%8.3f %lld %s\n", Seconds(Clock::now()), static_cast<long long>(c.user_id), what.c_str());
    }

    static std::string JoinRequest(const ClientState& c)
    {
        return json{{"connect_to_conference_request",
                     {{"tag", c.tag}, {"has_camera", c.publisher}, {"has_microphone", false},
                      {"has_demonstration", false}}}}
            .dump();
    }

    void Join(ClientState& c)
    {
        Trace(c, "> join");
        c.join.reset();
        c.joining = true;
        c.ws->SendText(JoinRequest(c));
        const bool answered = Await(c, c.join, 10s);
        c.joining = false;
        if (!answered) {
            Timeout(c, "join");
            CloseAll(c);
            return;
        }
        if ((*c.join)["result"] != 1) {
            CloseAll(c);
            Count(&Report::refused_joins);
            Note(fmt::format("client {} could not join {}: {}", c.user_id, c.tag, c.join->dump()));
            return;
        }
        c.in_conference = true;
        c.joined_at = Clock::now();
        Count(&Report::joins);
        if (c.publisher)
            Publish(c);
    }

    void Publish(ClientState& c)
    {
        c.params.reset();
        c.ws->SendText(json{{"device_params", {{"device_type", kCamera}, {"name", "cam"}}}}.dump());
        if (!Await(c, c.params, 10s))
            return Timeout(c, "device_params");
        auto camera = std::make_shared<Published>();
        camera->device = (*c.params)["id"];
        camera->ssrc = (*c.params)["ssrc"];
        camera->author = static_cast<int>(c.user_id);
        camera->fd = c.udp;
        camera->announced_at = Clock::now();  // set before other threads can see the camera
        {
            std::lock_guard lock(registry_mutex_);
            registry_[camera->ssrc] = camera;
        }
        c.camera = camera;
        c.confirmation.reset();
        Trace(c, "> device_connect " + std::to_string(camera->device));
        c.ws->SendText(json{{"device_connect",
                             {{"device_type", kCamera},
                              {"device_id", camera->device},
                              {"author_ssrc", camera->ssrc},
                              {"name", "cam"},
                              {"resolution", 47187200}}}}
                           .dump());
        if (!Await(c, c.confirmation, 10s))
            return Timeout(c, "device_connect");
        camera->port = static_cast<std::uint16_t>((*c.confirmation)["port"].get<int>());
        camera->sending = true;
        Count(&Report::camera_announcements);
    }

    void Unpublish(ClientState& c)
    {
        if (!c.camera)
            return;
        c.camera->sending = false;
        if (c.ws && !c.ws->closed())
            c.ws->SendText(json{{"device_disconnect", {{"type", kCamera}, {"device_id", c.camera->device}}}}.dump());
        std::lock_guard lock(registry_mutex_);
        registry_.erase(c.camera->ssrc);
        c.camera.reset();
    }

    void Leave(ClientState& c)
    {
        Trace(c, "> leave");
        // Announcements still on their way belong to the conference left.
        c.in_conference = false;
        c.left_at = Clock::now();
        Unpublish(c);
        CloseAll(c);
        c.ws->SendText(R"({"disconnect_from_conference":{}})");
        Count(&Report::leaves);
    }

    bool DropAndRestore(ClientState& c)
    {
        // Every other drop is silent, as when a network goes away: the server hears nothing and
        // the old connection is still open when the client comes back; it is closed only later.
        const bool silent = std::bernoulli_distribution(0.5)(c.rng);
        // A quarter of the drops cut a command short and come back at once: the server may
        // still be working on the command when the client is back.
        const bool hasty = std::bernoulli_distribution(0.25)(c.rng);
        if (hasty) {
            Count(&Report::hasty_drops);
            c.ws->SendText(c.in_conference ? R"({"disconnect_from_conference":{}})" : JoinRequest(c));
            if (c.in_conference) {
                c.in_conference = false;
                c.left_at = Clock::now();
                Unpublish(c);
                CloseAll(c);
            }
        }
        Trace(c, silent ? "> silent drop" : "> drop");
        c.dropped_at = Clock::now();
        c.away = true;
        c.abandoned.reset();
        if (silent)
            c.abandoned = std::move(c.ws);
        else
            c.ws->Drop();
        Count(silent ? &Report::silent_drops : &Report::drops);
        std::uniform_int_distribution<long> d(opt_.restore_min.count(), opt_.restore_max.count());
        if (!hasty)
            std::this_thread::sleep_for(std::chrono::milliseconds(d(c.rng)));
        if (std::bernoulli_distribution(0.2)(c.rng)) {
            // A flaky network: the first attempt asks to log on and is gone before the answer.
            Trace(c, "> logon and drop");
            conftest::WsConnection lost(server_.port(), "/", "", c.over_ipv6, From(c));
            lost.SendText(LogonRequest(c));
            lost.Drop();
            Count(&Report::lost_logons);
            std::this_thread::sleep_for(std::chrono::milliseconds(d(c.rng)));
        }
        return Restore(c);
    }

    // The client logs on again on a new connection and takes its session over.
    bool Restore(ClientState& c)
    {
        const std::int64_t connection_id = c.connection_id;
        const bool was_ipv6 = c.over_ipv6;
        if (!Logon(c))
            return false;
        const json& r = *c.logon;
        if (Flag(r, "reset_media_transport")) {
            // Only a client whose address changed (here: its family) is asked to announce its
            // media addresses again.
            Count(was_ipv6 == c.over_ipv6 ? &Report::media_resets : &Report::family_changes);
            if (was_ipv6 == c.over_ipv6)
                Note(fmt::format("client {} was asked to reset its media transport", c.user_id));
            SayHelloAgain(c);
        }
        // The stale session was taken over when the connection id stayed; a conference place
        // is reported as restored.
        const bool taken_over = c.connection_id == connection_id;
        if (!taken_over || (c.in_conference && !Flag(r, "restore_stale_session"))) {
            Count(&Report::failed_restores);
            Note(fmt::format("client {} was not restored: {}", c.user_id, r.dump()));
            Forget(c);
            return true;
        }
        Count(&Report::restores);
        {
            std::lock_guard lock(report_mutex_);
            restores_[c.index].push_back(Seconds(Clock::now()));
        }
        const bool kept = !r.value("stale_conference_tag", std::string()).empty();
        if (c.in_conference && !kept) {
            Count(&Report::lost_conference_places);
            Note(fmt::format("client {} lost its conference place across a restore", c.user_id));
            Forget(c);
        } else if (!c.in_conference && kept) {
            // A join cut short went through: joining again brings the conference's state.
            c.rejoining = true;
            Join(c);
            c.rejoining = false;
        }
        return true;
    }

    // The client's view of its media ends (a failed restore, a lost place).
    void Forget(ClientState& c)
    {
        if (c.camera) {
            c.camera->sending = false;
            std::lock_guard lock(registry_mutex_);
            registry_.erase(c.camera->ssrc);
            c.camera.reset();
        }
        CloseAll(c);
        c.in_conference = false;
    }

    // Reads and handles messages until `until`.
    void Pump(ClientState& c, Clock::time_point until)
    {
        while (c.ws && !c.ws->closed()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0)
                return;
            auto m = c.ws->Recv(left);
            if (!m)
                break;
            Handle(c, *m);
        }
        if (c.ws && c.ws->closed() && !c.away) {
            // The server closed the connection the client uses: it is away until its next logon.
            Trace(c, "< closed by the server");
            Count(&Report::server_closes);
            Note(fmt::format("client {}: the server closed its connection", c.user_id));
            c.dropped_at = Clock::now();
            c.away = true;
        }
        std::this_thread::sleep_until(until);
    }

    bool Await(ClientState& c, std::optional<json>& slot, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!slot && Clock::now() < deadline && c.ws && !c.ws->closed()) {
            auto m = c.ws->Recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
            if (!m)
                break;
            Handle(c, *m);
        }
        return slot.has_value();
    }

    void Handle(ClientState& c, const std::string& text)
    {
        Trace(c, "< " + text.substr(0, 200));
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded()) {
            // A bare name such as {"disconnect_from_conference"}.
            const size_t open = text.find('"'), close = text.find('"', open + 1);
            if (open == std::string::npos || close == std::string::npos)
                return;
            j = json{{text.substr(open + 1, close - open - 1), nullptr}};
        }
        const std::string name = Name(j);
        const json& body = j[name];
        if (name == "connect_response") {
            c.logon = body;
            if (c.away) {
                c.back_at = Clock::now();
                c.away = false;
            }
        } else if (name == "connect_to_conference_response") {
            c.join = body;
            c.rejoining = false;
        } else if (name == "device_params") {
            c.params = body;
        } else if (name == "device_connect") {
            const int type = body.value("connect_type", 0);
            if (type == 1 && c.camera && body.value("device_id", 0u) == c.camera->device)
                c.confirmation = body;
            else if (type == 2)
                Announced(c, body);
        } else if (name == "device_disconnect") {
            const auto device = body.value("device_id", 0u);
            if (auto it = c.device_ssrc.find(device); it != c.device_ssrc.end()) {
                Close(c, it->second);
                c.device_ssrc.erase(it);
            }
        } else if (name == "disconnect_from_conference") {
            // The conference ended under the client.
            Unpublish(c);
            CloseAll(c);
            c.in_conference = false;
        }
    }

    std::shared_ptr<Published> Find(std::uint32_t author_ssrc)
    {
        std::lock_guard lock(registry_mutex_);
        auto it = registry_.find(author_ssrc);
        return it == registry_.end() ? nullptr : it->second;
    }

    // An announcement to a client that was in the conference when the device came is written at
    // once, or, when the client was away then, as soon as it is back; one held back for more than a
    // second is counted.
    // The note names the author, the client's timeline, the receiver SSRC the announcement came
    // with and the one of the window the client held open for the author, if any.
    void CheckLateness(const ClientState& c, const Published& published, std::uint32_t device,
                       std::uint32_t receiver_ssrc, std::uint32_t held_receiver)
    {
        const bool was_in = c.joined_at < published.announced_at &&
                            (c.in_conference || published.announced_at < c.left_at);
        // What was written in the last second before a drop may not have been read: it comes again
        // with the catch-up.
        const bool while_away =
            c.dropped_at - 1s < published.announced_at && published.announced_at < c.back_at;
        const Clock::time_point due = while_away ? c.back_at : published.announced_at;
        const double delay = std::chrono::duration<double>(Clock::now() - due).count();
        if (!was_in || delay <= 1.0)
            return;
        ++slow_announcements_;
        const auto at = [&](Clock::time_point t) { return t == Clock::time_point{} ? -1.0 : Seconds(t); };
        Note(fmt::format("client {} got device {} of client {} {:.1f} s after its announcement (at {:.3f} s: "
                         "announced {:.3f}, joined {:.3f}, left {:.3f}, dropped {:.3f}, back {:.3f}, in {}, joining "
                         "{}; receiver ssrc {}, held {})",
                         c.user_id, device, published.author, delay, at(Clock::now()), at(published.announced_at),
                         at(c.joined_at), at(c.left_at), at(c.dropped_at), at(c.back_at), c.in_conference, c.joining,
                         receiver_ssrc, held_receiver == 0 ? std::string("none") : std::to_string(held_receiver)),
             {static_cast<int>(c.user_id), published.author});
    }

    // A camera of the client's conference announced two seconds ago or more, while the client was
    // there (in it since its join, caught up since its last logon), must have been announced to it:
    // an announcement the server never writes shows here, not only when a later catch-up brings it.
    void CheckMissing(ClientState& c)
    {
        if (!c.in_conference || c.joining || c.away || !c.ws || c.ws->closed())
            return;
        const auto now = Clock::now();
        const auto since = std::max(c.joined_at, c.back_at);
        std::vector<std::shared_ptr<Published>> cameras;
        {
            std::lock_guard lock(registry_mutex_);
            for (const auto& [ssrc, p] : registry_)
                if (p->author != c.user_id && p->sending && clients_[p->author - 2]->tag == c.tag)
                    cameras.push_back(p);
        }
        for (const auto& p : cameras) {
            if (now - std::max(since, p->announced_at) < 2s)
                continue;
            {
                std::lock_guard lock(c.mutex);
                if (c.windows.count(p->ssrc) || !c.missing.insert(p->ssrc).second)
                    continue;
            }
            ++missing_announcements_;
            const auto at = [&](Clock::time_point t) { return t == Clock::time_point{} ? -1.0 : Seconds(t); };
            Note(fmt::format("client {} was not announced device {} of client {} (at {:.3f} s: announced {:.3f}, "
                             "joined {:.3f}, left {:.3f}, dropped {:.3f}, back {:.3f})",
                             c.user_id, p->device, p->author, at(now), at(p->announced_at), at(c.joined_at),
                             at(c.left_at), at(c.dropped_at), at(c.back_at)),
                 {static_cast<int>(c.user_id), p->author});
        }
    }

    // The receiver makes itself known on the relay, as a client does once per announcement.
    static void SayHello(const ClientState& c, std::uint32_t receiver_ssrc, std::uint16_t port)
    {
        const std::string hello = RtpPacket(receiver_ssrc, 0, true);
        SendUdp(c.udp, port, hello);
        SendUdp(c.udp, port, hello);
    }

    static void SayHelloAgain(ClientState& c)
    {
        std::lock_guard lock(c.mutex);
        for (const auto& [ssrc, w] : c.windows)
            SayHello(c, w.receiver_ssrc, w.port);
    }

    void Announced(ClientState& c, const json& body)
    {
        const std::uint32_t device = body.value("device_id", 0u);
        const std::uint32_t author_ssrc = body.value("author_ssrc", 0u);
        const std::uint32_t receiver_ssrc = body.value("receiver_ssrc", 0u);
        const auto port = static_cast<std::uint16_t>(body.value("port", 0));
        if (c.rejoining)
            return;  // ended by the join on its way
        // Told again of a receiver it was told before (a restored client's catch-up): nothing
        // changes. Its window may be closed by now: a client whose leave fell due while it was
        // away leaves as soon as it is back, and the catch-up that follows the logon answer may
        // come after that leave; it repeats what was announced long before, under the same
        // receiver SSRC, and is no late announcement.
        if (!c.told.insert((std::uint64_t{author_ssrc} << 32) | receiver_ssrc).second) {
            Count(&Report::repeated_announcements);
            return;
        }
        std::uint32_t held_receiver = 0;  // of a window open for the author SSRC
        {
            std::lock_guard lock(c.mutex);
            if (const auto held = c.windows.find(author_ssrc); held != c.windows.end())
                held_receiver = held->second.receiver_ssrc;
        }
        const std::shared_ptr<Published> published = Find(author_ssrc);
        if (published)
            CheckLateness(c, *published, device, receiver_ssrc, held_receiver);
        if (!c.in_conference && !c.joining)
            return;  // written before the server took the leave
        Count(&Report::announcements);
        SayHello(c, receiver_ssrc, port);
        std::lock_guard lock(c.mutex);
        if (c.windows.count(author_ssrc)) {
            Count(&Report::double_announcements);
            Note(fmt::format("client {} was announced device {} twice (receiver ssrcs {} and {})", c.user_id, device,
                             c.windows[author_ssrc].receiver_ssrc, receiver_ssrc),
                 {static_cast<int>(c.user_id)});
            return;
        }
        if (!published)
            return;  // withdrawn already
        OpenWindow w;
        w.device = device;
        w.receiver_ssrc = receiver_ssrc;
        w.port = port;
        w.author = published->author;
        w.first = published->sent.load() + margin_;
        w.opened_s = Seconds(Clock::now());
        w.published = published;
        c.windows.emplace(author_ssrc, std::move(w));
        c.device_ssrc[device] = author_ssrc;
    }

    void CloseAll(ClientState& c)
    {
        std::vector<std::uint32_t> open;
        {
            std::lock_guard lock(c.mutex);
            for (const auto& [ssrc, w] : c.windows)
                open.push_back(ssrc);
        }
        for (auto ssrc : open)
            Close(c, ssrc);
        c.device_ssrc.clear();
    }

    void Close(ClientState& c, std::uint32_t author_ssrc)
    {
        Window done;
        {
            std::lock_guard lock(c.mutex);
            auto it = c.windows.find(author_ssrc);
            if (it == c.windows.end())
                return;
            const OpenWindow& w = it->second;
            const std::uint64_t sent = w.published->sent.load();
            const std::uint64_t end = sent > margin_ ? sent - margin_ : 0;
            done.receiver = static_cast<int>(c.user_id);
            done.author = w.author;
            done.device = w.device;
            done.receiver_ssrc = w.receiver_ssrc;
            done.expected = end > w.first ? end - w.first : 0;
            for (std::uint64_t i = 0; i < done.expected && i < w.got.size(); ++i)
                done.received += w.got[i] ? 1 : 0;
            done.duplicates = w.duplicates;
            done.opened_s = w.opened_s;
            done.closed_s = Seconds(Clock::now());
            const auto two_seconds = static_cast<std::uint64_t>(2 * opt_.packets_per_second);
            done.stalled = done.expected >= two_seconds &&
                           (w.last < 0 || static_cast<std::uint64_t>(w.last) + two_seconds < end);
            c.windows.erase(it);
        }
        std::lock_guard lock(report_mutex_);
        report_.windows.push_back(done);
    }

    // --- Media ---

    void Send()
    {
        const auto interval = std::chrono::microseconds(1000000 / opt_.packets_per_second);
        auto next = Clock::now();
        std::vector<std::shared_ptr<Published>> cameras;
        while (running_) {
            cameras.clear();
            {
                std::lock_guard lock(registry_mutex_);
                for (const auto& [ssrc, p] : registry_)
                    cameras.push_back(p);
            }
            for (const auto& p : cameras) {
                if (!p->sending)
                    continue;
                const std::uint64_t index = p->sent.load();
                SendUdp(p->fd, p->port, RtpPacket(p->ssrc, index, false));
                p->sent.store(index + 1);
            }
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }

    void Receive()
    {
        const int ep = ::epoll_create1(0);
        for (auto& c : clients_) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = static_cast<std::uint32_t>(c->index);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c->udp, &e);
        }
        epoll_event events[64];
        unsigned char buf[2048];
        while (receiving_) {
            const int n = ::epoll_wait(ep, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                ClientState& c = *clients_[events[i].data.u32];
                for (;;) {
                    sockaddr_storage from{};
                    socklen_t from_len = sizeof from;
                    const ssize_t len =
                        ::recvfrom(c.udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
                    if (len < 0)
                        break;
                    const std::string d(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
                    if (conftest::IsChallenge(d)) {
                        // Its hello or its camera's media asked for it, or the translator asks again.
                        std::string answer;
                        {
                            std::lock_guard lock(c.mutex);
                            answer = conftest::AnswerTo(d, c.secret);
                        }
                        ::sendto(c.udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
                    } else if (len >= 20) {
                        Arrived(c, static_cast<std::uint32_t>(ReadBE(buf + 8, 4)), ReadBE(buf + 12, 8));
                    }
                }
            }
        }
        ::close(ep);
    }

    static void Arrived(ClientState& c, std::uint32_t ssrc, std::uint64_t index)
    {
        std::lock_guard lock(c.mutex);
        auto it = c.windows.find(ssrc);
        if (it == c.windows.end())
            return;
        OpenWindow& w = it->second;
        w.last = std::max<std::int64_t>(w.last, static_cast<std::int64_t>(index));
        if (index < w.first)
            return;
        const std::uint64_t at = index - w.first;
        if (at >= w.got.size())
            w.got.resize(at + 1024);
        if (w.got[at])
            ++w.duplicates;
        else
            w.got[at] = true;
    }

    void Sample()
    {
        const pid_t pid = server_.process().pid();
        while (receiving_) {
            const auto s = ReadProc(pid, Seconds(Clock::now()));
            {
                std::lock_guard lock(report_mutex_);
                report_.samples.push_back(s);
            }
            if (opt_.progress)
                std::printf("%7.1f s  rss %ld kB  fds %d  threads %d\n", s.at_s, s.rss_kb, s.fds, s.threads);
            const auto until = Clock::now() + opt_.sample_every;
            while (receiving_ && Clock::now() < until)
                std::this_thread::sleep_for(50ms);
        }
    }

    // --- The outcome ---

    void Finish()
    {
        for (auto& w : report_.windows) {
            for (int who : {w.receiver, w.author})
                for (double t : restores_[who - 2])
                    w.spans_restore |= t >= w.opened_s && t <= w.closed_s;
            report_.expected += w.expected;
            report_.received += w.received;
            report_.duplicates += w.duplicates;
        }
        const std::string log = server_.Log();
        report_.server_log_tail = Tail(log);
        for (int id : report_.logged_clients)
            report_.client_logs.push_back(ClientLines(log, id));
        if (!opt_.keep_log.empty())
            std::filesystem::copy_file(server_.log_path(), opt_.keep_log,
                                       std::filesystem::copy_options::overwrite_existing);
        const auto code = server_.Stop(std::chrono::seconds(30));
        report_.server_exit = code ? *code : -2;
        report_.slow_announcements = slow_announcements_.load();
        report_.missing_announcements = missing_announcements_.load();
        for (auto& c : clients_)
            ::close(c->udp);
    }

    // The lines of the server's log that name the user (its logons, restores, stale marks and
    // conference entries), with those of the connections they name (reads that ended, closes).
    static std::string ClientLines(const std::string& log, int id)
    {
        const std::regex names(fmt::format(R"((\b(client_)?id: {0}[,)]|\bsoak{0}\b|\bClient {0} ))", id));
        const std::regex socket(R"(client_socket: ([0-9a-f.:]+:[0-9]+))");
        std::vector<std::string_view> lines;
        for (std::size_t at = 0; at < log.size();) {
            const std::size_t end = std::min(log.find('\n', at), log.size());
            lines.emplace_back(log.data() + at, end - at);
            at = end + 1;
        }
        std::unordered_set<std::string> sockets;
        for (const auto line : lines) {
            std::match_results<std::string_view::const_iterator> m;
            if (std::regex_search(line.begin(), line.end(), names) &&
                std::regex_search(line.begin(), line.end(), m, socket))
                sockets.insert(" " + m[1].str() + " ");
        }
        std::string out;
        std::size_t shown = 0;
        for (const auto line : lines) {
            bool named = std::regex_search(line.begin(), line.end(), names);
            for (auto it = sockets.begin(); !named && it != sockets.end(); ++it)
                named = (std::string(line) + " ").find(*it) != std::string::npos;
            if (named && shown++ < 80)
                out.append(line).append("\n");
        }
        return out;
    }

    static std::string Tail(const std::string& log)
    {
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    void Timeout(ClientState& c, const char* command)
    {
        Count(&Report::command_timeouts);
        Note(fmt::format("client {}: no answer to {}", c.user_id, command));
    }

    void Count(int Report::*counter)
    {
        std::lock_guard lock(report_mutex_);
        ++(report_.*counter);
    }

    // `clients`: user ids whose lines of the server's log the summary shows.
    void Note(const std::string& line, std::initializer_list<int> clients = {})
    {
        std::lock_guard lock(report_mutex_);
        if (report_.notes.size() < 50)
            report_.notes.push_back(line);
        for (int id : clients)
            if (report_.logged_clients.size() < 4 &&
                std::find(report_.logged_clients.begin(), report_.logged_clients.end(), id) ==
                    report_.logged_clients.end())
                report_.logged_clients.push_back(id);
    }

    Options opt_;
    const std::uint64_t margin_;  // packets left out at each end of a window (a fifth of a second)
    zvtest::ServerRun server_{opt_.server_binary.empty() ? zvtest::ServerBinary() : opt_.server_binary};
    std::vector<std::unique_ptr<ClientState>> clients_;
    Clock::time_point start_, end_;
    std::atomic<bool> running_{true}, receiving_{true};
    std::mutex registry_mutex_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Published>> registry_;  // by author SSRC
    std::mutex report_mutex_;
    Report report_;
    std::vector<std::vector<double>> restores_;  // restore times per client
    std::atomic<int> slow_announcements_{0};
    std::atomic<int> missing_announcements_{0};
};

}  // namespace

int Report::LostAcrossRestore() const
{
    return static_cast<int>(
        std::count_if(windows.begin(), windows.end(), [](const Window& w) { return w.stalled && w.spans_restore; }));
}

int Report::Stalled() const
{
    return static_cast<int>(std::count_if(windows.begin(), windows.end(), [](const Window& w) { return w.stalled; }));
}

std::string Report::Summary() const
{
    const auto spanning =
        std::count_if(windows.begin(), windows.end(), [](const Window& w) { return w.spans_restore; });
    std::string out = fmt::format("started {} UTC\n", started_at);
    out += fmt::format("logons {} joins {} leaves {} refused joins {} command timeouts {} connections closed by the "
                       "server {}\n",
                       logons, joins, leaves, refused_joins, command_timeouts, server_closes);
    out += fmt::format("drops {} (silent {}, cutting a command short {}) logons lost on the way {} restores {} failed restores {} lost conference "
                       "places {} media transport resets {} (address family changed {})\n",
                       drops + silent_drops, silent_drops, hasty_drops, lost_logons, restores, failed_restores,
                       lost_conference_places, media_resets, family_changes);
    out += fmt::format("camera announcements {} announcements received {} later than a second {} double {} repeated "
                       "to a restored client {}\n",
                       camera_announcements, announcements, slow_announcements, double_announcements,
                       repeated_announcements);
    out += fmt::format("devices not announced to a receiver in their conference within two seconds {}\n",
                       missing_announcements);
    out += fmt::format("windows {} (spanning a restore {}) stalled {} lost across a restore {}\n", windows.size(),
                       spanning, Stalled(), LostAcrossRestore());
    out += fmt::format("delivery {:.4f}% ({} of {} packets inside registered windows) duplicates {}\n",
                       100 * Delivery(), received, expected, duplicates);
    if (!samples.empty()) {
        const auto& first = samples.front();
        const auto& last = samples.back();
        Sample top;
        for (const auto& s : samples) {
            top.rss_kb = std::max(top.rss_kb, s.rss_kb);
            top.fds = std::max(top.fds, s.fds);
            top.threads = std::max(top.threads, s.threads);
        }
        out += fmt::format("server rss kB start {} max {} end {}; fds start {} max {} end {}; threads start {} max {} "
                           "end {}\n",
                           first.rss_kb, top.rss_kb, last.rss_kb, first.fds, top.fds, last.fds, first.threads,
                           top.threads, last.threads);
    }
    int shown = 0;
    for (const auto& w : windows)
        if (w.stalled && shown++ < 10)
            out += fmt::format("stalled: receiver {} (ssrc {}) author {} device {} got {} of {} ({:.1f}..{:.1f} s){}\n",
                               w.receiver, w.receiver_ssrc, w.author, w.device, w.received, w.expected, w.opened_s,
                               w.closed_s,
                               w.spans_restore ? " across a restore" : "");
    for (const auto& n : notes)
        out += n + "\n";
    for (std::size_t i = 0; i < logged_clients.size() && i < client_logs.size(); ++i)
        out += fmt::format("server log of client {} (the server's clock; the run started at {}):\n{}",
                           logged_clients[i], started_at, client_logs[i]);
    return out;
}

Report Run(const Options& options)
{
    return Soak(options).Run();
}

}  // namespace soak
