// dmdl: plays modules by name on the virtual PC, one machine and player each, with
// a live display in a terminal, pause, exact seeking, mutes and gain.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "dmdl_version.h"
#include "host/dmdl/display.h"
#include "host/dmdl/next_song.h"
#include "host/dmdl/playlist.h"
#include "host/dmdl/song.h"
#include "host/dmdl/terminal.h"
#include "platform/audio/realtime_driver.h"
#include "tools/common/exit_status.h"
#include "tools/common/options.h"
#include "tools/common/text.h"

namespace dmdl {

namespace {

constexpr int kFrameMs = 33;  // at most 30 redraws a second
constexpr double kSeekSeconds = 10;
constexpr auto kNoticeShown = std::chrono::seconds(8);
// Without a display, how long a sound device is waited for at the start.
constexpr auto kNoDeviceWait = std::chrono::seconds(5);
// Shown only when no other notice is waiting; RunSong puts it in afresh at each redraw while the
// driver has no sound.
constexpr char kWaitingForSound[] = "no sound device: waiting for one (q quits)";
constexpr auto kClipShown = std::chrono::seconds(3);  // "clips" after the last clipped sample
constexpr int kChannelStep = 4;                       // channels scrolled by < and >
// Limits both --gain and the + key. The usage text and the error for --gain spell the number out,
// so they change with it.
constexpr double kMaxGainDb = 24;

// Goes to stdout for --help and to stderr after a usage error.
const char kUsage[] = "usage: dmdl [options] FILE...\n"
                      "\n"
                      "Plays each module in turn on the virtual PC, with a live display in a terminal.\n"
                      "A folder plays the modules in it, sorted; an .m3u playlist its entries.\n"
                      "\n"
                      "  --loops N      play N passes of each song (default 1, at most 1000); a pass\n"
                      "                 ends when the song comes back to an order position it has played\n"
                      "  --loop         play each song until told otherwise\n"
                      "  --gain DB      output gain in dB, -60 to 24 (default 0)\n"
                      "  --start AT     begin each song at this order position, or at a time m:ss[.ss]\n"
                      "  --seconds S    play at most S seconds of each song\n"
                      "  --mute LIST    mute channels, e.g. 1,3-4\n"
                      "  --solo LIST    mute every channel but these\n"
                      "  -r             folders with their subfolders\n"
                      "  --shuffle      the files in random order\n"
                      "  --repeat       the whole list again after its end, for ever\n"
                      "  --device NAME  play on this sound device (--list-devices names them)\n"
                      "  --list-devices the sound devices there are, one a line\n"
                      "  --no-display   no live display: one line per file\n"
                      "  -q, --quiet    no display and no line either; only errors\n"
                      "  --help         show this text\n"
                      "  --version      show the version\n"
                      "\n"
                      "Keys: space pause, left/right seek 10 s, up/down previous/next order position,\n"
                      "n/b next/previous file, +/- gain, 1-9 and 0 mute channel 1-10, s then a number\n"
                      "solo, < > scroll the channels, l loop, p pattern view, ? help, q or Esc quit.\n";

// Filled by Parse and then only read: App keeps a reference, so it must outlive the App. Keys
// change App's own copies of gain and mutes. A startOrder of -1 means none was given, and
// startOrder and startSeconds are not both set, since the later --start clears the other. Bit c of
// muteMask is channel c + 1.
struct Options {
    std::vector<std::string> files;
    int passes = 1;
    bool loop = false;
    double gainDb = 0;
    int startOrder = -1;
    std::optional<double> startSeconds;
    std::optional<double> seconds;
    uint32_t muteMask = 0;
    bool recursive = false, shuffle = false, repeat = false;
    std::string device;
    bool display = true;
    bool quiet = false;
};

// Returns the exit status so that a caller can report and leave in one statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "dmdl: %s\n\n%s", message.c_str(), kUsage);
    return tools::kExitUsage;
}

// Adds to the mask instead of replacing it, so several --mute options build up. "1,3-4" sets bits
// 0, 2 and 3, which is 0x0D. A backward range such as 4-3 is refused. On false, the mask may
// already hold the items before the bad one.
bool ParseMuteList(const std::string& text, uint32_t* mask) {
    size_t at = 0;
    // The test is <=, so an empty item after a trailing comma is parsed as well. After the last
    // item, comma is the size and at becomes one more, which ends the loop.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        const size_t dash = item.find('-');
        const auto first = tools::ParseWhole(item.substr(0, dash), 1, 32);
        const auto last = dash == std::string::npos ? first : tools::ParseWhole(item.substr(dash + 1), 1, 32);
        if (!first || !last || *last < *first) return false;
        for (uint64_t c = *first; c <= *last; ++c) *mask |= 1u << (c - 1);
        at = comma + 1;
    }
    return true;
}

// Only names go to stdout; having none is an error on stderr and a failing status.
int ListDevices() {
    std::string error;
    const std::vector<std::string> names = platform::audio::RealtimeDriver::DeviceNames(&error);
    for (const std::string& name : names) std::printf("%s\n", tools::ShownName(name).c_str());
    if (names.empty()) {
        std::fprintf(stderr, "dmdl: no sound device%s%s\n", error.empty() ? "" : ": ", error.c_str());
        return tools::kExitFailed;
    }
    return tools::kExitOk;
}

// -1 when the options are good, else the exit status.
int Parse(int argc, char** argv, Options* o) {
    // Options and files may be mixed and are taken from left to right. --help, --version and
    // --list-devices act at once, so nothing after them is looked at.
    tools::ArgReader args(argc, argv);
    uint32_t soloMask = 0;
    while (!args.Done()) {
        const std::string a = args.Next();
        if (!args.IsOption()) {
            o->files.push_back(a);
            continue;
        }
        // Reports a missing value itself, so the callers only return the usage status.
        auto value = [&](const char* what) -> std::optional<std::string> {
            auto v = args.Value();
            if (!v) UsageError(a + " needs " + what);
            return v;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return tools::kExitOk;
        } else if (a == "--version") {
            std::printf("dmdl %s\n", ::dmdl::kVersion);
            return tools::kExitOk;
        } else if (a == "--loops") {
            auto v = value("a number of passes");
            if (!v) return tools::kExitUsage;
            // As dmdlrender's, which plans every pass before its first byte.
            auto n = tools::ParseWhole(*v, 1, 1000);
            if (!n) return UsageError("--loops needs a whole number of passes from 1 to 1000");
            o->passes = int(*n);
        } else if (a == "--loop") {
            o->loop = true;
        } else if (a == "--gain") {
            auto v = value("a gain in dB");
            if (!v) return tools::kExitUsage;
            auto g = tools::ParseDecimal(*v);
            if (!g || *g < -60 || *g > kMaxGainDb)
                return UsageError("--gain needs a number of dB from -60 to 24");
            o->gainDb = *g;
        } else if (a == "--start") {
            auto v = value("an order position or a time");
            if (!v) return tools::kExitUsage;
            // The clock form is tried first, and only text it refuses is read as an order
            // position. Each form clears the other, so the last --start given counts.
            if (auto at = ParseClock(*v)) {
                o->startSeconds = *at;
                o->startOrder = -1;
                continue;
            }
            auto n = tools::ParseWhole(*v, 0, 254);
            if (!n) return UsageError("--start needs an order position from 0 to 254 or a time as m:ss[.ss]");
            o->startOrder = int(*n);
            o->startSeconds.reset();
        } else if (a == "--seconds") {
            auto v = value("a number of seconds");
            if (!v) return tools::kExitUsage;
            auto n = tools::ParseDecimal(*v);
            if (!n || *n <= 0) return UsageError("--seconds needs a number of seconds above 0");
            o->seconds = *n;
        } else if (a == "--solo") {
            auto v = value("a list of channels");
            if (!v) return tools::kExitUsage;
            uint32_t solo = 0;
            if (!ParseMuteList(*v, &solo)) return UsageError("--solo needs channels 1 to 32, as 1,3-4");
            soloMask |= solo;
        } else if (a == "--device") {
            auto v = value("a device's name");
            if (!v) return tools::kExitUsage;
            o->device = *v;
        } else if (a == "--list-devices") {
            return ListDevices();
        } else if (a == "-r" || a == "--recursive") {
            o->recursive = true;
        } else if (a == "--shuffle") {
            o->shuffle = true;
        } else if (a == "--repeat") {
            o->repeat = true;
        } else if (a == "--mute") {
            auto v = value("a list of channels");
            if (!v) return tools::kExitUsage;
            if (!ParseMuteList(*v, &o->muteMask))
                return UsageError("--mute needs channels 1 to 32, as 1,3-4");
        } else if (a == "--no-display") {
            o->display = false;
        } else if (a == "-q" || a == "--quiet") {
            o->quiet = true;
        } else {
            return UsageError("unknown option " + tools::ShownName(a));
        }
        // These options read no value, so one attached with an equals sign is refused here instead
        // of being dropped without a word.
        if (args.HasInlineValue() &&
            (a == "--loop" || a == "--no-display" || a == "-q" || a == "--quiet" || a == "-r" ||
             a == "--recursive" || a == "--shuffle" || a == "--repeat" || a == "--list-devices"))
            return UsageError(a + " takes no value");
    }
    if (o->files.empty()) return UsageError("no module given");
    // Beside --mute: the channels not soloed are muted as well.
    if (soloMask != 0) o->muteMask |= ~soloMask;
    return -1;
}

// How a file's turn ended. Ended and Next both move forward in the list and Previous moves back;
// Failed goes on in the direction of travel; Quit and NoSound end the run.
enum class Outcome { Ended, Next, Previous, Quit, Failed, NoSound };

// Runs the whole list on one thread: Run picks files, PlayFile prepares one and RunSong handles
// keys, end checks and redraws until an outcome comes. One driver lasts for the whole run, and
// songs are swapped or queued into it. The driver works on live_, and on prepared_ once queued, so
// what RunSong reads or changes of a running song's position, passes or pattern goes through
// WithMachineStill or Jump.
class App {
public:
    explicit App(const Options& o) : o_(o), gainDb_(o.gainDb), muteMask_(o.muteMask) {}

    int Run() {
        // Decided once, before the driver exists, since the driver's notice callback reads it too.
        display_ = o_.display && !o_.quiet && terminal_.ScreenIsTerminal();
        const Playlist list = ExpandArguments(o_.files, o_.recursive);
        files_ = list.files;
        bool allPlayed = list.problems.empty();
        // Said before the terminal is asked for below, and already enough to make the exit status
        // a failure, even if all the files found do play.
        for (const std::string& problem : list.problems) std::fprintf(stderr, "dmdl: %s\n", problem.c_str());
        if (files_.empty()) return tools::kExitFailed;
        std::mt19937 random(std::random_device{}());
        if (o_.shuffle) std::shuffle(files_.begin(), files_.end(), random);
        terminal_.Want(display_);
        int i = 0;
        int direction = 1;
        int failedInARow = 0;
        while (i >= 0 && i < int(files_.size())) {
            const Outcome r = PlayFile(i);
            if (r == Outcome::Quit) break;
            if (r == Outcome::NoSound) {
                allPlayed = false;
                break;
            }
            // A file that fails is passed in the direction of travel: after b from index 3, a
            // failure at 2 goes on to 1, not back to 3. As many failures in a row as there are
            // files end the loop, so --repeat over nothing playable does not run for ever.
            if (r == Outcome::Failed) {
                allPlayed = false;
                // Going back over files that fail goes on to the one before them.
                if (++failedInARow >= int(files_.size())) break;
            } else {
                failedInARow = 0;
                direction = r == Outcome::Previous ? -1 : 1;
            }
            if (r == Outcome::Previous && i == 0) continue;  // the first file again
            i += r == Outcome::Failed ? direction : (r == Outcome::Previous ? -1 : 1);
            if (i < 0) i = 0;
            // No file is being prepared at this point, since PlayFile starts none after the last
            // index. The order can therefore change without a prepared index coming to stand for
            // another path.
            if (i >= int(files_.size()) && o_.repeat) {
                i = 0;  // the list again, in a new order when shuffled
                if (o_.shuffle) std::shuffle(files_.begin(), files_.end(), random);
            }
        }
        // Planning and sound stop first, then the terminal is given back, and only then are the
        // collected messages printed, so they land on the normal screen. By now the driver is
        // stopped, and deviceSaid_ is read without the lock.
        next_.Cancel();
        if (driver_) driver_->Stop();
        terminal_.Leave();
        for (const std::string& text : said_) std::fprintf(stderr, "%s\n", text.c_str());
        for (const std::string& text : deviceSaid_) std::fprintf(stderr, "%s\n", text.c_str());
        return allPlayed ? tools::kExitOk : tools::kExitFailed;
    }

    // The signal that ended the run, 0 none.
    int QuitSignal() const { return quitSignal_; }

private:
    // Called by the main loop and by the driver's notice callback, hence the lock. A new text
    // replaces the one before, and its time starts again.
    void Notice(const std::string& text) {
        std::lock_guard<std::mutex> lock(noticeLock_);
        notice_ = text;
        noticeSince_ = std::chrono::steady_clock::now();
    }

    // The last notice, for some seconds after it came.
    std::string TakeNotice() {
        std::lock_guard<std::mutex> lock(noticeLock_);
        if (std::chrono::steady_clock::now() - noticeSince_ > kNoticeShown) notice_.clear();
        return notice_;
    }

    // Shown on the display while there is one, and said on stderr once the
    // terminal is back (once, however often the file was passed).
    void Report(const std::string& text) {
        if (display_) {
            Notice(text);
            if (std::find(said_.begin(), said_.end(), text) == said_.end()) said_.push_back(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }

    // A file in four steps: its plan, the outputs, the run, and what it leaves.
    Outcome PlayFile(int index) {
        const std::string& path = files_[size_t(index)];
        const std::string shown = tools::ShownName(path);
        std::unique_ptr<Song> song;
        // A file prepared in the background can have failed there. That is reported now, when its
        // turn comes, not while the song before it was playing.
        if (std::unique_ptr<PreparedSong> ready = TakePrepared(index)) {
            if (!ready->planned) {
                Report("dmdl: " + shown + ": " + ready->failure);
                return Outcome::Failed;
            }
            song = std::move(ready->song);
        } else if (const std::optional<Outcome> failed = PlanFile(path, shown, &song)) {
            return *failed;
        }
        if (const std::optional<Outcome> failed = StartAtTime(song.get(), shown)) return *failed;
        OpenOutputs(std::move(song), shown);
        // Begun after this song has gone to the driver, so planning the next one does not hold up
        // its start. Settings() is taken at this moment; QueueReadyNext sets gain and mutes again
        // in case keys changed them.
        if (index + 1 < int(files_.size())) {
            const SignalsHeld held;  // the planning thread leaves the signals to this one
            next_.Begin(index + 1, files_[size_t(index) + 1], Settings());
        }
        if (const std::optional<Outcome> none = WaitForSound()) return Commit(*none);
        return Commit(RunSong(index, shown));
    }

    SongSettings Settings() const {
        return {o_.loop ? DMDL_PASSES_FOREVER : o_.passes, o_.startOrder, gainDb_, muteMask_};
    }

    // The file at index when it was made ready in the background (waiting for it
    // when it is on its way); whatever else was made ready is let go.
    std::unique_ptr<PreparedSong> TakePrepared(int index) {
        if (!prepared_ && next_.Index() == index) prepared_ = next_.Take();
        next_.Cancel();
        if (!prepared_ || prepared_->index != index) {
            // The driver must let go of the queued song before prepared_ is reset, as the reset
            // destroys it.
            if (driver_ && nextQueued_ && !nextBegun_) driver_->ForgetNext();
            prepared_.reset();
            nextQueued_ = nextBegun_ = false;
            return nullptr;
        }
        // A member is not moved by a plain return; the move also leaves prepared_ empty for the
        // file after this one.
        return std::move(prepared_);
    }

    // The next file, once planned, follows this song's last frame without a gap.
    void QueueReadyNext(int index) {
        // A song cut by --seconds, or the next begun at a time, does not follow on
        // from the last frame: it takes its turn as a new file does.
        if (o_.seconds || o_.startSeconds) return;
        if (nextQueued_ || next_.Index() != index + 1 || !next_.Ready()) return;
        prepared_ = next_.Take();
        // A failed file stays in prepared_ without being queued; PlayFile finds it there and
        // reports it.
        if (!prepared_->planned) return;
        // Keys may have changed gain and mutes since planning began, so both are set before the
        // driver can start the song.
        prepared_->song->SetGain(gainDb_);
        prepared_->song->SetMuteMask(muteMask_);
        driver_->QueueNext(*prepared_->song);
        nextQueued_ = true;
    }

    // Without a display, a sound device is tried for a while, then the program ends:
    // nobody would see that it waits.
    std::optional<Outcome> WaitForSound() {
        if (display_ || driver_->HasSound()) return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + kNoDeviceWait;
        while (!driver_->HasSound() && std::chrono::steady_clock::now() < until) {
            terminal_.Wait(kFrameMs);
            if (const int quit = terminal_.TakeSignals().quit; quit != 0) {
                quitSignal_ = quit;
                return Outcome::Quit;
            }
        }
        if (driver_->HasSound()) return std::nullopt;
        std::fprintf(stderr, "dmdl: no sound device\n");
        return Outcome::NoSound;
    }

    // Opens the song and plans its first pass before the sound starts (the others are
    // planned as it plays); an outcome when it does not.
    std::optional<Outcome> PlanFile(const std::string& path, const std::string& shown,
                                    std::unique_ptr<Song>* out) {
        auto song = std::make_unique<Song>(path);
        // Each step runs only if the one before worked. Plan is handed QuitAsked, so that a long
        // plan can be broken off by a signal.
        bool planned =
            song->Opened() &&
            song->Set(o_.loop ? DMDL_PASSES_FOREVER : o_.passes, o_.startOrder, gainDb_, muteMask_) &&
            song->Plan(QuitAsked);
        // A signal while the song was planned ends the program as it would later.
        if (QuitAsked()) {
            quitSignal_ = terminal_.TakeSignals().quit;
            return Outcome::Quit;
        }
        if (!planned) {
            if (song->Opened() && song->FailureCode() == DMDL_ERROR_POSITION) {
                Report("dmdl: " + shown + ": the song never reaches order position " +
                       std::to_string(o_.startOrder));
            } else {
                Report("dmdl: " + shown + ": " + song->Failure());
            }
            return Outcome::Failed;
        }
        *out = std::move(song);
        return std::nullopt;
    }

    // --start m:ss: the song goes there before it is heard.
    std::optional<Outcome> StartAtTime(Song* song, const std::string& shown) {
        // Reset for each song, since RunSong measures --seconds from this frame and the printed
        // length is shortened by it.
        startFrame_ = 0;
        if (!o_.startSeconds) return std::nullopt;
        // Seconds become output frames at this song's own rate: 1:30 at 48000 Hz is frame 4320000.
        // A time at or past the end makes the file fail instead of playing nothing.
        const uint64_t at = uint64_t(std::llround(*o_.startSeconds * song->RateHz()));
        if (at >= song->EndFrame() || !song->Seek(at)) {
            Report("dmdl: " + shown + ": the song is shorter than " + tools::FormatLength(*o_.startSeconds));
            return Outcome::Failed;
        }
        startFrame_ = at;
        return std::nullopt;
    }

    // The song goes to the device from its first frame; the one before is let go.
    void OpenOutputs(std::unique_ptr<Song> song, const std::string& shown) {
        // The l key changes looping for one song; here the next one gets the command line's choice
        // back.
        looping_ = o_.loop;
        if (!display_ && !o_.quiet) {
            // What plays: from the start asked for, for at most --seconds.
            double length = song->LengthSeconds();
            if (length >= 0) length -= double(startFrame_) / song->RateHz();
            if (o_.seconds && (length < 0 || *o_.seconds < length)) length = *o_.seconds;
            // Passes beyond the first are planned as they play.
            const std::string total = length >= 0 ? tools::FormatLength(length)
                                      : o_.loop   ? std::string("for ever")
                                                  : std::to_string(o_.passes) + " passes, the first " +
                                                      tools::FormatLength(song->FirstPassSeconds());
            std::printf("%s  %s\n", shown.c_str(), total.c_str());
            // Flushed at once, as stdout to a pipe is buffered and the line would otherwise come
            // long after the song began.
            std::fflush(stdout);
        }
        // Only the first song creates the driver. Device, tap and notice callback are all set
        // before Start, and held lasts to the end of this block, so threads made by the
        // constructor or by Start both inherit the held signals.
        if (!driver_) {
            // The driver's threads leave the signals to the one that owns the terminal.
            const SignalsHeld held;
            driver_ = std::make_unique<platform::audio::RealtimeDriver>(
                *song, platform::audio::RealtimeDriver::WithoutDevice::Wait);
            if (!o_.device.empty()) driver_->SetDevice(o_.device);
            // An empty variable counts as unset, and a tap that cannot be opened is only reported:
            // the song plays all the same.
            if (const char* tap = std::getenv("DMDL_CARD_TAP"); tap != nullptr && *tap != 0) {
                if (!driver_->TapCardFrames(tap)) std::fprintf(stderr, "dmdl: cannot write %s\n", tap);
            }
            driver_->SetNotice([this](const std::string& text) {
                if (!display_) {
                    std::fprintf(stderr, "dmdl: %s\n", text.c_str());
                    return;
                }
                // Notice takes noticeLock_ and releases it before it is locked here. Calling it
                // with the lock held would deadlock, as std::mutex is not recursive.
                Notice(text);
                std::lock_guard<std::mutex> lock(noticeLock_);
                deviceSaid_.push_back("dmdl: " + text);
            });
            // Moving the pointer leaves the Song object where it is, so the reference given to the
            // driver stays good. live_ is set before the driver starts.
            live_ = std::move(song);
            driver_->Start();
            return;
        }
        // Swapping here would start a song again that is already sounding. Only the bookkeeping
        // moves on: live_ takes the new song, which frees the old one, and its number is one
        // higher.
        if (nextBegun_) {
            // Queued at the end of the song before, and heard already.
            nextQueued_ = nextBegun_ = false;
            live_ = std::move(song);
            liveNumber_++;
            return;
        }
        nextQueued_ = false;
        // The driver changes over before live_ is assigned, because the assignment destroys the
        // old song. The number is read after the swap, so that it belongs to the new song.
        driver_->SwapSource(*song, platform::audio::RealtimeDriver::Splice::Fade);
        liveNumber_ = driver_->Serial();
        live_ = std::move(song);  // the song before is no longer run
    }

    // Each turn waits, handles signals, then keys, queues the next file, tests for the end and
    // finally redraws. The order matters: a key that changes or ends the song takes effect before
    // the end tests and the frame that follow.
    Outcome RunSong(int index, const std::string& shown) {
        bool clear = false;
        havePosition_ = false;
        // muteMask_ itself carries over from song to song; only the mutes to go back to are
        // dropped. A solo key pressed now stores the current mutes afresh.
        soloBefore_.reset();
        saturatedBefore_ = 0;  // each song counts its own
        lastClip_ = {};
        // Set one second back so that the first turn draws at once.
        auto lastDraw = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        for (;;) {
            terminal_.Wait(kFrameMs);
            const SignalEvents signals = terminal_.TakeSignals();
            if (signals.quit != 0) {
                quitSignal_ = signals.quit;
                return Outcome::Quit;
            }
            if (signals.stopIgnored) Notice("ctrl-Z: no shell here to stop into");
            // Back from a stop, or to the foreground: the terminal again, drawn whole.
            if (terminal_.Follow(signals.continued)) clear = true;
            clear = clear || signals.resized;
            KeyPress key;
            // All waiting keys are handled before the next redraw, so held keys do not pile up
            // behind the drawing.
            while (terminal_.NextKey(&key)) {
                const std::optional<Outcome> r = OnKey(key);
                if (r) return *r;
            }
            QueueReadyNext(index);
            // The next file queued is heard: this one has ended.
            if (nextQueued_ && driver_->Playing().machine > liveNumber_) {
                nextBegun_ = true;
                return Outcome::Ended;
            }
            const double heard = driver_->PlayingFrame();
            // Ended once its last frame is heard, not when it was made.
            if (live_->Ended() && heard >= double(live_->LastFrame())) return Outcome::Ended;
            // Counted from where the song started: with --start 0:30 and --seconds 60 at 48000 Hz
            // it ends at frame 4320000. Seeking moves the frame heard, so it can bring this end
            // nearer or put it off.
            if (o_.seconds && heard >= double(startFrame_) + *o_.seconds * live_->RateHz())
                return Outcome::Ended;
            if (driver_->Drained()) return Outcome::Ended;
            const auto now = std::chrono::steady_clock::now();
            // Nothing is drawn while the terminal is not entered. The time test holds the redraw
            // rate down when Wait comes back early.
            if (display_ && terminal_.Entered() && now - lastDraw >= std::chrono::milliseconds(kFrameMs)) {
                lastDraw = now;
                View v;
                uint64_t saturated = 0;
                // The position is asked for the frame being heard, as the song is made ahead of
                // the sound. PassSeconds follows PositionAt because it needs the pass just found.
                // When PositionAt has no answer, position_ keeps the last good one.
                driver_->WithMachineStill([&] {
                    saturated = live_->SaturatedSamples();
                    if (live_->PositionAt(uint64_t(heard), &position_)) havePosition_ = true;
                    if (havePosition_ && patternView_) v.pattern = live_->PatternCells(position_.pattern);
                    if (havePosition_) havePassSeconds_ = live_->PassSeconds(position_.pass, &passSeconds_);
                });
                // The count only grows interesting when it changes: a difference since the last
                // redraw sets the time from which the clip mark is shown for kClipShown.
                if (saturated != saturatedBefore_) lastClip_ = now;
                saturatedBefore_ = saturated;
                v.file = shown;
                v.title = tools::EscapeControls(live_->Title());
                v.facts = live_->Facts();
                v.rateHz = live_->RateHz();
                v.lengthSeconds = live_->LengthSeconds();
                // DrawScreen takes a negative length as not known and leaves out the total and the
                // bar.
                v.passSeconds = havePassSeconds_ ? passSeconds_ : -1;
                v.fileNumber = index + 1;
                v.fileCount = int(files_.size());
                v.position = position_;
                v.havePosition = havePosition_;
                v.gainDb = gainDb_;
                v.paused = driver_->Paused();
                v.looping = looping_;
                v.passes = o_.passes;
                v.patternView = patternView_;
                v.help = help_;
                v.soloPending = soloPending_;
                v.keys = terminal_.HasKeys();
                v.muteMask = muteMask_;
                v.firstChannel = firstChannel_;
                v.notice = TakeNotice();
                // A notice takes precedence; the line about the missing device fills in once the
                // notice has run out.
                if (v.notice.empty() && !driver_->HasSound()) v.notice = kWaitingForSound;
                v.clipping = now - lastClip_ < kClipShown;
                int columns, rows;
                terminal_.Size(&columns, &rows);
                // What the screen did not take is drawn whole the next time.
                clear = !terminal_.Write((clear ? "\x1b[2J" : "") + DrawScreen(v, columns, rows));
            }
        }
    }

    // What a song leaves behind when it is done with.
    Outcome Commit(Outcome outcome) {
        // Only Quit stops the sound here. After the other outcomes the driver keeps running, since
        // the next song is swapped into it or is already queued.
        if (outcome == Outcome::Quit) driver_->Stop();
        return outcome;
    }

    // Frames before the start become 0, so going back 10 s from second 4 lands at the beginning.
    void SeekTo(double frame) {
        const uint64_t target = uint64_t(std::llround(std::max(0.0, frame)));
        // Faded out and in; the library's seek itself stays exact.
        driver_->Jump([&] { live_->Seek(target); });
        // Read again after the jump, so that RunSong's test for a newly begun song compares with
        // the driver's current number and does not take this song for the next.
        liveNumber_ = driver_->Serial();
    }

    // Returns a copy made while the machine is still, so OnKey can walk the list after the song
    // runs on.
    std::vector<dmdl_order_start> OrderStarts() {
        std::vector<dmdl_order_start> starts;
        driver_->WithMachineStill([&] { starts = live_->OrderStarts(); });
        return starts;
    }

    // Goes to the prepared song too: once that is queued, QueueReadyNext does not touch it again,
    // and it would begin with the old gain and mutes. Its song may be null after a failure, hence
    // the second test.
    void SetOutput() {
        live_->SetGain(gainDb_);
        live_->SetMuteMask(muteMask_);
        if (prepared_ && prepared_->song) {
            prepared_->song->SetGain(gainDb_);
            prepared_->song->SetMuteMask(muteMask_);
        }
    }

    // A channel key: mutes or solos the channel, when the song has it.
    void OnChannel(int channel, bool solo) {
        if (channel >= live_->Facts().channels) {
            Notice("the song has no channel " + std::to_string(channel + 1));
            return;
        }
        const uint32_t bit = 1u << channel;
        // With channel 2 muted the mask is 0x2. Solo 3 stores 0x2 and sets 0xFFFFFFFB; solo 5
        // changes the mask but keeps the stored 0x2; solo 5 again brings 0x2 back. A plain mute
        // key in between forgets the stored mutes, so the mask then stays as the user has edited
        // it.
        if (!solo) {
            muteMask_ ^= bit;
            soloBefore_.reset();
        } else if (soloBefore_ && muteMask_ == ~bit) {
            muteMask_ = *soloBefore_;  // the same solo again: the mutes from before it
            soloBefore_.reset();
        } else {
            if (!soloBefore_) soloBefore_ = muteMask_;
            muteMask_ = ~bit;
        }
        SetOutput();
    }

    // Returns an outcome when the key ends this file's turn, and nothing when the song goes on.
    std::optional<Outcome> OnKey(const KeyPress& k) {
        const double heard = driver_->PlayingFrame();
        const double rate = live_->RateHz();
        // Any key uses up a waiting s, so s followed by something other than a digit is dropped
        // and that key does its usual work.
        const bool wasSolo = soloPending_;
        soloPending_ = false;
        if (k.key == Key::Char && k.ch >= '0' && k.ch <= '9') {
            // Channels count from 0 here: key 1 is channel 0 and key 0 is channel 9, shown as 10.
            OnChannel(k.ch == '0' ? 9 : k.ch - '1', wasSolo);
            return std::nullopt;
        }
        switch (k.key) {
            case Key::Space: driver_->SetPaused(!driver_->Paused()); break;
            case Key::Escape: return Outcome::Quit;
            case Key::Left: SeekTo(heard - kSeekSeconds * rate); break;
            case Key::Right: {
                const double to = heard + kSeekSeconds * rate;
                // Past the end there is nothing to seek to, so the file counts as ended and the
                // next one follows. A looping song has no such end.
                if (!looping_ && to >= double(live_->EndFrame())) return Outcome::Ended;
                SeekTo(to);
                break;
            }
            case Key::Up:
            case Key::Down: {
                const std::vector<dmdl_order_start> starts = OrderStarts();
                if (starts.empty()) break;
                // Finds the last start at or before the frame heard. With starts at 0, 100 and 200
                // and frame 150 heard, at is 1: up goes to 0, down to 200. Up from the first entry
                // gives -1, which seeks to frame 0.
                int at = 0;
                for (size_t i = 0; i < starts.size(); ++i) {
                    if (double(starts[i].frame) <= heard) at = int(i);
                }
                at += k.key == Key::Up ? -1 : 1;
                if (at >= int(starts.size())) {
                    // Down from the last start ends a song that is not looping; in a looping one
                    // the key does nothing.
                    if (!looping_) return Outcome::Ended;
                    break;
                }
                SeekTo(at <= 0 ? 0.0 : double(starts[size_t(at)].frame));
                break;
            }
            case Key::Char:
                switch (k.ch) {
                    case 'q':
                    case 'Q': return Outcome::Quit;
                    case 'n': return Outcome::Next;
                    case 'b': return Outcome::Previous;
                    case '+':
                    // The unshifted = and the shifted _ count as well, so gain works whether or
                    // not shift is held on a US keyboard; the comma and the full stop do the same
                    // for scrolling.
                    case '=':
                        gainDb_ = std::min(kMaxGainDb, gainDb_ + 1);
                        SetOutput();
                        break;
                    case '-':
                    case '_':
                        gainDb_ = std::max(-60.0, gainDb_ - 1);
                        SetOutput();
                        break;
                    case 's': soloPending_ = true; break;
                    case 'l':
                        looping_ = !looping_;
                        // The driver may be running the song, so its passes are changed while the
                        // machine is still. Switching the loop off goes back to the number of
                        // passes asked for with --loops.
                        driver_->WithMachineStill(
                            [&] { live_->SetPasses(looping_ ? DMDL_PASSES_FOREVER : o_.passes); });
                        break;
                    case '<':
                    case ',': firstChannel_ = std::max(0, firstChannel_ - kChannelStep); break;
                    case '>':
                    case '.':
                        // Stops at the last channel: with 10 channels the steps are 0, 4, 8 and 9.
                        // The value carries over to the next song, and DrawScreen clamps it again
                        // for one with fewer channels.
                        firstChannel_ =
                            std::min(std::max(0, live_->Facts().channels - 1), firstChannel_ + kChannelStep);
                        break;
                    case 'p':
                        patternView_ = !patternView_;
                        // Help is drawn in preference to the pattern, so it is closed here or the
                        // view just chosen would stay hidden.
                        help_ = false;
                        break;
                    case '?': help_ = !help_; break;
                    default: break;
                }
                break;
            default: break;
        }
        return std::nullopt;
    }

    const Options& o_;
    std::vector<std::string> files_;  // what the arguments name, in the order played
    uint64_t startFrame_ = 0;         // the output frame each song starts from
    Terminal terminal_;
    bool display_ = false;
    // Declared before driver_, as prepared_ is, so both are destroyed after it: members go in
    // reverse order, and the driver holds references to these songs.
    std::unique_ptr<Song> live_;
    // The next file: made ready, then queued to follow this one; begun once heard.
    NextSong next_;
    std::unique_ptr<PreparedSong> prepared_;
    bool nextQueued_ = false, nextBegun_ = false;
    uint32_t liveNumber_ = 0;  // the driver's number for live_ (as Playing counts)
    std::unique_ptr<platform::audio::RealtimeDriver> driver_;
    dmdl_position position_{};
    bool havePosition_ = false;
    double passSeconds_ = -1;
    bool havePassSeconds_ = false;
    // Gain and mutes start from the options and then follow the keys for the rest of the run,
    // across files.
    double gainDb_;
    uint32_t muteMask_;
    std::optional<uint32_t> soloBefore_;  // the mutes a solo replaced
    int firstChannel_ = 0;                // the first channel shown
    bool looping_ = false, patternView_ = false, help_ = false, soloPending_ = false;
    uint64_t saturatedBefore_ = 0;
    std::chrono::steady_clock::time_point lastClip_{};
    int quitSignal_ = 0;
    // Guards notice_, noticeSince_ and deviceSaid_, which the driver's callback writes; said_
    // belongs to the main loop alone.
    std::mutex noticeLock_;
    std::string notice_;
    std::chrono::steady_clock::time_point noticeSince_{};
    std::vector<std::string> said_, deviceSaid_;
};

}  // namespace

}  // namespace dmdl

int main(int argc, char** argv) {
    dmdl::Options options;
    // A status of 0 or more means there is nothing to play: help was shown, or the arguments were
    // wrong.
    if (int status = dmdl::Parse(argc, argv, &options); status >= 0) return status;
    int status = 0, signal = 0;
    {
        // The inner block destroys the App, and with it the driver and the terminal, before
        // EndBySignal: a process ended by a signal runs no destructors.
        dmdl::App app(options);
        status = app.Run();
        signal = app.QuitSignal();
    }
    if (signal != 0) dmdl::EndBySignal(signal);
    return status;
}
