// The long soak against the real server:
//   soak_bench [--clients N] [--minutes M] [--seconds S] [--server PATH] [--threads T]
//              [--conference-size K] [--seed S] [--quiet] [--brisk] [--log FILE] [--log-level L]
//              [--trace USER_ID|-1] [--stay LO HI] [--drops LO HI] [--restarts LO HI]   (seconds)
// --brisk keeps the short soak test's pace (stays of 15-40 s, a drop every 20-45 s per client).
// --smoke (bench/Smoke.h): 4 clients for 4 seconds at the brisk pace, unless set otherwise.
// Prints the server's memory, descriptors and threads as it goes, then the summary (delivery inside
// registered windows, double announcements, receivers lost across a restore). Exits 1 when a
// receiver was lost, a device announced twice, a restore failed or delivery fell below 99.9%.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>

#include "bench/Smoke.h"
#include "tests/Server/soak/Soak.h"

namespace {

// The pace of the short soak test, keeping what was set so far but the pace.
soak::Options Brisk(const soak::Options& set)
{
    soak::Options brisk;
    brisk.clients = set.clients;
    brisk.duration = set.duration;
    brisk.server_binary = set.server_binary;
    brisk.server_threads = set.server_threads;
    brisk.conference_size = set.conference_size;
    brisk.seed = set.seed;
    brisk.progress = set.progress;
    brisk.sample_every = set.sample_every;
    brisk.keep_log = set.keep_log;
    brisk.server_log_level = set.server_log_level;
    brisk.trace = set.trace;
    return brisk;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    soak::Options options;
    options.clients = 200;
    options.duration = std::chrono::minutes(30);
    options.stay_min = std::chrono::seconds(30);
    options.stay_max = std::chrono::seconds(90);
    options.away_min = std::chrono::seconds(1);
    options.away_max = std::chrono::seconds(5);
    options.drop_min = std::chrono::seconds(60);
    options.drop_max = std::chrono::seconds(240);
    options.restart_min = std::chrono::seconds(30);
    options.restart_max = std::chrono::seconds(120);
    options.sample_every = std::chrono::seconds(10);
    options.progress = true;
    if (bench::Smoke()) {
        options = Brisk(options);
        options.clients = 4;
        options.duration = std::chrono::seconds(4);
        options.sample_every = std::chrono::seconds(1);
    }
    using Range = std::pair<std::chrono::milliseconds, std::chrono::milliseconds>;
    Range stay{0, 0}, drops{0, 0}, restarts{0, 0};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "0";
        if (a == "--clients")
            options.clients = std::atoi(v), ++i;
        else if (a == "--minutes")
            options.duration = std::chrono::minutes(std::atoi(v)), ++i;
        else if (a == "--seconds")
            options.duration = std::chrono::seconds(std::atoi(v)), ++i;
        else if (a == "--server")
            options.server_binary = v, ++i;
        else if (a == "--threads")
            options.server_threads = std::atoi(v), ++i;
        else if (a == "--conference-size")
            options.conference_size = std::atoi(v), ++i;
        else if (a == "--seed")
            options.seed = static_cast<unsigned>(std::atoi(v)), ++i;
        else if ((a == "--stay" || a == "--drops" || a == "--restarts") && i + 2 < argc) {
            const auto lo = std::chrono::milliseconds(static_cast<long>(1000 * std::atof(argv[i + 1])));
            const auto hi = std::chrono::milliseconds(static_cast<long>(1000 * std::atof(argv[i + 2])));
            auto& range = a == "--stay" ? stay : a == "--drops" ? drops : restarts;
            range = {lo, hi};
            i += 2;
        } else if (a == "--log-level")
            options.server_log_level = std::atoi(v), ++i;
        else if (a == "--log")
            options.keep_log = v, ++i;
        else if (a == "--trace")
            options.trace = std::atoi(v), ++i;
        else if (a == "--brisk")
            options = Brisk(options);
        else if (a == "--quiet")
            options.progress = false;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (stay.second.count() > 0)
        std::tie(options.stay_min, options.stay_max) = stay;
    if (drops.second.count() > 0)
        std::tie(options.drop_min, options.drop_max) = drops;
    if (restarts.second.count() > 0)
        std::tie(options.restart_min, options.restart_max) = restarts;
    const soak::Report report = soak::Run(options);
    if (!report.server_started) {
        std::fprintf(stderr, "the server did not start:\n%s\n", report.server_log_tail.c_str());
        return 2;
    }
    std::printf("%s", report.Summary().c_str());
    const bool sound = report.LostAcrossRestore() == 0 && report.double_announcements == 0 &&
                       report.failed_restores == 0 && report.Delivery() >= 0.999;
    return sound ? 0 : 1;
}
