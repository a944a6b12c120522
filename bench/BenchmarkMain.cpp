// The main of the Google Benchmark binaries that need nothing before or after their benchmarks.
#include "bench/GoogleBenchmark.h"

int main(int argc, char** argv)
{
    return bench::RunBenchmarks(argc, argv);
}
