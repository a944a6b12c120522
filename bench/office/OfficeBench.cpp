// The office bench: what many real users behind one public address get from the server, against
// the same users each on an address of his own, and what attackers on a few addresses of their
// own take from victims on others. The real server binary runs on loopback with its default
// settings (but for its addresses and ports, the WebRTC gateway on loopback, a token secret, and
// what a scenario names), a fresh one for every scenario and layout; every client is a real
// WebSocket, HTTP or WebRTC (ICE, DTLS) client on a loopback address of its own choosing.
//
//   office_bench [--smoke] [--server PATH] [--main-db-version V] [--layout one|spread|both] [--n N] [--list]
//                [SCENARIO[=N]...]
//
//   SCENARIO: one of those --list prints (all of them by default); =N sets its size (users,
//             browsers, clients or attacker addresses, as the list says), --n N every chosen one's.
//   --layout: the office workloads from one address (127.0.0.2), spread (each user from
//             127.1.x.y), or both side by side (default). Attacks have a layout of their own.
//   --server: the server binary (default this build's).
//   --main-db-version: the schema version of the main database each server starts on (default the
//             newest): an earlier release's binary refuses a newer one.
//   --smoke:  small sizes and short windows, a few scenarios: shows that the bench runs and
//             reports (its figures mean little). It fails only when the bench itself cannot run.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench/Smoke.h"
#include "bench/office/Scenarios.h"
#include "tests/support/TempDir.h"

namespace {

using namespace office;

// One row of the table. Parse picks rows by name, RunOne calls run, and List and PrintBlock show
// title and size.
struct Scenario {
    const char* name;
    // Passed to snprintf as the format itself with one int argument, so it must hold exactly one
    // %d, and a literal percent sign would have to be doubled. The callers format into 256 bytes,
    // and a longer title is cut there.
    const char* title;  // %d: the size
    const char* size;   // what the size counts
    // When false, main runs the scenario once with Layout::One whatever --layout says, and its run
    // function ignores the layout it is handed.
    bool office;        // run from one address and spread
    // Defaults: n for a normal run, smoke_n under --smoke. A size from the command line replaces
    // either one.
    int n, smoke_n;
    // Counts only when no scenario is named: a smoke run then takes just the rows marked here. A
    // row named on the command line runs in smoke mode without the mark, at smoke_n unless a size
    // is given.
    bool in_smoke;
    // May throw: RunOne turns a std::exception into a BROKEN figure and the bench goes on with the
    // next run.
    std::function<Figures(const Context&, Layout, int)> run;
};

// Builds the table on the first call and returns the same const vector afterwards. Chosen keeps
// pointers to its elements, which stay valid because the vector is static and is not changed once
// made. The order of the rows is also the order in which chosen scenarios run.
const std::vector<Scenario>& AllScenarios()
{
    // The fields are positional: name, title, size, office, n, smoke_n, in_smoke, run. Functions
    // that take a layout stand there directly; the others are wrapped in a lambda that drops it
    // and may fix one more argument. One function can so serve several rows: WorkerLine runs as 2
    // x 130 = 260, 60 x 5 = 300 and 300 x 1 = 300 writers. Names must be unique, since Parse
    // selects each row whose name matches.
    static const std::vector<Scenario> all = {
        {"meeting", "A WebRTC meeting of %d browsers (each publishes its camera, receives every other)", "browsers",
         true, 60, 3, true, Meeting},
        {"morning", "Morning password logons: %d users within 10 s, a second between a client's tries", "users", true,
         300, 8, true, Morning},
        {"logon-rate", "Password logons on an idle server, %d clients (one: one address; spread: one each)", "clients",
         true, 4, 2, false, LogonRate},
        {"devices", "Two devices each: %d users log on a desktop by password, then a phone by token", "users", true,
         300, 6, false, Devices},
        {"channels", "Media and blob channels at once: %d users open both at the same moment", "users", true, 40, 4,
         false, Channels},
        {"wsmedia", "WebSocket media: %d users in rooms of 20, every camera relayed through media channels", "users",
         true, 280, 4, false, WsMedia},
        {"worker-line", "Attack on the worker line: %d attacker addresses x 130 keep-alive object writers",
         "attacker addresses", false, 2, 2, true,
         [](const Context& c, Layout, int n) { return WorkerLine(c, n, c.smoke ? 4 : 130); }},
        {"worker-line-spread", "Attack on the worker line: %d attacker addresses x 5 keep-alive object writers",
         "attacker addresses", false, 60, 3, false,
         [](const Context& c, Layout, int n) { return WorkerLine(c, n, 5); }},
        {"password-line", "Attack on the password line: %d attacker addresses x 4 connections", "attacker addresses",
         false, 100, 3, false, [](const Context& c, Layout, int n) { return PasswordLine(c, n, 4); }},
        {"port-range", "Attack on a WebRTC port range of 1,000: %d accounts on addresses of their own", "accounts",
         false, 4, 1, false, [](const Context& c, Layout, int n) { return PortRange(c, n); }},
        {"relay-sockets", "Attack on the relay sockets: free accounts on %d addresses open media channels",
         "attacker addresses", false, 24, 2, false, [](const Context& c, Layout, int n) { return RelaySockets(c, n); }},
        {"proxy-storage", "Storage behind nginx (TrustedProxies = 127.0.0.1): %d accounts announce uploads", "accounts",
         false, 5, 2, true, [](const Context& c, Layout, int n) { return ProxyStorage(c, n); }},
        {"silent-sockets", "A WebSocket never logged on from each of %d addresses, against an office's morning",
         "attacker addresses", false, 4100, 20, true,
         [](const Context& c, Layout, int n) { return SilentSockets(c, n, false); }},
        {"silent-sockets-v6", "The same from %d IPv6 /64s on the loopback (fd00:b0:.., 4,096: one /52)", "/64s", false,
         4096, 20, false, [](const Context& c, Layout, int n) { return SilentSockets(c, n, true); }},
        {"password-line-wide", "Attack on the password line: %d attacker addresses x 1 connection",
         "attacker addresses", false, 300, 3, false,
         [](const Context& c, Layout, int n) { return PasswordLine(c, n, 1); }},
        {"worker-line-wide", "Attack on the worker line: %d attacker addresses x 1 keep-alive object writer",
         "attacker addresses", false, 300, 3, false,
         [](const Context& c, Layout, int n) { return WorkerLine(c, n, 1); }},
        {"control-sessions", "Free accounts from %d addresses hold the control sessions; an office of 300 x 2 devices",
         "attacker addresses", false, 10, 2, false,
         [](const Context& c, Layout, int n) { return ControlSessions(c, n); }},
        {"control-sessions-spread",
         "Free accounts from %d addresses hold the control sessions; an office of 300 x 2 devices",
         "attacker addresses", false, 60, 3, false,
         [](const Context& c, Layout, int n) { return ControlSessions(c, n); }},
        {"sessions-one-each", "Control sessions full with one per account: a victim, then an attacker, %d rounds",
         "rounds", false, 10, 2, false, [](const Context& c, Layout, int n) { return SessionsOnePerAccount(c, n); }},
        {"office-vs-one-each", "An office of 300 x 2 devices, then free accounts with %d session each", "sessions",
         false, 1, 1, false, [](const Context& c, Layout, int n) { return OfficeAgainstAccounts(c, n); }},
        {"office-vs-two-each", "Free accounts with %d sessions each since the night before, then an office of 300 x 2",
         "sessions", false, 2, 2, false, [](const Context& c, Layout, int n) { return OfficeAgainstAccounts(c, n); }},
        {"typos", "Five typos in an office: 3 colleagues mistype 2, 2 and 1 times, then %d others log on", "colleagues",
         false, 20, 3, false, [](const Context& c, Layout, int n) { return Typos(c, n); }},
        {"token-burst", "A burst of token logons: %d users send theirs at the same moment", "users", true, 500, 8, true,
         TokenBurst},
        {"token-burst-2000", "A burst of token logons: %d users send theirs at the same moment", "users", true, 2000, 8,
         false, TokenBurst},
        {"password-burst", "A burst of password logons: %d users send theirs at the same moment", "users", true, 2000,
         8, false, PasswordBurst},
        {"site-line", "One IPv6 site's %d /64s keep password logons waiting; a known user logs on at the office",
         "/64s", false, 1000, 20, false, [](const Context& c, Layout, int n) { return SiteLine(c, n); }},
        {"office-ban", "Five mistyped logins ban the office's address; %d colleagues log on, also after a restart",
         "colleagues", false, 20, 3, false, [](const Context& c, Layout, int n) { return OfficeBan(c, n); }},
        {"big-commands", "%d sessions each send one 8 MiB profile update with a password", "sessions", false, 44, 2,
         false, [](const Context& c, Layout, int n) { return BigCommands(c, n); }},
        {"big-commands-256", "%d sessions each send one 8 MiB profile update with a password", "sessions", false, 256,
         2, false, [](const Context& c, Layout, int n) { return BigCommands(c, n); }},
        {"dropped-logons", "%d password logons of a user with four devices, sent and dropped at once", "logons",
         false, 300, 4, false, [](const Context& c, Layout, int n) { return DroppedLogons(c, n); }},
        {"account-flood", "One account at the office's address floods the worker line: %d keep-alive object writers",
         "connections", false, 320, 4, false, [](const Context& c, Layout, int n) { return AccountFlood(c, n); }},
        {"disconnect-flood", "One address, no account: %d connections stream {\"disconnect\":{}}", "connections", false,
         300, 4, false, [](const Context& c, Layout, int n) { return DisconnectFlood(c, n); }},
        {"forwarded-header", "nginx sets only X-Real-IP: %d registrations, each with a fresh X-Forwarded-For",
         "registrations", false, 30, 3, false, [](const Context& c, Layout, int n) { return ForwardedHeader(c, n); }},
    };
    return all;
}

// A run to make: a pointer into the static table, not owned, and the final size, with defaults and
// command line already weighed up by Parse.
struct Chosen {
    const Scenario* scenario;
    int n;
};

// What the command line settles. The initial values hold for options not given; chosen stays empty
// until Parse fills it.
struct Options {
    std::string binary = zvtest::ServerBinary();
    // The order here is the order of the runs and of the columns PrintBlock prints.
    std::vector<Layout> layouts = {Layout::One, Layout::Spread};
    std::vector<Chosen> chosen;
};

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// refused.
void Usage(FILE* out)
{
    std::fprintf(out,
                 "usage: office_bench [--smoke] [--server PATH] [--main-db-version V] [--layout one|spread|both] "
                 "[--n N] [--list] [SCENARIO[=N]...]\n");
}

// Shows the normal default sizes, also under --smoke; the [smoke] mark tells which rows a smoke
// run takes by itself.
void List()
{
    std::printf("%-20s %6s  %s\n", "scenario", "N", "what it runs (N counts)");
    for (const auto& s : AllScenarios()) {
        char title[256];
        // The title has its own %d, so it is formatted first and then printed as a plain string.
        std::snprintf(title, sizeof title, s.title, s.n);
        std::printf("%-20s %6d  %s (%s)%s\n", s.name, s.n, title, s.size, s.in_smoke ? " [smoke]" : "");
    }
}

// Works in two steps: reads the arguments into n and names, then matches the names against the
// table, so --n applies wherever it stands on the line. False makes main print the usage and
// return 2. --list and --help leave the process from in here, so arguments after them are not
// looked at.
bool Parse(int argc, char** argv, Options& o)
{
    // 0 means --n was not given; a given value must be positive.
    int n = 0;
    // Names as typed, each with its own size, or 0 when it had no =N.
    std::vector<std::pair<std::string, int>> names;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that takes a value matches only when another argument follows. Given last, it
        // falls through to the final else and the command line is refused.
        if (arg == "--server" && i + 1 < argc) {
            o.binary = argv[++i];
        } else if (arg == "--main-db-version" && i + 1 < argc) {
            const std::string version = argv[++i];
            // Takes effect at once and is not kept in Options; parsing ends before main starts the
            // first server, so it is in place for all of them.
            if (!office::SetMainDbVersion(version)) {
                std::fprintf(stderr, "no main database version this bench makes: %s\n", version.c_str());
                return false;
            }
        } else if (arg == "--layout" && i + 1 < argc) {
            const std::string v = argv[++i];
            if (v == "one")
                o.layouts = {Layout::One};
            else if (v == "spread")
                o.layouts = {Layout::Spread};
            else if (v == "both")
                o.layouts = {Layout::One, Layout::Spread};
            else
                return false;
        } else if (arg == "--n" && i + 1 < argc) {
            // atoi gives 0 for text that does not start with a number, so the check below refuses
            // such text along with 0 and negative sizes.
            n = std::atoi(argv[++i]);
            if (n <= 0)
                return false;
        } else if (arg == "--list") {
            List();
            std::exit(0);
        } else if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            List();
            std::exit(0);
        } else if (!arg.empty() && arg[0] != '-') {
            const size_t eq = arg.find('=');
            // "meeting=20" gives the name "meeting" and size 20. Plain "meeting" gives 0, meaning
            // no size of its own, while "meeting=" and "meeting=0" also come to 0 but have the
            // sign and are refused.
            const int size = eq == std::string::npos ? 0 : std::atoi(arg.c_str() + eq + 1);
            if (eq != std::string::npos && size <= 0)
                return false;
            names.emplace_back(arg.substr(0, eq), size);
        } else {
            return false;
        }
    }
    // The table is the outer loop, so scenarios run in table order, not in the order typed. A name
    // typed twice is chosen twice: "meeting=10 meeting=20" makes two runs of different size.
    for (const auto& s : AllScenarios()) {
        const int default_n = bench::Smoke() ? s.smoke_n : s.n;
        if (names.empty()) {
            if (!bench::Smoke() || s.in_smoke)
                o.chosen.push_back({&s, n > 0 ? n : default_n});
            continue;
        }
        // The scenario's own size wins over --n, and --n over the default: with "--n 50 meeting=20
        // morning", meeting runs with 20 and morning with 50.
        for (const auto& [name, size] : names)
            if (name == s.name)
                o.chosen.push_back({&s, size > 0 ? size : n > 0 ? n : default_n});
    }
    // A misspelt name matched nothing above and would otherwise be dropped silently. By now chosen
    // may hold the names that did match, but returning false keeps main from running them.
    for (const auto& [name, size] : names) {
        bool known = false;
        for (const auto& s : AllScenarios())
            known = known || name == s.name;
        if (!known) {
            std::fprintf(stderr, "unknown scenario: %s\n", name.c_str());
            return false;
        }
    }
    return true;
}

// One run's figures, with its time and the machine's load.
struct Run {
    Figures figures;
    // Wall time of the whole scenario call, including whatever it does to set up and clean up.
    double seconds = 0;
    std::string load_before, load_after;
    // Set when a figure bears the label BROKEN; it decides the exit status of the bench.
    bool broken = false;
};

// Makes one run and returns it even when the scenario throws, so one failure does not cost the
// runs after it. The load averages are read outside the timed span.
Run RunOne(const Scenario& s, const Context& context, Layout layout, int n)
{
    Run run;
    run.load_before = LoadAverage();
    const auto start = Clock::now();
    try {
        run.figures = s.run(context, layout, n);
    } catch (const std::exception& e) {
        // The assignment above did not happen, so figures the scenario had gathered before it
        // threw are lost and the reason stands in their place.
        run.figures = Broken(std::string("the bench failed: ") + e.what());
    }
    run.seconds = Since(start);
    run.load_after = LoadAverage();
    // Looking at the label covers both ways to fail: a scenario that returns Broken itself and one
    // that threw. The label is thus reserved: an ordinary figure named exactly BROKEN would fail
    // the bench.
    for (const auto& f : run.figures)
        run.broken = run.broken || f.label == "BROKEN";
    return run;
}

// Column widths in characters. printf pads up to them but does not cut, so a longer text pushes
// the rest of its row to the right.
constexpr int kLabel = 64, kValue = 32;

// Prints one scenario's table: a row for each label, a column for each run, in the order main made
// them.
void PrintBlock(const Scenario& s, int n, const std::vector<std::pair<Layout, Run>>& runs)
{
    char title[256];
    std::snprintf(title, sizeof title, s.title, n);
    std::printf("\n== %s ==\n", title);
    // A scenario without layouts has a single column, which needs no heading.
    if (s.office) {
        std::printf("%-*s", kLabel, "");
        for (const auto& [layout, run] : runs)
            std::printf("  %-*s", kValue,
                        layout == Layout::One ? "one address (127.0.0.2)" : "spread (127.1.x.y each)");
        std::printf("\n");
    }
    // Rows in the order of the first run; a label another run lacks shows "-".
    std::vector<std::string> labels;
    // Collects the labels of all runs in order of first appearance, which a sorted set would lose.
    // If the first run has A and B and the second A and C, the rows are A, B, C, with "-" under
    // the first run for C. A label used twice in one run gets one row, showing the later value.
    for (const auto& [layout, run] : runs)
        for (const auto& f : run.figures)
            if (std::find(labels.begin(), labels.end(), f.label) == labels.end())
                labels.push_back(f.label);
    for (const auto& label : labels) {
        std::printf("%-*s", kLabel, label.c_str());
        for (const auto& [layout, run] : runs) {
            std::string value = "-";
            for (const auto& f : run.figures)
                if (f.label == label)
                    value = f.value;
            std::printf("  %-*s", kValue, value.c_str());
        }
        std::printf("\n");
    }
    std::printf("%-*s", kLabel, "run time; load average before -> after");
    for (const auto& [layout, run] : runs) {
        const std::string v = Seconds(run.seconds) + "; " + run.load_before + " -> " + run.load_after;
        std::printf("  %-*s", kValue, v.c_str());
    }
    std::printf("\n");
    // Written out at once, so that finished tables can be read during a long bench even when
    // stdout goes to a file, and remain if a later run ends the process.
    std::fflush(stdout);
}

}  // namespace

// Runs the chosen scenarios one after another and prints each one's table as it is done. Returns 0
// when the runs could be made, however poor their figures, 1 when some run was BROKEN, and 2 for a
// refused command line.
int main(int argc, char** argv)
{
    // Must come before Parse, which has no branch for --smoke and would refuse it, and which asks
    // bench::Smoke() for the default sizes and the choice of scenarios.
    bench::TakeSmokeFlag(argc, argv);
    Options options;
    if (!Parse(argc, argv, options) || options.chosen.empty()) {
        Usage(stderr);
        return 2;
    }
    // Silences spdlog in this process, so that log lines do not mix with the tables; the server is
    // a process of its own and keeps its log.
    spdlog::set_level(spdlog::level::off);
    // Thousands of browsers' sockets and connections: as many descriptors as the system allows.
    rlimit files{};
    // Raising the soft limit as far as the hard one needs no privilege. If it fails, the bench
    // goes on with the limit it has. Child processes inherit the raised limit unless another is
    // set for them, as Server does when given open_files.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const Context context{options.binary, bench::Smoke()};
    std::printf("Office bench%s: %s\n", context.smoke ? " (smoke: small sizes, figures mean little)" : "",
                options.binary.c_str());
    std::printf("Default settings but for the addresses and ports, the WebRTC gateway on loopback, a token secret\n"
                "(token logons and the API need one) and what a scenario names. A fresh server for every run.\n"
                "one: every client from 127.0.0.2; spread: each user from an address of his own (127.1.x.y);\n"
                "attackers from 127.0.2.x, victims from 127.0.3.x (127.0.4-5.x behind the proxy).\n"
                "A client tries a refused logon again a second later. [*]: the browsers share this machine's\n"
                "processors with the server; on a busy machine some connect too late (the server ends a peer\n"
                "not connected 10 s after its answer). Load average at start: %s\n",
                LoadAverage().c_str());
    // Brings the introduction out before the first progress line, which goes to stderr and does
    // not wait for stdout's buffer.
    std::fflush(stdout);
    bool broken = false;
    const auto start = Clock::now();
    for (const Chosen& c : options.chosen) {
        // One entry for each layout. The layouts run in turn, not side by side, so they do not
        // compete for the machine and their figures can be compared.
        std::vector<std::pair<Layout, Run>> runs;
        if (c.scenario->office)
            for (Layout layout : options.layouts) {
                // Progress goes to stderr, which leaves stdout with the report alone.
                std::fprintf(stderr, "[%s, %s, N = %d] running\n", c.scenario->name, LayoutName(layout), c.n);
                runs.emplace_back(layout, RunOne(*c.scenario, context, layout, c.n));
            }
        else {
            std::fprintf(stderr, "[%s, N = %d] running\n", c.scenario->name, c.n);
            // Layout::One only fills the parameter here: the run function ignores it, and
            // PrintBlock prints no heading for it.
            runs.emplace_back(Layout::One, RunOne(*c.scenario, context, Layout::One, c.n));
        }
        for (const auto& [layout, run] : runs)
            broken = broken || run.broken;
        // Waits until the scenario's last layout has run, because the runs are printed as columns
        // of the same rows.
        PrintBlock(*c.scenario, c.n, runs);
    }
    // The servers' folders are deleted on another thread, so the process must wait here or it
    // could end with some still on disk. The wait counts in the total time printed below, but not
    // in the time of any single run.
    FinishDeleting();
    std::printf("\nAll runs: %s; load average at the end: %s\n", Seconds(Since(start)).c_str(), LoadAverage().c_str());
    if (broken)
        std::printf("Some run could not be made (BROKEN above): the bench itself failed there.\n");
    return broken ? 1 : 0;
}
