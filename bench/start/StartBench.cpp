// A later start of the real server on a folder whose history holds many tags of messages that have
// no founder to find, beside as many stored conferences: the time from the launch to the ready
// line, median of the runs, against the same folder without those messages, and their ratio (a
// start's cost must not follow the tags times the conferences).
//
// The folder: main.db with 10,000 stored conferences (tags conf-1 ...), history.db with one
// message of each of 10,000 tags written without a founder: half of them the conferences' tags
// (written before the conference was stored, so that none is theirs), half temporary conferences'
// tags no conference stores. The first start upgrades it (its time is shown too); the later ones
// are measured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/Smoke.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/SqliteFile.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Smoke mode: 100 tags and conferences, one later start of each folder.
const int kTags = bench::Scaled(10000, 100);
const int kConferences = bench::Scaled(10000, 100);
const int kRuns = bench::Scaled(5, 1);

// Launch to ready, in milliseconds; -1 when the server did not come up.
double TimedStart(zvtest::ServerRun& server)
{
    const std::size_t ready = zvtest::Count(server.Log(), "The service is ready");
    const auto from = Clock::now();
    server.Launch();
    if (!server.WaitLog("The service is ready", ready + 1, 600s)) {
        std::fprintf(stderr, "the server did not start:\n%s\n", server.Log().c_str());
        return -1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
    server.Stop(60s);
    return ms;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

struct Figures {
    double first = -1, later = -1;
};

// A folder of the given tags without a founder, its first start, then the later starts.
Figures Run(int tags)
{
    zvtest::ServerRun server;
    const std::string main = (server.dir() / "db" / "main.db").string();
    const std::string history = (server.dir() / "db" / "history.db").string();
    zvtest::MakeBaseMainDb(main);
    zvtest::Sqlite(main, "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                             std::to_string(kConferences) +
                             ") insert into conferences (tag, name, descr, founder_id, type, grants, creation_time) "
                             "select 'conf-' || i, 'Conference ' || i, '', 1, 1, 0, 2000 from n;");
    // The history as an older release left it: no founder noted.
    zvtest::Sqlite(history,
                   "create table messages (id integer primary key, guid text, dt integer, type integer, author_id "
                   "integer, sender_id integer, subscriber_id integer, conference_tag text, text_value text, "
                   "call_duration integer, call_result integer, data_preview text, data_url text, status integer, "
                   "modify_dt integer not null default 0);"
                   "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
                       std::to_string(tags) +
                       ") insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
                       "text_value, status) select 'm-' || i, 1000, 1, 1, 1, 0, case when i % 2 = 0 then 'conf-' || "
                       "i else 'tmp-' || i end, 'words', 3 from n;");
    Figures f;
    f.first = TimedStart(server);
    std::vector<double> later;
    for (int i = 0; i < kRuns; ++i)
        later.push_back(TimedStart(server));
    f.later = Median(later);
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    const Figures tagged = Run(kTags);
    const Figures bare = Run(0);
    std::printf("start with %d tags of messages without a founder and %d stored conferences (median of %d):\n",
                kTags, kConferences, kRuns);
    std::printf("  first start (upgrade): %.0f ms\n", tagged.first);
    std::printf("  later start:           %.0f ms\n", tagged.later);
    std::printf("  later start, no such messages (baseline): %.0f ms, first %.0f ms\n", bare.later, bare.first);
    std::printf("  ratio later / baseline: %.2f\n", bare.later > 0 ? tagged.later / bare.later : -1.0);
    return tagged.later > 0 && bare.later > 0 ? 0 : 1;
}
