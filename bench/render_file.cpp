// dmdlrender's path on a register-heavy module: 32 channels, a new note on every
// channel on every row at speed 3 and 150 BPM, 16-bit looped samples, written to a
// WAV file through the file sink at the card's own rate and at 48000 Hz. The parts
// are timed on their own as well: the machine alone, and the machine with the
// sink's output thrown away (raw to /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/realtime.h"
#include "bench/register_heavy.h"
#include "dmdl/dmdl.h"
#include "platform/audio/file_sink.h"
#include "tests/support/song_machine.h"
#include "tools/common/processors.h"
#include "tools/modulewriter/module_builder.h"

namespace {

constexpr double kSeconds = 30;  // emulated, per iteration

std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("dmdl_render_file_" + std::to_string(::getpid()) + name))
        .string();
}

struct ModuleFile {
    ModuleFile() : path(TempPath(".mdl")) { ok = benchmodules::RegisterHeavyModule().WriteFile(path); }
    ~ModuleFile() { std::filesystem::remove(path); }
    std::string path;
    bool ok = false;
};

using Clock = std::chrono::steady_clock;

enum class Writer { AsDmdlrender, Thread };

// dmdlrender gives the file sink its writer thread when a second processor is there
// for it (one render); the thread can be asked for regardless.
bool WriterThread(int64_t arg) { return Writer(arg) == Writer::Thread || tools::Processors() > 1; }

enum class Output { None, DevNull, File };

// arg 0: the file's rate (0 native); arg 1: frames per Run; arg 2: Output; arg 3:
// the voices' levels metered, as dmdl and the web page have them; arg 4: Writer.
void RenderFile(benchmark::State& state) {
    ModuleFile module;
    if (!module.ok) return state.SkipWithError("cannot write the module");
    const double rate = double(state.range(0));
    const size_t chunk = size_t(state.range(1));
    const auto output = Output(state.range(2));
    const std::string wav = TempPath(".wav");
    double emulated = 0, wall = 0, cpu = 0;
    std::vector<int16_t> frames(2 * chunk);
    for (auto _ : state) {
        testsupport::SongMachine song(module.path, {});
        if (!song.Loaded()) return state.SkipWithError("the module did not load");
        platform::Machine& machine = song.Machine();
        if (state.range(3) != 0) machine.card()->SetVoiceLevelsEnabled(true);
        const double cardRate = machine.OutputRateHz();
        const auto total = uint64_t(std::llround(kSeconds * cardRate));
        // A new file each time, and the last one's removal left out of the time:
        // freeing its blocks is not the render's work.
        std::filesystem::remove(wav);
        const Clock::time_point start = Clock::now();
        const double cpuStart = benchclock::ProcessCpuSeconds();
        int fd = -1;
        std::unique_ptr<platform::audio::FileSink> sink;
        if (output != Output::None) {
            fd = output == Output::File ? ::open(wav.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                        : ::open("/dev/null", O_WRONLY);
            platform::audio::SinkOptions options;
            options.writerThread = WriterThread(state.range(4));
            options.format = output == Output::File ? platform::audio::SoundFormat::Wav
                                                    : platform::audio::SoundFormat::Raw;
            // The file's frames, as dmdlrender plans them.
            options.expectedFrames = uint64_t(std::llround(kSeconds * (rate > 0 ? rate : cardRate)));
            std::string error;
            sink = platform::audio::FileSink::OpenDescriptor(fd, wav, cardRate, rate, options, &error);
            if (!sink) return state.SkipWithError(error.c_str());
        }
        song.Start();
        for (uint64_t done = 0; done < total;) {
            const size_t n = size_t(std::min<uint64_t>(chunk, total - done));
            machine.Run(n, frames.data());
            if (sink && !sink->Write(frames.data(), n, cardRate))
                return state.SkipWithError(sink->Error().c_str());
            done += n;
        }
        if (sink && !sink->Close()) return state.SkipWithError(sink->Error().c_str());
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += benchclock::ProcessCpuSeconds() - cpuStart;
        emulated += kSeconds;
        if (fd >= 0) ::close(fd);
        benchmark::DoNotOptimize(frames.data());
    }
    std::filesystem::remove(wav);
    state.counters["x_realtime"] = emulated / wall;
    state.counters["x_realtime_cpu"] = emulated / cpu;  // per second of all threads' time
}
// The tool's own settings: steps of 4096 frames, to a WAV file.
BENCHMARK(RenderFile)
    ->Name("RenderFile/native")
    ->Args({0, 4096, int(Output::File), 0, int(Writer::AsDmdlrender)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(RenderFile)
    ->Name("RenderFile/48000")
    ->Args({48000, 4096, int(Output::File), 0, int(Writer::AsDmdlrender)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The writer thread on whatever the processors: on one processor it takes turns with
// the machine.
BENCHMARK(RenderFile)
    ->Name("RenderFile/native/writer_thread")
    ->Args({0, 4096, int(Output::File), 0, int(Writer::Thread)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The parts: the machine alone; the sink's work without a file; the old step of 64.
BENCHMARK(RenderFile)
    ->Name("RenderFile/native/machine_only")
    ->Args({0, 4096, int(Output::None), 0, int(Writer::AsDmdlrender)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(RenderFile)
    ->Name("RenderFile/native/dev_null")
    ->Args({0, 4096, int(Output::DevNull), 0, int(Writer::AsDmdlrender)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(RenderFile)
    ->Name("RenderFile/48000/dev_null")
    ->Args({48000, 4096, int(Output::DevNull), 0, int(Writer::AsDmdlrender)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The machine as the web binding drives it, built natively: quanta of 128 frames,
// levels metered (bench/web/binding.js times the WebAssembly builds).
BENCHMARK(RenderFile)
    ->Name("RenderFile/native/machine_only/quanta128_levels")
    ->Args({0, 128, int(Output::None), 1, int(Writer::AsDmdlrender)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(RenderFile)
    ->Name("RenderFile/native/step64")
    ->Args({0, 64, int(Output::File), 0, int(Writer::AsDmdlrender)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(RenderFile)
    ->Name("RenderFile/48000/step64")
    ->Args({48000, 64, int(Output::File), 0, int(Writer::AsDmdlrender)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The song's length: the dry run with the card fast-forwarding.
void SongLengthDryRun(benchmark::State& state) {
    ModuleFile module;
    if (!module.ok) return state.SkipWithError("cannot write the module");
    double emulated = 0, wall = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        dmdl_song* song = nullptr;
        if (dmdl_open_file(module.path.c_str(), &song) != DMDL_OK) {
            dmdl_close(song);
            return state.SkipWithError("the module did not load");
        }
        dmdl_set_seekable(song, 0);
        dmdl_plan(song, 0, nullptr);
        const double seconds = dmdl_length(song);
        dmdl_close(song);
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        emulated += seconds;
    }
    state.counters["x_realtime"] = emulated / wall;
}
BENCHMARK(SongLengthDryRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
