#pragma once
// Running the Google Benchmark registrations of a binary, with smoke mode (bench/Smoke.h), and
// failing when a benchmark reported an error.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/Smoke.h"

namespace bench {

// The library's own display reporter (as the command line chose it), noting every run that
// ended in an error.
class ErrorNotingReporter final : public benchmark::BenchmarkReporter {
public:
    ErrorNotingReporter() : display_(benchmark::CreateDefaultDisplayReporter()) {}
    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            failed_ = failed_ || run.error_occurred;
        display_->ReportRuns(runs);
    }
    void Finalize() override { display_->Finalize(); }
    bool failed() const { return failed_; }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> display_;
    bool failed_ = false;
};

// What benchmark_main does: the exit code, 1 when the command line was wrong or a benchmark
// reported an error (state.SkipWithError).
inline int RunBenchmarks(int argc, char** argv)
{
    BenchmarkArgs args(argc, argv);
    benchmark::Initialize(args.argc(), args.argv());
    if (benchmark::ReportUnrecognizedArguments(*args.argc(), args.argv()))
        return 1;
    ErrorNotingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}

}  // namespace bench
