// Runs a libFuzzer-style target (LLVMFuzzerTestOneInput) on seeded random inputs as a gtest, for
// builds without libFuzzer. Inputs mix random bytes with mutations of the target's own seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Optional: a target may give seed texts to mutate.
extern "C" __attribute__((weak)) const char* const* ZvFuzzSeeds();

namespace {

// The seed files of the target's corpus folder, when it has one (any bytes, NUL included).
void ReadSeedFiles([[maybe_unused]] std::vector<std::string>& seeds)
{
#ifdef ZV_FUZZ_SEED_DIR
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(ZV_FUZZ_SEED_DIR))
        if (e.is_regular_file())
            files.push_back(e.path());
    std::sort(files.begin(), files.end());  // the same order, so the same run, every time
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
#endif
}

}  // namespace

TEST(Fuzz, RandomInputsDoNotCrash)
{
    std::mt19937 rng(12345);
    std::vector<std::string> seeds;
    if (ZvFuzzSeeds)
        for (const char* const* s = ZvFuzzSeeds(); *s; ++s)
            seeds.emplace_back(*s);
    ReadSeedFiles(seeds);
    for (const auto& s : seeds)
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());

    const char* env = std::getenv("ZV_FUZZ_RUNS");
    int runs = env ? std::atoi(env) : 20000;
    std::string buf;
    for (int i = 0; i < runs; ++i) {
        if (!seeds.empty() && rng() % 4 != 0) {
            buf = seeds[rng() % seeds.size()];
            int edits = 1 + static_cast<int>(rng() % 8);
            for (int e = 0; e < edits && !buf.empty(); ++e) {
                size_t pos = rng() % buf.size();
                switch (rng() % 4) {
                case 0: buf[pos] = static_cast<char>(rng()); break;
                case 1: buf.erase(pos, 1 + rng() % 4); break;
                case 2: buf.insert(pos, 1, static_cast<char>(rng())); break;
                default: buf.resize(pos); break;
                }
            }
        } else {
            buf.resize(rng() % 512);
            for (auto& c : buf)
                c = static_cast<char>(rng());
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    }
}
