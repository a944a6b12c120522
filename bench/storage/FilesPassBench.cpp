// The first start of this release over an older release's chat history: the one-time pass that
// notes which conference messages share which files reads the history in batches, never whole.
//
// A folder as the previous release leaves it: 200,000 messages in one stored conference of 50
// members, each linking one of 1,000 files, the first of each file's messages by its owner and the
// rest by members who read it there. The real server starts on it once with the pass marked done
// (what only a first start does, such as making its certificate, then counts in neither figure),
// then with the pass to run, then again once it is done (the baseline: the same start without the
// pass). Reported for
// each: the server's peak resident memory (VmHWM) when it listens and the time from its launch to
// then, and what the pass adds. Smoke: 2,000 messages, 20 files.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/Smoke.h"
#include "bench/support/ProcessFigures.h"
#include "hub/stores/Databases.h"
#include "tests/Server/ServerTestSupport.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/SqliteFile.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kMessages = bench::Scaled(200000, 2000);
const int kFiles = bench::Scaled(1000, 20);
constexpr int kMembers = 50;

// The folder: main.db with the members and their conference, storage.db with the files (the
// previous release's pass over the history marked done), history.db with the messages.
bool Fill(zvtest::ServerRun& server)
{
    const auto db = server.dir() / "db";
    const std::string main = (db / "main.db").string(), storage = (db / "storage.db").string(),
                      history = (db / "history.db").string();
    zvtest::MakeCurrentMainDb(main);
    if (!Processor::EnsureStorageDatabase(storage) || !Processor::EnsureHistoryDatabase(history, main))
        return false;
    const std::string n = std::to_string(kMembers), files = std::to_string(kFiles),
                      messages = std::to_string(kMessages);
    zvtest::Sqlite(main, "with recursive u(i) as (select 1 union all select i + 1 from u where i < " + n + ") "
                         "insert into clients (id, login, password, name, number, type, grants, time_limit, "
                         "creation_time) select i, 'user' || i, 'x', 'User ' || i, 100 + i, 1, 0, 0, 0 from u;"
                         "insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) "
                         "values (1, 'big', 'Big', '', 1, 0, 0, 0);"
                         "insert into conference_clients (conference_id, client_id, rank, grants) select 1, id, id, 0 "
                         "from clients;");
    // Message i links file i % files and is sent by member i * 7 % members + 1: the first message of
    // each file is its owner's.
    const std::string file = "printf('%08x-0000-4000-8000-%012x', f, f)";
    const std::string sender = "(i * 7 % " + n + " + 1)";
    zvtest::Sqlite(storage, "with recursive n(f) as (select 0 union all select f + 1 from n where f < " + files +
                                " - 1) insert into blobs (id, owner_id, scope, object_key, content_type, size, "
                                "state, created_at, updated_at) select " + file + ", (f * 7 % " + n + " + 1), "
                                "'conference:big', 'blobs/' || " + file + ", 'text/plain', 1, 1, 1, 1 from n;"
                                "insert into storage_meta (key, value) values ('blob_acl_messages_v1', '1');");
    zvtest::Sqlite(history, "with recursive n(i) as (select 0 union all select i + 1 from n where i < " + messages +
                                " - 1) insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, "
                                "conference_tag, text_value, status, conference_founder) select 'm-' || i, 1000 + i, "
                                "1, " + sender + ", " + sender + ", 0, 'big', 'see /api/storage/blobs/' || "
                                "printf('%08x-0000-4000-8000-%012x', i % " + files + ", i % " + files + ") || "
                                "' the plan for this week, as we said', 3, 1 from n;");
    return true;
}

struct Start {
    bool ok = false;
    double seconds = 0;
    long peak_kb = 0;
};

Start Run(zvtest::ServerRun& server)
{
    Start s;
    const auto t0 = Clock::now();
    server.Launch();
    s.ok = server.WaitLog("The service is ready", 1, std::chrono::minutes(10));
    s.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    s.peak_kb = zvbench::PeakRssKb(server.process().pid());
    server.Stop();
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    zvtest::ServerRun server;
    server.ini()["Db"]["MainDb"] = (server.dir() / "db" / "main.db").string();
    if (!Fill(server)) {
        std::fprintf(stderr, "the folder could not be made\n");
        return 1;
    }
    // A start with the pass marked done first, so that what only a first start does (the server's
    // certificate, the first-run rows) counts in neither figure.
    const std::string storage = (server.dir() / "db" / "storage.db").string();
    zvtest::Sqlite(storage, "insert into storage_meta (key, value) values ('message_shares_v1', '1')");
    const bool warm = Run(server).ok;
    std::filesystem::rename(server.log_path(), server.log_path() + ".warm");
    zvtest::Sqlite(storage, "delete from storage_meta where key = 'message_shares_v1'");
    const Start first = Run(server);
    const bool noted = server.WaitLog("Storage attachment shares noted (messages_scanned: " +
                                      std::to_string(kMessages) + ", noted: " + std::to_string(kMessages) + ")");
    // The next start writes a log of its own.
    std::filesystem::rename(server.log_path(), server.log_path() + ".first");
    const Start next = Run(server);
    std::printf("files pass: first start over %d conference messages linking %d files (%d members)\n", kMessages,
                kFiles, kMembers);
    std::printf("  first start (the pass runs)  peak resident %7.1f MiB, listening after %6.2f s\n",
                double(first.peak_kb) / 1024.0, first.seconds);
    std::printf("  next start (the pass done)   peak resident %7.1f MiB, listening after %6.2f s\n",
                double(next.peak_kb) / 1024.0, next.seconds);
    std::printf("  the pass adds                %+7.1f MiB, %+6.2f s\n", double(first.peak_kb - next.peak_kb) / 1024.0,
                first.seconds - next.seconds);
    if (!warm || !first.ok || !next.ok || !noted) {
        std::fprintf(stderr, "the server did not start, or the pass did not note every message (log: %s)\n",
                     server.log_path().c_str());
        return 1;
    }
    return 0;
}
