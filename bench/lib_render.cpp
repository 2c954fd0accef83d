// Rendering through the library's API against the player driven directly, on 32
// busy channels at the card's rate (two passes, 30 s). The render of a planned song
// costs the API's bookkeeping only; the plan itself is timed apart: the card's
// fast-forward without copies (as dmdlrender plans), rendering with them (as a
// player that seeks plans). Compare with --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dmdl/dmdl.h"
#include "lib/rig.h"
#include "tests/support/large_modules.h"

namespace {

constexpr double kSeconds = 30;  // emulated, per iteration
constexpr size_t kChunk = 4096;

void Direct(benchmark::State& state) {
    const auto module = std::make_shared<const std::vector<uint8_t>>(testsupport::BusyModule());
    std::vector<int16_t> frames(2 * kChunk);
    double emulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<libdmdl::Rig>(module, platform::MachineConfig{});
        rig->Start();
        const auto total = uint64_t(kSeconds * rig->Machine().OutputRateHz());
        state.ResumeTiming();
        for (uint64_t done = 0; done < total; done += kChunk) rig->Machine().Run(kChunk, frames.data());
        state.PauseTiming();
        rig.reset();
        state.ResumeTiming();
        emulated += kSeconds;
    }
    state.counters["x_realtime"] = benchmark::Counter(emulated, benchmark::Counter::kIsRate);
}
BENCHMARK(Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

dmdl_song* OpenPlanned(const modulewriter::Bytes& module, bool seekable) {
    dmdl_song* song = nullptr;
    dmdl_open_memory(module.data(), module.size(), "busy", &song);
    dmdl_set_passes(song, 2);
    dmdl_set_seekable(song, seekable ? 1 : 0);
    dmdl_plan(song, 0, nullptr);
    return song;
}

void ThroughApi(benchmark::State& state) {
    const modulewriter::Bytes module = testsupport::BusyModule();
    std::vector<int16_t> frames(2 * kChunk);
    double emulated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        dmdl_song* song = OpenPlanned(module, false);
        const auto total = uint64_t(kSeconds * dmdl_rate(song));
        state.ResumeTiming();
        for (uint64_t done = 0; done < total;) done += dmdl_render_int16(song, frames.data(), kChunk);
        state.PauseTiming();
        dmdl_close(song);
        state.ResumeTiming();
        emulated += kSeconds;
    }
    state.counters["x_realtime"] = benchmark::Counter(emulated, benchmark::Counter::kIsRate);
}
BENCHMARK(ThroughApi)->Unit(benchmark::kMillisecond)->UseRealTime();

// arg: seekable (copies taken while planning)
void PlanOnly(benchmark::State& state) {
    const modulewriter::Bytes module = testsupport::BusyModule();
    double emulated = 0;
    for (auto _ : state) {
        dmdl_song* song = OpenPlanned(module, state.range(0) != 0);
        benchmark::DoNotOptimize(dmdl_length(song));
        dmdl_close(song);
        emulated += kSeconds;
    }
    state.counters["x_realtime"] = benchmark::Counter(emulated, benchmark::Counter::kIsRate);
}
BENCHMARK(PlanOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
