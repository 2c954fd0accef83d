// Cost of loading: the packed-sample decoder on its own, the track unpacker on its
// own, and whole loads through the player of a module with many patterns and one
// with a megabyte of samples, plain or packed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "player/card/packed_decoder.h"
#include "player/module/tracks.h"
#include "tests/support/loaded_module.h"
#include "tests/support/player_rig.h"
#include "tests/support/temp_file.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;

// A default machine without a trace, its program block shrunk as the host does.
struct Untraced {
    Untraced() : player(machine) {
        machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
    }
    platform::Machine machine;
    player::Player player;
};

Bytes SampleLike(size_t length) {
    std::mt19937 rng(3);
    Bytes b(length);
    double phase = 0;
    for (uint8_t& x : b) {
        phase += 0.05;
        x = uint8_t(int(100 * std::sin(phase)) + int(rng() % 7) - 3);
    }
    return b;
}

void DecodePacked(benchmark::State& state) {
    const uint8_t packing = uint8_t(state.range(0));
    const Bytes sample = SampleLike(0x8000);
    const Bytes stream = modulewriter::EncodePacked(sample, packing);
    Bytes out(sample.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(player::DecodePackedSample(stream, packing, out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(DecodePacked)->Arg(1)->Arg(2);

void UnpackTrack(benchmark::State& state) {
    std::vector<modulewriter::Cell> cells(256);
    for (size_t r = 0; r < cells.size(); r += 2) cells[r] = {uint8_t(1 + r % 96), 1, uint8_t(r), 0x21, 3, 4};
    const Bytes codes = modulewriter::PackTrack(cells);
    std::array<uint8_t, player::kUnpackBytes> area;
    for (auto _ : state) {
        benchmark::DoNotOptimize(player::UnpackTrack(codes, area));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(UnpackTrack);

// 128 patterns of 64 rows, 32 channels, 1024 distinct tracks shared among them.
void LoadPatterns(benchmark::State& state) {
    std::vector<modulewriter::PatternSpec> patterns;
    for (int k = 0; k < 128; ++k) {
        std::vector<uint16_t> tracks(32);
        for (int c = 0; c < 32; ++c) tracks[c] = uint16_t(1 + (k * 32 + c) % 1024);
        patterns.push_back({63, tracks});
    }
    std::vector<Bytes> tracks;
    for (int t = 0; t < 1024; ++t) {
        std::vector<modulewriter::Cell> cells(64);
        for (int r = 0; r < 64; r += 4) cells[r] = {uint8_t(1 + (t + r) % 96), 1};
        tracks.push_back(modulewriter::PackTrack(cells));
    }
    const Bytes file = modulewriter::ModuleBuilder(1).Patterns(patterns).Tracks(tracks).Build();
    testsupport::TempFile module(file);
    for (auto _ : state) {
        Untraced rig;
        if (rig.player.PlayerLoadFile(module.c_str()) != player::PlayerOk) state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 128 * 64 * 32);
}
BENCHMARK(LoadPatterns)->Unit(benchmark::kMillisecond);

// Four samples of 0x3FF00 bytes, one per bank: about a megabyte of card memory.
void LoadSamples(benchmark::State& state) {
    const uint8_t flags = uint8_t(state.range(0) << 2);
    std::vector<modulewriter::SampleSpec> samples;
    for (uint8_t n = 1; n <= 4; ++n)
        samples.push_back({.number = n, .data = SampleLike(0x3FF00), .flags = flags});
    testsupport::TempFile module(modulewriter::ModuleBuilder(1).Samples(samples).Build());
    for (auto _ : state) {
        Untraced rig;
        if (rig.player.PlayerLoadFile(module.c_str()) != player::PlayerOk) state.SkipWithError("load failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 4 * 0x3FF00);
}
BENCHMARK(LoadSamples)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
