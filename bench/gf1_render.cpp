// Render speed of the card with 32 busy voices, as a multiple of real time by the
// wall clock: the card alone at its own rate, written to WAV at that rate, and
// resampled to 48000 Hz through the file sink, whose writer thread's time counts
// until the file is closed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/realtime.h"
#include "platform/audio/file_sink.h"
#include "tests/support/gf1_driver.h"

namespace {

using gf1test::CardDriver;

constexpr int kVoices = 32;
constexpr size_t kFrames = 1024;

// Every voice plays: 8-bit and 16-bit, forward and bidirectional loops, a spread of
// pitches, volumes and pans.
void Busy(CardDriver& d) {
    d.PowerUp(kVoices);
    uint32_t seed = 7;
    for (uint32_t a = 0; a < 0x80000; ++a) {
        seed = seed * 1664525u + 1013904223u;
        d.Poke(a, uint8_t(seed >> 24));
    }
    for (int v = 0; v < kVoices; ++v) {
        const bool wide = v % 2 == 1;
        const uint32_t start = wide ? 0x40000 + uint32_t(v) * 0x800 : uint32_t(v) * 0x1000;
        d.Program(v, start, start, start + 0x600 + uint32_t(v) * 13, uint16_t(0x180 + v * 0x3B),
                  uint16_t(0xD000 + v * 0x100), uint8_t(v % 16),
                  uint8_t(0x08 | (wide ? 0x04 : 0x00) | (v % 4 == 3 ? 0x10 : 0x00)));
    }
}

double Seconds(benchmark::State& state, double rateHz) {
    return double(state.iterations()) * kFrames / rateHz;
}

// arg 0: the voices' levels metered (as the web page and dmdl do); arg 1: the
// vector path (0 plain loops, 1 128 bits, 2 the widest the processor has).
void CardAlone(benchmark::State& state) {
    platform::gf1::CardSettings settings;
    settings.wideVectors = state.range(1) == 2;
    settings.narrowVectors = state.range(1) >= 1;
    CardDriver d(settings);
    Busy(d);
    d.card.SetVoiceLevelsEnabled(state.range(0) != 0);
    std::vector<int16_t> out(2 * kFrames);
    std::array<uint64_t, 32> levels{};
    const benchclock::Span span;
    for (auto _ : state) {
        d.card.Render(out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
    }
    d.card.TakeVoiceLevels(levels);
    benchmark::DoNotOptimize(levels.data());
    benchclock::Report(state, Seconds(state, d.card.OutputRateHz()), span, false);
}
BENCHMARK(CardAlone)->ArgNames({"levels", "vectors"})->ArgsProduct({{0, 1}, {0, 1, 2}})->UseRealTime();

void ToFile(benchmark::State& state) {
    const double fileRate = double(state.range(0));
    CardDriver d;
    Busy(d);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("dmdl_bench_" + std::to_string(::getpid()) + ".wav"))
            .string();
    std::string error;
    auto sink = platform::audio::FileSink::Open(path, d.card.OutputRateHz(), fileRate, &error);
    if (!sink) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::vector<int16_t> out(2 * kFrames);
    const benchclock::Span span;
    for (auto _ : state) {
        d.card.Render(out.data(), kFrames);
        if (!sink->Write(out.data(), kFrames, d.card.OutputRateHz()))
            state.SkipWithError(sink->Error().c_str());
    }
    // The frames still queued for the writer are part of the work.
    sink->Close();
    benchclock::Report(state, Seconds(state, d.card.OutputRateHz()), span, true);
    std::filesystem::remove(path);
}
// 0: the card's own rate.
BENCHMARK(ToFile)->ArgName("rate")->Arg(0)->Arg(48000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
