// Lookup cost of the client and user registries by session, user id, login and access token,
// at 1,000, 10,000 and 100,000 users (one command session each), beside a plain walk over the
// same records, which is what an unindexed registry would pay per lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/Smoke.h"
#include "state/ClientContainer.h"
#include "state/UserList.h"
#include "tests/support/RecordingSession.h"

namespace {

// One filled pair of registries plus the keys to query them. The vectors run in parallel: index i
// means the same user in sessions, ids, logins, tokens and plain, so anything added for one user
// must be pushed to all of them.
struct Population {
    Processor::ClientContainer clients;
    Processor::UserList users;
    std::vector<Processor::SessionPtr> sessions;
    std::vector<std::int64_t> ids;
    std::vector<std::string> logins;
    std::vector<std::string> tokens;
    std::vector<Processor::Client> plain;  // the same records in a vector, for the walk
    std::vector<std::size_t> order;        // lookup order: every user once, shuffled

    explicit Population(std::size_t n)
    {
        Proto::Group group;
        group.id = 1;
        group.name = "Everyone";
        for (std::size_t i = 0; i < n; ++i) {
            const auto id = static_cast<std::int64_t>(1000 + i);
            const std::string login = "user" + std::to_string(i) + "@example.org";
            users.AddUser(id, Proto::MemberType::Ordinary, static_cast<std::int32_t>(i), login, "hash", "User",
                          {group}, 0, 0);
            auto session = zvtest::RecordingSession::Counting();
            const auto record = clients.AddClient(session, Proto::MemberType::Ordinary, login, "User", id, {group},
                                                  static_cast<std::int32_t>(i), 0, 0, "key", "", "instance");
            sessions.push_back(session);
            ids.push_back(id);
            logins.push_back(login);
            // The token comes from the record AddClient returned, so the token lookups ask for a
            // value the registry itself holds.
            tokens.push_back(record.access_token);
            plain.push_back(record);
            order.push_back(i);
        }
        // The fixed seed repeats the same order on each run, while the shuffle keeps lookups from
        // following insertion order.
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
    }
};

// Builds the population of a size on first request and keeps it until the process ends, so all
// benchmarks of that size share it and must leave it unchanged. The map has no lock, which suits
// these benchmarks because none is registered with several threads.
Population& Get(std::size_t n)
{
    static std::map<std::size_t, std::unique_ptr<Population>> cache;
    // For a new size, operator[] inserts a null pointer, and that null is what marks the
    // population as not yet built.
    auto& p = cache[n];
    if (!p)
        p = std::make_unique<Population>(n);
    return *p;
}

// Shared body of the benchmarks here: calls lookup with the population and the index of the next
// user in shuffled order.
template <class F>
void Loop(benchmark::State& state, F&& lookup)
{
    // Fetched before the timed loop starts, so building the population does not count towards the
    // lookup cost.
    Population& p = Get(static_cast<std::size_t>(state.range(0)));
    std::size_t k = 0;
    for (auto _ : state) {
        lookup(p, p.order[k]);
        // Iterations usually outnumber users, so the position wraps: with 1,000 users, the lookup
        // after order[999] uses order[0] again.
        if (++k == p.order.size())
            k = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BySession_GetId(benchmark::State& state)
{
    // DoNotOptimize makes the result count as used; without it the compiler could drop a lookup
    // whose value nobody reads.
    Loop(state, [](Population& p, std::size_t i) { benchmark::DoNotOptimize(p.clients.GetId(p.sessions[i])); });
}

void BySession_GetClient(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) { benchmark::DoNotOptimize(p.clients.GetClient(p.sessions[i])); });
}

void ById_IsOnline(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) { benchmark::DoNotOptimize(p.clients.IsOnline(p.ids[i])); });
}

void ById_GetCommandSessions(benchmark::State& state)
{
    Loop(state,
         [](Population& p, std::size_t i) { benchmark::DoNotOptimize(p.clients.GetCommandSessions(p.ids[i])); });
}

void ByLogin_GetSessions(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) {
        benchmark::DoNotOptimize(p.clients.GetSessions(std::string_view(p.logins[i])));
    });
}

void ByToken_GetClientByAccessToken(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) {
        benchmark::DoNotOptimize(p.clients.GetClientByAccessToken(p.tokens[i]));
    });
}

void Users_ById_GetClient(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) { benchmark::DoNotOptimize(p.users.GetClient(p.ids[i])); });
}

void Users_ByLogin_GetClient(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) {
        benchmark::DoNotOptimize(p.users.GetClient(std::string_view(p.logins[i])));
    });
}

void Users_ByLogin_IsLoginExists(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) { benchmark::DoNotOptimize(p.users.IsLoginExists(p.logins[i])); });
}

// The same token lookup as a walk over every record (copying only the match).
void Walk_ByToken(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) {
        const auto it = std::find_if(p.plain.begin(), p.plain.end(),
                                     [&](const Processor::Client& c) { return c.access_token == p.tokens[i]; });
        // Dereferencing without an end check relies on tokens[i] having been copied from the
        // record stored at plain[i], so a match exists.
        benchmark::DoNotOptimize(Processor::Client(*it));
    });
}

void Walk_ById(benchmark::State& state)
{
    Loop(state, [](Population& p, std::size_t i) {
        // User i sits at position i, so the walk compares i + 1 records. Over one full pass of
        // 1,000 users that averages 500.5 comparisons.
        const auto it = std::find_if(p.plain.begin(), p.plain.end(),
                                     [&](const Processor::Client& c) { return c.id == p.ids[i]; });
        benchmark::DoNotOptimize(it->session);
    });
}

// The populations' sizes, up to `largest`; only the smallest in smoke mode.
void Sizes(benchmark::internal::Benchmark* b, int largest)
{
    // With a largest of 100000 this adds 1000, 10000 and 100000, then stops at 1000000.
    for (int n = 1000; n <= (bench::Smoke() ? 1000 : largest); n *= 10)
        b->Arg(n);
}
// Apply hands its function nothing but the benchmark, so each upper limit needs a small wrapper of
// its own.
void UpTo100000(benchmark::internal::Benchmark* b)
{
    Sizes(b, 100000);
}
void UpTo10000(benchmark::internal::Benchmark* b)
{
    Sizes(b, 10000);
}
BENCHMARK(BySession_GetId)->Apply(UpTo100000);
BENCHMARK(BySession_GetClient)->Apply(UpTo100000);
BENCHMARK(ById_IsOnline)->Apply(UpTo100000);
BENCHMARK(ById_GetCommandSessions)->Apply(UpTo100000);
BENCHMARK(ByLogin_GetSessions)->Apply(UpTo100000);
BENCHMARK(ByToken_GetClientByAccessToken)->Apply(UpTo100000);
BENCHMARK(Users_ById_GetClient)->Apply(UpTo100000);
BENCHMARK(Users_ByLogin_GetClient)->Apply(UpTo100000);
BENCHMARK(Users_ByLogin_IsLoginExists)->Apply(UpTo100000);
// The walks stop at 10,000 users; at 100,000 a lookup would visit about 50,000 records on average.
BENCHMARK(Walk_ById)->Apply(UpTo10000);
BENCHMARK(Walk_ByToken)->Apply(UpTo10000);

}  // namespace
