// Conference lists at scale: 300 conferences (ten members and one schedule row each), 2,000 users,
// 500 live command sessions. The time of one client's list and of a whole refresh, beside the
// bare way of building them (one conference query, then one schedule and one member query per
// conference, per session), with the SQL statements each prepares.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench/Smoke.h"
#include "bench/hub/PreparedStatements.h"
#include "foundation/Db.h"
#include "hub/conference/ConferenceAdmin.h"
#include "hub/conference/ConferenceLists.h"
#include "hub/conference/ConferenceSchedule.h"
#include "state/ClientContainer.h"
#include "state/ConferenceContainer.h"
#include "protocol/CmdConferenceList.h"
#include "tests/hub/HubAreas.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/RecordingSession.h"

namespace {

// Smoke mode: 100 users, 10 conferences, 20 sessions.
const int kUsers = bench::Scaled(2000, 100);
const int kConferences = bench::Scaled(300, 10);
// Must not exceed kUsers: session i is added as user i, whose row has to exist.
const int kSessions = bench::Scaled(500, 20);
constexpr int kMembersEach = 10;

// Built in strict order: the folder, the database file and its rows, then the hub's areas on that
// file, then the lists and the admin that work on those areas, and last the sessions.
struct Fixture {
    // Declared before db, whose initializer takes its path from it.
    zvtest::TempDir dir;
    std::string db = (dir / "main.db").string();
    std::unique_ptr<zvtest::HubAreas> areas;
    std::unique_ptr<Processor::ConferenceLists> lists;
    std::unique_ptr<Processor::ConferenceAdmin> admin;
    std::vector<std::shared_ptr<zvtest::RecordingSession>> sessions;

    Fixture()
    {
        // register_logger throws when a name is already taken, hence the check. The null sink
        // keeps log output from costing time in the measurements.
        for (const char* name : {"System", "Error"})
            if (!spdlog::get(name))
                spdlog::register_logger(std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::null_sink_mt>()));
        zvtest::MakeCurrentMainDb(db);
        {
            db::connection con(db::dbms::sqlite, db);
            // One transaction for all rows, 5,600 at full size: 2,000 users, 300 conferences,
            // 3,000 members and 300 schedule rows. Without it SQLite would commit each insert by
            // itself, which is far slower.
            db::transaction tr(con);
            tr.start();
            const auto run = [&](const std::string& sql) {
                db::query q(con);
                q.prepare(sql);
                q.step();
            };
            for (int i = 1; i <= kUsers; ++i)
                run("insert into clients (id, login, password, name, number, type, grants, time_limit) values (" +
                    std::to_string(i) + ", 'user" + std::to_string(i) + "', '', 'User " + std::to_string(i) + "', " +
                    std::to_string(i) + ", 1, 1, 0)");
            for (int c = 1; c <= kConferences; ++c) {
                // Always an existing user id, 1 to kUsers, so that the join on the founder finds a
                // row: conference 1 gets user 8, and conference 300 gets user 101 of 2,000.
                const int founder = 1 + (c * 7) % kUsers;
                run("insert into conferences (id, tag, name, descr, founder_id, type, grants, creation_time) values (" +
                    std::to_string(c) + ", 'conf" + std::to_string(c) + "', 'Conference " + std::to_string(c) +
                    "', 'about it', " + std::to_string(founder) + ", 0, 0, 0)");
                // The step of 101 gives a conference ten different members at either size.
                // Conference 1 has users 14, 115 and so on up to 923 of 2,000; with 100 users the
                // step wraps to 1 and they are 14 to 23.
                for (int m = 0; m < kMembersEach; ++m)
                    run("insert into conference_clients (conference_id, client_id, rank, grants) values (" +
                        std::to_string(c) + ", " + std::to_string(1 + (c * 13 + m * 101) % kUsers) + ", " +
                        std::to_string(m) + ", 0)");
                // Spreads the schedules out: start times run from 0 to 82,800 in steps of 3,600,
                // and weak_days from 1 to 127, never 0.
                run("insert into conference_scheduler (conference_id, schedule_time, weak_days, time_limit) values (" +
                    std::to_string(c) + ", " + std::to_string((c % 24) * 3600) + ", " + std::to_string(1 + c % 127) +
                    ", 3600)");
            }
            tr.commit();
        }
        // Comes after the block above, so the filling connection is closed and its rows are
        // committed before the hub's areas use the file.
        areas = std::make_unique<zvtest::HubAreas>(db);
        lists = std::make_unique<Processor::ConferenceLists>(areas->ctx, Processor::ConferenceLists::Hooks{});
        admin = std::make_unique<Processor::ConferenceAdmin>(areas->ctx, areas->join, areas->membership,
                                                            areas->member_states, *lists,
                                                            Processor::ConferenceAdmin::DirectoryHooks{});
        // Ids, logins and names repeat those of the rows inserted above, so a session's user is
        // also found as founder or member in the database.
        for (int i = 1; i <= kSessions; ++i) {
            auto s = zvtest::RecordingSession::Counting();
            areas->ctx.clients.AddClient(s, Proto::MemberType::Ordinary, "user" + std::to_string(i),
                                         "User " + std::to_string(i), i, {}, i, 1, 0, "", "", "inst");
            sessions.push_back(std::move(s));
        }
    }
    ~Fixture() { areas.reset(); }
};

// Built on the first call and then shared by every benchmark in the process, so whatever one of
// them changes is there for the next. Measure calls it before its loop, which keeps the building
// out of the timing.
Fixture& Shared()
{
    static Fixture f;
    return f;
}

// The bare way: every list from its own reads, one schedule and one member query per conference.
void BareList(Fixture& f, const std::shared_ptr<zvtest::RecordingSession>& session)
{
    const std::int64_t user = f.areas->ctx.clients.GetId(session);
    // Read once, so all conferences of a list are judged against the same moment.
    const std::time_t now = std::time(nullptr);
    // Each list opens its own connection, so that cost is part of the bare way too.
    db::connection con(db::dbms::sqlite, f.db);
    db::query q(con);
    q.prepare("select c.id, c.tag, c.name, c.descr, c.type, c.grants, c.deleted, u.name, u.id, c.avatar from "
              "conferences c join clients u on c.founder_id = u.id where c.deleted is null");
    std::vector<Proto::Conference> list;
    while (q.step()) {
        Proto::Conference c(q.get_int64(0));
        c.tag = q.get_string(1);
        c.name = q.get_string(2);
        c.descr = q.get_string(3);
        // Column numbers follow the select above, where 7 is the founder's name, 8 the founder's
        // id and 9 the avatar; changing the select shifts them.
        c.founder = q.get_string(7);
        c.founder_id = q.get_int64(8);
        c.avatar = q.get_string(9);
        c.connect_members = c.founder_id == user;
        // Participants, like the members' online state below, come from the hub's live state and
        // not from the database.
        c.participants_count = static_cast<std::uint32_t>(f.areas->ctx.conferences.GetClients(c.tag).size());
        std::vector<Processor::ConferenceScheduleRow> rows;
        // Prepared anew for each conference, as is the member query below. A list of 300
        // conferences thus takes 1 + 2 * 300 = 601 statements, and 500 sessions take 300,500.
        db::query s(con);
        s.prepare("select schedule_time, weak_days, time_limit from conference_scheduler where conference_id = ? order "
                  "by schedule_time");
        s.set(0, static_cast<long long>(c.id));
        while (s.step())
            rows.push_back({s.get_int64(0), static_cast<std::uint32_t>(s.get_int64(1)), s.get_int64(2)});
        const auto choice = Processor::ChooseSchedule(rows, now);
        c.schedule_soon_time = static_cast<std::uint64_t>(choice.next_start);
        db::query m(con);
        m.prepare("select c.client_id, c.grants, u.login, u.name from conference_clients c join clients u on "
                  "c.client_id = u.id where conference_id = ? order by c.rank");
        m.set(0, static_cast<long long>(c.id));
        bool member = false;
        while (m.step()) {
            Proto::Member e(m.get_int64(0));
            e.grants = static_cast<std::uint32_t>(m.get_int64(1));
            e.login = m.get_string(2);
            e.name = m.get_string(3);
            e.state = f.areas->ctx.clients.IsOnline(e.id) ? Proto::MemberState::Online : Proto::MemberState::Offline;
            member = member || e.id == user;
            c.members.push_back(std::move(e));
        }
        // A conference the user neither founded nor belongs to stays in the list but is marked
        // deleted. For conference 1 at full size that is every user except founder 8 and the ten
        // members.
        c.deleted = !member && !c.connect_members;
        list.push_back(std::move(c));
    }
    session->write(Proto::CONFERENCES_LIST::Command(list).Serialize());
}

// Reading also resets the counters: Measure's first call discards what earlier work wrote, and its
// second returns what the loop wrote.
std::size_t Bytes(const Fixture& f)
{
    std::size_t total = 0;
    for (const auto& s : f.sessions)
        total += s->bytes.exchange(0);
    return total;
}

// Runs the operation per iteration; reports the statements it prepared and the bytes it wrote.
template <class Op>
void Measure(benchmark::State& state, Op op)
{
    Fixture& f = Shared();
    Bytes(f);
    // Read after Shared, so the statements that fill a newly built fixture are not counted.
    const long before = PreparedStatements();
    for (auto _ : state)
        op(f);
    state.counters["queries_per_op"] = double(PreparedStatements() - before) / double(state.iterations());
    state.counters["bytes_per_op"] = double(Bytes(f)) / double(state.iterations());
}

void BM_OneList(benchmark::State& state)
{
    Measure(state, [](Fixture& f) { f.lists->ConferencesList(f.sessions[0]); });
}

void BM_OneListBare(benchmark::State& state)
{
    Measure(state, [](Fixture& f) { BareList(f, f.sessions[0]); });
}

void BM_RefreshAll(benchmark::State& state)
{
    Measure(state, [](Fixture& f) { f.lists->RefreshConferenceLists(); });
}

void BM_RefreshAllBare(benchmark::State& state)
{
    Measure(state, [](Fixture& f) {
        for (const auto& s : f.sessions)
            BareList(f, s);
    });
}

// One list after another while a shut-down pauses on its own thread: the pause holds no lock and
// no thread but its caller's, so the lists take what they take without it (BM_OneList).
void BM_OneListWhileShutdownPauses(benchmark::State& state)
{
    Fixture& f = Shared();
    for (auto _ : state) {
        // The wait below looks for a nonzero count, so bytes from earlier lists have to be cleared
        // before the shut-down starts.
        Bytes(f);
        std::atomic<bool> returned{false};
        std::thread shutdown([&] {
            f.admin->ShutdownConf("1");
            returned = true;
        });
        // Watches the last session because the timed loop writes only to the first. The wait ends
        // only if the shut-down writes to this session.
        while (f.sessions.back()->bytes.load() == 0)  // the shut-down's lists are out
            std::this_thread::yield();
        int lists = 0;
        const auto start = std::chrono::steady_clock::now();
        // Ends after 20 lists, or earlier once the shut-down has returned, so that no list is
        // started after the pause.
        while (!returned && lists < 20) {
            f.lists->ConferencesList(f.sessions[0]);
            ++lists;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Joined after the time is taken, so the rest of the pause does not count towards ms; the
        // benchmark's own time does include it. The thread refers to locals of this iteration and
        // must end before they do.
        shutdown.join();
        state.counters["lists_during_pause"] = lists;
        state.counters["ms_per_list_during_pause"] = ms / lists;
        // 1 when the loop got to its limit of 20, 0 when the shut-down returned first and cut it
        // short.
        state.counters["all_done_before_pause_ended"] = lists == 20 ? 1 : 0;
    }
}

}  // namespace

BENCHMARK(BM_OneList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneListBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshAll)->Unit(benchmark::kMillisecond);
// A single iteration, as each one prepares the 601 statements of a bare list once per session.
BENCHMARK(BM_RefreshAllBare)->Unit(benchmark::kMillisecond)->Iterations(1);
// Each iteration sits through a whole pause and overwrites the counters instead of adding to them,
// so more iterations would cost time and still report only the last.
BENCHMARK(BM_OneListWhileShutdownPauses)->Unit(benchmark::kMillisecond)->Iterations(1);
