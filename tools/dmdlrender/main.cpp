// dmdlrender: plays modules on the virtual PC in emulated time, as fast as the
// processor allows, and writes the line out to WAV, FLAC or raw PCM.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dmdl_version.h"
#include "platform/audio/file_sink.h"
#include "tools/common/exit_status.h"
#include "tools/common/options.h"
#include "tools/common/processors.h"
#include "tools/common/safe_output.h"
#include "tools/common/text.h"
#include "tools/dmdlrender/render.h"

namespace {

namespace fs = std::filesystem;
using platform::audio::SoundFormat;

constexpr double kLongestSeconds = 86400;  // --seconds: a day is plenty
// Fault switches for tests: the disk is full after this many bytes of sound; the
// folders cannot hold unnamed files.
constexpr const char* kSpaceFault = "DMDLRENDER_FAULT_SPACE_BYTES";
constexpr const char* kNamedFault = "DMDLRENDER_FAULT_NAMED_TEMPORARIES";

// This is an snprintf format: Usage() puts the formats' lines in place of the one %s, so any
// literal percent sign added to this text must be doubled.
const char kUsageHead[] =
    "usage: dmdlrender [options] MODULE...\n"
    "\n"
    "Plays each MODULE on the virtual PC and writes what the card's line out carries to\n"
    "a sound file. MODULE - reads the module from standard input (then give -o).\n"
    "\n"
    "  -o OUT          the sound file (one module only); - is standard output;\n"
    "                  default MODULE with the format's extension\n"
    "  --out-dir DIR   put the default outputs in DIR; default beside each module\n"
    "  --format F      the file's format, one of those below; default by OUT's\n"
    "                  extension, else wav\n"
    "%s"
    "  --flac-level N  FLAC's compression, 0 (fastest) to 8 (smallest); default 5\n"
    "  --seconds S     render exactly S seconds (at most 86400); wins over --loops\n"
    "                  and --fade; default until the song comes back to an order\n"
    "                  position it has already played (at most a day a pass)\n"
    "  --loops N       play N passes of the song; default 1\n"
    "  --fade S        fade to silence over S more seconds after the last pass, at\n"
    "                  most 600; default 0\n"
    "  --start ORDER   begin where the song first reaches order position ORDER and\n"
    "                  play to the end of the pass it falls in; default the song's\n"
    "                  beginning\n"
    "  --gain DB       the line out's gain in dB, -60 to 24; default 0\n"
    "  --rate HZ       the file's sample rate, 8000 to 384000; default 48000\n"
    "  --rate native   keep the card's own rate (617400 / active voices)\n"
    "  --trace FILE    write every card register write to FILE, one per line (one module only)\n"
    "  --no-analog     the DAC's own output, without the card's analogue stage (its\n"
    "                  roll-off at about 8 kHz and the line out's AC coupling);\n"
    "                  also --no-lowpass\n"
    "  -j N            render N modules at once; default the number of processors this\n"
    "                  process may use; with as many renders as processors, each\n"
    "                  render keeps to one thread\n"
    "  --help          show this text\n"
    "  --version       show the version\n"
    "  --              what follows is a module, even when it starts with -\n"
    "\n"
    "Exit status: 0 done, 1 a module or a file failed (a write error says why), 2 wrong\n"
    "usage, 130 / 143 stopped by SIGINT / SIGTERM, 141 standard output was closed (a\n"
    "closed pipe ends the render quietly, whatever the format).\n";

// The formats' lines come from the sink's table.
std::string Usage() {
    std::string formats;
    for (const auto& f : platform::audio::kSoundFormats) {
        // The name drops the extension's dot and is padded to five columns: ".wav" gives "wav" and
        // two spaces, ".flac" gives "flac" and one. The subtraction is unsigned, so an extension
        // may have at most six characters, its dot included.
        formats += "                    " + std::string(f.extension + 1) +
                   std::string(6 - std::strlen(f.extension), ' ') + f.description + "\n";
    }
    // The head's size already counts its %s and closing zero, so the buffer holds the filled-in
    // text with bytes to spare; the resize then cuts it to the length snprintf reports.
    std::string text(sizeof kUsageHead + formats.size(), '\0');
    text.resize(size_t(std::snprintf(text.data(), text.size(), kUsageHead, formats.c_str())));
    return text;
}

// Zero until a signal arrives, then the number of the latest one. The standard input reader, the
// renders and the workers poll it, and main turns it into the exit status.
std::atomic<int> gStop{0};

// The first signal stops the render at its next chunk; a second one, while the
// file is still being finished, ends the program at once.
void OnSignal(int number) {
    // The exchange stores the new number and tells whether one was there before. The signal being
    // handled stays blocked until the handler returns, so the raised one takes effect then, with
    // the default action.
    if (gStop.exchange(number) != 0) {
        ::signal(number, SIG_DFL);
        ::raise(number);
    }
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "dmdlrender: %s\n\n%s", message.c_str(), Usage().c_str());
    return tools::kExitUsage;
}

// An empty string means the option was not given. One settings object serves all the modules of a
// run.
struct Options {
    std::vector<std::string> modules;
    std::string out, outDir, trace;
    unsigned jobs = 0;  // 0: one per processor
    dmdlrender::Settings settings;
};

// Returns -1 when the options are good, else the exit status.
int Parse(int argc, char** argv, Options* o) {
    tools::ArgReader args(argc, argv);
    while (!args.Done()) {
        const std::string a = args.Next();
        if (!args.IsOption()) {
            o->modules.push_back(a);
            continue;
        }
        // Each option the chain below handles must also stand in one of these two sets, as the
        // check against them comes first. A new option missing from both is refused as unknown
        // before its branch is reached.
        static const std::set<std::string> kFlags = {"--help", "-h", "--version", "--no-analog",
                                                     "--no-lowpass"};
        static const std::set<std::string> kValued = {"--fade",  "--flac-level", "--format", "--gain",
                                                      "--loops", "--out-dir",    "--rate",   "--seconds",
                                                      "--start", "--trace",      "-j",       "-o"};
        const bool takesValue = kValued.count(a) != 0;
        // An option this tool does not know is said as such, not as one missing its value.
        if (!takesValue && kFlags.count(a) == 0) return UsageError("unknown option " + tools::ShownName(a));
        std::optional<std::string> v;
        if (takesValue) {
            // A missing value returns here, so the branches of the valued options below can
            // dereference v without testing it.
            v = args.Value();
            if (!v) return UsageError(a + " needs a value");
        } else if (args.HasInlineValue()) {
            return UsageError(a + " takes no value");
        }
        dmdlrender::Settings& s = o->settings;
        // Help and version end the parsing at once: a bad option before them is still reported,
        // while anything after them is not looked at.
        if (a == "--help" || a == "-h") {
            std::fputs(Usage().c_str(), stdout);
            return tools::kExitOk;
        } else if (a == "--version") {
            std::printf("dmdlrender %s\n", dmdl::kVersion);
            return tools::kExitOk;
        } else if (a == "-o") {
            o->out = *v;
        } else if (a == "--out-dir") {
            o->outDir = *v;
        } else if (a == "--trace") {
            o->trace = *v;
        } else if (a == "--format") {
            s.format = platform::audio::FormatNamed(*v);
            if (!s.format)
                return UsageError("--format needs one of " + platform::audio::FormatExtensions() +
                                  " without the dot, not " + *v);
        } else if (a == "--flac-level") {
            const auto n = tools::ParseWhole(*v, 0, 8);
            if (!n) return UsageError("--flac-level needs a whole number from 0 to 8, not " + *v);
            s.flacLevel = int(*n);
        } else if (a == "--seconds") {
            const auto n = tools::ParseDecimal(*v);
            if (!n || *n <= 0 || *n > kLongestSeconds)
                return UsageError(
                    "--seconds needs a decimal number of seconds above 0 and at most 86400, not " + *v);
            s.seconds = *n;
        } else if (a == "--loops") {
            const auto n = tools::ParseWhole(*v, 1, 1000);
            if (!n) return UsageError("--loops needs a whole number from 1 to 1000, not " + *v);
            s.loops = int(*n);
        } else if (a == "--fade") {
            const auto n = tools::ParseDecimal(*v);
            if (!n || *n < 0 || *n > 600)
                return UsageError("--fade needs a decimal number of seconds from 0 to 600, not " + *v);
            s.fadeSeconds = *n;
        } else if (a == "--start") {
            const auto n = tools::ParseWhole(*v, 0, 255);
            if (!n) return UsageError("--start needs an order position from 0 to 255, not " + *v);
            s.startOrder = int(*n);
        } else if (a == "--gain") {
            const auto n = tools::ParseDecimal(*v);
            if (!n || *n < -60 || *n > 24)
                return UsageError("--gain needs a decimal number of dB from -60 to 24, not " + *v);
            s.gainDb = *n;
        } else if (a == "--rate") {
            if (*v == "native") {
                // Zero stands for the card's own rate: the renderer then leaves the song's rate
                // unset and takes the file's rate from what the song reports.
                s.rateHz = 0;
            } else {
                const auto n = tools::ParseWhole(*v, 8000, 384000);
                if (!n)
                    return UsageError(
                        "--rate needs a whole number of Hz from 8000 to 384000, or native, not " + *v);
                s.rateHz = double(*n);
            }
        } else if (a == "--no-analog" || a == "--no-lowpass") {
            s.analog = false;
        } else if (a == "-j") {
            const auto n = tools::ParseWhole(*v, 1, 1024);
            if (!n) return UsageError("-j needs a whole number from 1 to 1024, not " + *v);
            o->jobs = unsigned(*n);
        } else {
            return UsageError("unknown option " + tools::ShownName(a));
        }
    }
    // The checks across options wait for the end of the loop, because options and modules may come
    // in any order.
    if (o->modules.empty()) return UsageError("no module given");
    if (o->modules.size() > 1 && !o->out.empty())
        return UsageError("-o names one output; with several modules use --out-dir");
    if (o->modules.size() > 1 && !o->trace.empty()) return UsageError("--trace is for one module at a time");
    if (!o->out.empty() && !o->outDir.empty()) return UsageError("-o and --out-dir do not go together");
    for (const std::string& m : o->modules) {
        // The default name is built from the module's, and "-" offers none. As -o is refused with
        // several modules, standard input can only be the single module of a run.
        if (m == "-" && o->out.empty()) return UsageError("a module from standard input needs -o");
    }
    // With --format any name will do, and standard output has no extension to judge by; without a
    // format the renderer falls back to WAV there.
    if (!o->out.empty() && o->out != "-" && !o->settings.format &&
        !platform::audio::IsSupportedSoundFile(o->out)) {
        return UsageError("OUT must end in " + platform::audio::FormatExtensions() +
                          " (or give --format): " + o->out);
    }
    // At the native rate the card's rate is known only once the module is loaded.
    if (o->settings.seconds && o->settings.rateHz > 0 &&
        std::llround(*o->settings.seconds * o->settings.rateHz) == 0) {
        // The length rounds to the nearest frame: at 48000 Hz, 0.00001 seconds is 0.48 frames,
        // rounds to 0 and is refused, while 0.00002 is 0.96 and renders one frame. The renderer
        // repeats this test for the native rate.
        char text[96];
        std::snprintf(text, sizeof text, "--seconds %g is less than one frame at %d Hz", *o->settings.seconds,
                      int(o->settings.rateHz));
        return UsageError(text);
    }
    // The trace is text and the sound is binary; written to one stream, they would mix and leave
    // neither readable.
    if (o->out == "-" && o->trace == "-")
        return UsageError("-o - and --trace - cannot share standard output");
    if (o->out == "-" && ::isatty(1) == 1) {
        return UsageError("standard output is a terminal; send it to a file or a program, or give -o FILE");
    }
    return -1;
}

// Without --format nothing in the table matches and the default output is a WAV.
std::string Extension(const std::optional<SoundFormat>& format) {
    for (const auto& f : platform::audio::kSoundFormats) {
        if (format && f.format == *format) return f.extension;
    }
    return ".wav";
}

// Only the last extension is replaced: "songs/a.1.x" becomes "songs/a.1.wav", and with --out-dir
// out it becomes "out/a.1.wav". Modules that differ only in folder or extension can so end up with
// one name, which Conflicts() refuses.
std::string DefaultOutput(const Options& o, const std::string& module) {
    fs::path p = module;
    p.replace_extension(Extension(o.settings.format));
    if (!o.outDir.empty()) p = fs::path(o.outDir) / p.filename();
    return p.string();
}

// The module read from standard input, whole, into memory: nothing is left in TMPDIR.
bool ReadStandardInput(std::vector<uint8_t>* bytes, std::string* error) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            // An interrupted read is tried again unless a stop signal caused it. Then the read
            // gives up, and main checks gStop before it would print this error.
            if (errno == EINTR && gStop.load() == 0) continue;
            *error = tools::SystemReason(errno);
            return false;
        }
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
}

// Outputs never overwrite a module nor each other, and no module is given twice.
bool Conflicts(const std::vector<dmdlrender::Job>& jobs) {
    // modules runs in step with jobs, but outputs does not, as a trace adds a second entry for its
    // job. outputNames is filled alongside outputs, so names must be looked up there and not in
    // jobs.
    std::vector<tools::FileIdentity> modules, outputs;
    std::vector<std::string> outputNames;
    for (const auto& j : jobs) {
        modules.push_back(tools::IdentityOf(j.moduleName == "standard input" ? "-" : j.moduleName, 0));
        outputs.push_back(tools::IdentityOf(j.out, 1));
        outputNames.push_back(j.out);
        if (!j.trace.empty()) {
            outputs.push_back(tools::IdentityOf(j.trace, 1));
            outputNames.push_back(j.trace);
        }
    }
    // Returns true so that a caller can report the conflict and return in one statement.
    auto say = [](const std::string& name, const std::string& what) {
        std::fprintf(stderr, "dmdlrender: %s: %s\n", tools::ShownName(name).c_str(), what.c_str());
        return true;
    };
    for (size_t i = 0; i < modules.size(); ++i) {
        for (size_t k = 0; k < i; ++k) {
            if (modules[i] == modules[k] && jobs[i].moduleName != "standard input")
                return say(jobs[i].moduleName, "is given twice");
        }
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
        const std::string shown = outputNames[i] == "-" ? "standard output" : outputNames[i];
        // Each output is compared with all the modules, not just its own: given "a.x a.wav", the
        // default output of the first is the second module, which would be replaced.
        for (size_t m = 0; m < modules.size(); ++m) {
            if (outputs[i] == modules[m]) {
                return say(shown, "is the module " + tools::ShownName(jobs[m].moduleName) +
                                      "; choose another output with -o");
            }
        }
        // Whatever its name, a module is never written over (nor appended to).
        if (tools::HoldsModule(outputNames[i], 1))
            return say(shown, "holds a DMDL module, which is never replaced; choose another output");
        // Looking only at earlier entries reports each clash once, under the name given later.
        for (size_t k = 0; k < i; ++k) {
            if (outputs[i] == outputs[k]) {
                return say(outputNames[i], "would be written twice; give each output its own name");
            }
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int status = Parse(argc, argv, &o); status >= 0) return status;

    if (!o.outDir.empty()) {
        std::error_code e;
        // The error_code overloads report failure without throwing. A path that exists but is no
        // folder gets the "not a directory" reason, and one that is not there gets "no such file".
        if (!fs::is_directory(o.outDir, e)) {
            std::fprintf(stderr, "dmdlrender: %s: %s\n", tools::ShownName(o.outDir).c_str(),
                         tools::SystemReason(fs::exists(o.outDir, e) ? ENOTDIR : ENOENT).c_str());
            return tools::kExitFailed;
        }
    }
    std::vector<dmdlrender::Job> jobs;
    for (const std::string& m : o.modules) {
        dmdlrender::Job j;
        j.module = m;
        j.moduleName = m == "-" ? "standard input" : m;
        j.out = o.out.empty() ? DefaultOutput(o, m) : o.out;
        j.trace = o.trace;
        jobs.push_back(j);
    }
    // This runs before standard input is read and before any output is opened, so a refused
    // command neither waits for input nor leaves a file behind.
    if (Conflicts(jobs)) return tools::kExitUsage;
    tools::OutputFile::SetProgram("dmdlrender", std::getenv(kNamedFault) != nullptr);

    // The flags stay zero, without SA_RESTART, so a signal makes a blocked read of standard input
    // return EINTR instead of resuming it. Otherwise Ctrl-C would not end the wait for a module.
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed pipe is an error from write, ended quietly with the usual status.
    signal(SIGPIPE, SIG_IGN);

    for (auto& j : jobs) {
        if (j.module != "-") continue;
        std::string error;
        auto bytes = std::make_shared<std::vector<uint8_t>>();
        if (!ReadStandardInput(bytes.get(), &error)) {
            if (gStop.load() != 0)
                return gStop.load() == SIGTERM ? tools::kExitTerminated : tools::kExitInterrupted;
            std::fprintf(stderr, "dmdlrender: standard input: %s\n", error.c_str());
            return tools::kExitFailed;
        }
        // The renderer opens the song from these bytes when they are set and by its file name when
        // they are not, so they are set only once the whole input has arrived.
        j.bytes = std::move(bytes);
    }
    if (const char* space = std::getenv(kSpaceFault)) {
        o.settings.spaceBytes = tools::ParseWhole(space, 0, UINT64_MAX >> 1);
    }

    // Progress and line-clearing codes go only to a terminal; a redirected standard error receives
    // just the messages.
    const bool terminal = ::isatty(2) == 1;
    const unsigned processors = tools::Processors();
    // There are never more workers than modules. On 8 processors, 3 modules give 3 workers and
    // each render may use a second thread for writing; 8 modules give 8 workers, and each keeps to
    // one thread.
    const size_t workers = std::min<size_t>(o.jobs ? o.jobs : processors, jobs.size());
    // As many renders as processors: a second thread each would only fight for them.
    o.settings.oneThread = workers >= processors;
    // Sized before any worker starts and never resized, so each worker can write its own element
    // without a lock.
    std::vector<dmdlrender::Outcome> outcomes(jobs.size());
    if (jobs.size() == 1) {
        o.settings.progress = terminal;
        outcomes[0] = dmdlrender::Render(jobs[0], o.settings, gStop);
        std::fputs(outcomes[0].messages.c_str(), stderr);
    } else {
        // fetch_add hands each index to exactly one worker. A worker ends when it draws an index
        // past the last job.
        std::atomic<size_t> next{0};
        std::vector<std::atomic<bool>> finished(jobs.size());
        std::vector<std::thread> pool;
        for (size_t w = 0; w < workers; ++w) {
            // The workers use main's locals by reference, so the pool must be joined before this
            // block ends.
            pool.emplace_back([&] {
                for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                    // After a stop the remaining jobs are skipped but still marked finished below;
                    // otherwise the printing loop would wait for them forever.
                    if (gStop.load() == 0) outcomes[i] = dmdlrender::Render(jobs[i], o.settings, gStop);
                    // Set only after the outcome is stored: main reads outcomes[i] once it sees
                    // this flag, and the atomic makes the finished outcome visible to it.
                    finished[i].store(true);
                }
            });
        }
        // Messages in argument order, as soon as every render before is done too.
        size_t printed = 0, doneCount = 0;
        while (printed < jobs.size()) {
            size_t done = 0;
            for (auto& f : finished) done += f.load();
            // If the third module finishes first, its message waits here until those of the first
            // two are out.
            while (printed < jobs.size() && finished[printed].load()) {
                if (terminal) std::fputs("\r\033[K", stderr);
                std::fputs(outcomes[printed].messages.c_str(), stderr);
                ++printed;
            }
            // The counter is redrawn only when another render has finished, not at each 20 ms
            // look.
            if (terminal && done != doneCount) {
                std::fprintf(stderr, "\rrendered %zu / %zu modules", done, jobs.size());
                std::fflush(stderr);
            }
            doneCount = done;
            if (printed < jobs.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // All jobs are finished by now, so this wait is short. It cannot be left out, as
        // destroying a thread that is still joinable terminates the program.
        for (auto& t : pool) t.join();
        if (terminal) std::fputs("\r\033[K", stderr);
    }

    // A stop signal decides the exit status whatever the renders returned, even when each of them
    // had completed.
    if (gStop.load() == SIGTERM) return tools::kExitTerminated;
    if (gStop.load() != 0) return tools::kExitInterrupted;
    int status = tools::kExitOk;
    for (const auto& r : outcomes) {
        // A closed pipe returns at once, ahead of any failure already seen. Otherwise wrong usage
        // outranks failure in either order: outcomes of 1, 2 and 0 end with 2, while 1 and 0 end
        // with 1.
        if (r.status == tools::kExitClosedPipe) return r.status;
        // Wrong usage found only once a module is loaded (--seconds under one native frame).
        if (r.status == tools::kExitUsage) status = tools::kExitUsage;
        if (r.status != 0 && status != tools::kExitUsage) status = tools::kExitFailed;
    }
    return status;
}
