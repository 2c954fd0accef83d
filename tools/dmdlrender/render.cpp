#include "tools/dmdlrender/render.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "dmdl/dmdl.h"
#include "tools/common/exit_status.h"
#include "tools/common/safe_output.h"
#include "tools/common/text.h"

namespace dmdlrender {

namespace {

using platform::audio::FileSink;
using platform::audio::SoundFormat;

constexpr size_t kChunkFrames = 4096;    // rendered between looks at the signals
constexpr double kPlanStepSeconds = 30;  // of song planned between looks at the signals

std::string Decibels(int peak) {
    if (peak == 0) return "-inf dBFS";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20 * std::log10(peak / 32768.0));
    return text;
}

class Progress {
public:
    // total < 0: not known.
    Progress(bool on, double total) : on_(on), total_(total) {}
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

// The trace's lines to a descriptor, a buffer at a time; the first write error's
// number is kept and nothing more is written after it.
class TraceWriter {
public:
    explicit TraceWriter(int fd) : fd_(fd) { buffer_.reserve(kBuffer); }
    static void Line(void* user, const char* line) {
        auto* t = static_cast<TraceWriter*>(user);
        t->buffer_ += line;
        t->buffer_ += '\n';
        if (t->buffer_.size() >= kBuffer) t->Flush();
    }
    bool Flush() {
        for (size_t at = 0; errorNumber_ == 0 && at < buffer_.size();) {
            const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                errorNumber_ = errno;
            } else {
                at += size_t(n);
            }
        }
        buffer_.clear();
        return errorNumber_ == 0;
    }
    int ErrorNumber() const { return errorNumber_; }

private:
    static constexpr size_t kBuffer = 1 << 16;
    int fd_;
    std::string buffer_;
    int errorNumber_ = 0;
};

// Whether a header written first can be patched at the end.
bool CanSeek(int fd) {
    struct stat st {};
    const int flags = ::fcntl(fd, F_GETFL);
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) >= 0 && flags >= 0 &&
           !(flags & O_APPEND);
}

struct SongCloser {
    void operator()(dmdl_song* song) const { dmdl_close(song); }
};
using SongHandle = std::unique_ptr<dmdl_song, SongCloser>;

int StatusOfSignal(int signal) {
    return signal == SIGTERM ? tools::kExitTerminated : tools::kExitInterrupted;
}

// One render, phase by phase. Whatever is left undone when it goes is undone by
// the members' destructors: the song is closed, the sink stops, an output that
// was not committed never takes its name.
class Renderer {
public:
    Renderer(const Job& job, const Settings& settings, const std::atomic<int>& stop)
        : job_(job),
          settings_(settings),
          stop_(stop),
          outName_(job.out == "-" ? "standard output" : job.out) {
        format_ = settings.format.value_or(platform::audio::FormatOfPath(job.out).value_or(SoundFormat::Wav));
    }

    Outcome Run() {
        if (Plan() && OpenOutputs() && RunFrames()) Commit();
        return outcome_;
    }

private:
    bool Fail(const std::string& name, const std::string& reason, int status = tools::kExitFailed) {
        outcome_.messages += "dmdlrender: " + tools::ShownName(name) + ": " + reason + "\n";
        outcome_.status = status;
        return false;
    }
    bool Stopped() {
        if (stop_.load() == 0) return false;
        outcome_.status = StatusOfSignal(stop_.load());
        return true;
    }

    // The song opened and set up; where it ends, when that matters before the first byte.
    bool Plan() {
        dmdl_song* opened = nullptr;
        const dmdl_status status =
            job_.bytes ? dmdl_open_memory(job_.bytes->data(), job_.bytes->size(), "-", &opened)
                       : dmdl_open_file(job_.module.c_str(), &opened);
        song_.reset(opened);
        if (!song_) return Fail(job_.moduleName, tools::SystemReason(ENOMEM));
        if (status != DMDL_OK) return Fail(job_.moduleName, dmdl_error_message(song_.get()));
        dmdl_set_seekable(song_.get(), 0);
        dmdl_set_analog(song_.get(), settings_.analog ? 1 : 0);
        dmdl_set_gain(song_.get(), settings_.gainDb);
        if (settings_.rateHz > 0 && dmdl_set_rate(song_.get(), settings_.rateHz) != DMDL_OK)
            return Fail(job_.moduleName, dmdl_error_message(song_.get()));
        // --seconds plays on for as long as it says, whatever the passes and the fade.
        dmdl_set_passes(song_.get(), settings_.seconds ? DMDL_PASSES_FOREVER : settings_.loops);
        if (!settings_.seconds) dmdl_set_fade(song_.get(), settings_.fadeSeconds);
        if (settings_.startOrder >= 0 && dmdl_set_start_order(song_.get(), settings_.startOrder) != DMDL_OK)
            return Fail(job_.moduleName, dmdl_error_message(song_.get()));
        fileRate_ = dmdl_rate(song_.get());
        if (settings_.seconds) {
            exact_ = uint64_t(std::llround(*settings_.seconds * fileRate_));
            if (*exact_ == 0) {
                char text[96];
                std::snprintf(text, sizeof text, "--seconds %g is less than one frame at %.2f Hz",
                              *settings_.seconds, fileRate_);
                return Fail(job_.moduleName, text, tools::kExitUsage);
            }
        }
        std::string error;
        std::optional<tools::OutputFile> out = tools::OutputFile::Plan(job_.out, &error);
        if (!out) return Fail(outName_, error);
        out_.emplace(std::move(*out));
        if (!job_.trace.empty()) {
            std::optional<tools::OutputFile> trace = tools::OutputFile::Plan(job_.trace, &error);
            if (!trace) return Fail(job_.trace, error);
            trace_.emplace(std::move(*trace));
            // The trace starts with the load's own card writes: it is set before the song starts.
            const int fd = trace_->Open(&error);
            if (fd < 0) return Fail(job_.trace, error);
            traceWriter_ = std::make_unique<TraceWriter>(fd);
            dmdl_set_trace(song_.get(), TraceWriter::Line, traceWriter_.get());
        }
        if (settings_.seconds) {
            // Starting the song here lets a start order the song never plays fail now.
            int done = 0;
            if (dmdl_plan(song_.get(), 1.0 / fileRate_, &done) != DMDL_OK)
                return Fail(job_.moduleName, dmdl_error_message(song_.get()));
            return !Stopped();
        }
        // The whole plan before the first byte: the header gets the sizes and
        // the progress its total.
        for (int done = 0; !done;) {
            if (Stopped()) return false;
            if (dmdl_plan(song_.get(), kPlanStepSeconds, &done) != DMDL_OK)
                return Fail(job_.moduleName, dmdl_error_message(song_.get()));
            if (!done && dmdl_length(song_.get()) >= 0) done = 1;
        }
        length_ = dmdl_length(song_.get());
        return !Stopped();
    }
    bool OpenOutputs() {
        std::string error;
        const int fd = out_->Open(&error);
        if (fd < 0) return Fail(outName_, error);
        platform::audio::SinkOptions options;
        options.format = format_;
        options.exactFrames = exact_;
        if (exact_) {
            options.expectedFrames = *exact_;
        } else {
            options.expectedFrames = uint64_t(std::llround(length_ * fileRate_));
            // A WAV on a stream cannot be patched: the planned length is the file's.
            if (format_ == SoundFormat::Wav && !CanSeek(fd)) options.exactFrames = options.expectedFrames;
        }
        options.spaceBytes = settings_.spaceBytes;
        options.flacLevel = settings_.flacLevel;
        options.writerThread = !settings_.oneThread;
        int number = 0;
        // The frames come from the library at the file's rate: the sink passes them on.
        // At the card's own rate the header's whole Hz are those below it.
        sink_ = FileSink::OpenDescriptor(fd, job_.out, fileRate_, settings_.rateHz > 0 ? fileRate_ : 0,
                                         options, &error, &number);
        if (!sink_) {
            if (number == EPIPE) {
                outcome_.status = tools::kExitClosedPipe;
                return false;
            }
            return Fail(outName_, error);
        }
        return true;
    }

    bool TraceBroken() const { return traceWriter_ && traceWriter_->ErrorNumber() != 0; }

    bool RunFrames() {
        Progress progress(settings_.progress, exact_ ? double(*exact_) / fileRate_ : length_);
        std::vector<int16_t> frames(2 * kChunkFrames);
        bool wrote = true;
        while (stop_.load() == 0 && !TraceBroken()) {
            size_t want = kChunkFrames;
            if (exact_) want = size_t(std::min<uint64_t>(want, *exact_ - done_));
            if (want == 0) break;
            const size_t n = dmdl_render_int16(song_.get(), frames.data(), want);
            if (n == 0) {
                if (dmdl_error_code(song_.get()) != DMDL_OK)
                    return Fail(job_.moduleName, dmdl_error_message(song_.get()));
                ended_ = true;
                break;
            }
            done_ += n;
            if (!sink_->Write(frames.data(), n, fileRate_)) {
                wrote = false;
                break;
            }
            progress.Show(double(done_) / fileRate_);
        }
        signal_ = stop_.load();
        complete_ = signal_ == 0 || ended_ || (exact_ && done_ >= *exact_);
        saturated_ = dmdl_saturated_samples(song_.get());
        std::vector<dmdl_pass> passes(dmdl_passes(song_.get(), nullptr, 0));
        dmdl_passes(song_.get(), passes.data(), passes.size());
        loops_ = passes.empty() || passes.back().loops;
        // Closing the song shuts the player down, and the trace hears that too.
        song_.reset();
        const bool closed = sink_->Close(signal_ == 0) && wrote;
        progress.End(double(done_) / fileRate_);
        if (traceWriter_) traceWriter_->Flush();
        if (!closed) {
            if (sink_->ErrorNumber() == EPIPE) {
                outcome_.status = tools::kExitClosedPipe;
                return false;
            }
            return Fail(outName_, sink_->Error());
        }
        if (TraceBroken()) {
            if (traceWriter_->ErrorNumber() == EPIPE) {
                outcome_.status = tools::kExitClosedPipe;
                return false;
            }
            return Fail(job_.trace, tools::SystemReason(traceWriter_->ErrorNumber()));
        }
        return true;
    }

    void Commit() {
        std::string error;
        const double held = double(sink_->FramesWritten()) / sink_->FileRate();
        if (signal_ != 0 && !complete_) {
            std::string kept, keptTrace;
            if (trace_ && !trace_->CommitPartial(&keptTrace, &error)) return (void)Fail(job_.trace, error);
            if (!out_->CommitPartial(&kept, &error)) return (void)Fail(outName_, error);
            if (kept == "-") kept = "standard output";
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.2f", held);
            outcome_.messages += "dmdlrender: " + tools::ShownName(kept) + ": stopped by " +
                                 (signal_ == SIGTERM ? "SIGTERM" : "SIGINT") + "; the file holds " + seconds +
                                 " seconds\n";
            outcome_.status = StatusOfSignal(signal_);
            return;
        }
        if (trace_ && !trace_->Commit(&error)) return (void)Fail(job_.trace, error);
        if (!out_->Commit(&error)) return (void)Fail(outName_, error);

        std::string summary = tools::FormatLength(held) + ", peak " + Decibels(sink_->Peak());
        const uint64_t saturated = saturated_;
        if (saturated > 0) {
            // The DAC saturates the card's own mix before the line out's gain.
            summary += ", " + std::to_string(saturated) + " samples saturated" +
                       (settings_.gainDb > 0 ? " (lower --gain)" : " (the card's mix itself clips)");
        }
        if (!settings_.seconds && !loops_)
            summary +=
                ", does not loop within " + tools::FormatLength(DMDL_LONGEST_PASS_SECONDS).substr(0, 8);
        outcome_.messages += "dmdlrender: " + tools::ShownName(outName_) + ": " + summary + "\n";
    }

    const Job& job_;
    const Settings& settings_;
    const std::atomic<int>& stop_;
    const std::string outName_;
    SoundFormat format_;
    Outcome outcome_;

    double fileRate_ = 0;
    std::optional<uint64_t> exact_;  // --seconds' frames
    double length_ = -1;             // the planned length in seconds
    uint64_t done_ = 0;
    int signal_ = 0;
    bool ended_ = false;  // the song came to its end
    uint64_t saturated_ = 0;
    bool loops_ = true;  // the last pass ends where the song comes back
    bool complete_ = false;

    // Destroyed in the reverse order: the sink before its output, the song (and
    // its trace calls) before the trace's writer.
    std::optional<tools::OutputFile> out_, trace_;
    std::unique_ptr<TraceWriter> traceWriter_;
    SongHandle song_;
    std::unique_ptr<FileSink> sink_;
};

}  // namespace

Outcome Render(const Job& job, const Settings& settings, const std::atomic<int>& stop) {
    return Renderer(job, settings, stop).Run();
}

}  // namespace dmdlrender
