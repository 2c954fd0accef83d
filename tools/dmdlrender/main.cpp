// dmdlrender: plays a module on the virtual PC in emulated time, as fast as the
// processor allows, and writes the line out to a WAV or FLAC file.
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/file_sink.h"
#include "platform/machine.h"
#include "player/player.h"

namespace {

constexpr double kLongestSeconds = 600;  // when the song never comes back
constexpr double kDefaultRateHz = 48000;
constexpr size_t kChunkFrames = 64;  // the song's position is looked at this often
constexpr double kInterruptHz = 1193182.0 / 2385;

const char kUsage[] =
    "usage: dmdlrender MODULE [-o OUT] [--seconds S] [--rate HZ|native] [--trace FILE] [--no-analog]\n"
    "\n"
    "Plays MODULE on the virtual PC and writes what the card's line out carries to OUT.\n"
    "\n"
    "  -o OUT          the sound file: .wav (16-bit PCM) or .flac; default MODULE with .wav\n"
    "  --seconds S     render S seconds; default until the song comes back to an order\n"
    "                  position it has already played (at most 10 minutes)\n"
    "  --rate HZ       the file's sample rate, 8000 to 384000; default 48000\n"
    "  --rate native   keep the card's own rate (617400 / active voices)\n"
    "  --trace FILE    write every card register write to FILE, one per line\n"
    "  --no-analog     the DAC's own output, without the card's analogue stage (its\n"
    "                  roll-off at about 8 kHz and the line out's AC coupling);\n"
    "                  also --no-lowpass\n"
    "  --help          show this text\n";

struct Options {
    std::string module;
    std::string out;
    double seconds = 0;  // 0: until the song loops
    double rateHz = kDefaultRateHz;  // 0: native
    std::string trace;
    bool analog = true;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "dmdlrender: %s\n\n%s", message.c_str(), kUsage);
    return 2;
}

bool ParseNumber(const std::string& text, double* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && std::isfinite(*value);
}

// Returns -1 when the options are good, else the exit status.
int Parse(int argc, char** argv, Options* o) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "-o") {
            if (!value(&o->out)) return UsageError("-o needs a file name");
        } else if (a == "--seconds") {
            if (!value(&v) || !ParseNumber(v, &o->seconds) || o->seconds <= 0)
                return UsageError("--seconds needs a number of seconds above 0");
        } else if (a == "--rate") {
            if (!value(&v)) return UsageError("--rate needs a rate in Hz or native");
            if (v == "native") {
                o->rateHz = 0;
            } else if (!ParseNumber(v, &o->rateHz) || o->rateHz != std::floor(o->rateHz) || o->rateHz < 8000 ||
                       o->rateHz > 384000) {
                return UsageError("--rate needs a whole number of Hz from 8000 to 384000, or native");
            }
        } else if (a == "--trace") {
            if (!value(&o->trace)) return UsageError("--trace needs a file name");
        } else if (a == "--no-analog" || a == "--no-lowpass") {
            o->analog = false;
        } else if (a.size() > 1 && a[0] == '-') {
            return UsageError("unknown option " + a);
        } else if (o->module.empty()) {
            o->module = a;
        } else {
            return UsageError("only one module at a time");
        }
    }
    if (o->module.empty()) return UsageError("no module given");
    if (o->out.empty()) o->out = std::filesystem::path(o->module).replace_extension(".wav").string();
    if (!platform::audio::IsSupportedSoundFile(o->out)) return UsageError("OUT must end in .wav or .flac: " + o->out);
    return -1;
}

// What the host program prints for a failed load, and what lies behind it.
std::string LoadFailure(uint8_t code) {
    switch (code) {
        case player::PlayerSoundDevice:
            return "Sounddevice conflict! (no GF1 card answered, or it has no memory)";
        case player::PlayerLoadError:
            return "Error while loading! (the file cannot be opened or read, or it is not a DMDL module of "
                   "version 0 or 1, or it is damaged)";
        default:
            return "MEMORY CONFLICT:  E M S  is needed! (not enough conventional, expanded or card memory "
                   "for this module)";
    }
}

// Notices the song coming back to an order position it has already played.
class SongWatch {
public:
    explicit SongWatch(const player::SequencerState& s) : lastOrder_(s.orderPosition), lastRow_(s.row) {
        visited_[s.orderPosition] = true;
    }
    bool CameBack(const player::SequencerState& s) {
        bool back = false;
        if (s.orderPosition != lastOrder_) {
            back = visited_[s.orderPosition];
            visited_[s.orderPosition] = true;
        } else if (s.row < lastRow_ && s.loopCount == 0) {
            back = true;  // the order list led back to the position playing now
        }
        lastOrder_ = s.orderPosition;
        lastRow_ = s.row;
        return back;
    }

private:
    std::array<bool, 256> visited_{};
    uint8_t lastOrder_;
    uint8_t lastRow_;
};

// The length of one row at the song's speed and tempo now.
double RowSeconds(player::Player& p) {
    const uint32_t increment = p.engine.tempo.tempoIncrement.load();
    if (increment == 0) return 0;
    const double interruptsPerTick = 4294967296.0 / increment;
    return double(p.module.songHeader.speed()) * interruptsPerTick / kInterruptHz;
}

void Progress(double seconds, double total) {
    const int s = int(seconds), t = int(total);
    std::fprintf(stderr, "\rrendering %d:%02d / %d:%02d", s / 60, s % 60, t / 60, t % 60);
    std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int status = Parse(argc, argv, &o); status >= 0) return status;

    std::ofstream trace;
    platform::MachineConfig config;
    config.card.analog = o.analog;
    if (!o.trace.empty()) {
        trace.open(o.trace, std::ios::binary);
        if (!trace) {
            std::fprintf(stderr, "dmdlrender: cannot create %s\n", o.trace.c_str());
            return 1;
        }
        config.trace = &trace;
    }
    auto machine = std::make_unique<platform::Machine>(config);
    // Like the host program, give back the memory DOS hands a program at its start,
    // so that the player finds the same free memory as under dmdlplay.
    (void)machine->dos().Resize(machine->dos().PspSegment(), player::kProgramParagraphs);
    auto p = std::make_unique<player::Player>(*machine);

    const uint8_t loaded = p->PlayerLoadFile(o.module.c_str());
    if (loaded != player::PlayerOk) {
        std::fprintf(stderr, "dmdlrender: %s: %s\n", o.module.c_str(), LoadFailure(loaded).c_str());
        return 1;
    }

    std::string error;
    auto sink = platform::audio::FileSink::Open(o.out, machine->OutputRateHz(), o.rateHz, &error);
    if (!sink) {
        p->PlayerShutdown();
        std::fprintf(stderr, "dmdlrender: %s\n", error.c_str());
        return 1;
    }

    p->PlayerStart();
    const bool showProgress = ::isatty(2) == 1;
    const double start = machine->SecondsRun();
    double end = start + (o.seconds > 0 ? o.seconds : kLongestSeconds);
    SongWatch watch(p->engine.sequencer);
    bool cameBack = false;
    double shown = -1;
    std::array<int16_t, 2 * kChunkFrames> frames{};
    bool ok = true;
    for (;;) {
        const double now = machine->SecondsRun();
        if (now >= end) break;
        const double rate = machine->OutputRateHz();
        const size_t n = std::min<size_t>(kChunkFrames, size_t(std::ceil((end - now) * rate)));
        machine->Run(n, frames.data());
        if (!sink->Write(frames.data(), n, rate)) {
            ok = false;
            break;
        }
        if (o.seconds == 0 && !cameBack && watch.CameBack(p->engine.sequencer)) {
            // The row that leads back still plays out.
            cameBack = true;
            end = std::min(end, machine->SecondsRun() + RowSeconds(*p));
        }
        if (showProgress && now - shown >= 0.5) {
            shown = now;
            Progress(now - start, end - start);
        }
    }
    if (showProgress) {
        Progress(machine->SecondsRun() - start, machine->SecondsRun() - start);
        std::fputc('\n', stderr);
    }
    p->PlayerStop();
    p->PlayerShutdown();
    ok = sink->Close() && ok;
    if (!ok) {
        std::fprintf(stderr, "dmdlrender: %s: %s\n", o.out.c_str(), sink->Error().c_str());
        return 1;
    }
    if (!o.trace.empty()) {
        trace.flush();
        if (!trace) {
            std::fprintf(stderr, "dmdlrender: cannot write %s\n", o.trace.c_str());
            return 1;
        }
    }
    return 0;
}
