// Cost of the token and password steps of a logon: building and verifying an access token
// (the verification includes its revocation query on a connection of its own) and Argon2id.
#include <string>

#include <benchmark/benchmark.h>

#include "bench/Smoke.h"
#include "foundation/Log.h"
#include "hub/logon/tokens/AccessToken.h"
#include "hub/logon/Passwords.h"
#include "tests/hub/MainDbFixture.h"
#include "tests/support/TempDir.h"

namespace {

// The same instant goes into making and verifying a token, so the date of the run does not age it.
constexpr int64_t kNow = 1700000000;
const std::string kSecret = "bench-secret";

// A migrated main database in a scratch folder, made once.
const std::string& MainDb()
{
    // Must come before path, whose initializer uses it; as a static, the folder also lasts until
    // the process exits.
    static const zvtest::TempDir dir;
    static const std::string path = [] {
        const std::string db = (dir / "main.db").string();
        zvtest::MakeCurrentMainDb(db);
        return db;
    }();
    return path;
}

const Processor::TokenSubject kUser{7, "anna", "Anna", 5};

void BM_MakeAccessToken(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Processor::MakeServiceAccessToken(kUser, "", Processor::UserTokenScopes(), kSecret, kNow, 3600));
}
BENCHMARK(BM_MakeAccessToken);

void BM_VerifyAccessToken(benchmark::State& state)
{
    const std::string token =
        Processor::MakeServiceAccessToken(kUser, "", Processor::UserTokenScopes(), kSecret, kNow, 3600);
    // Creating the database here keeps that work out of the timed loop. With several threads, the
    // static's initialization runs once while the others wait.
    const std::string& db = MainDb();
    Processor::AccessTokenClaims claims;
    // A refusal marks the benchmark as failed, so the time of a rejected token is not reported as
    // that of a successful check.
    for (auto _ : state)
        if (Processor::VerifyAccessToken(*Common::ErrorLog(), token, "control", kSecret, kNow, db, claims) != Processor::TokenStatus::ok)
            state.SkipWithError("token refused");
}
// Runs with 1, 2, 4 and 8 threads, or just one in smoke mode, and measures wall time because the
// threads verify in parallel.
BENCHMARK(BM_VerifyAccessToken)->ThreadRange(1, bench::Scaled(8, 1))->UseRealTime();

void BM_RefuseForgedToken(benchmark::State& state)
{
    std::string token = Processor::MakeServiceAccessToken(kUser, "", Processor::UserTokenScopes(), kSecret, kNow, 3600);
    // The replacement always differs from the original: 'A' becomes 'B' and anything else becomes
    // 'A', with the length unchanged.
    token.back() = token.back() == 'A' ? 'B' : 'A';
    Processor::AccessTokenClaims claims;
    for (auto _ : state)
        benchmark::DoNotOptimize(Processor::VerifyAccessToken(*Common::ErrorLog(), token, "control", kSecret, kNow, MainDb(), claims));
}
BENCHMARK(BM_RefuseForgedToken);

void BM_PasswordHash(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Processor::Password::Hash("correct horse battery staple"));
}
BENCHMARK(BM_PasswordHash)->Unit(benchmark::kMillisecond);

void BM_PasswordVerify(benchmark::State& state)
{
    // Hashed once outside the loop, so the figure covers verification alone, with the matching
    // password.
    const std::string stored = Processor::Password::Hash("correct horse battery staple");
    for (auto _ : state)
        benchmark::DoNotOptimize(Processor::Password::Verify("correct horse battery staple", stored));
}
BENCHMARK(BM_PasswordVerify)->Unit(benchmark::kMillisecond);

}  // namespace
