// Chat under load, in process (no network): the hub's chat command with its checks, the history
// write and the fan-out to live sessions, and history loading from a large history.
//
// Fan-out: a conference of 200 members, each with one live command session that stamps the time
// of every write; one member sends 2,000 messages one after the other. Reported: messages per
// second and the p99 time from the send to the last member's write, against a bare baseline in
// the same run (a plain SQLite insert in its own transaction (WAL, as the history) plus 200 writes of a ready text).
//
// Loading: a history of 1,000,000 rows (50 conferences and private chats of 1,000 users; the
// reader is a member of 10 conferences): a page of 100 of one conference, a page of 100 of one
// private chat and a delta of 100 (median of 21 runs, milliseconds), and the resident memory a
// delta from time 0 adds at its peak.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/Smoke.h"
#include "foundation/Config.h"
#include "hub/stores/Databases.h"
#include "foundation/ServerConfig.h"
#include "hub/context/HubContext.h"
#include "hub/chat/BlobManager.h"
#include "hub/chat/ChatArea.h"
#include "hub/chat/IMManager.h"
#include "hub/content/StoredContentArea.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "notify/PushNotificationSender.h"
#include "protocol/CmdChat.h"
#include "storage/Store.h"
#include "tests/support/TempDir.h"
#include "tests/support/RecordingSession.h"

namespace {

using Clock = std::chrono::steady_clock;
using zvtest::TempDir;

// Smoke mode: 5 members, 20 messages; a history of 5,000 rows, one run of each load.
const int kMembers = bench::Scaled(200, 5);
const int kMessages = bench::Scaled(2000, 20);
const int kRows = bench::Scaled(1000000, 5000);
const int kLoadRuns = bench::Scaled(21, 1);

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * (v.size() - 1))];
}

long StatusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return 0;
}

void Exec(sqlite3* db, const char* sql)
{
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

struct Hub {
    explicit Hub(const TempDir& dir) : history((dir / "history.db").string())
    {
        ctx.db.main = (dir / "main.db").string();
        ctx.db.history = history;
        ctx.db.storage = (dir / "storage.db").string();
        Processor::EnsureHistoryDatabase(ctx.db.history);
        Processor::EnsureStorageDatabase(ctx.db.storage);
        store.Open(Storage::Config{"fs", (dir / "objects").string()}, nullptr);
        content.SetDatabases(ctx.db.storage, ctx.db.history);
    }
    std::string history;
    Processor::HubContext ctx{Common::ServerConfig::Read()};
    Storage::Store store;
    Processor::StoredContentArea content{store, {}, ctx.system_log, ctx.error_log};
    Processor::PushNotificationSender push{ctx.system_log, ctx.error_log};
    Processor::IMManager im{ctx.clients, ctx.conferences, ctx.users, ctx.error_log, history};
    Processor::BlobManager blobs;
    Processor::ChatArea chat{ctx, im, blobs, content, push,
                             Processor::ChatArea::Hooks{[](std::int64_t, std::string_view) { return 0u; },
                                                        [](std::string_view) { return std::int64_t{0}; },
                                                        [](std::string_view) { return false; }}};
};

void FanOut()
{
    TempDir dir;
    Hub hub(dir);
    hub.ctx.conferences.AddConference("bench", 1, "Bench", "", Proto::ConferenceType{}, 1, 0, false);
    std::vector<std::shared_ptr<zvtest::RecordingSession>> sessions;
    std::vector<Clock::time_point> stamps(kMembers);  // each session's last write
    for (int id = 1; id <= kMembers; ++id) {
        auto s = zvtest::RecordingSession::Counting();
        s->on_write = [&stamp = stamps[static_cast<std::size_t>(id - 1)]](const std::string&) { stamp = Clock::now(); };
        hub.ctx.clients.AddClient(s, Proto::MemberType{}, "u" + std::to_string(id), "User", id, {}, 0, 0, 0, "", "",
                                  "i" + std::to_string(id));
        hub.ctx.conferences.AddMember("bench", id, 0, static_cast<std::uint32_t>(id), false);
        sessions.push_back(std::move(s));
    }
    const std::string text = "A message of ordinary length for a team chat, about sixty bytes.";

    std::vector<double> latency;
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        Proto::Message m;
        m.guid = "m-" + std::to_string(i);
        m.type = static_cast<Proto::MessageType>(1);
        m.conference_tag = "bench";
        m.text = text;
        const auto t0 = Clock::now();
        hub.chat.DeliveryMessages(sessions[0], Proto::DELIVERY_MESSAGES::Command(m));
        Clock::time_point last = t0;
        for (const auto& stamp : stamps)
            last = std::max(last, stamp);
        latency.push_back(Ms(last - t0));
    }
    const double total = Ms(Clock::now() - start);

    // Baseline: the row alone in its own transaction, and the same number of writes of a ready text.
    sqlite3* db = nullptr;
    sqlite3_open((dir / "bare.db").string().c_str(), &db);
    Exec(db, "pragma journal_mode=wal");
    Exec(db, "create table messages (id integer primary key, guid text, dt integer, conference_tag text, "
             "text_value text, status integer)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into messages (guid, dt, conference_tag, text_value, status) values (?, ?, ?, ?, 3)",
                       -1, &insert, nullptr);
    const std::string ready = Proto::DELIVERY_MESSAGES::Command(Proto::Message()).Serialize();
    std::vector<double> bare;
    const auto bare_start = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        const auto t0 = Clock::now();
        const std::string guid = "m-" + std::to_string(i);
        Exec(db, "begin immediate");
        sqlite3_bind_text(insert, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, i);
        sqlite3_bind_text(insert, 3, "bench", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        Exec(db, "commit");
        for (const auto& s : sessions)
            s->write(std::string(ready));
        bare.push_back(Ms(Clock::now() - t0));
    }
    const double bare_total = Ms(Clock::now() - bare_start);
    sqlite3_finalize(insert);
    sqlite3_close(db);

    std::printf("fan-out, conference of %d members with %d live sessions, %d messages:\n", kMembers, kMembers,
                kMessages);
    std::printf("  chat command      %8.0f msg/s   p50 %6.2f ms   p99 %6.2f ms\n", kMessages * 1000.0 / total,
                Percentile(latency, 0.5), Percentile(latency, 0.99));
    std::printf("  bare baseline     %8.0f msg/s   p50 %6.2f ms   p99 %6.2f ms\n", kMessages * 1000.0 / bare_total,
                Percentile(bare, 0.5), Percentile(bare, 0.99));
    std::printf("  ratio (chat / bare time)  %.2f\n", total / bare_total);
}

void Loading()
{
    constexpr int kConferences = 50, kUsers = 1000;
    TempDir dir;
    Hub hub(dir);
    for (int c = 0; c < kConferences; ++c) {
        const std::string tag = "c" + std::to_string(c);
        hub.ctx.conferences.AddConference(tag, c + 1, tag, "", Proto::ConferenceType{}, 1, 0, false);
        if (c < 10)
            hub.ctx.conferences.AddMember(tag, 1, 0, 0, false);
    }
    auto reader = zvtest::RecordingSession::Counting();
    hub.ctx.clients.AddClient(reader, Proto::MemberType{}, "u1", "User", 1, {}, 0, 0, 0, "", "", "i1");

    // The history: dt = the row's number; 80% conference messages, 20% private ones (one in ten
    // of those to or from the reader, all delivered).
    std::mt19937 random(7);
    sqlite3* db = nullptr;
    sqlite3_open(hub.ctx.db.history.c_str(), &db);
    Exec(db, "begin");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into messages (guid, dt, type, author_id, sender_id, subscriber_id, conference_tag, "
                       "text_value, call_duration, call_result, data_preview, data_url, status, modify_dt) values (?, "
                       "?, 1, ?, ?, ?, ?, 'A message of ordinary length for a chat, about sixty bytes.', 0, 0, '', '', "
                       "3, 0)",
                       -1, &insert, nullptr);
    std::vector<long long> visible;  // dt of the rows the reader sees
    for (int i = 0; i < kRows; ++i) {
        const std::string guid = "h-" + std::to_string(i);
        std::int64_t sender = 1 + random() % kUsers, subscriber = 0;
        std::string tag;
        if (random() % 5 != 0) {
            const int c = static_cast<int>(random() % kConferences);
            tag = "c" + std::to_string(c);
            if (c < 10)
                visible.push_back(i + 1);
        } else {
            subscriber = 1 + random() % kUsers;
            if (random() % 10 == 0)
                (random() % 2 ? sender : subscriber) = 1;
            if (sender == subscriber)
                subscriber = sender % kUsers + 1;
            if (sender == 1 || subscriber == 1)
                visible.push_back(i + 1);
        }
        sqlite3_bind_text(insert, 1, guid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, i + 1);
        sqlite3_bind_int64(insert, 3, sender);
        sqlite3_bind_int64(insert, 4, sender);
        sqlite3_bind_int64(insert, 5, subscriber);
        sqlite3_bind_text(insert, 6, tag.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "commit");
    sqlite3_close(db);

    const auto median = [&](const Proto::LOAD_MESSAGES::Command& request) {
        std::vector<double> t;
        for (int i = 0; i < kLoadRuns; ++i) {
            const auto t0 = Clock::now();
            hub.chat.LoadMessages(reader, request);
            t.push_back(Ms(Clock::now() - t0));
        }
        return Percentile(t, 0.5);
    };
    Proto::LOAD_MESSAGES::Command conference_page;
    conference_page.conference_tag = "c3";
    conference_page.limit = 100;
    Proto::LOAD_MESSAGES::Command direct_page;
    direct_page.contact_id = 17;
    direct_page.limit = 100;
    Proto::LOAD_MESSAGES::Command delta(static_cast<std::uint64_t>(visible[visible.size() - 101]));

    // A bare baseline: the same conference page as one plain indexed query.
    std::vector<double> bare;
    sqlite3_open(hub.ctx.db.history.c_str(), &db);
    for (int i = 0; i < kLoadRuns; ++i) {
        const auto t0 = Clock::now();
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(db, "select guid, text_value from messages where conference_tag = 'c3' order by dt desc, "
                               "guid desc limit 100", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW) {
        }
        sqlite3_finalize(q);
        bare.push_back(Ms(Clock::now() - t0));
    }
    sqlite3_close(db);

    std::printf("history of %d rows (the reader sees %zu):\n", kRows, visible.size());
    const double page = median(conference_page);
    std::printf("  conference page of 100   %7.2f ms   (bare indexed query %.2f ms, ratio %.1f)\n", page,
                Percentile(bare, 0.5), page / Percentile(bare, 0.5));
    std::printf("  private page of 100      %7.2f ms\n", median(direct_page));
    std::printf("  delta of 100             %7.2f ms\n", median(delta));

    reader->bytes = 0;
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS:");
    const auto t0 = Clock::now();
    hub.chat.LoadMessages(reader, Proto::LOAD_MESSAGES::Command());
    const double all = Ms(Clock::now() - t0);
    std::printf("  delta from time 0        %7.0f ms, %zu bytes written, peak resident memory +%ld MiB\n", all,
                reader->bytes.load(), (StatusKb("VmHWM:") - before) / 1024);
}

}  // namespace

int main(int argc, char** argv)
{
    bench::TakeSmokeFlag(argc, argv);
    FanOut();
    Loading();
    return 0;
}
