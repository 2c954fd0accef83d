// The whole player at work on 32 busy channels: render speed as a multiple of real
// time at the card's own rate and resampled to 48000 Hz through the file sink, and
// the share of one core that real-time playback through the audio device path takes.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/realtime.h"
#include "platform/audio/file_sink.h"
#include "platform/audio/realtime_driver.h"
#include "tests/support/large_modules.h"
#include "tests/support/load_harness.h"
#include "tests/support/player_rig.h"

namespace {

constexpr size_t kFrames = 1024;

// A machine with the busy module loaded and playing.
struct Playing {
    Playing() : player(machine) {
        machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
        file.Fill(testsupport::BusyModule());
        ok = player.PlayerLoadFile(file.path()) == player::PlayerOk && player.PlayerStart();
        // Past the first row, so every voice sounds.
        machine.RunInterrupts(50);
    }
    ~Playing() { player.PlayerShutdown(); }
    testsupport::MemoryFile file;
    platform::Machine machine;
    player::Player player;
    bool ok = false;
};

using Clock = std::chrono::steady_clock;

void BusyNativeRate(benchmark::State& state) {
    Playing p;
    if (!p.ok) return state.SkipWithError("the busy module did not load");
    std::vector<int16_t> out(2 * kFrames);
    const double before = p.machine.SecondsRun();
    const benchclock::Span span;
    for (auto _ : state) {
        p.machine.Run(kFrames, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    benchclock::Report(state, p.machine.SecondsRun() - before, span, false);
    state.counters["rate_Hz"] = p.machine.OutputRateHz();
}
BENCHMARK(BusyNativeRate)->UseRealTime();

void BusyTo48000(benchmark::State& state) {
    Playing p;
    if (!p.ok) return state.SkipWithError("the busy module did not load");
    const std::string path =
        (std::filesystem::temp_directory_path() / ("dmdl_playback_" + std::to_string(::getpid()) + ".wav"))
            .string();
    std::string error;
    auto sink = platform::audio::FileSink::Open(path, p.machine.OutputRateHz(), 48000, &error);
    if (!sink) return state.SkipWithError(error.c_str());
    std::vector<int16_t> out(2 * kFrames);
    const double before = p.machine.SecondsRun();
    const benchclock::Span span;
    for (auto _ : state) {
        p.machine.Run(kFrames, out.data());
        if (!sink->Write(out.data(), kFrames, p.machine.OutputRateHz())) {
            state.SkipWithError(sink->Error().c_str());
            break;
        }
        // Keep the file small: what was written is of no use.
        if (sink->FramesWritten() > 48000 * 60) {
            sink->Close();
            sink = platform::audio::FileSink::Open(path, p.machine.OutputRateHz(), 48000, &error);
        }
    }
    // The frames still queued for the writer are part of the work.
    sink->Close();
    benchclock::Report(state, p.machine.SecondsRun() - before, span, true);
    std::filesystem::remove(path);
}
BENCHMARK(BusyTo48000)->UseRealTime();

// Real-time playback through the audio device path with SDL's dummy driver, which
// asks for frames at the device's pace: the process's CPU time over wall time.
void RealtimeCpuShare(benchmark::State& state) {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    Playing p;
    if (!p.ok) return state.SkipWithError("the busy module did not load");
    platform::audio::RealtimeDriver driver(p.machine);
    driver.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the device's start
    double cpu = 0, wall = 0, emulated = 0;
    for (auto _ : state) {
        const double cpu0 = benchclock::ProcessCpuSeconds();
        const double emulated0 = p.machine.SecondsRun();
        const Clock::time_point wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
        cpu += benchclock::ProcessCpuSeconds() - cpu0;
        emulated += p.machine.SecondsRun() - emulated0;
    }
    state.counters["has_device"] = driver.HasSound() ? 1 : 0;
    state.counters["device_Hz"] = driver.DeviceRateHz();
    driver.Stop();
    state.counters["cpu_percent"] = 100 * cpu / wall;
    state.counters["emulated_per_wall"] = emulated / wall;
}
BENCHMARK(RealtimeCpuShare)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
