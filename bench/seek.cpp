// dmdl's exact seek on a ten-minute stretch of 32 busy channels: the copies of the
// song are made first (how long that takes is reported), then each seek restores
// the nearest copy into a second load of the file and renders on to its frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>

#include "host/dmdl/session.h"
#include "tests/support/large_modules.h"
#include "tests/support/load_harness.h"

namespace {

constexpr double kSongSeconds = 600;
constexpr double kCopySeconds = 4;  // as dmdl takes them

void SeekAnywhere(benchmark::State& state) {
    testsupport::MemoryFile file;
    file.Fill(testsupport::BusyModule());
    dmdl::Session probe(file.path());
    if (!probe.Loaded()) {
        state.SkipWithError("the busy module does not load");
        return;
    }
    const double rate = probe.RateHz();
    const uint64_t end = uint64_t(kSongSeconds * rate);
    const auto start = std::chrono::steady_clock::now();
    dmdl::Seeker seeker(file.path(), kCopySeconds, end);
    while (seeker.RunAhead(uint64_t(60 * rate))) {
    }
    const double copying = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::mt19937_64 random(1);
    std::unique_ptr<dmdl::Session> spare;
    for (auto _ : state) {
        const uint64_t frame = random() % end;
        std::unique_ptr<dmdl::Session> s = seeker.SessionAt(frame, std::move(spare), 0, 0);
        benchmark::DoNotOptimize(s.get());
        spare = std::move(s);
    }
    state.counters["copies"] = double(seeker.Copies());
    state.counters["copying_s"] = copying;
    state.counters["copies_MB"] = double(seeker.CopyBytes()) / 1e6;
}
BENCHMARK(SeekAnywhere)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
