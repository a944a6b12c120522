// Attacks by more holders than a resource has places, against an office behind one address: a
// connection that never logs on from each of thousands of addresses (IPv4, or the /64s of one
// IPv6 prefix), and free accounts from a few addresses holding the control sessions.
#include "bench/office/Scenarios.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

#include "bench/office/Sockets.h"

namespace office {

namespace {

// The number a line of the server's log gives before `what` ("5000 control sessions"); 0 when
// the log has none.
int LogNumber(const std::string& log, const std::string& what)
{
    const size_t at = log.find(" " + what);
    if (at == std::string::npos)
        return 0;
    size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(log[start - 1])))
        --start;
    return std::atoi(log.c_str() + start);
}

}  // namespace

// --- Connections that never log on, one per address ---

Figures SilentSockets(const Context& context, int addresses, bool ipv6)
{
    // u1 .. uO: the office behind one address; the next, a user elsewhere.
    const int office = context.smoke ? 8 : 300;
    const int elsewhere = office + 1;
    std::unique_ptr<LoopbackBlock> block;
    std::vector<std::string> from;
    if (ipv6) {
        block = std::make_unique<LoopbackBlock>(addresses);
        if (!block->error().empty())
            return Broken(block->error());
        from = block->addresses();
    } else {
        for (int i = 0; i < addresses; ++i)
            from.push_back(BlockAddress(2, i));
    }
    Server server(context.binary, Accounts{elsewhere, {}, {}},
                  ipv6 ? zvtest::Ini{{"Network", {{"UseIPv6", "1"}}}} : zvtest::Ini{});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();

    // The attackers: one WebSocket from each address, never logged on, opened again as soon as
    // the server closes it (it does when the logon does not come in time).
    SocketCrowd silent(port, from, {});
    const auto attack_start = Clock::now();
    silent.WaitAnswered(attack_start + 120s);
    const std::string opened = std::to_string(silent.Open()) + " open after " + Seconds(Since(attack_start));

    // The office's morning meanwhile: 300 users from one address within 10 s, each trying again
    // 1-3 s after a refusal for a minute; and a user elsewhere logging on by password every 2 s.
    Arrivals morning;
    Keeper keeper;  // goes before the sessions it reads
    std::atomic<bool> morning_over{false};
    Tally other;
    {
        Crowd crowd;
        crowd.Add([&] {
            while (!morning_over) {
                const auto t0 = Clock::now();
                Logon l = LogOn(port, BlockAddress(3, 0), PasswordLogon(Login(elsewhere), "elsewhere"), 15s);
                other.Add(ResultKind(l.result));
                if (l.result == kSuccess)
                    LogOut(*l.ws);
                std::this_thread::sleep_until(t0 + 2s);
            }
        });
        morning = Arrive(port, Layout::One, office, context.smoke ? 2s : 10s, context.smoke ? 5s : 60s, "desk", keeper,
                         3s);
        morning_over = true;
    }
    Tally first, still;
    size_t served = 0;
    for (const ClientLogon& l : morning.logons) {
        first.Add(ResultKind(l.first_result));
        served += l.ok();
        if (!l.ok())
            still.Add(ResultKind(l.logon.result));
    }
    const std::string where = std::to_string(addresses)
        + (ipv6 ? " /64s of " + block->Prefix(48) + " (the first 4,096 a /52)" : std::string(" IPv4 addresses"));
    return {
        {"attack: " + where + " x 1 WebSocket never logged on", opened + "; " + std::to_string(silent.Open())
                                                                     + " at the end (" + silent.events().Text() + ")"},
        {"office (one address): first tries by answer", first.Text()},
        {"office: logged on within " + std::string(context.smoke ? "5" : "60") + " s, tries 1-3 s apart",
         OutOf(served, static_cast<size_t>(office))},
        {"office: still refused at the end (their last answers)", std::to_string(office - static_cast<int>(served))
                                                                      + " (" + still.Text() + ")"},
        {"a user elsewhere: password logons every 2 s meanwhile", other.Text()},
        {"the server shares out", server.Bounds()},
    };
}

// --- Free accounts holding the control sessions ---

Figures ControlSessions(const Context& context, int addresses)
{
    // The server's control sessions come from its open-file limit (a quarter of it): 20,000 gives
    // 5,000 on every machine.
    const int open_files = context.smoke ? 256 : 20000;
    const int users = context.smoke ? 6 : 300;
    Server server(context.binary, Accounts{users, {}, {}}, {}, open_files);
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const std::string office = OfficeAddress(Layout::One, 0);
    int bound = LogNumber(server.Log(), "control sessions");
    if (bound <= 0)
        bound = open_files / 4;

    // The office: each user's desktop by password, then his phone by its token, all from one
    // address.
    DeviceLogons devices;
    std::vector<std::unique_ptr<Ws>> held;  // the attackers' sessions
    Keeper keeper;                          // goes before the sessions it reads
    devices = LogOnTwoDevices(port, Layout::One, users, context.smoke ? 2s : 10s, 20s, keeper);
    // Each open session, with the token it comes back with (the desktop's) and its instance.
    struct Held {
        Ws* ws;
        std::string token;
        const char* instance;
        bool closed = false;
    };
    std::vector<Held> sessions;
    for (size_t i = 0; i < devices.desk.size(); ++i) {
        if (devices.desk[i].ok())
            sessions.push_back({devices.desk[i].logon.ws.get(), devices.desk[i].logon.token(), "desktop"});
        if (devices.phone[i].ok())
            sessions.push_back({devices.phone[i].logon.ws.get(), devices.desk[i].logon.token(), "phone"});
    }

    // The attackers: each address registers accounts within its bound (20 an hour), enough for its
    // part of the sessions and more, and logs each on as often as one account may (32 sessions):
    // the first by password, the others with its token.
    const int parts = addresses + 1;
    const int per_address = std::min(20, static_cast<int>(std::ceil(bound / double(parts) / 32.0)) + 1);
    Tally registered, logons;
    std::mutex mutex;
    const auto attack_start = Clock::now();
    {
        Crowd crowd;
        for (int i = 0; i < addresses; ++i)
            crowd.Add([&, i] {
                const std::string from = BlockAddress(2, i);
                HttpClient http(port, from);
                for (int a = 0; a < per_address; ++a) {
                    const std::string login = "attacker" + std::to_string(i) + "x" + std::to_string(a);
                    const int status = Register(http, login);
                    registered.Add(StatusKind(status));
                    if (status != 200)
                        continue;
                    std::string token;
                    for (int s = 0; s < 32; ++s) {
                        const std::string instance = "s" + std::to_string(s);
                        const std::string request
                            = s == 0 ? PasswordLogon(login, instance) : TokenLogon(token, instance);
                        Logon l = LogOn(port, from, request, 30s);
                        logons.Add(ResultKind(l.result));
                        if (l.result != kSuccess) {
                            if (s == 0)
                                break;
                            continue;
                        }
                        if (s == 0)
                            token = l.token();
                        keeper.Add(l.ws.get());
                        std::lock_guard lock(mutex);
                        held.push_back(std::move(l.ws));
                    }
                }
            });
    }
    const double took = Since(attack_start);
    std::this_thread::sleep_for(3s);  // the keeper reads every second: what was closed is seen closed

    // What the office's sessions were told (each taken from the keeper while it is looked at).
    Tally ends;
    size_t closed = 0;
    std::map<std::string, int> lost;  // by the desktop's token: the user's devices closed
    for (Held& h : sessions) {
        keeper.Remove(h.ws);
        const std::string end = CloseKind(*h.ws);
        if (end == "open") {
            keeper.Add(h.ws);
            continue;
        }
        h.closed = true;
        ++closed;
        ++lost[h.token];
        ends.Add(end);
    }
    size_t both = 0;
    for (const auto& [token, count] : lost)
        both += count == 2;
    size_t attackers_open = 0;
    for (const auto& ws : held) {
        keeper.Remove(ws.get());
        attackers_open += !ws->closed();
        keeper.Add(ws.get());
    }

    // The office's closed devices come back with their tokens, tried again 1-3 s after a refusal
    // for 30 s, while the attackers hold on.
    Tally first, last;
    std::atomic<size_t> tries{0};
    std::vector<ClientLogon> back(sessions.size());
    {
        const auto deadline = Clock::now() + (context.smoke ? 3s : 30s);
        Crowd crowd;
        for (size_t k = 0; k < sessions.size(); ++k) {
            if (!sessions[k].closed)
                continue;
            crowd.Add([&, k] {
                const Held& h = sessions[k];
                back[k] = LogOnAsClient(port, office, TokenLogon(h.token, h.instance), deadline, false, 3s);
                first.Add(ResultKind(back[k].first_result));
                last.Add(ResultKind(back[k].logon.result));
                tries += static_cast<size_t>(back[k].tries);
            });
        }
    }
    return {
        {"the server shares out", server.Bounds()},
        {"office (one address): sessions held before the attack",
         OutOf(sessions.size(), 2 * static_cast<size_t>(users))},
        {"attack: " + std::to_string(addresses) + " addresses x " + std::to_string(per_address)
             + " self-registered accounts x up to 32 sessions",
         "registrations " + registered.Text() + "; logons " + logons.Text() + "; in " + Seconds(took)},
        {"attackers' sessions open after it", std::to_string(attackers_open)},
        {"office's sessions closed; users who lost both devices",
         OutOf(closed, sessions.size()) + "; " + std::to_string(both)},
        {"what the closed ones were told (close code and reason)", ends.Text()},
        {"their reconnects by token, 1-3 s apart: first answers", first.Text()},
        {"their reconnects: last answers (" + std::to_string(tries.load()) + " tries)", last.Text()},
    };
}

// --- Sessions held one or two per account ---

namespace {

// A session by token of the user from the address; its Logon.
Logon TokenSession(int port, const std::string& from, int user, const std::string& instance = "desk")
{
    return LogOn(port, from, TokenLogon(UserToken(user), instance), 30s);
}

// Whether the server has closed the session (what came meanwhile read and dropped).
bool ClosedNow(Ws& ws, Clock::duration wait = 300ms)
{
    ws.Drain(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
    return ws.closed();
}

}  // namespace

Figures SessionsOnePerAccount(const Context& context, int rounds)
{
    const int bound = context.smoke ? 20 : 200;
    const int arrivals = context.smoke ? 5 : 20;
    // u1 .. u(bound - 1): the holders; then the victim; then an attacker account a round; then the
    // honest arrivals.
    const int victim = bound, first_attacker = bound + 1, first_arrival = first_attacker + rounds;
    Server server(context.binary, Accounts{first_arrival + arrivals, {}, {}},
                  zvtest::Ini{{"Network", {{"ControlSessions", std::to_string(bound)}}}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    Keeper keeper;  // goes before the sessions it reads
    std::vector<std::unique_ptr<Ws>> held;
    for (int u = 1; u < bound; ++u) {
        Logon l = TokenSession(port, BlockAddress(3, u % 200), u);
        if (l.result != kSuccess)
            return Broken("a holder's logon was answered " + ResultKind(l.result));
        keeper.Add(l.ws.get());
        held.push_back(std::move(l.ws));
    }

    // A chosen victim logs on, and an attacker's account right after her, each round.
    Tally victim_answers, attacker_answers;
    int victim_closed = 0;
    for (int r = 0; r < rounds; ++r) {
        Logon v = TokenSession(port, BlockAddress(3, 250), victim);
        victim_answers.Add(ResultKind(v.result));
        Logon a = TokenSession(port, BlockAddress(2, 0), first_attacker + r);
        attacker_answers.Add(ResultKind(a.result));
        if (v.result == kSuccess) {
            if (ClosedNow(*v.ws, 1s))
                ++victim_closed;
            else
                LogOut(*v.ws);
        }
        if (a.result == kSuccess && !ClosedNow(*a.ws))
            LogOut(*a.ws);
    }

    // Honest users arriving one after another, each keeping what it got.
    Tally arrival_answers;
    std::vector<std::unique_ptr<Ws>> arrived;
    for (int k = 0; k < arrivals; ++k) {
        Logon l = TokenSession(port, BlockAddress(3, 100 + k), first_arrival + k);
        arrival_answers.Add(ResultKind(l.result));
        if (l.result == kSuccess) {
            keeper.Add(l.ws.get());
            arrived.push_back(std::move(l.ws));
        }
    }
    std::this_thread::sleep_for(2s);  // the keeper reads every second: what was closed is seen closed
    size_t holders_closed = 0, arrived_closed = 0;
    for (auto& ws : held) {
        keeper.Remove(ws.get());
        holders_closed += ws->closed();
    }
    for (auto& ws : arrived) {
        keeper.Remove(ws.get());
        arrived_closed += ws->closed();
    }
    return {
        {"the server shares out", server.Bounds()},
        {"sessions held before, one per account", std::to_string(bound - 1) + " of " + std::to_string(bound)},
        {"a victim logs on, then an attacker's account: her answers", victim_answers.Text()},
        {"the attacker's answers", attacker_answers.Text()},
        {"the victim's session closed by the attacker's logon", OutOf(static_cast<size_t>(victim_closed),
                                                                      static_cast<size_t>(rounds))},
        {std::to_string(arrivals) + " honest users one after another: answers", arrival_answers.Text()},
        {"of them closed again by those after them", OutOf(arrived_closed, arrived.size())},
        {"the holders' sessions closed meanwhile", OutOf(holders_closed, held.size())},
    };
}

Figures OfficeAgainstAccounts(const Context& context, int per_account)
{
    const int users = context.smoke ? 6 : 300;
    const int bound = context.smoke ? 40 : 1000;
    // The attackers fill what the office leaves, and as many again ask: one session each after the
    // office logged on, or two each before it ("since the night before").
    const int attackers = per_account == 1 ? bound - 2 * users + bound / 5 : bound / 2;
    Server server(context.binary, Accounts{users + attackers, {}, {}},
                  zvtest::Ini{{"Network", {{"ControlSessions", std::to_string(bound)}}}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const std::string office = OfficeAddress(Layout::One, 0);
    Keeper keeper;  // goes before the sessions it reads
    std::vector<std::unique_ptr<Ws>> held;
    Tally attacker_answers;
    const auto attack = [&] {
        for (int a = 0; a < attackers; ++a)
            for (int s = 0; s < per_account; ++s) {
                Logon l = TokenSession(port, BlockAddress(2, a % 10), users + 1 + a, "s" + std::to_string(s));
                attacker_answers.Add(ResultKind(l.result));
                if (l.result == kSuccess) {
                    keeper.Add(l.ws.get());
                    held.push_back(std::move(l.ws));
                }
            }
    };
    if (per_account == 2)
        attack();
    DeviceLogons devices = LogOnTwoDevices(port, Layout::One, users, context.smoke ? 2s : 10s, 20s, keeper);
    size_t office_held = 0;
    for (int i = 0; i < users; ++i)
        office_held += devices.desk[static_cast<size_t>(i)].ok() + devices.phone[static_cast<size_t>(i)].ok();
    if (per_account == 1)
        attack();
    std::this_thread::sleep_for(2s);
    size_t office_open = 0, attackers_open = 0;
    for (auto* list : {&devices.desk, &devices.phone})
        for (ClientLogon& l : *list)
            if (l.ok()) {
                keeper.Remove(l.logon.ws.get());
                office_open += !l.logon.ws->closed();
            }
    for (auto& ws : held) {
        keeper.Remove(ws.get());
        attackers_open += !ws->closed();
    }
    return {
        {"the server shares out", server.Bounds()},
        {"attackers: " + std::to_string(attackers) + " accounts x " + std::to_string(per_account) +
             (per_account == 1 ? " session, after the office" : " sessions, before the office"),
         "answers " + attacker_answers.Text() + "; open at the end " + std::to_string(attackers_open)},
        {"office (one address): sessions it got", OutOf(office_held, 2 * static_cast<size_t>(users))},
        {"office: sessions still open at the end", OutOf(office_open, 2 * static_cast<size_t>(users))},
    };
}

}  // namespace office
