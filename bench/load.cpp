// Load time of the largest module: 255 patterns of 64 rows from 8160 tracks, 255
// instruments, 128 envelopes, 255 packed samples filling the card's megabyte. The
// parts alone show where the time goes. Each iteration is a fresh machine, made
// outside the timing. Also a small module followed by 40 MB of zero bytes, which the
// chunk scan walks six bytes at a time (goal: under half a second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "tests/support/large_modules.h"
#include "tests/support/load_harness.h"
#include "tests/support/player_rig.h"
#include "tools/modulewriter/module_builder.h"

namespace {

struct Rig {
    Rig() : player(machine) { machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs); }
    platform::Machine machine;
    player::Player player;
};

void LoadFile(benchmark::State& state, const modulewriter::Bytes& module) {
    testsupport::MemoryFile file;
    file.Fill(module);
    double loadSeconds = 0;
    int64_t hostReads = 0;  // of the last load
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const player::PlayerError code = rig->player.PlayerLoadFile(file.path());
        loadSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        hostReads = rig->machine.dos().HostReads();
        if (code != player::PlayerOk) {
            state.SkipWithError("the module did not load");
            break;
        }
        state.PauseTiming();
        rig->player.PlayerShutdown();
        rig.reset();
        state.ResumeTiming();
    }
    state.counters["file_MB"] = double(module.size()) / 1e6;
    state.counters["load_ms"] = 1e3 * loadSeconds / double(state.iterations());
    state.counters["host_reads"] = double(hostReads);
}

void Load(benchmark::State& state, testsupport::MaximalParts parts) {
    LoadFile(state, testsupport::MaximalModule(parts));
}

void MaximalModule(benchmark::State& state) { Load(state, {}); }
void MaximalPatternsOnly(benchmark::State& state) { Load(state, {.instruments = false, .samples = false}); }
void MaximalInstrumentsOnly(benchmark::State& state) { Load(state, {.patterns = false, .samples = false}); }
void MaximalSamplesOnly(benchmark::State& state) { Load(state, {.patterns = false, .instruments = false}); }
void ModuleThen40MBOfZeros(benchmark::State& state) {
    modulewriter::Bytes module = modulewriter::ModuleBuilder(1).Build();
    module.resize(module.size() + 40'000'000, 0);
    LoadFile(state, module);
}

BENCHMARK(MaximalModule)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MaximalPatternsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MaximalInstrumentsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MaximalSamplesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ModuleThen40MBOfZeros)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
