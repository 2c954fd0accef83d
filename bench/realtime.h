#pragma once
// The x-real-time counters of every benchmark: emulated seconds per second of the
// wall clock, and where a second thread works (the file sink's writer) per second
// of the processor time of all the process's threads beside it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>

namespace benchclock {

inline double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall and all-threads processor time since it was made.
class Span {
public:
    Span() : wall_(std::chrono::steady_clock::now()), cpu_(ProcessCpuSeconds()) {}
    double Wall() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    }
    double Cpu() const { return ProcessCpuSeconds() - cpu_; }

private:
    std::chrono::steady_clock::time_point wall_;
    double cpu_;
};

// x_realtime by the wall clock; x_realtime_cpu by all threads' time when threads work.
inline void Report(benchmark::State& state, double emulatedSeconds, const Span& span, bool threads) {
    state.counters["x_realtime"] = emulatedSeconds / span.Wall();
    if (threads) state.counters["x_realtime_cpu"] = emulatedSeconds / span.Cpu();
}

}  // namespace benchclock
