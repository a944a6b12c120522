#pragma once
// Smoke mode of the benchmarks: a fraction of a second of each benchmark's smallest case, to show
// that it still starts and runs (its figures mean nothing then). On when the environment has
// ZV_BENCH_SMOKE=1, which is read before main, so the benchmarks' registrations and constants can
// shrink too, or when the command line has --smoke: TakeSmokeFlag takes it out and starts the
// binary again with ZV_BENCH_SMOKE=1. The CTest tests "bench.<name>" run every benchmark this way.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline bool Smoke()
{
    static const bool on = [] {
        const char* value = std::getenv("ZV_BENCH_SMOKE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return on;
}

// The value for a real run, or the one for smoke mode.
template <class T>
T Scaled(T real, T smoke)
{
    return Smoke() ? smoke : real;
}

// Takes "--smoke" out of argv (argc counts what is left). When it was there and the environment
// did not already ask for smoke mode, runs this binary again with ZV_BENCH_SMOKE=1 and the
// remaining arguments; returns only when there is nothing to run again.
inline void TakeSmokeFlag(int& argc, char** argv)
{
    bool asked = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0)
            asked = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    if (!asked || Smoke())
        return;
    ::setenv("ZV_BENCH_SMOKE", "1", 1);
    ::execv("/proc/self/exe", argv);
    std::perror("running the benchmark again in smoke mode");
    std::exit(2);
}

// The command line for a Google Benchmark binary: TakeSmokeFlag's, and in smoke mode a tiny
// minimum time per benchmark ahead of the given arguments (a --benchmark_min_time given on the
// command line still wins). Hand argc() and argv() to benchmark::Initialize.
class BenchmarkArgs {
public:
    BenchmarkArgs(int argc, char** argv)
    {
        TakeSmokeFlag(argc, argv);
        args_.assign(argv, argv + argc);
        if (Smoke())
            args_.insert(args_.begin() + 1, min_time_.data());
        args_.push_back(nullptr);
        argc_ = static_cast<int>(args_.size()) - 1;
    }
    BenchmarkArgs(const BenchmarkArgs&) = delete;
    BenchmarkArgs& operator=(const BenchmarkArgs&) = delete;

    int* argc() { return &argc_; }
    char** argv() { return args_.data(); }

private:
    std::string min_time_ = "--benchmark_min_time=0.001";
    std::vector<char*> args_;
    int argc_ = 0;
};

}  // namespace bench
