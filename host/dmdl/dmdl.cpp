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
#include <string>
#include <vector>

#include "dmdl_version.h"
#include "host/dmdl/display.h"
#include "host/dmdl/next_song.h"
#include "host/dmdl/session.h"
#include "host/dmdl/terminal.h"
#include "platform/audio/realtime_driver.h"
#include "tools/common/exit_status.h"
#include "tools/common/options.h"

namespace dmdl {

namespace {

constexpr int kFrameMs = 33;  // at most 30 redraws a second
constexpr double kSeekSeconds = 10;
constexpr auto kNoticeShown = std::chrono::seconds(8);
// Without a display, how long a sound device is waited for at the start.
constexpr auto kNoDeviceWait = std::chrono::seconds(5);
constexpr char kWaitingForSound[] = "no sound device: waiting for one (q quits)";
constexpr double kMaxGainDb = 24;
// A copy of the song for seeking every few seconds; the copying machine runs this
// much song ahead per display frame, and when looping this far past the end.
constexpr double kCopySeconds = 4;
constexpr double kAheadPerFrameSeconds = 2;
constexpr double kLoopAheadSeconds = 1800;

const char kUsage[] = "usage: dmdl [options] FILE...\n"
                      "\n"
                      "Plays each module in turn on the virtual PC, with a live display in a terminal.\n"
                      "\n"
                      "  --loops N      play N passes of each song (default 1, at most 1000); a pass\n"
                      "                 ends when the song comes back to an order position it has played\n"
                      "  --loop         play each song until told otherwise\n"
                      "  --gain DB      output gain in dB, -60 to 24 (default 0)\n"
                      "  --start ORDER  begin each song at this order position\n"
                      "  --mute LIST    mute channels, e.g. 1,3-4\n"
                      "  --no-display   no live display: one line per file\n"
                      "  -q, --quiet    no display and no line either; only errors\n"
                      "  --help         show this text\n"
                      "  --version      show the version\n"
                      "\n"
                      "Keys: space pause, left/right seek 10 s, up/down previous/next order position,\n"
                      "n/b next/previous file, +/- gain, 1-9 and 0 mute channel 1-10, s then a number\n"
                      "solo, l loop, p pattern view, ? help, q or Esc quit.\n";

struct Options {
    std::vector<std::string> files;
    int passes = 1;
    bool loop = false;
    double gainDb = 0;
    int startOrder = -1;
    uint32_t muteMask = 0;
    bool display = true;
    bool quiet = false;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "dmdl: %s\n\n%s", message.c_str(), kUsage);
    return tools::kExitUsage;
}

bool ParseMuteList(const std::string& text, uint32_t* mask) {
    size_t at = 0;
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

// -1 when the options are good, else the exit status.
int Parse(int argc, char** argv, Options* o) {
    tools::ArgReader args(argc, argv);
    while (!args.Done()) {
        const std::string a = args.Next();
        if (!args.IsOption()) {
            o->files.push_back(a);
            continue;
        }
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
            // Every pass is planned before the song starts, so their number is bounded.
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
            auto v = value("an order position");
            if (!v) return tools::kExitUsage;
            auto n = tools::ParseWhole(*v, 0, 254);
            if (!n) return UsageError("--start needs an order position from 0 to 254");
            o->startOrder = int(*n);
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
            return UsageError("unknown option " + a);
        }
        if (args.HasInlineValue() && (a == "--loop" || a == "--no-display" || a == "-q" || a == "--quiet"))
            return UsageError(a + " takes no value");
    }
    if (o->files.empty()) return UsageError("no module given");
    return -1;
}

enum class Outcome { Ended, Next, Previous, Quit, Failed, NoSound };

class App {
public:
    explicit App(const Options& o) : o_(o), gainDb_(o.gainDb), muteMask_(o.muteMask) {}

    int Run() {
        const bool display = o_.display && !o_.quiet && terminal_.ScreenIsTerminal();
        if (terminal_.KeysAreTerminal()) terminal_.Enter(display);
        display_ = display;
        bool allPlayed = true;
        int i = 0;
        int direction = 1;
        int failedInARow = 0;
        while (i >= 0 && i < int(o_.files.size())) {
            const Outcome r = PlayFile(i);
            if (r == Outcome::Quit) break;
            if (r == Outcome::NoSound) {
                allPlayed = false;
                break;
            }
            if (r == Outcome::Failed) {
                allPlayed = false;
                // Going back over files that fail goes on to the one before them.
                if (++failedInARow >= int(o_.files.size())) break;
            } else {
                failedInARow = 0;
                direction = r == Outcome::Previous ? -1 : 1;
            }
            if (r == Outcome::Previous && i == 0) continue;  // the first file again
            i += r == Outcome::Failed ? direction : (r == Outcome::Previous ? -1 : 1);
            if (i < 0) i = 0;
        }
        next_.Cancel();
        if (driver_) driver_->Stop();
        terminal_.Leave();
        for (const std::string& text : said_) std::fprintf(stderr, "%s\n", text.c_str());
        for (const std::string& text : deviceSaid_) std::fprintf(stderr, "%s\n", text.c_str());
        if (quitSignal_ != 0) return 128 + quitSignal_;
        return allPlayed ? tools::kExitOk : tools::kExitFailed;
    }

private:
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
    // terminal is back.
    void Report(const std::string& text) {
        if (terminal_.Entered() && display_) {
            Notice(text);
            said_.push_back(text);
        } else {
            std::fprintf(stderr, "%s\n", text.c_str());
        }
    }

    Outcome PlayFile(int index) {
        const std::string& path = o_.files[size_t(index)];
        std::unique_ptr<PreparedSong> song = TakePrepared(index);
        if (!song) {
            song = std::make_unique<PreparedSong>();
            if (!PrepareSong(path, Settings(), song.get(), QuitAsked)) song->session.reset();
        }
        if (!song->session) {
            // A signal while the song was planned ends the program as it would later.
            if (QuitAsked()) {
                quitSignal_ = terminal_.TakeSignals().quit;
                return Outcome::Quit;
            }
            Report("dmdl: " + path + ": " + song->failure);
            return Outcome::Failed;
        }
        spare_.reset();
        seeker_ = std::move(song->seeker);
        std::unique_ptr<Session> live = std::move(song->session);
        song_ = std::move(song);
        const SongPlan& plan = song_->plan;
        plan_ = &plan;
        path_ = path;
        looping_ = o_.loop;
        const double rate = live->RateHz();
        if (!display_ && !o_.quiet) {
            std::printf("%s  %s\n", path.c_str(),
                        tools::FormatLength(double(plan.endFrame - plan.startFrame) / rate).c_str());
            std::fflush(stdout);
        }
        if (nextBegun_) {
            // Queued at the end of the song before, and heard already.
            live_ = std::move(live);
            liveSerial_++;
        } else {
            (void)Swap(std::move(live), looping_ ? UINT64_MAX : plan.endFrame);
        }
        nextQueued_ = nextBegun_ = false;
        if (index + 1 < int(o_.files.size())) next_.Begin(index + 1, o_.files[size_t(index) + 1], Settings());
        if (!display_ && !driver_->HasSound()) {
            // Tried for a while; with nobody to see that it waits, it ends.
            const auto until = std::chrono::steady_clock::now() + kNoDeviceWait;
            while (!driver_->HasSound() && std::chrono::steady_clock::now() < until) {
                terminal_.Wait(kFrameMs);
                if (const int quit = terminal_.TakeSignals().quit; quit != 0) {
                    quitSignal_ = quit;
                    return Outcome::Quit;
                }
            }
            if (!driver_->HasSound()) {
                std::fprintf(stderr, "dmdl: no sound device\n");
                return Outcome::NoSound;
            }
        }

        shownFrame_ = 0;
        auto lastDraw = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        bool clear = false;
        for (;;) {
            terminal_.Wait(kFrameMs);
            const SignalEvents signals = terminal_.TakeSignals();
            if (signals.quit != 0) {
                quitSignal_ = signals.quit;
                return Outcome::Quit;
            }
            if (signals.continued) {
                // Back from a stop: the terminal mode only in the foreground.
                if (terminal_.KeysAreTerminal()) terminal_.Enter(display_);
            }
            clear = clear || signals.resized;
            KeyPress key;
            while (terminal_.NextKey(&key)) {
                const std::optional<Outcome> r = OnKey(key);
                if (r) return *r;
            }
            QueueReadyNext(index);
            if (nextQueued_ && driver_->Playing().machine > liveSerial_) {
                nextBegun_ = true;
                return Outcome::Ended;
            }
            const double heard = driver_->PlayingFrame();
            if (!looping_ && (heard >= double(plan.endFrame) || driver_->Drained())) return Outcome::Ended;
            const auto now = std::chrono::steady_clock::now();
            if (display_ && terminal_.Entered() && now - lastDraw >= std::chrono::milliseconds(kFrameMs)) {
                lastDraw = now;
                View v;
                v.file = path;
                v.plan = &plan;
                v.rateHz = rate;
                v.fileNumber = index + 1;
                v.fileCount = int(o_.files.size());
                v.frame = heard;
                v.haveSnapshot =
                    player::ReadPlayerSnapshot(live_->Player(), uint64_t(heard), shownFrame_, &v.snapshot);
                v.levelFrames =
                    v.haveSnapshot ? double(v.snapshot.frame - std::min(shownFrame_, v.snapshot.frame)) : 0;
                if (v.haveSnapshot) shownFrame_ = v.snapshot.frame;
                v.gainDb = gainDb_;
                v.paused = driver_->Paused();
                v.looping = looping_;
                v.patternView = patternView_;
                v.help = help_;
                v.soloPending = soloPending_;
                v.muteMask = muteMask_;
                v.notice = TakeNotice();
                if (v.notice.empty() && !driver_->HasSound()) v.notice = kWaitingForSound;
                int columns, rows;
                terminal_.Size(&columns, &rows);
                v.saturated = live_->SaturatedSamples() > 0;
                terminal_.Write((clear ? "\x1b[2J" : "") + DrawScreen(v, columns, rows));
                clear = false;
            }
            seeker_->RunAhead(uint64_t(kAheadPerFrameSeconds * rate));
        }
    }

    std::unique_ptr<Session> Open(const std::string& path, uint64_t frame) {
        auto s = std::make_unique<Session>(path);
        if (!s->Loaded()) return nullptr;
        s->SetOutput(gainDb_, muteMask_);
        s->Start();
        s->RunTo(frame);
        return s;
    }

    SongSettings Settings() const {
        SongSettings s;
        s.passes = o_.passes;
        s.startOrder = o_.startOrder;
        s.loop = o_.loop;
        s.copySeconds = kCopySeconds;
        s.loopAheadSeconds = kLoopAheadSeconds;
        s.gainDb = gainDb_;
        s.muteMask = muteMask_;
        return s;
    }

    // The file at index when it was made ready in the background (waiting for it
    // when it is on its way); whatever else was made ready is dropped.
    std::unique_ptr<PreparedSong> TakePrepared(int index) {
        if (!prepared_ && next_.Index() == index) {
            while (!next_.Ready()) terminal_.Wait(5);
            prepared_ = next_.Take();
        }
        next_.Cancel();
        if (!prepared_ || prepared_->index != index) {
            if (driver_ && !nextBegun_) driver_->ForgetNext();
            prepared_.reset();
            nextQueued_ = nextBegun_ = false;
            return nullptr;
        }
        return std::move(prepared_);
    }

    // The next file, once ready, follows this song's last frame without a gap.
    void QueueReadyNext(int index) {
        if (nextQueued_ || next_.Index() != index + 1 || !next_.Ready()) return;
        prepared_ = next_.Take();
        if (!prepared_->session) return;
        prepared_->session->SetOutput(gainDb_, muteMask_);
        driver_->QueueNext(prepared_->session->Machine(), o_.loop ? UINT64_MAX : prepared_->plan.endFrame);
        nextQueued_ = true;
    }

    // The new session plays from its next frame, faded in after the old one faded
    // out; the old one, which nobody runs any longer, is given back.
    std::unique_ptr<Session> Swap(std::unique_ptr<Session> next, uint64_t endFrame = UINT64_MAX) {
        if (!driver_) {
            driver_ = std::make_unique<platform::audio::RealtimeDriver>(
                next->Machine(), platform::audio::RealtimeDriver::WithoutDevice::Wait);
            driver_->SetEndFrame(endFrame);
            if (const char* tap = std::getenv("DMDL_CARD_TAP"); tap != nullptr && *tap != 0) {
                if (!driver_->TapCardFrames(tap)) std::fprintf(stderr, "dmdl: cannot write %s\n", tap);
            }
            driver_->SetNotice([this](const std::string& text) {
                if (!display_) {
                    std::fprintf(stderr, "dmdl: %s\n", text.c_str());
                    return;
                }
                Notice(text);
                std::lock_guard<std::mutex> lock(noticeLock_);
                deviceSaid_.push_back("dmdl: " + text);
            });
            live_ = std::move(next);
            driver_->Start();
            return nullptr;
        }
        driver_->SwapMachine(next->Machine(), platform::audio::RealtimeDriver::Splice::Fade, endFrame);
        liveSerial_++;
        nextQueued_ = false;
        std::swap(live_, next);
        return next;
    }

    void SeekTo(double frame) {
        const uint64_t target = uint64_t(std::llround(std::max(0.0, frame)));
        auto s = seeker_->SessionAt(target, std::move(spare_), gainDb_, muteMask_);
        // The session that played so far is of the same file: the next seek's.
        if (s) spare_ = Swap(std::move(s), looping_ ? UINT64_MAX : plan_->endFrame);
        shownFrame_ = target;  // the levels start again from there
    }

    // The order position heard now on the song's timeline, as an index into plan_->orders.
    int OrderIndex(double frame) const {
        int at = 0;
        for (size_t i = 0; i < plan_->orders.size(); ++i) {
            if (double(plan_->orders[i].frame) <= frame) at = int(i);
        }
        return at;
    }

    void SetOutput() {
        live_->SetOutput(gainDb_, muteMask_);
        if (prepared_ && prepared_->session) prepared_->session->SetOutput(gainDb_, muteMask_);
    }

    std::optional<Outcome> OnKey(const KeyPress& k) {
        const double heard = driver_->PlayingFrame();
        const double rate = live_->RateHz();
        const bool wasSolo = soloPending_;
        soloPending_ = false;
        if (k.key == Key::Char && k.ch >= '0' && k.ch <= '9') {
            const int channel = k.ch == '0' ? 9 : k.ch - '1';
            const uint32_t bit = 1u << channel;
            if (wasSolo) {
                muteMask_ = muteMask_ == ~bit ? 0 : ~bit;
            } else {
                muteMask_ ^= bit;
            }
            SetOutput();
            return std::nullopt;
        }
        switch (k.key) {
            case Key::Space: driver_->SetPaused(!driver_->Paused()); break;
            case Key::Escape: return Outcome::Quit;
            case Key::Left: SeekTo(heard - kSeekSeconds * rate); break;
            case Key::Right: {
                const double to = heard + kSeekSeconds * rate;
                if (!looping_ && to >= double(plan_->endFrame)) return Outcome::Ended;
                SeekTo(to);
                break;
            }
            case Key::Up:
            case Key::Down: {
                if (plan_->orders.empty()) break;
                const int at = OrderIndex(heard) + (k.key == Key::Up ? -1 : 1);
                if (at >= int(plan_->orders.size())) {
                    if (!looping_) return Outcome::Ended;
                    break;
                }
                SeekTo(at <= 0 ? double(plan_->startFrame) : double(plan_->orders[size_t(at)].frame));
                break;
            }
            case Key::Char:
                switch (k.ch) {
                    case 'q':
                    case 'Q': return Outcome::Quit;
                    case 'n': return Outcome::Next;
                    case 'b': return Outcome::Previous;
                    case '+':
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
                        driver_->SetEndFrame(looping_ ? UINT64_MAX : plan_->endFrame);
                        break;
                    case 'p':
                        patternView_ = !patternView_;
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
    Terminal terminal_;
    bool display_ = false;
    std::unique_ptr<platform::audio::RealtimeDriver> driver_;
    std::unique_ptr<Session> live_;
    std::unique_ptr<Session> spare_;
    uint64_t shownFrame_ = 0;  // of the last snapshot shown
    std::unique_ptr<Seeker> seeker_;
    std::unique_ptr<PreparedSong> song_;  // the file playing: its plan
    // The next file: made ready, then queued to follow this one; begun once heard.
    NextSong next_;
    std::unique_ptr<PreparedSong> prepared_;
    bool nextQueued_ = false, nextBegun_ = false;
    uint32_t liveSerial_ = 0;  // the driver's number of live_'s machine
    const SongPlan* plan_ = nullptr;
    std::string path_;
    double gainDb_;
    uint32_t muteMask_;
    bool looping_ = false, patternView_ = false, help_ = false, soloPending_ = false;
    int quitSignal_ = 0;
    std::mutex noticeLock_;
    std::string notice_;
    std::chrono::steady_clock::time_point noticeSince_{};
    std::vector<std::string> said_, deviceSaid_;
};

}  // namespace

}  // namespace dmdl

int main(int argc, char** argv) {
    dmdl::Options options;
    if (int status = dmdl::Parse(argc, argv, &options); status >= 0) return status;
    dmdl::App app(options);
    return app.Run();
}
