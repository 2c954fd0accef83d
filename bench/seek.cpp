// The library's exact seek on a ten-minute stretch of 32 busy channels: the copies
// of the song are planned first (how long that takes is reported), then each seek
// restores the nearest copy and renders on to its frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "dmdl/dmdl.h"
#include "tests/support/large_modules.h"

namespace {

constexpr double kSongSeconds = 600;

void SeekAnywhere(benchmark::State& state) {
    const modulewriter::Bytes module = testsupport::BusyModule();
    dmdl_song* song = nullptr;
    if (dmdl_open_memory(module.data(), module.size(), "busy", &song) != DMDL_OK) {
        state.SkipWithError(dmdl_error_message(song));
        dmdl_close(song);
        return;
    }
    dmdl_set_passes(song, DMDL_PASSES_FOREVER);
    const auto start = std::chrono::steady_clock::now();
    dmdl_plan(song, kSongSeconds, nullptr);
    const double planning = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t end = uint64_t(kSongSeconds * dmdl_rate(song));
    std::mt19937_64 random(1);
    for (auto _ : state) {
        const dmdl_status s = dmdl_seek_frame(song, random() % end);
        benchmark::DoNotOptimize(s);
    }
    state.counters["planning_s"] = planning;
    dmdl_close(song);
}
BENCHMARK(SeekAnywhere)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
