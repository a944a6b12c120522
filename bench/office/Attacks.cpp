// Attacks on what all users share, each from addresses of the attackers' own (127.0.2.x), and what
// victims on other addresses (127.0.3.x, 127.0.5.x) got meanwhile: the worker line (writers of
// objects from many addresses or from one account at an office's address, connections that never
// log on streaming logouts), the password line, a WebRTC port range, the relay sockets of media
// over WebSocket, and storage reservations and registrations behind a reverse proxy.
#include "bench/office/Scenarios.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "bench/office/Browsers.h"
#include "bench/office/Sockets.h"
#include "tests/support/Process.h"

namespace office {

namespace {

const std::vector<std::pair<std::string, std::string>> kOctets = {{"Content-Type", "application/octet-stream"}};

// The victims of an attack on the worker line: users first .. first + 5, each logged on from the
// address of his role: an administrator (the administration's views), a chat sender and its
// recipient, a writer of objects, a user of token logons and a reader of the conference list.
struct Victims {
    enum Role { kAdmin, kSender, kRecipient, kWriter, kHolder, kLister, kRoles };
    explicit Victims(int first_user) : first(first_user) {}
    int first;
    std::vector<std::string> from;  // by role
    std::vector<ClientLogon> logons;
    Ws& ws(Role role) { return *logons[role].logon.ws; }
    std::string token(Role role) const { return logons[role].logon.token(); }
};

// The victims from the addresses `where` gives each role; false when one could not log on.
bool LogOnVictims(int port, Victims& v, const std::function<std::string(int role)>& where, Keeper& keeper)
{
    std::vector<std::pair<std::string, std::string>> who;
    for (int role = 0; role < Victims::kRoles; ++role) {
        v.from.push_back(where(role));
        who.emplace_back(Login(v.first + role), v.from.back());
    }
    v.logons = LogOnAll(port, who, Clock::now() + 30s, "victim");
    Keep(keeper, v.logons);
    return Succeeded(v.logons) == v.logons.size();
}

// Outcomes by kind, and the times of those served.
struct Timed {
    Tally kinds;
    std::mutex mutex;
    std::vector<double> served;
    void Add(const std::string& kind, bool ok, Clock::time_point start)
    {
        kinds.Add(kind);
        if (!ok)
            return;
        std::lock_guard lock(mutex);
        served.push_back(Since(start));
    }
    // "5 (200: 5, 503: 2; served in p50 0.01 s, max 0.20 s)"
    std::string Text()
    {
        std::lock_guard lock(mutex);
        std::string text = std::to_string(served.size()) + " (" + kinds.Text();
        if (!served.empty())
            text += "; served in p50 " + Seconds(Quantile(served, 0.5)) + ", max " + Seconds(Quantile(served, 1));
        return text + ")";
    }
};

// The victims' requests, one of each kind every half second for `rounds` rounds, each waiting up
// to 10 s for its answer; the rows' labels start with `who`.
Figures VictimRounds(int port, Victims& v, int rounds, const std::string& who, Keeper& keeper)
{
    Timed admin, writes, tokens;
    std::atomic<size_t> listed{0};
    std::set<int> delivered, answered;
    std::mutex chat_mutex;
    // The chat's two ends and the lister read their own connections meanwhile.
    for (auto role : {Victims::kSender, Victims::kRecipient, Victims::kLister})
        keeper.Remove(&v.ws(role));
    {
        Crowd victim;
        // Attempt i starts at its moment (every half second), whatever the ones before it wait for.
        const auto start = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            const auto at = start + 500ms * i;
            victim.Add([&, at] {
                std::this_thread::sleep_until(at);
                HttpClient http(port, v.from[Victims::kAdmin]);
                const int status
                    = http.Request("GET", "/api/v1/admin_users", v.token(Victims::kAdmin), {}, {}, 10s).status;
                admin.Add(StatusKind(status), status == 200, at);
            });
            victim.Add([&, at] {
                std::this_thread::sleep_until(at);
                HttpClient http(port, v.from[Victims::kWriter]);
                const int status = http.Request("POST", "/api/storage/blobs", v.token(Victims::kWriter), kOctets,
                                                "victim's 16 bytes", 10s)
                                       .status;
                writes.Add(StatusKind(status), status == 200, at);
            });
            victim.Add([&, at, i] {
                std::this_thread::sleep_until(at);
                Logon l = LogOn(port, v.from[Victims::kHolder],
                                TokenLogon(v.token(Victims::kHolder), "t" + std::to_string(i)), 10s);
                tokens.Add(ResultKind(l.result), l.result == kSuccess, at);
                if (l.result == kSuccess)
                    LogOut(*l.ws);
            });
        }
        // The lister asks for the conference list at each moment, and counts the lists that come
        // (a refused one is answered with nothing).
        const auto chat_end = start + 500ms * rounds + 10s;
        victim.Add([&] {
            Ws& ws = v.ws(Victims::kLister);
            for (int i = 0; i < rounds; ++i) {
                ws.SendText(R"({"conferences_list":{}})");
                const auto next = start + 500ms * (i + 1);
                while (Clock::now() < next && !ws.closed())
                    if (Await(ws, "conferences_list", next))
                        ++listed;
            }
            while (listed < static_cast<size_t>(rounds) && Await(ws, "conferences_list", chat_end))
                ++listed;
        });
        // Chat: the sender's messages to the recipient; each counts as delivered when the recipient
        // got it, as answered when the sender heard of it (his copy, or a refusal naming it).
        // Guids are the server's keys of messages: each run's are its own.
        static std::atomic<int> runs{0};
        const std::string prefix = "office-chat-" + std::to_string(++runs) + "-";
        auto guid = [&](int i) { return "\"" + prefix + std::to_string(i) + "\""; };
        auto take = [&](const std::string& m, std::set<int>& into, int upto) {
            for (int g = 0; g < upto; ++g)
                if (m.find(guid(g)) != std::string::npos) {
                    std::lock_guard lock(chat_mutex);
                    into.insert(g);
                }
        };
        auto all = [&](const std::set<int>& of) {
            std::lock_guard lock(chat_mutex);
            return of.size() == static_cast<size_t>(rounds);
        };
        victim.Add([&] {
            Ws& ws = v.ws(Victims::kSender);
            for (int i = 0; i < rounds; ++i) {
                ws.SendText(json{{"delivery_messages",
                                  json::array({{{"guid", prefix + std::to_string(i)},
                                                {"type", 1},
                                                {"subscriber_id", UserId(v.first + Victims::kRecipient)},
                                                {"text", "hello " + std::to_string(i)}}})}}
                                .dump());
                for (const auto until = Clock::now() + 500ms; Clock::now() < until;)
                    if (auto m = ws.Recv(100ms))
                        take(*m, answered, i + 1);
            }
            while (Clock::now() < chat_end && !all(answered))
                if (auto m = ws.Recv(200ms))
                    take(*m, answered, rounds);
        });
        victim.Add([&] {
            Ws& ws = v.ws(Victims::kRecipient);
            while (Clock::now() < chat_end && !all(delivered))
                if (auto m = ws.Recv(200ms); m && NameOf(*m) == "delivery_messages")
                    take(*m, delivered, rounds);
        });
        victim.Join();  // before what the threads use goes
    }
    for (auto role : {Victims::kSender, Victims::kRecipient, Victims::kLister})
        keeper.Add(&v.ws(role));
    size_t refused_answered = 0;
    for (int g : answered)
        refused_answered += delivered.count(g) == 0;
    const size_t silent = static_cast<size_t>(rounds) - delivered.size() - refused_answered;
    const std::string each = " (of " + std::to_string(rounds) + ")";
    return {
        {who + " admin API calls answered 200" + each, admin.Text()},
        {who + " object writes answered 200" + each, writes.Text()},
        {who + " token logons served" + each, tokens.Text()},
        {who + " conferences_list answered" + each,
         std::to_string(std::min(listed.load(), static_cast<size_t>(rounds))) + " (the others got nothing)"},
        {who + " chat messages delivered" + each,
         std::to_string(delivered.size()) + " (answered, not delivered: " + std::to_string(refused_answered)
             + "; dropped without an answer: " + std::to_string(silent) + ")"},
    };
}

// Keep-alive connections writing a 16-byte object again and again, `connections` from each
// (address, token); a refused write is repeated a little later (so the bench's own processors
// stay the server's).
class ObjectWriters {
public:
    ObjectWriters(int port, const std::vector<std::pair<std::string, std::string>>& who, int connections)
    {
        for (const auto& [from, token] : who)
            for (int c = 0; c < connections && !token.empty(); ++c)
                crowd_.Add([this, port, from = from, token = token] {
                    HttpClient http(port, from);
                    const std::string body(16, 'a');
                    while (!stop_) {
                        const HttpAnswer answer = http.Request("POST", "/api/storage/blobs", token, kOctets, body, 15s);
                        tally_.Add(StatusKind(answer.status));
                        if (answer.status != 200)
                            std::this_thread::sleep_for(answer.status == 0 ? 50ms : 20ms);
                    }
                });
    }
    ~ObjectWriters() { Stop(); }
    // Stops them; "123/s served (200: ..., 503: ...)".
    std::string Stop()
    {
        stop_ = true;
        crowd_.Join();
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.0f/s served", static_cast<double>(tally_.Of("200")) / Since(start_));
        return rate + std::string(" (") + tally_.Text() + ")";
    }

private:
    std::atomic<bool> stop_{false};
    Tally tally_;
    const Clock::time_point start_ = Clock::now();
    Crowd crowd_;
};

Figures Concat(Figures a, const Figures& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// --- Attackers on the worker line, victims beside them ---

Figures WorkerLine(const Context& context, int addresses, int connections)
{
    // u1 .. uA: an attacker account per address; then the victims.
    const int a = addresses;
    Server server(context.binary, Accounts{a + Victims::kRoles, {}, {a + 1}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    Victims victims{a + 1};
    std::vector<ClientLogon> attackers;
    Keeper keeper;  // goes before the sessions it reads
    if (!LogOnVictims(port, victims, [](int role) { return BlockAddress(3, role); }, keeper))
        return Broken("the victims could not log on");
    std::vector<std::pair<std::string, std::string>> who;
    for (int i = 0; i < a; ++i)
        who.emplace_back(Login(i + 1), BlockAddress(2, i));
    attackers = LogOnAll(port, who, Clock::now() + 60s, "attacker");
    Keep(keeper, attackers);
    if (Succeeded(attackers) == 0)
        return Broken("no attacker could log on");
    std::vector<std::pair<std::string, std::string>> tokens;
    for (int i = 0; i < a; ++i)
        tokens.emplace_back(BlockAddress(2, i), attackers[static_cast<size_t>(i)].logon.token());
    ObjectWriters writers(port, tokens, connections);
    std::this_thread::sleep_for(context.smoke ? 500ms : 2s);
    const Figures victims_got = VictimRounds(port, victims, context.smoke ? 3 : 22, "victims'", keeper);
    return Concat({{"attack: " + std::to_string(a) + " addresses x " + std::to_string(connections)
                        + " keep-alive object writers",
                    writers.Stop()}},
                  victims_got);
}

// --- One account flooding from an office's address ---

Figures AccountFlood(const Context& context, int connections)
{
    // u1 floods from the office's address; u2 .. u7 are its colleagues there, u8 .. u13 users
    // elsewhere.
    const int colleagues_first = 2, elsewhere_first = 2 + Victims::kRoles;
    Server server(context.binary, Accounts{1 + 2 * Victims::kRoles, {}, {colleagues_first, elsewhere_first}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const std::string office = OfficeAddress(Layout::One, 0);
    Victims colleagues{colleagues_first}, elsewhere{elsewhere_first};
    std::vector<ClientLogon> flooder;
    Keeper keeper;  // goes before the sessions it reads
    if (!LogOnVictims(port, colleagues, [&](int) { return office; }, keeper)
        || !LogOnVictims(port, elsewhere, [](int role) { return BlockAddress(3, role); }, keeper))
        return Broken("the victims could not log on");
    flooder = LogOnAll(port, {{Login(1), office}}, Clock::now() + 30s, "flood");
    Keep(keeper, flooder);
    if (!flooder[0].ok())
        return Broken("the flooding account could not log on");
    const int rounds = context.smoke ? 3 : 20;
    const Figures before = VictimRounds(port, colleagues, context.smoke ? 2 : 4, "before it, colleagues'", keeper);
    ObjectWriters writers(port, {{office, flooder[0].logon.token()}}, connections);
    std::this_thread::sleep_for(context.smoke ? 500ms : 2s);
    Figures theirs, others;
    {
        Crowd both;
        both.Add([&] { theirs = VictimRounds(port, colleagues, rounds, "colleagues'", keeper); });
        both.Add([&] { others = VictimRounds(port, elsewhere, rounds, "users elsewhere:", keeper); });
    }
    return Concat(Concat(Concat({{"attack: one account at the office's address, " + std::to_string(connections)
                                      + " keep-alive object writers",
                                  writers.Stop()}},
                                theirs),
                         others),
                  before);
}

// --- Connections that never log on, streaming logouts ---

Figures DisconnectFlood(const Context& context, int connections)
{
    Server server(context.binary, Accounts{Victims::kRoles, {}, {1}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    Victims victims{1};
    Keeper keeper;  // goes before the sessions it reads
    if (!LogOnVictims(port, victims, [](int role) { return BlockAddress(3, role); }, keeper))
        return Broken("the victims could not log on");
    // One address, no account: each connection streams logouts as fast as the server reads them.
    SocketCrowd flood(port, std::vector<std::string>(static_cast<size_t>(connections), BlockAddress(2, 0)),
                      {R"({"disconnect":{}})", Clock::duration{}});
    const auto start = Clock::now();
    flood.WaitOpen(static_cast<size_t>(connections), start + 30s);
    const std::string opened
        = OutOf(flood.Open(), static_cast<size_t>(connections)) + " open in " + Seconds(Since(start));
    std::this_thread::sleep_for(context.smoke ? 500ms : 2s);
    const Figures victims_got = VictimRounds(port, victims, context.smoke ? 3 : 22, "victims'", keeper);
    return Concat({{"attack: one address, " + std::to_string(connections) + " connections never logged on, each "
                        "streaming {\"disconnect\":{}}",
                    opened + "; still open " + std::to_string(flood.Open()) + " (" + flood.events().Text() + ")"}},
                  victims_got);
}

// --- Attackers on the password line ---

Figures PasswordLine(const Context& context, int addresses, int connections)
{
    // Up to two accounts per attacker address (one address holds only half of an account's
    // places), and carol, the victim.
    const int accounts = std::min(connections, 2);
    const int carol = accounts * addresses + 1;
    Server server(context.binary, Accounts{carol, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const std::string carol_from = BlockAddress(3, 0);

    // Carol's password logons one after another: each result and its time to the answer.
    struct Attempt {
        int result = kNoAnswer;
        double seconds = 0;
    };
    auto carol_logons = [&](int count, Clock::duration within) {
        std::vector<Attempt> out;
        const auto end = Clock::now() + within;
        for (int i = 0; i < count && Clock::now() < end; ++i) {
            const auto t0 = Clock::now();
            Logon l = LogOn(port, carol_from, PasswordLogon(Login(carol), "carol"), 30s);
            out.push_back({l.result, Since(t0)});
            if (l.result == kSuccess)
                LogOut(*l.ws);
            std::this_thread::sleep_for(300ms);
        }
        return out;
    };
    auto summary = [](const std::vector<Attempt>& attempts) {
        std::vector<double> all, served;
        std::map<std::string, size_t> kinds;
        for (const auto& t : attempts) {
            all.push_back(t.seconds);
            if (t.result == kSuccess)
                served.push_back(t.seconds);
            ++kinds[ResultKind(t.result)];
        }
        std::string text = OutOf(served.size(), attempts.size()) + " served; median " + Seconds(Quantile(all, 0.5))
            + ", of those served " + Seconds(Quantile(served, 0.5)) + ", max " + Seconds(Quantile(all, 1)) + " (";
        bool first = true;
        for (const auto& [kind, count] : kinds) {
            text += (first ? "" : ", ") + kind + ": " + std::to_string(count);
            first = false;
        }
        return text + ")";
    };
    const auto idle = carol_logons(context.smoke ? 2 : 5, 30s);

    // The attack: the connections of each address, each logging its accounts on by password (right
    // passwords: no failure counts against the address) and off again, over and over, so that
    // each keeps a check waiting.
    std::atomic<bool> stop{false};
    Tally attack;
    Crowd crowd;
    const auto attack_start = Clock::now();
    for (int i = 0; i < addresses; ++i)
        for (int k = 0; k < connections; ++k)
            crowd.Add([&, i, k] {
                const std::string from = BlockAddress(2, i);
                const std::string login = Login(accounts * i + 1 + k % accounts);
                while (!stop) {
                    Logon l = LogOn(port, from, PasswordLogon(login, "slot" + std::to_string(k)), 15s);
                    attack.Add(ResultKind(l.result));
                    if (l.result == kSuccess)
                        LogOut(*l.ws);
                    else
                        std::this_thread::sleep_for(100ms);
                }
            });
    std::this_thread::sleep_for(context.smoke ? 1s : 3s);
    const auto during = carol_logons(context.smoke ? 3 : 28, 60s);
    stop = true;
    crowd.Join();
    char rate[128];
    std::snprintf(rate, sizeof rate, "%.1f logons/s served (%s)",
                  static_cast<double>(attack.Of("1")) / Since(attack_start), attack.Text().c_str());
    return {
        {"attack: " + std::to_string(addresses) + " addresses x " + std::to_string(connections)
             + " connections logging on by password",
         rate},
        {"victim's password logons on the idle server", summary(idle)},
        {"victim's password logons during the attack", summary(during)},
    };
}

// --- Four accounts filling a WebRTC port range ---

Figures PortRange(const Context& context, int accounts)
{
    constexpr int kRange = 1000;
    const int first = zvtest::FreeUdpPorts(kRange);
    if (first == 0)
        return Broken("no range of 1,000 free UDP ports");
    const int carol = accounts + 1;
    Server server(
        context.binary, Accounts{carol, {}, {}},
        {{"WebRTC",
          {{"PortRangeBegin", std::to_string(first)}, {"PortRangeEnd", std::to_string(first + kRange - 1)}}}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const std::string carol_from = BlockAddress(3, 0);

    // Carol's offers (a camera she would publish), each under a new peer id that she never
    // connects (it ends on its own after the connect time): whether each was answered with a
    // description.
    ClientLogon carol_logon = LogOnAsClient(port, carol_from, PasswordLogon(Login(carol), "carol"), Clock::now() + 30s);
    if (!carol_logon.ok())
        return Broken("carol could not log on");
    Ws& carol_ws = *carol_logon.logon.ws;
    Keeper carol_keeper;  // her connection between her offers
    rtctest::FakeBrowser carol_browser(carol_from);
    int offer_number = 0;
    auto carol_offer = [&] {
        carol_keeper.Remove(&carol_ws);
        struct Kept {
            Keeper& keeper;
            Ws& ws;
            ~Kept() { keeper.Add(&ws); }
        } kept{carol_keeper, carol_ws};
        const std::string id = "carol-" + std::to_string(++offer_number);
        carol_ws.SendText(OfferMessage(id, "", "video", carol_browser.offer("sendonly")));
        for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
            const auto m = carol_ws.Recv(1s);
            if (m && NameOf(*m) == "webrtc_answer") {
                const json body = json::parse(*m, nullptr, false)["webrtc_answer"];
                if (body.value("peer_id", "") == id)
                    return !body.value("sdp", "").empty();
            }
        }
        return false;
    };
    const bool before = carol_offer();

    // The attack: each account holds 32 sessions on its own address (one by password, the others
    // with its token), and each session 8 peers, every one connected (ICE, DTLS) and kept alive.
    struct AttackSession {
        Logon logon;
        std::map<std::string, OfferedPeer> peers;
    };
    constexpr int kSessions = 32, kPeers = 8;
    std::vector<AttackSession> sessions(static_cast<size_t>(accounts * kSessions));
    auto consent = std::make_unique<Consent>();
    auto connector = std::make_unique<Connector>(*consent);
    auto attackers = std::make_unique<Keeper>();
    const auto attack_start = Clock::now();
    {
        Crowd crowd;
        for (int acc = 0; acc < accounts; ++acc)
            crowd.Add([&, acc] {
                const std::string from = BlockAddress(2, acc);
                ClientLogon first = LogOnAsClient(port, from, PasswordLogon(Login(acc + 1), "s0"), Clock::now() + 30s);
                if (!first.ok())
                    return;
                const std::string token = first.logon.token();
                sessions[static_cast<size_t>(acc * kSessions)].logon = std::move(first.logon);
                Crowd own;
                for (int s = 0; s < kSessions; ++s)
                    own.Add([&, acc, s, from, token] {
                        AttackSession& session = sessions[static_cast<size_t>(acc * kSessions + s)];
                        if (s > 0)
                            session.logon = LogOn(port, from, TokenLogon(token, "s" + std::to_string(s)), 30s);
                        if (session.logon.result != kSuccess)
                            return;
                        Ws& ws = *session.logon.ws;
                        for (int p = 0; p < kPeers; ++p) {
                            OfferedPeer& peer = session.peers["p" + std::to_string(p)];
                            peer.browser = std::make_unique<rtctest::FakeBrowser>(from);
                            ws.SendText(
                                OfferMessage("p" + std::to_string(p), "", "video", peer.browser->offer("sendonly")));
                        }
                        const auto until = Clock::now() + 30s;
                        auto pending = [&] {
                            for (const auto& [id, peer] : session.peers)
                                if (!peer.answered || (!peer.sdp.empty() && !peer.port))
                                    return true;
                            return false;
                        };
                        while (pending() && Clock::now() < until)
                            if (auto m = ws.Recv(1s))
                                TakeSignal(*m, session.peers);
                        for (auto& [id, peer] : session.peers)
                            if (!peer.sdp.empty() && peer.port)
                                connector->Add(peer);
                        attackers->Add(&ws);
                    });
            });
    }
    connector->Finish();
    const double setup = Since(attack_start);
    size_t held = 0;
    for (const auto& session : sessions)
        for (const auto& [id, peer] : session.peers)
            held += peer.connected;
    const size_t server_udp = server.UdpSockets();

    // Carol offers every two seconds while the attackers hold their peers.
    const int tries = context.smoke ? 2 : 14;
    int during = 0;
    for (int i = 0; i < tries; ++i) {
        const auto t0 = Clock::now();
        during += carol_offer();
        std::this_thread::sleep_until(t0 + 2s);
    }

    // The attackers leave (they log out); how soon is carol answered again?
    attackers.reset();
    connector.reset();
    consent.reset();
    {
        Crowd leaving;
        for (auto& s : sessions)
            if (s.logon.ws)
                leaving.Add([&s] { LogOut(*s.logon.ws); });
    }
    const auto left_at = Clock::now();
    double again = -1;
    while (Since(left_at) < 30) {
        const auto t0 = Clock::now();
        if (carol_offer()) {
            again = Since(left_at);
            break;
        }
        std::this_thread::sleep_until(t0 + 2s);
    }
    return {
        {"newcomer's offer answered with a description before the attack", before ? "yes" : "no"},
        {"attack: " + std::to_string(accounts) + " accounts x 32 sessions x 8 peers, connected, in a range of 1000",
         std::to_string(held) + " peers held (server's UDP sockets: " + std::to_string(server_udp) + "), set up in "
             + Seconds(setup)},
        {"newcomer's offers answered with a description during it, every 2 s",
         OutOf(static_cast<size_t>(during), tries)},
        {"after the attackers logged out, newcomer answered again within",
         again < 0 ? std::string("not within 30 s") : Seconds(again)},
    };
}

// --- Free accounts taking the relay sockets ---

namespace {

// A newcomer's media channel: logged on from `from`, a camera of his own announced (outside any
// conference), and 20 reachability tests sent through the channel, a little over 100 ms apart: how
// many came back.
std::string ProbeRelay(int port, const std::string& login, const std::string& from)
{
    const auto deadline = Clock::now() + 30s;
    ClientLogon control = LogOnAsClient(port, from, PasswordLogon(login, "probe"), deadline);
    if (!control.ok())
        return "control logon failed (" + ResultKind(control.logon.result) + ")";
    const Camera camera = AnnounceCamera(*control.logon.ws, deadline);
    if (!camera.port)
        return "no camera announced";
    const std::uint32_t ssrc = camera.ssrc;
    const std::uint16_t camera_port = camera.port;
    ClientLogon media
        = LogOnAsClient(port, from, ChannelLogon(1, control.logon.token(), control.logon.key()), deadline);
    if (!media.ok())
        return "media channel refused (" + ResultKind(media.logon.result) + ")";
    Ws& channel = *media.logon.ws;
    // The camera's first packet, then the tests.
    channel.SendBinary(MediaFrame(ssrc, camera_port, Rtp(ssrc, 1)));
    std::set<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        char body[9];
        std::snprintf(body, sizeof body, "probe%03d", i);
        sent.insert(App(ssrc, 5, body));
        channel.SendBinary(MediaFrame(ssrc, camera_port, App(ssrc, 5, body)));
        std::this_thread::sleep_for(120ms);  // the translator echoes at most 10 tests a second to one peer
    }
    size_t echoed = 0;
    for (const auto until = Clock::now() + 5s; Clock::now() < until;)
        if (const auto f = channel.Recv(1s); !f)
            break;
        else if (f->size() > 10 && sent.erase(f->substr(10)))
            ++echoed;
    return "channel answered 1, " + OutOf(echoed, 20) + " tests came back";
}

}  // namespace

Figures RelaySockets(const Context& context, int addresses)
{
    // Eight free accounts per attacker address, each with six control sessions (by password: each
    // session a token of its own, which its channels present) of four media channels.
    const int per_address = context.smoke ? 2 : 8, sessions = context.smoke ? 2 : 6, channels = 4;
    const int attackers = addresses * per_address;
    const int first_probe = attackers + 1, second_probe = attackers + 2;
    Server server(context.binary, Accounts{attackers + 2, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const size_t udp_before = server.UdpSockets();
    const std::string before = ProbeRelay(port, Login(first_probe), BlockAddress(3, 0));

    struct Held {
        ClientLogon control;
        std::vector<ClientLogon> channels;
    };
    std::vector<Held> held(static_cast<size_t>(attackers * sessions));
    Keeper keeper;
    std::atomic<size_t> opened{0};
    const auto start = Clock::now();
    const auto deadline = start + 120s;
    {
        Crowd crowd;
        for (int i = 0; i < addresses; ++i)
            crowd.Add([&, i] {
                const std::string from = BlockAddress(2, i);
                for (int acc = 0; acc < per_address; ++acc)
                    for (int s = 0; s < sessions; ++s) {
                        const int user = i * per_address + acc + 1;
                        Held& h = held[static_cast<size_t>((user - 1) * sessions + s)];
                        h.control
                            = LogOnAsClient(port, from, PasswordLogon(Login(user), "s" + std::to_string(s)), deadline);
                        if (!h.control.ok())
                            continue;
                        Ws& ws = *h.control.logon.ws;
                        const Camera camera = AnnounceCamera(ws, deadline);
                        const std::uint32_t ssrc = camera.ssrc;
                        const std::uint16_t camera_port = camera.port;
                        keeper.Add(&ws);
                        for (int c = 0; c < channels && camera_port; ++c) {
                            ClientLogon channel = LogOnAsClient(
                                port, from, ChannelLogon(1, h.control.logon.token(), h.control.logon.key()), deadline);
                            if (!channel.ok())
                                continue;
                            // Its first frame opens the channel's relay socket.
                            channel.logon.ws->SendBinary(MediaFrame(ssrc, camera_port, Rtp(ssrc, 1)));
                            ++opened;
                            keeper.Add(channel.logon.ws.get());
                            h.channels.push_back(std::move(channel));
                        }
                    }
            });
    }
    const double took = Since(start);
    std::this_thread::sleep_for(500ms);
    const size_t udp_after = server.UdpSockets();
    const std::string after = ProbeRelay(port, Login(second_probe), BlockAddress(3, 1));
    const size_t planned = static_cast<size_t>(attackers * sessions * channels);
    return {
        {"newcomer's media channel before the attack", before},
        {"attack: " + std::to_string(attackers) + " accounts on " + std::to_string(addresses)
             + " addresses open media channels",
         OutOf(opened.load(), planned) + " channels answered 1 in " + Seconds(took) + "; server's UDP sockets "
             + std::to_string(udp_before) + " -> " + std::to_string(udp_after)},
        {"newcomer's media channel after it", after},
    };
}

// --- Storage behind a reverse proxy ---

namespace {

// How the proxy names the client to the server: appended to the X-Forwarded-For a client sent,
// or in X-Real-IP alone (a client's own X-Forwarded-For then passes as it came).
inline constexpr const char* kAppendsForwardedFor = "X-Forwarded-For $proxy_add_x_forwarded_for";
inline constexpr const char* kSetsRealIp = "X-Real-IP $remote_addr";

// nginx in front of the server on a loopback port of its own, run from a scratch folder without
// root: it passes on the client's address in the header given, and WebSocket upgrades.
class Proxy {
public:
    explicit Proxy(int server_port, const std::string& client_header = kAppendsForwardedFor)
        : port_(zvtest::FreePort())
    {
        const auto d = dir_.path();
        for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi", "logs"})
            std::filesystem::create_directories(d / sub);
        const std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid "
            + (d / "nginx.pid").string() + ";\nerror_log " + (d / "logs/error.log").string()
            + " warn;\nevents { worker_connections 4096; }\nhttp {\n"
              "  access_log off;\n"
              "  client_body_temp_path "
            + (d / "body").string()
            + ";\n"
              "  proxy_temp_path "
            + (d / "proxy").string()
            + ";\n"
              "  fastcgi_temp_path "
            + (d / "fastcgi").string()
            + ";\n"
              "  uwsgi_temp_path "
            + (d / "uwsgi").string()
            + ";\n"
              "  scgi_temp_path "
            + (d / "scgi").string()
            + ";\n"
              "  map $http_upgrade $connection_upgrade { default upgrade; '' ''; }\n"
              "  server {\n"
              "    listen 127.0.0.1:"
            + std::to_string(port_)
            + ";\n"
              "    client_max_body_size 16m;\n"
              "    location / {\n"
              "      proxy_pass http://127.0.0.1:"
            + std::to_string(server_port)
            + ";\n"
              "      proxy_http_version 1.1;\n"
              "      proxy_set_header Host $host;\n"
              "      proxy_set_header Upgrade $http_upgrade;\n"
              "      proxy_set_header Connection $connection_upgrade;\n"
              "      proxy_set_header "
            + client_header
            + ";\n"
              "      proxy_read_timeout 120s;\n"
              "      proxy_request_buffering off;\n"
              "    }\n"
              "  }\n"
              "}\n";
        zvtest::WriteFile(d / "nginx.conf", conf);
        process_ = std::make_unique<zvtest::Process>(
            std::vector<std::string>{Nginx(), "-p", d.string(), "-e", (d / "logs/error.log").string(), "-c",
                                     (d / "nginx.conf").string()},
            std::map<std::string, std::string>{}, (d / "logs/stdout").string());
        ready_ = zvtest::WaitForPort(port_, 10s);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string Log() const { return zvtest::ReadFile(dir_ / "logs/error.log"); }

    // The nginx binary (Debian puts it in /usr/sbin, which a user's PATH may lack).
    static std::string Nginx()
    {
        for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
            if (std::filesystem::exists(p))
                return p;
        return "nginx";
    }

private:
    zvtest::TempDir dir_;
    int port_;
    std::unique_ptr<zvtest::Process> process_;
    bool ready_ = false;
};

}  // namespace

Figures ProxyStorage(const Context& context, int accounts)
{
    // u1 .. uA hold the reservations, each from an address of its own behind the proxy; the users
    // after them write a little, behind the proxy and straight to the server.
    const int others = context.smoke ? 2 : 10;
    Server server(context.binary, Accounts{accounts + others, {}, {}},
                  {{"Network", {{"TrustedProxies", "127.0.0.1"}}}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    Proxy proxy(server.port());
    if (!proxy.ready())
        return Broken("nginx did not start: " + proxy.Log());
    struct statvfs disk{};
    ::statvfs((server.dir() / "storage").string().c_str(), &disk);
    const double free_gib = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) / (1u << 30);

    std::vector<ClientLogon> holders(static_cast<size_t>(accounts));
    Keeper keeper;  // goes before the sessions it reads
    // Each holder announces uploads of 1 GiB (the largest object) until refused or 4 GiB (a
    // user's share) are his; none of them writes a byte.
    constexpr std::uint64_t kGiB = 1ull << 30;
    Tally starts;
    std::atomic<std::uint64_t> announced{0};
    const auto start = Clock::now();
    {
        std::vector<std::pair<std::string, std::string>> who;
        for (int i = 0; i < accounts; ++i)
            who.emplace_back(Login(i + 1), BlockAddress(4, i));
        Crowd crowd;
        for (size_t i = 0; i < who.size(); ++i)
            crowd.Add([&, i] {
                holders[i] = LogOnAsClient(proxy.port(), who[i].second, PasswordLogon(who[i].first, "holder"),
                                           Clock::now() + 30s);
                if (!holders[i].ok())
                    return;
                keeper.Add(holders[i].logon.ws.get());
                HttpClient http(proxy.port(), who[i].second);
                for (int k = 0; k < 4; ++k) {
                    const HttpAnswer a = http.Request("POST", "/api/storage/uploads", holders[i].logon.token(),
                                                      {{"X-Upload-Size", std::to_string(kGiB)},
                                                       {"X-Upload-Filename", "big" + std::to_string(k) + ".bin"},
                                                       {"Content-Type", "application/octet-stream"}},
                                                      {}, 15s);
                    starts.Add(StatusKind(a.status));
                    if (a.status != 200)
                        break;
                    announced += kGiB;
                }
            });
    }
    const double reserved_in = Since(start);

    // The other users, each on an address of his own: a 5-byte object and a 1 MiB upload's start
    // through the proxy, and the same object straight to the server.
    Tally objects, uploads, direct;
    {
        Crowd crowd;
        for (int j = 0; j < others; ++j)
            crowd.Add([&, j] {
                const std::string from = BlockAddress(5, j);
                ClientLogon l = LogOnAsClient(proxy.port(), from, PasswordLogon(Login(accounts + j + 1), "desk"),
                                              Clock::now() + 30s);
                if (!l.ok()) {
                    objects.Add("logon failed");
                    return;
                }
                HttpClient behind(proxy.port(), from), straight(server.port(), from);
                objects.Add(StatusKind(
                    behind.Request("POST", "/api/storage/blobs", l.logon.token(), kOctets, "hello", 15s).status));
                uploads.Add(StatusKind(behind
                                           .Request("POST", "/api/storage/uploads", l.logon.token(),
                                                    {{"X-Upload-Size", "1048576"},
                                                     {"X-Upload-Filename", "small.bin"},
                                                     {"Content-Type", "application/octet-stream"}},
                                                    {}, 15s)
                                           .status));
                direct.Add(StatusKind(
                    straight.Request("POST", "/api/storage/blobs", l.logon.token(), kOctets, "hello", 15s).status));
            });
    }
    char held[160];
    std::snprintf(held, sizeof held, "%.0f GiB announced in %s (%s); the disk has %.0f GiB free",
                  static_cast<double>(announced.load()) / kGiB, Seconds(reserved_in).c_str(), starts.Text().c_str(),
                  free_gib);
    const std::string of = " (of " + std::to_string(others) + ")";
    return {
        {"attack: " + std::to_string(accounts) + " accounts behind nginx start 1 GiB uploads and write nothing", held},
        {"others behind the proxy: a 5-byte object" + of, objects.Text()},
        {"others behind the proxy: a 1 MiB upload's start" + of, uploads.Text()},
        {"the same users straight to the server: a 5-byte object" + of, direct.Text()},
    };
}


// --- A client's own X-Forwarded-For through a proxy that sets only X-Real-IP ---

Figures ForwardedHeader(const Context& context, int registrations)
{
    // The server is told which header its proxy writes; a server that reads X-Forwarded-For
    // whatever the setting believes the client's own.
    Server server(context.binary, Accounts{},
                  {{"Network", {{"TrustedProxies", "127.0.0.1"}, {"TrustedProxyHeader", "X-Real-IP"}}}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    Proxy proxy(server.port(), kSetsRealIp);
    if (!proxy.ready())
        return Broken("nginx did not start: " + proxy.Log());
    // Self-registrations through the proxy from one client (127.0.4.1), each naming a fresh
    // address of its own in X-Forwarded-For; then as many from another client (127.0.4.2) that
    // names none.
    auto register_all = [&](const std::string& from, const std::string& prefix, bool forged, Tally& answers) {
        HttpClient http(proxy.port(), from);
        for (int i = 0; i < registrations; ++i) {
            const std::string named = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            answers.Add(StatusKind(Register(http, prefix + std::to_string(i),
                                            forged ? Headers{{"X-Forwarded-For", named}} : Headers{})));
        }
    };
    Tally forged, plain;
    register_all(BlockAddress(4, 0), "forged", true, forged);
    register_all(BlockAddress(4, 1), "plain", false, plain);
    const std::string of = " (of " + std::to_string(registrations) + "; the bound is 20 an hour per address)";
    return {
        {"registrations with a fresh X-Forwarded-For each, answered 200" + of,
         std::to_string(forged.Of("200")) + " (" + forged.Text() + ")"},
        {"registrations of another client naming none, answered 200" + of,
         std::to_string(plain.Of("200")) + " (" + plain.Text() + ")"},
    };
}

}  // namespace office
