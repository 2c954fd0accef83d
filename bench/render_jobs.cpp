// Many modules at once, as `dmdlrender -j N` renders them on N processors: the
// process is kept to N processors (as taskset does) and N renders of the
// register-heavy module run side by side, each through libdmdl and the file sink
// to a WAV file of its own, at the card's rate or at 48000 Hz, with the sink's
// writer thread (two threads a render) or without it (one, as dmdlrender renders
// when it has as many renders as processors). x_aggregate is the emulated seconds
// of all renders per second of the wall clock; x_per_render divides it by N, to be
// read against the N=1 figure of the same rate and mode.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/realtime.h"
#include "bench/register_heavy.h"
#include "dmdl/dmdl.h"
#include "platform/audio/file_sink.h"
#include "tools/common/processors.h"

namespace {

constexpr double kSeconds = 20;  // emulated, per render
constexpr size_t kChunk = 4096;

// The first n processors of the process's mask; the old mask is put back when it goes.
class Processors {
public:
    explicit Processors(int n) {
        ::sched_getaffinity(0, sizeof old_, &old_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < n; ++c) {
            if (CPU_ISSET(c, &old_)) {
                CPU_SET(c, &set);
                ++taken;
            }
        }
        ok_ = CPU_COUNT(&set) == n && ::sched_setaffinity(0, sizeof set, &set) == 0;
    }
    ~Processors() { ::sched_setaffinity(0, sizeof old_, &old_); }
    bool Ok() const { return ok_; }

private:
    cpu_set_t old_;
    bool ok_ = false;
};

// One render as dmdlrender makes it; false when anything failed.
bool RenderOne(const modulewriter::Bytes& module, double rate, bool writerThread, const std::string& path) {
    dmdl_song* song = nullptr;
    if (dmdl_open_memory(module.data(), module.size(), "heavy", &song) != DMDL_OK) {
        dmdl_close(song);
        return false;
    }
    dmdl_set_seekable(song, 0);
    dmdl_set_passes(song, DMDL_PASSES_FOREVER);
    if (rate > 0) dmdl_set_rate(song, rate);
    const double fileRate = dmdl_rate(song);
    const auto total = uint64_t(kSeconds * fileRate);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    platform::audio::SinkOptions options;
    options.expectedFrames = total;
    options.exactFrames = total;
    options.writerThread = writerThread;
    std::string error;
    auto sink = platform::audio::FileSink::OpenDescriptor(fd, path, fileRate, rate > 0 ? fileRate : 0,
                                                          options, &error);
    bool ok = sink != nullptr;
    std::vector<int16_t> frames(2 * kChunk);
    for (uint64_t done = 0; ok && done < total;) {
        const size_t n =
            dmdl_render_int16(song, frames.data(), size_t(std::min<uint64_t>(kChunk, total - done)));
        ok = n > 0 && sink->Write(frames.data(), n, fileRate);
        done += n;
    }
    ok = sink && sink->Close() && ok;
    if (fd >= 0) ::close(fd);
    dmdl_close(song);
    return ok;
}

// arg 0: the file's rate (0 native); arg 1: renders and processors; arg 2: 1 with
// the writer thread.
void RenderJobs(benchmark::State& state) {
    const double rate = double(state.range(0));
    const int n = int(state.range(1));
    const bool writerThread = state.range(2) != 0;
    if (unsigned(n) > tools::Processors()) return state.SkipWithError("fewer processors than renders");
    const modulewriter::Bytes module = benchmodules::RegisterHeavyModule().Build();
    const std::string base =
        (std::filesystem::temp_directory_path() / ("dmdl_render_jobs_" + std::to_string(::getpid()) + "_"))
            .string();
    Processors keep(n);
    if (!keep.Ok()) return state.SkipWithError("the processors cannot be chosen");
    double emulated = 0, wall = 0, cpu = 0;
    for (auto _ : state) {
        std::atomic<bool> failed{false};
        const benchclock::Span span;
        std::vector<std::thread> renders;
        for (int j = 0; j < n; ++j) {
            renders.emplace_back([&, j] {
                if (!RenderOne(module, rate, writerThread, base + std::to_string(j) + ".wav")) failed = true;
            });
        }
        for (auto& t : renders) t.join();
        wall += span.Wall();
        cpu += span.Cpu();
        if (failed) return state.SkipWithError("a render failed");
        emulated += n * kSeconds;
    }
    for (int j = 0; j < n; ++j) std::filesystem::remove(base + std::to_string(j) + ".wav");
    state.counters["x_aggregate"] = emulated / wall;
    state.counters["x_per_render"] = emulated / wall / n;
    state.counters["x_realtime_cpu"] = emulated / cpu;
}

void Cases(benchmark::internal::Benchmark* b) {
    for (const int rate : {0, 48000}) {
        for (const int thread : {0, 1}) {
            for (const int n : {1, 2, 4, 8}) b->Args({rate, n, thread});
        }
    }
    b->ArgNames({"rate", "jobs", "writer"});
}
BENCHMARK(RenderJobs)->Apply(Cases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
