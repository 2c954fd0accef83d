// The whole player at work on 32 busy channels: render speed as a multiple of real
// time at the card's own rate and resampled to 48000 Hz through the file sink, and
// the share of one core that real-time playback through the audio device path takes.
// A register-heavy song (a new note on every channel on every row) rendered to a WAV
// file as the renderer does it.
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

#include "platform/audio/file_sink.h"
#include "platform/audio/realtime_driver.h"
#include "tests/support/large_modules.h"
#include "tests/support/load_harness.h"
#include "tests/support/player_rig.h"

namespace {

constexpr size_t kFrames = 1024;

// 32 channels, a new note on every channel on every row at speed 3 and 150 BPM, four
// 16-bit looped samples: the player writes to the card's registers all the time.
testsupport::Bytes RegisterHeavyModule() {
    using namespace testsupport;
    SongSpec song;
    song.speed = 3;
    song.bpm = 150;
    song.globalVolume = 255;
    for (int c = 0; c < 32; ++c) song.channelSettings[size_t(c)] = uint8_t(c * 4);
    std::vector<Bytes> tracks;
    PatternSpec pattern{63, {}};
    for (int c = 0; c < 32; ++c) {
        std::vector<Cell> cells(64);
        for (int r = 0; r < 64; ++r)
            cells[size_t(r)] = Cell{uint8_t(36 + (c * 5 + r * 7) % 48), uint8_t(1 + (c + r) % 4)};
        tracks.push_back(PackTrack(cells));
        pattern.tracks.push_back(uint16_t(c + 1));
    }
    std::vector<InstrumentSpec> instruments;
    std::vector<SampleSpec> samples;
    for (int i = 0; i < 4; ++i) {
        instruments.push_back({uint8_t(i + 1), "heavy", {{.sample = uint8_t(i + 1), .highNote = 119}}});
        Bytes data(20000);
        uint32_t seed = uint32_t(i + 1) * 2654435761u;
        for (uint8_t& b : data) {
            seed = seed * 1103515245u + 12345u;
            b = uint8_t(seed >> 24);
        }
        samples.push_back(
            {.number = uint8_t(i + 1), .data = data, .loopStart = 2000, .loopLength = 16000, .flags = 0x01});
    }
    return ModuleBuilder(1)
        .Song(song)
        .Patterns({pattern})
        .Tracks(tracks)
        .Instruments(instruments)
        .Samples(samples)
        .Build();
}

// A machine with a module loaded and playing.
struct Playing {
    explicit Playing(const testsupport::Bytes& module = testsupport::BusyModule()) : player(machine) {
        machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
        file.Fill(module);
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

// Emulated seconds per second of the wall clock.
void ReportRealtime(benchmark::State& state, double emulatedSeconds, Clock::time_point start) {
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["x_realtime"] = emulatedSeconds / wall;
}

void BusyNativeRate(benchmark::State& state) {
    Playing p;
    if (!p.ok) return state.SkipWithError("the busy module did not load");
    std::vector<int16_t> out(2 * kFrames);
    const double before = p.machine.SecondsRun();
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        p.machine.Run(kFrames, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    ReportRealtime(state, p.machine.SecondsRun() - before, start);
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
    const Clock::time_point start = Clock::now();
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
    ReportRealtime(state, p.machine.SecondsRun() - before, start);
    sink->Close();
    std::filesystem::remove(path);
}
BENCHMARK(BusyTo48000)->UseRealTime();

// The register-heavy song written to a WAV file at the card's rate (0) or resampled,
// in the renderer's steps of 4096 frames.
void RegisterHeavyToWav(benchmark::State& state) {
    constexpr size_t kStep = 4096;
    const double fileRate = double(state.range(0));
    Playing p(RegisterHeavyModule());
    if (!p.ok) return state.SkipWithError("the register-heavy module did not load");
    const std::string path =
        (std::filesystem::temp_directory_path() / ("dmdl_heavy_" + std::to_string(::getpid()) + ".wav"))
            .string();
    std::string error;
    auto sink = platform::audio::FileSink::Open(path, p.machine.OutputRateHz(), fileRate, &error);
    if (!sink) return state.SkipWithError(error.c_str());
    std::vector<int16_t> out(2 * kStep);
    const double before = p.machine.SecondsRun();
    double fileStart = before;
    const Clock::time_point start = Clock::now();
    for (auto _ : state) {
        p.machine.Run(kStep, out.data());
        if (!sink->Write(out.data(), kStep, p.machine.OutputRateHz())) {
            state.SkipWithError(sink->Error().c_str());
            break;
        }
        // Keep the file small: what was written is of no use.
        if (p.machine.SecondsRun() - fileStart > 60) {
            sink->Close();
            sink = platform::audio::FileSink::Open(path, p.machine.OutputRateHz(), fileRate, &error);
            fileStart = p.machine.SecondsRun();
        }
    }
    sink->Close();
    ReportRealtime(state, p.machine.SecondsRun() - before, start);
    std::filesystem::remove(path);
}
// 0: the card's own rate.
BENCHMARK(RegisterHeavyToWav)->ArgName("rate")->Arg(0)->Arg(48000)->UseRealTime();

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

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
        const double cpu0 = ProcessCpuSeconds();
        const double emulated0 = p.machine.SecondsRun();
        const Clock::time_point wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
        cpu += ProcessCpuSeconds() - cpu0;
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
