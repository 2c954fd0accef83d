// The machine's own cost per emulated second at the player's interrupt rate: frames
// rendered in stretches between interrupts, each interrupt delivered through the
// vector to the BIOS handler. The card is held in reset, so its synthesis costs nothing.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "platform/machine.h"
#include "player/player.h"
#include "tests/support/loaded_module.h"
#include "tests/support/seed_modules.h"

namespace {

void ProgramPlayerRate(platform::Machine& machine) {
    machine.bus().Out8(0x43, 0x36);
    machine.bus().Out8(0x40, 0x51);
    machine.bus().Out8(0x40, 0x09);
}

void SetVoices(platform::Machine& machine, int voices) {
    const uint16_t base = machine.Config().card.basePort;
    machine.bus().Out8(uint16_t(base + 0x103), 0x0E);
    machine.bus().Out8(uint16_t(base + 0x105), uint8_t((voices - 1) | 0xC0));
}

// One emulated second of output frames per iteration.
void RunSecond(benchmark::State& state) {
    const int voices = int(state.range(0));
    const bool threaded = state.range(1) != 0;
    platform::Machine machine;
    SetVoices(machine, voices);
    ProgramPlayerRate(machine);
    machine.SetThreaded(threaded);
    const size_t frames = size_t(617400 / voices);
    std::vector<int16_t> out(2 * frames);
    for (auto _ : state) {
        machine.Run(frames, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["emulated_s_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["interrupts_per_s"] =
        benchmark::Counter(double(machine.InterruptsDelivered()), benchmark::Counter::kIsRate);
}
BENCHMARK(RunSecond)
    ->Args({14, 0})
    ->Args({32, 0})
    ->Args({14, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The cost of one port access to the card through the bus, between frames: the
// player's pattern for a voice (voice select, then per register its select and a
// 16-bit or 8-bit write), each write followed by six settling reads of Mix Control.
void CardPortAccess(benchmark::State& state) {
    platform::Machine machine;
    SetVoices(machine, 32);
    platform::PortBus& bus = machine.bus();
    const uint16_t base = machine.Config().card.basePort;
    bus.Out8(uint16_t(base + 0x103), 0x4C);
    bus.Out8(uint16_t(base + 0x105), 0x03);
    const auto settle = [&] {
        for (int i = 0; i < 6; ++i) benchmark::DoNotOptimize(bus.In8(base));
    };
    uint16_t value = 0;
    for (auto _ : state) {
        for (uint8_t v = 0; v < 32; ++v) {
            bus.Out8(uint16_t(base + 0x102), v);
            for (uint8_t reg : {0x01, 0x09, 0x0B}) {
                bus.Out8(uint16_t(base + 0x103), reg);
                bus.Out16(uint16_t(base + 0x104), value += 0x111);
                settle();
            }
            for (uint8_t reg : {0x0C, 0x00}) {
                bus.Out8(uint16_t(base + 0x103), reg);
                bus.Out8(uint16_t(base + 0x105), uint8_t(reg == 0 ? 0x03 : v & 15));
                settle();
            }
        }
    }
    state.counters["s_per_access"] =
        benchmark::Counter(double(state.iterations()) * 32 * (1 + 5 * 8),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(CardPortAccess)->UseRealTime();

// 500 interrupts (one emulated second) without a card, output discarded.
void RunInterruptsWithoutCard(benchmark::State& state) {
    platform::MachineConfig config;
    config.cardPresent = false;
    platform::Machine machine(config);
    ProgramPlayerRate(machine);
    for (auto _ : state) machine.RunInterrupts(500);
    state.counters["interrupts_per_s"] =
        benchmark::Counter(double(machine.InterruptsDelivered()), benchmark::Counter::kIsRate);
}
BENCHMARK(RunInterruptsWithoutCard)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A whole song (every chunk and effect) played by the player, one emulated second per
// iteration: the card rendered and discarded, or moved by fast-forward as a seek or a
// song's length does.
void PlaySongSecond(benchmark::State& state) {
    const bool fastForward = state.range(0) != 0;
    platform::Machine machine;
    machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
    auto p = std::make_unique<player::Player>(machine);
    if (testsupport::LoadModuleBytes(*p, testsupport::SeedModules().front().bytes) != player::PlayerOk) {
        state.SkipWithError("the song does not load");
        return;
    }
    p->PlayerStart();
    machine.SetFastForward(fastForward);
    const size_t frames = size_t(machine.OutputRateHz());
    for (auto _ : state) machine.Run(frames, nullptr);
    state.counters["x_realtime"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    p->PlayerShutdown();
}
BENCHMARK(PlaySongSecond)
    ->ArgName("fast_forward")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
