// The directory at 2,000 users in 300 groups with 500 live sessions: one contact list (from the
// directory kept in memory, and right after a change, brought up to date or read again), one group
// list, and the refresh that sends every live session both after a change. The baseline is the
// bare read of the clients rows a contact list shows, in the same run. "statements" counts the
// SQL statements one operation prepares: it must not grow with the users listed or the groups
// visited.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench/Smoke.h"
#include "bench/hub/PreparedStatements.h"
#include "foundation/Db.h"
#include "foundation/ServerConfig.h"
#include "hub/context/HubContext.h"
#include "hub/directory/Contacts.h"
#include "hub/directory/Groups.h"
#include "state/ClientContainer.h"
#include "hub/stores/DirectoryStore.h"
#include "security/Fail2Ban.h"
#include "protocol/CmdContacts.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/RecordingSession.h"

namespace {

// Smoke mode: 80 users in 60 groups, 20 sessions (a session for every fourth user, as in a real run).
const int kUsers = bench::Scaled(2000, 80);
const int kGroups = bench::Scaled(300, 60);
const int kSessions = bench::Scaled(500, 20);

struct Fixture {
    zvtest::TempDir dir;
    std::string db = (dir / "main.db").string();
    std::unique_ptr<Processor::HubContext> ctx;
    std::unique_ptr<Processor::GroupDirectory> groups;
    Security::Fail2Ban bans;  // not started: nothing is banned
    std::unique_ptr<Processor::ContactDirectory> directory;
    std::vector<std::shared_ptr<zvtest::RecordingSession>> sessions;

    Fixture()
    {
        for (const char* name : {"System", "Error"})
            if (!spdlog::get(name))
                spdlog::register_logger(
                    std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>()));
        zvtest::MakeCurrentMainDb(db);
        Populate();
        ctx = std::make_unique<Processor::HubContext>(Common::ServerConfig::Read());
        ctx->db.main = db;
        groups = std::make_unique<Processor::GroupDirectory>(*ctx);
        directory = std::make_unique<Processor::ContactDirectory>(*ctx, *groups, bans);
        Processor::DirectoryStore store(db);
        const auto tree = store.Groups();
        const auto links = store.LiveGroupsByUser();
        for (int i = 0; i < kSessions; ++i) {
            const std::int64_t id = 1 + i * (kUsers / kSessions);
            std::vector<Proto::Group> mine;
            for (const std::int64_t g : links.at(id))
                for (const auto& row : tree)
                    if (row.id == g)
                        mine.push_back(row);
            auto session = zvtest::RecordingSession::Counting();
            ctx->clients.AddClient(session, Proto::MemberType::Ordinary, "user" + std::to_string(id), "User", id, mine,
                                   static_cast<std::int32_t>(id), 0, 0, "key", "", "instance");
            sessions.push_back(session);
        }
    }

    // Group 1 at the top, 19 departments below it, the rest spread below those (some limited);
    // every user in one or two groups; a 200-byte avatar on every tenth user.
    void Populate()
    {
        db::connection con(db::dbms::sqlite, db);
        db::transaction t(con);
        t.start();
        db::query(con).prepare("delete from groups");
        std::mt19937 rng(7);
        {
            db::query q(con);
            q.prepare("insert into groups (id, parent_id, tag, name, grants, owner_id) values (?, ?, ?, ?, ?, 0)");
            for (int g = 1; g <= kGroups; ++g) {
                const int parent = g == 1 ? 0 : g <= 20 ? 1 : 2 + static_cast<int>(rng() % 19);
                q.reset();
                q.set(0, g);
                q.set(1, parent);
                q.set(2, "g" + std::to_string(g));
                q.set(3, "Group " + std::to_string(rng() % 1000));
                q.set(4, g % 50 == 0 ? 1 : 0);
                q.step();
            }
        }
        db::query u(con);
        u.prepare("insert into clients (id, name, login, password, type, number, avatar, position, email, grants, "
                  "last_seen) values (?, ?, ?, 'x', 1, ?, ?, 'Engineer', ?, 0, 1700000000)");
        db::query m(con);
        m.prepare("insert into client_groups (client_id, group_id) values (?, ?)");
        for (int i = 1; i <= kUsers; ++i) {
            u.reset();
            u.set(0, i);
            u.set(1, "User " + std::to_string(rng() % 100000));
            u.set(2, "user" + std::to_string(i));
            u.set(3, 1000 + i);
            u.set(4, i % 10 == 0 ? std::string(200, 'a') : std::string());
            u.set(5, "user" + std::to_string(i) + "@example.org");
            u.step();
            for (int k = 0; k < 1 + i % 2; ++k) {
                m.reset();
                m.set(0, i);
                // The second session's user (id 5) is only in limited group 50.
                m.set(1, i == 5 ? 50 : 1 + static_cast<int>(rng() % kGroups));
                m.step();
            }
        }
        t.commit();
    }
};

Fixture& Data()
{
    static Fixture f;
    return f;
}

void Report(benchmark::State& state, long prepares, std::size_t bytes)
{
    const auto n = static_cast<double>(state.iterations());
    state.counters["statements"] = static_cast<double>(prepares) / n;
    state.counters["bytes"] = static_cast<double>(bytes) / n;
}

// The baseline: every clients row a contact list shows, read on a fresh connection.
void BM_BareClientsRead(benchmark::State& state)
{
    Fixture& f = Data();
    const long before = PreparedStatements();
    std::size_t bytes = 0;
    for (auto _ : state) {
        db::connection con(db::dbms::sqlite, f.db);
        db::query q(con);
        q.prepare("select id, login, name, number, deleted, avatar, position, phone, email, bio, birth_date, gender, "
                  "digital_footprint, grants, last_seen from clients order by name");
        while (q.step())
            bytes += q.get_string(2).size() + q.get_string(5).size();
    }
    Report(state, PreparedStatements() - before, bytes);
}
BENCHMARK(BM_BareClientsRead)->Unit(benchmark::kMillisecond);

void BM_ContactList(benchmark::State& state)
{
    Fixture& f = Data();
    const auto& session = f.sessions[static_cast<std::size_t>(state.range(0))];
    const Proto::SEARCH_CONTACT::Command refresh(Proto::SEARCH_CONTACT::UPDATE_QUERY);
    const long before = PreparedStatements();
    const std::size_t bytes = session->bytes;
    for (auto _ : state)
        f.directory->SearchContact(session, refresh);
    Report(state, PreparedStatements() - before, session->bytes - bytes);
}
// An unrestricted user, and one whose groups are all limited.
BENCHMARK(BM_ContactList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same list right after a change, as main.db notes it: of one user's card (his last-seen
// time), of the lists' shape (a user renamed) or of one user's memberships: only what changed is
// read again. Or after notes were lost (as when more changes were made than main.db keeps notes
// of): the directory is read again whole.
void BM_ContactListAfterChange(benchmark::State& state)
{
    Fixture& f = Data();
    const auto& session = f.sessions[static_cast<std::size_t>(state.range(0))];
    const Proto::SEARCH_CONTACT::Command refresh(Proto::SEARCH_CONTACT::UPDATE_QUERY);
    db::connection con(db::dbms::sqlite, f.db);
    static const std::vector<std::vector<const char*>> kChanges = {
        {"update clients set last_seen = last_seen + 1 where id = 7"},
        {"update clients set name = name where id = 7"},
        {"update client_groups set group_id = group_id where client_id = 7"},
        {"update sqlite_sequence set seq = seq + 10000 where name = 'directory_log'",
         "update groups set name = name where id = 1"},
    };
    std::vector<std::unique_ptr<db::query>> change;
    for (const char* sql : kChanges.at(static_cast<std::size_t>(state.range(1)))) {
        change.push_back(std::make_unique<db::query>(con));
        change.back()->prepare(sql);
    }
    const long before = PreparedStatements();
    const std::size_t bytes = session->bytes;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& q : change) {
            q->reset();
            q->step();
        }
        state.ResumeTiming();
        f.directory->SearchContact(session, refresh);
    }
    Report(state, PreparedStatements() - before, session->bytes - bytes);
}
// change: 0 card, 1 shape, 2 memberships, 3 notes lost.
BENCHMARK(BM_ContactListAfterChange)
    ->ArgNames({"session", "change"})
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

void BM_GroupList(benchmark::State& state)
{
    Fixture& f = Data();
    const auto& session = f.sessions[0];
    const long before = PreparedStatements();
    const std::size_t bytes = session->bytes;
    for (auto _ : state)
        f.directory->GroupList(session);
    Report(state, PreparedStatements() - before, session->bytes - bytes);
}
BENCHMARK(BM_GroupList)->Unit(benchmark::kMillisecond);

// Group list and contact list to each of the 500 live sessions.
void BM_RefreshAllSessions(benchmark::State& state)
{
    Fixture& f = Data();
    const long before = PreparedStatements();
    for (auto _ : state)
        f.directory->RefreshContactLists();
    Report(state, PreparedStatements() - before, 0);
    state.counters["sessions"] = static_cast<double>(f.sessions.size());
}
BENCHMARK(BM_RefreshAllSessions)->Unit(benchmark::kMillisecond);

}  // namespace
