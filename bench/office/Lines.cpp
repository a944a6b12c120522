// The lines in front of the credential and worker threads, against an office and its users: one
// IPv6 site's /64s against a known user's password logon, an office's address banned by five
// mistyped logins (also after a restart), big commands of many sessions in the credential line
// (resident memory during and after), a burst of password logons, and logons sent and dropped.
#include "bench/office/Scenarios.h"

#include <fstream>

#include "bench/office/Sockets.h"

namespace office {

namespace {

// The server's resident memory in MiB (0 when unknown).
double ResidentMiB(pid_t pid)
{
    // The kernel writes this line in kB, as in "VmRSS:   204800 kB"; stod skips the blanks and
    // stops at the unit, so that line gives 200. A process that is gone has no such file, and the
    // result is then 0.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

std::string MiB(double m)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", m);
    return text;
}

}  // namespace

// --- One site's /64s against a known user's password logon ---

Figures SiteLine(const Context& context, int slash64s)
{
    LoopbackBlock block(slash64s);
    if (!block.error().empty())
        return Broken(block.error());
    // u1: carol, known at the office; u2 ..: the accounts the site's /64s guess at.
    Server server(context.binary, Accounts{2, {}, {}}, zvtest::Ini{{"Network", {{"UseIPv6", "1"}}}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    const std::string office = OfficeAddress(Layout::One, 0);
    // Carol has to get in once before the guessing starts: that is what makes the office a known
    // address for her.
    Logon first = LogOn(port, office, PasswordLogon(Login(1), "desk"), 30s);
    if (first.result != kSuccess)
        return Broken("carol could not log on");
    LogOut(*first.ws);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<double> carol;
    Tally carol_results;
    {
        Crowd crowd;
        for (const std::string& from : block.addresses())
            crowd.Add([&, from] {
                // stop is looked at between logons only, so a guesser may outlast carol's last
                // round by one logon with its own 60 s timeout.
                while (!stop) {
                    Logon l = LogOn(port, from, PasswordLogon(Login(2), "guess", "wrong-password"), 60s);
                    ++answered;
                    // A refused upgrade comes back without a wait for an answer; the pause keeps
                    // the thread from spinning through new connections.
                    if (l.result == kNotUpgraded)
                        std::this_thread::sleep_for(1s);
                }
            });
        crowd.Add([&] {
            std::this_thread::sleep_for(context.smoke ? 2s : 10s);
            for (int round = 0; round < 4; ++round) {
                const auto t0 = Clock::now();
                Logon l = LogOn(port, office, PasswordLogon(Login(1), "desk"), 60s);
                // The time is noted whatever the result, so a logon left unanswered enters the
                // quantiles with its full 60 s.
                carol.push_back(Since(t0));
                carol_results.Add(ResultKind(l.result));
                if (l.result == kSuccess)
                    LogOut(*l.ws);
            }
            stop = true;
        });
    }
    // The vector of times has no lock and is read only here, after the crowd's block has ended.
    // With four values the p50 is the third smallest (0.5 * 4 = index 2): 0.2, 0.3, 0.5 and 0.9 s
    // print as "0.50 s / 0.90 s".
    return {
        {"attack: " + std::to_string(slash64s) + " /64s of " + block.Prefix(48) + ", one password logon at a time each",
         std::to_string(answered.load()) + " answered"},
        {"carol's 4 password logons at the office (known there): answers", carol_results.Text()},
        {"carol's logon, send to answer: p50 / most",
         Seconds(Quantile(carol, 0.5)) + " / " + Seconds(Quantile(carol, 1.0))},
    };
}

// --- Five mistyped logins at an office ban its address ---

Figures OfficeBan(const Context& context, int colleagues)
{
    Server server(context.binary, Accounts{colleagues, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const std::string office = OfficeAddress(Layout::One, 0);
    const auto round = [&](Tally& answers) { PasswordLogons(server.port(), office, 1, colleagues, answers); };
    // These logins, such as mistyped-login-0 to mistyped-login-4, are not among the seeded u1 ..
    // uN, so the mistakes are unknown names and not a colleague's wrong password.
    const auto typos = [&](const std::string& prefix, Tally& answers) {
        for (int i = 0; i < 5; ++i)
            answers.Add(ResultKind(
                LogOn(server.port(), office, PasswordLogon(prefix + std::to_string(i), "desk", "typo"), 30s).result));
    };
    Tally morning, typed, after, typed_again, after_restart;
    round(morning);
    typos("mistyped-login-", typed);
    round(after);
    // The restart keeps the server's folder and database, so a ban that was stored can still act,
    // while what the server held in memory alone is gone.
    if (!server.Restart(error))
        return Broken(error);
    typos("other-mistyped-login-", typed_again);
    round(after_restart);
    // Served puts the count of result 1 in front of the whole tally: with 20 colleagues all
    // refused by the ban, the figure reads "0 (7: 20)".
    const std::string of = " (of " + std::to_string(colleagues) + "; 7: banned)";
    return {
        {"the office's password logons (one address)", morning.Text()},
        {"five mistyped logins at the office: answered", typed.Text()},
        {"the colleagues' password logons right after, served" + of, Served(after)},
        {"after a restart and five more mistyped logins: answered", typed_again.Text()},
        {"the colleagues' password logons then, served" + of, Served(after_restart)},
    };
}

// --- Big commands in the credential line ---

Figures BigCommands(const Context& context, int sessions)
{
    Server server(context.binary, Accounts{sessions, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    std::vector<std::unique_ptr<Ws>> held(static_cast<size_t>(sessions));
    {
        Crowd crowd;
        for (int t = 0; t < 8; ++t)
            crowd.Add([&, t] {
                // Thread t takes every eighth session from t on (of 20 sessions, thread 3 takes 3,
                // 11 and 19), so no two threads touch the same slot of held and the vector needs
                // no lock. A failed logon leaves its slot null.
                for (int i = t; i < sessions; i += 8) {
                    Logon l = LogOn(port, BlockAddress(2, i % 200), TokenLogon(UserToken(i + 1), "desk"), 60s);
                    if (l.result == kSuccess)
                        held[static_cast<size_t>(i)] = std::move(l.ws);
                }
            });
    }
    const double before = ResidentMiB(server.pid());
    // Each session sends one profile update of 8 MiB that changes its password: a command that
    // waits in the credential line.
    const std::string pad(8 * 1024 * 1024 - 200, 'x');
    std::atomic<bool> done{false};
    // A plain double will do: the sampler alone touches it while it runs, and it is read after the
    // join. Samples are 100 ms apart, so a shorter peak can go unseen.
    double most = before;
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most, ResidentMiB(server.pid()));
            std::this_thread::sleep_for(100ms);
        }
    });
    Tally answers;
    {
        Crowd senders;
        for (int t = 0; t < 8; ++t)
            senders.Add([&, t] {
                for (int i = t; i < sessions; i += 8) {
                    Ws* ws = held[static_cast<size_t>(i)].get();
                    if (!ws) {
                        answers.Add("not logged on");
                        continue;
                    }
                    // The JSON around the padding is 63 characters plus the digits of i, so the
                    // 200 taken off the pad keep the whole text under 8 MiB: session 7 sends
                    // 8388408 + 64 = 8388472 of 8388608 bytes.
                    const std::string text = R"({"user_update_request":{"action":2,"password":"new-)" +
                                             std::to_string(i) + R"(","pad":")" + pad + R"("}})";
                    if (!ws->SendText(text)) {
                        answers.Add("send failed");
                        continue;
                    }
                    // Each sender waits for its answer before it takes the next session, so about
                    // eight updates, 64 MiB of text, are under way at a time.
                    const auto a = Await(*ws, "user_update_response", Clock::now() + 120s);
                    answers.Add(a ? "result " + std::to_string(a->value("result", -1)) : "none");
                }
            });
    }
    done = true;
    sampler.join();
    const double right_after = ResidentMiB(server.pid());
    std::this_thread::sleep_for(context.smoke ? 2s : 10s);
    const double later = ResidentMiB(server.pid());
    return {
        {std::to_string(sessions) + " sessions x one 8 MiB update: answers", answers.Text()},
        {"server resident: before / most during / right after / 10 s after",
         MiB(before) + " / " + MiB(most) + " / " + MiB(right_after) + " / " + MiB(later)},
    };
}

// --- Password logons sent and dropped ---

Figures DroppedLogons(const Context& context, int logons)
{
    Server server(context.binary, Accounts{1, {}, {}});
    std::string error;
    if (!server.Start(error))
        return Broken(error);
    const int port = server.port();
    // The user's four devices, then the same user's logons sent and dropped from another address.
    std::vector<std::unique_ptr<Ws>> devices;
    for (int d = 0; d < 4; ++d) {
        Logon l = LogOn(port, BlockAddress(3, 0), TokenLogon(UserToken(1), "device-" + std::to_string(d)), 30s);
        if (l.result != kSuccess)
            return Broken("a device could not log on");
        devices.push_back(std::move(l.ws));
    }
    // The devices' own logons are already in the log; subtracting this count leaves the sessions
    // that came later.
    const size_t connected = server.LogCount("LogonClient :: Connected");
    {
        // The connections are held to the end of the block, so all these logons are sent before
        // the first of them is dropped.
        std::vector<std::unique_ptr<Ws>> dropped;
        for (int i = 0; i < logons; ++i) {
            auto ws = std::make_unique<Ws>(port, "/", "", false, BlockAddress(2, 0).c_str());
            if (ws->ok() && ws->SendText(PasswordLogon(Login(1), "gone-" + std::to_string(i))))
                dropped.push_back(std::move(ws));
        }
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(context.smoke ? 3s : 30s);
    size_t live = 0;
    // The && binds before the ?:, so a device counts as 1 if the send worked and a group_list came
    // back within 10 s; a failed send skips the wait.
    for (auto& ws : devices)
        live += ws->SendText(R"({"group_list":{}})") && Await(*ws, "group_list", Clock::now() + 10s) ? 1 : 0;
    return {
        {std::to_string(logons) + " password logons sent and dropped: sessions registered for them after " +
             Seconds(Since(t0)),
         std::to_string(server.LogCount("LogonClient :: Connected") - connected)},
        {"dropped unrun / logons that claimed nothing",
         std::to_string(server.LogCount("WS command dropped")) + " / " + std::to_string(server.LogCount("WS logon dropped"))},
        {"the user's 4 devices still served", std::to_string(live)},
    };
}

}  // namespace office
