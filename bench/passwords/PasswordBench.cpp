// Password checks as the server runs them: Processor::Password::Verify of a stored Argon2id hash,
// on two threads at once (the credential pool's default), in a process whose heap is set as the
// server's is (Common::MapBigBlocksOnTheirOwn). The bare baseline, in the same run: the library
// hashing the same password with the same parameters into a work area the caller keeps, which is
// the least a check can cost. Each case reports its time per check and `vs_bare`, that time over
// the baseline's (1.0: a check costs what the hash does). Beside them, the library's own verify,
// which takes its work area from the heap for each check.
#include <argon2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/Memory.h"
#include "hub/logon/Passwords.h"

namespace {

const std::string kPassword = "correct horse battery staple";

// The server's heap setting, before any benchmark runs.
const bool kHeapSet = [] {
    Common::MapBigBlocksOnTheirOwn();
    return true;
}();

const std::string& Stored()
{
    static const std::string stored = Processor::Password::Hash(kPassword);
    return stored;
}

// Nanoseconds per check of the bare baseline (0 until it has run).
std::atomic<double> bare_ns{0};

// Times the checks of thread 0 and sets `vs_bare` (and, for the baseline, the figure the others
// compare with).
template <class Check>
void Run(benchmark::State& state, Check check, bool is_bare)
{
    if (!kHeapSet || Stored().empty()) {
        state.SkipWithError("no stored hash");
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::int64_t n = 0;
    for (auto _ : state) {
        if (!check()) {
            state.SkipWithError("the check failed");
            return;
        }
        ++n;
    }
    if (state.thread_index() != 0 || n == 0)
        return;
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / n;
    if (is_bare)
        bare_ns = ns;
    if (bare_ns.load() > 0)
        state.counters["vs_bare"] = ns / bare_ns.load();
}

void BM_BareHashIntoAKeptWorkArea(benchmark::State& state)
{
    thread_local std::vector<std::uint8_t> area;
    const auto lend = [](std::uint8_t** memory, std::size_t bytes) {
        if (area.size() < bytes)
            area.resize(bytes);
        *memory = area.data();
        return int(ARGON2_OK);
    };
    const auto keep = [](std::uint8_t*, std::size_t) {};
    std::array<std::uint8_t, 16> salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Run(
        state,
        [&] {
            std::array<std::uint8_t, 32> out{};
            std::string pwd = kPassword;
            argon2_context ctx{};
            ctx.out = out.data();
            ctx.outlen = out.size();
            ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
            ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
            ctx.salt = salt.data();
            ctx.saltlen = salt.size();
            ctx.t_cost = 2;
            ctx.m_cost = 19456;
            ctx.lanes = 1;
            ctx.threads = 1;
            ctx.version = ARGON2_VERSION_13;
            ctx.allocate_cbk = lend;
            ctx.free_cbk = keep;
            return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
        },
        true);
}

void BM_ServersCheck(benchmark::State& state)
{
    Run(state, [] { return Processor::Password::Verify(kPassword, Stored()).ok; }, false);
}

void BM_LibrarysOwnVerify(benchmark::State& state)
{
    Run(state, [] { return argon2id_verify(Stored().c_str(), kPassword.data(), kPassword.size()) == ARGON2_OK; },
        false);
}

BENCHMARK(BM_BareHashIntoAKeptWorkArea)->Threads(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServersCheck)->Threads(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibrarysOwnVerify)->Threads(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
