// Cost of the card's synthesis per voice-frame: position step, linear interpolation,
// volume and pan, for 8-bit and 16-bit voices, looping or running through a long sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "tests/support/gf1_driver.h"

namespace {

using gf1test::CardDriver;

constexpr int kVoices = 32;
constexpr size_t kFrames = 4096;
constexpr uint32_t kLongSamples = 0x18000;  // per voice, longer than one benchmark run

// 32 voices, every one playing: 8-bit or 16-bit, looping or running through a long
// sample, with or without a ramp that runs throughout.
void Busy(CardDriver& d, bool wide, bool loop, bool ramping) {
    d.PowerUp(kVoices);
    // Noise-like data over the first bank: every voice reads its own stretch.
    uint32_t seed = 1;
    for (uint32_t a = 0; a < 0x40000; ++a) {
        seed = seed * 1664525u + 1013904223u;
        d.Poke(a, uint8_t(seed >> 24));
    }
    auto program = [&] {
        for (int v = 0; v < kVoices; ++v) {
            const uint32_t start = wide ? uint32_t(v) * 0x1000 : uint32_t(v) * 0x1000;
            const uint32_t end = loop ? start + 0x800 + uint32_t(v) * 7 : start + kLongSamples;
            // Steps from about 0.5 to 2 samples per frame, with fractions.
            const uint16_t fc = uint16_t(0x0200 + v * 0x31);
            d.Program(v, start, start, end, fc, uint16_t(0xE000 + v * 0x80), uint8_t(v & 15),
                      uint8_t((loop ? 0x08 : 0x00) | (wide ? 0x04 : 0x00) | (v & 1 ? 0x10 : 0x00)));
            if (ramping) {
                d.Write8(0x06, 0x01);  // one step per frame: the ramp runs throughout
                d.Write8(0x07, 0x10);
                d.Write8(0x08, 0xF0);
                d.Write16(0x09, 0x1000);
                d.Write8(0x0D, 0x18);  // looping both ways
            }
        }
    };
    program();
}

void Synthesis(benchmark::State& state) {
    const bool wide = state.range(0) != 0;
    const bool loop = state.range(1) != 0;
    const bool ramping = state.range(2) != 0;
    CardDriver d;
    Busy(d, wide, loop, ramping);
    std::vector<int16_t> out(2 * kFrames);
    size_t rendered = 0;
    for (auto _ : state) {
        if (!loop && rendered + kFrames > kLongSamples / 2) {
            state.PauseTiming();
            Busy(d, wide, loop, ramping);
            rendered = 0;
            state.ResumeTiming();
        }
        d.card.Render(out.data(), kFrames);
        rendered += kFrames;
        benchmark::DoNotOptimize(out.data());
    }
    const double voiceFrames = double(state.iterations()) * kFrames * kVoices;
    state.counters["voice_frames_per_s"] = benchmark::Counter(voiceFrames, benchmark::Counter::kIsRate);
    state.counters["s_per_voice_frame"] =
        benchmark::Counter(voiceFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["x_realtime"] = benchmark::Counter(voiceFrames / 617400.0, benchmark::Counter::kIsRate);
}

BENCHMARK(Synthesis)
    ->ArgNames({"16bit", "loop", "ramp"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->UseRealTime();

// The card moved on without a sound, as a seek or a song's length does it, in
// stretches as long as the machine's between two of the player's interrupts (about
// 38 frames) or in long ones. x_realtime counts the card's own seconds per second of
// the wall clock.
void FastForward(benchmark::State& state) {
    const bool wide = state.range(0) != 0;
    const bool ramping = state.range(1) != 0;
    const size_t stretch = size_t(state.range(2));
    CardDriver d;
    Busy(d, wide, true, ramping);
    for (auto _ : state) {
        for (size_t done = 0; done < kFrames; done += stretch)
            d.card.FastForward(std::min(stretch, kFrames - done));
    }
    const double frames = double(state.iterations()) * kFrames;
    state.counters["x_realtime"] =
        benchmark::Counter(frames / d.card.OutputRateHz(), benchmark::Counter::kIsRate);
}

BENCHMARK(FastForward)
    ->ArgNames({"16bit", "ramp", "stretch"})
    ->Args({0, 0, 4096})
    ->Args({1, 0, 4096})
    ->Args({1, 1, 4096})
    ->Args({0, 0, 38})
    ->Args({1, 1, 38})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
