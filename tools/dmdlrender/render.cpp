#include "tools/dmdlrender/render.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "player/player.h"
#include "tools/common/exit_status.h"
#include "tools/common/load_error.h"
#include "tools/common/safe_output.h"
#include "tools/common/song_length.h"
#include "tools/common/text.h"

namespace dmdlrender {

namespace {

using platform::audio::FileSink;
using platform::audio::SoundFormat;

constexpr size_t kChunkFrames = 4096;  // the machine runs this far between looks at the signals
// Card frames fed to the resampler beyond an exact count of output frames, more
// than its filter reaches ahead, so that a shorter render is the start of a longer.
constexpr uint64_t kResamplerMargin = 4096;

std::string Decibels(int peak) {
    if (peak == 0) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20 * std::log10(peak / 32768.0));
    return text;
}

class Progress {
public:
    // total < 0: not known yet.
    Progress(bool on, double total) : on_(on), total_(total) {}
    void SetTotal(double total) { total_ = total; }
    void Show(double seconds) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        Print(seconds);
    }
    void End(double seconds) {
        if (!on_) return;
        Print(seconds);
        std::fputc('\n', stderr);
    }

private:
    void Print(double seconds) const {
        std::fprintf(stderr, "\rrendering %s / %s", tools::FormatLength(seconds).c_str(),
                     total_ < 0 ? "?" : tools::FormatLength(total_).c_str());
        std::fflush(stderr);
    }
    bool on_;
    double total_;
    std::chrono::steady_clock::time_point last_{};
};

// The song's dry run on a thread of its own, on a machine of its own: the render
// starts at once and goes as far as the plan has found the song still playing.
class PlanAhead {
public:
    PlanAhead(const std::string& module, const platform::MachineConfig& config, int loops, int startOrder)
        : thread_([this, module, config, loops, startOrder] {
              tools::SongMachine dry(module, config);
              if (dry.Loaded()) {
                  plan_ = tools::PlanSong(dry, loops, startOrder, &progress_);
              } else {
                  failure_ = tools::LoadFailureText(dry.LoadResult(), dry.Player().module.loadReport);
              }
              {
                  std::lock_guard lock(mutex_);
                  done_ = true;
              }
              changed_.notify_all();
          }) {}
    ~PlanAhead() {
        progress_.cancel.store(true);
        thread_.join();
    }

    bool Done() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    void Wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_; });
    }
    // Until more frames are known to be in the song, or the plan is done.
    void WaitPast(uint64_t frames) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::microseconds(500),
                          [&] { return done_ || progress_.safeFrames.load() > frames; });
    }
    uint64_t SafeFrames() const { return progress_.safeFrames.load(std::memory_order_acquire); }
    // After Done().
    const tools::SongPlan& Plan() const { return plan_; }
    const std::string& Failure() const { return failure_; }

private:
    tools::PlanProgress progress_;
    tools::SongPlan plan_;
    std::string failure_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;  // last: it uses everything above
};

}  // namespace

Outcome Render(const Job& job, const Settings& settings, const std::atomic<int>& stop) {
    Outcome o;
    auto fail = [&](const std::string& name, const std::string& reason, int status = tools::kExitFailed) {
        o.messages += "dmdlrender: " + tools::ShownName(name) + ": " + reason + "\n";
        o.status = status;
        return o;
    };
    const SoundFormat format =
        settings.format.value_or(platform::audio::FormatOfPath(job.out).value_or(SoundFormat::Wav));

    if (const std::string problem = tools::ModuleFileProblem(job.module); !problem.empty()) {
        return fail(job.moduleName, problem);
    }
    std::string error;
    std::optional<tools::OutputFile> out = tools::OutputFile::Plan(job.out, &error);
    if (!out) return fail(job.out, error);
    std::optional<tools::OutputFile> trace =
        job.trace.empty() ? std::nullopt : tools::OutputFile::Plan(job.trace, &error);
    if (!job.trace.empty() && !trace) return fail(job.trace, error);

    platform::MachineConfig config;
    config.card.analog = settings.analog;

    // The dry run: where the song starts and ends.
    std::unique_ptr<PlanAhead> ahead;
    if (!settings.seconds || settings.startOrder >= 0) {
        ahead = std::make_unique<PlanAhead>(job.module, config, settings.loops, settings.startOrder);
    }
    tools::SongPlan plan;
    bool planned = false;
    // The start must be known before the first frame.
    auto takePlan = [&] {
        ahead->Wait();
        plan = ahead->Plan();
        planned = true;
        if (!ahead->Failure().empty()) return fail(job.moduleName, ahead->Failure()), false;
        if (!plan.startFound) {
            return fail(job.moduleName, "the song does not reach order position " +
                                            std::to_string(settings.startOrder) + " within 10:00"),
                   false;
        }
        return true;
    };
    if (settings.startOrder >= 0 && !takePlan()) return o;
    if (stop.load()) {
        o.status = stop.load() == SIGTERM ? tools::kExitTerminated : tools::kExitInterrupted;
        return o;
    }

    // The trace starts with the load's own card writes.
    std::ofstream traceStream;
    std::ostream* traceOut = nullptr;
    if (trace) {
        if (trace->Type() == tools::OutputFile::Kind::Stdout) {
            traceOut = &std::cout;
        } else {
            const int fd = trace->Open(&error);
            if (fd < 0) return fail(job.trace, error);
            traceStream.open(trace->WritingPath(), std::ios::binary | std::ios::trunc);
            if (!traceStream) return fail(job.trace, "cannot be written");
            traceOut = &traceStream;
        }
    }
    config.trace = traceOut;
    // The stream keeps no reason of its own; errno right after the failed write does.
    int traceErrno = 0;
    auto traceBroken = [&] {
        if (traceOut && !*traceOut && traceErrno == 0) traceErrno = errno != 0 ? errno : EIO;
        return traceErrno != 0;
    };
    errno = 0;
    tools::SongMachine song(job.module, config);
    traceBroken();
    if (!song.Loaded()) {
        return fail(job.moduleName,
                    tools::LoadFailureText(song.LoadResult(), song.Player().module.loadReport));
    }
    platform::Machine& machine = song.Machine();
    const double cardRate = machine.OutputRateHz();
    const bool native = settings.rateHz == 0;
    const double fileRate = native ? cardRate : settings.rateHz;
    const double gain = std::pow(10.0, settings.gainDb / 20);
    machine.card()->SetOutputGain(gain);

    uint64_t cardFrames = UINT64_MAX, fadeFrames = 0, expected = 0;
    std::optional<uint64_t> exact;
    auto outputFrames = [&](uint64_t card) {
        return native ? card : uint64_t(std::ceil(double(card) * fileRate / cardRate)) + kResamplerMargin;
    };
    auto planFrames = [&] { cardFrames = plan.endFrame - plan.startFrame + fadeFrames; };
    if (settings.seconds) {
        exact = uint64_t(std::llround(*settings.seconds * fileRate));
        expected = *exact;
        cardFrames =
            native ? *exact : uint64_t(std::ceil(double(*exact) * cardRate / fileRate)) + kResamplerMargin;
    } else {
        fadeFrames = uint64_t(std::llround(settings.fadeSeconds * cardRate));
        // The longest the song can last chooses the header while the plan runs; a
        // render that might need RF64 waits for the plan.
        const uint64_t cap = uint64_t(std::llround(tools::kLongestPassSeconds * cardRate));
        expected = outputFrames(uint64_t(settings.loops) * cap + fadeFrames);
        if (planned || expected * 4 > platform::audio::kWavDataLimit) {
            if (!planned && !takePlan()) return o;
            planFrames();
            expected = outputFrames(cardFrames);
        }
    }
    const int fd = out->Open(&error);
    if (fd < 0) return fail(job.out, error);
    platform::audio::SinkOptions options;
    options.format = format;
    options.expectedFrames = expected;
    options.exactFrames = exact;
    options.spaceBytes = settings.spaceBytes;
    std::unique_ptr<FileSink> sink =
        FileSink::OpenDescriptor(fd, job.out, cardRate, settings.rateHz, options, &error);
    if (!sink) return fail(job.out, error);

    errno = 0;
    song.Start();
    traceBroken();
    // Rendered and thrown away rather than fast-forwarded, so that the analogue
    // stage holds what it holds when the song plays through to there.
    for (uint64_t left = plan.startFrame; left > 0 && traceErrno == 0;) {
        const size_t n = size_t(std::min<uint64_t>(left, kChunkFrames));
        errno = 0;
        machine.Run(n, nullptr);
        traceBroken();
        left -= n;
    }
    machine.card()->ResetSaturatedSamples();

    Progress progress(settings.progress, settings.seconds ? *settings.seconds : -1);
    if (planned && !settings.seconds) progress.SetTotal(double(cardFrames) / cardRate);
    std::vector<int16_t> frames(2 * kChunkFrames);
    bool wrote = true;
    uint64_t done = 0;
    while (!stop.load()) {
        if (!planned && ahead && ahead->Done()) {
            if (!takePlan()) break;
            planFrames();
            progress.SetTotal(double(cardFrames) / cardRate);
        }
        if (done >= cardFrames) break;
        const uint64_t limit = planned || !ahead ? cardFrames : ahead->SafeFrames();
        if (done >= limit) {
            ahead->WaitPast(done);
            continue;
        }
        const uint64_t fadeStart = cardFrames - fadeFrames;
        const size_t n = size_t(std::min<uint64_t>(limit - done, kChunkFrames));
        errno = 0;
        machine.Run(n, frames.data());
        if (traceBroken()) break;
        if (done + n > fadeStart) {
            for (size_t f = 0; f < n; ++f) {
                if (done + f < fadeStart) continue;
                const double g = double(cardFrames - (done + f) - 1) / double(fadeFrames);
                frames[2 * f] = int16_t(std::lrint(frames[2 * f] * g));
                frames[2 * f + 1] = int16_t(std::lrint(frames[2 * f + 1] * g));
            }
        }
        done += n;
        if (!sink->Write(frames.data(), n, machine.OutputRateHz())) {
            wrote = false;
            break;
        }
        progress.Show(double(done) / cardRate);
    }
    const int signal = stop.load();
    song.Shutdown();
    if (o.status != 0) {  // the plan failed
        sink->Close(false);
        out->Abandon();
        if (trace) trace->Abandon();
        return o;
    }
    const bool closed = sink->Close(signal == 0) && wrote;
    progress.End(double(done) / cardRate);
    if (trace && traceErrno == 0) {
        errno = 0;
        traceOut->flush();
        traceBroken();
    }

    if (!closed) {
        if (trace) trace->Abandon();
        out->Abandon();
        if (sink->ErrorNumber() == EPIPE) {
            o.status = tools::kExitClosedPipe;
            return o;
        }
        return fail(job.out, sink->Error());
    }
    if (traceErrno != 0) {
        out->Abandon();
        trace->Abandon();
        if (traceErrno == EPIPE) {
            o.status = tools::kExitClosedPipe;
            return o;
        }
        return fail(job.trace, tools::SystemReason(traceErrno));
    }
    if (traceStream.is_open()) traceStream.close();
    const double held = double(sink->FramesWritten()) / sink->FileRate();
    if (signal != 0 && done < cardFrames) {
        std::string kept, keptTrace;
        if (trace && !trace->CommitPartial(&keptTrace, &error)) return fail(job.trace, error);
        if (!out->CommitPartial(&kept, &error)) return fail(job.out, error);
        if (kept == "-") kept = "standard output";
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", held);
        o.messages += "dmdlrender: " + kept + ": stopped by " + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                      "; the file holds " + seconds + " seconds\n";
        o.status = signal == SIGTERM ? tools::kExitTerminated : tools::kExitInterrupted;
        return o;
    }
    if (trace && !trace->Commit(&error)) return fail(job.trace, error);
    if (!out->Commit(&error)) return fail(job.out, error);

    std::string summary = tools::FormatLength(held) + ", peak " + Decibels(sink->Peak());
    const uint64_t saturated = machine.card()->SaturatedSamples();
    if (saturated > 0) {
        // The DAC saturates the card's own mix before the line out's gain.
        summary += ", " + std::to_string(saturated) + " samples saturated" +
                   (settings.gainDb > 0 ? " (lower --gain)" : " (the card's mix itself clips)");
    }
    if (!settings.seconds && !plan.Loops()) summary += ", does not loop within 10:00";
    o.messages +=
        "dmdlrender: " + (job.out == "-" ? std::string("standard output") : tools::ShownName(job.out)) +
        ": " + summary + "\n";
    return o;
}

}  // namespace dmdlrender
