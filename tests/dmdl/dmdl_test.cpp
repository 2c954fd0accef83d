// dmdl on a pseudo-terminal: keys and signals from outside, the card's frames
// tapped before the resampler, SDL's disk device as the sound card. Every tapped
// block is compared with the same file's straight run, at its output frame.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dmdl/dmdl.h"
#include "tests/support/song_machine.h"
#include "tests/support/wav_reader.h"
#include "tools/modulewriter/module_builder.h"

namespace {

// The first pass's length in card frames, as the library plans it.
uint64_t FirstPassFrames(const std::string& path) {
    dmdl_song* song = nullptr;
    uint64_t frames = 0;
    dmdl_pass pass{};
    if (dmdl_open_file(path.c_str(), &song) == DMDL_OK && dmdl_plan(song, 0, nullptr) == DMDL_OK &&
        dmdl_passes(song, &pass, 1) > 0)
        frames = pass.frames;
    dmdl_close(song);
    return frames;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDemo = DMDL_SOURCE_DIR "/demo/kobalund.mdl";

class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "dmdl-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // A second, short song: channels (one unless asked) playing a square wave for 16 rows.
    std::string Second(const std::string& name = "second.mdl", const std::string& title = "second",
                       int channels = 1) const {
        using namespace testsupport;
        Bytes wave(64);
        for (size_t i = 0; i < wave.size(); ++i) wave[i] = i < 32 ? 0x60 : 0xA0;
        const Cell note{.note = 49, .instrument = 1, .volume = 200};
        const Bytes module =
            ModuleBuilder(1)
                .Song({.name = title, .speed = 3, .channelSettings = SongSpec::FirstOn(channels)})
                .Patterns({{15, std::vector<uint16_t>(size_t(channels), 1)}})
                .Tracks({PackTrack({note})})
                .Instruments({{1, "square", {{.sample = 1, .highNote = 119}}}})
                .Samples({{.number = 1, .data = wave, .loopStart = 0, .loopLength = 64}})
                .Build();
        const std::string path = *this / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(module.data()), std::streamsize(module.size()));
        return path;
    }

private:
    fs::path path_;
};

// The card's frames of a straight run from PlayerStart, made as far as asked; or
// what dmdlrender --rate native wrote. Frames count from `start` on, as the output
// of a song started there does.
class Reference {
public:
    explicit Reference(const std::string& path, uint64_t start = 0) : song_(path, {}), start_(start) {
        song_.Start();
    }
    Reference(const std::string& path, const testsupport::Wav& rendered) : Reference(path) {
        frames_ = rendered.frames;
        fixed_ = true;
    }
    const int16_t* At(uint64_t frame, size_t frames) {
        frame += start_;
        if (fixed_) return frames_.size() >= 2 * (frame + frames) ? frames_.data() + 2 * frame : nullptr;
        if (frames_.size() < 2 * (frame + frames)) {
            const size_t have = frames_.size() / 2;
            const size_t more = size_t(frame + frames) - have + 44100;
            frames_.resize(2 * (have + more));
            song_.Machine().Run(more, frames_.data() + 2 * have);
        }
        return frames_.data() + 2 * frame;
    }

private:
    testsupport::SongMachine song_;
    uint64_t start_ = 0;
    std::vector<int16_t> frames_;
    bool fixed_ = false;
};

struct TapBlock {
    uint64_t frame;
    uint32_t machine;
    std::vector<int16_t> data;
    size_t Frames() const { return data.size() / 2; }
};

std::vector<TapBlock> ReadTap(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<TapBlock> blocks;
    for (;;) {
        uint8_t h[16];
        if (!in.read(reinterpret_cast<char*>(h), 16)) break;
        TapBlock b;
        b.frame = 0;
        for (int i = 7; i >= 0; --i) b.frame = (b.frame << 8) | h[i];
        b.machine = uint32_t(h[8] | h[9] << 8 | h[10] << 16 | uint32_t(h[11]) << 24);
        const uint32_t n = uint32_t(h[12] | h[13] << 8 | h[14] << 16 | uint32_t(h[15]) << 24);
        b.data.resize(2 * size_t(n));
        if (!in.read(reinterpret_cast<char*>(b.data.data()), std::streamsize(4 * size_t(n)))) break;
        blocks.push_back(std::move(b));
    }
    return blocks;
}

// How dmdl is started on its terminal.
enum class Way {
    Leader,         // the terminal's session leader, as with `exec dmdl` (no job control)
    Job,            // a job in the foreground, as a shell starts it
    BackgroundJob,  // a job started with &
    StdinNull,      // the leader, standard input from /dev/null
    NoTerminal,     // standard output on the terminal, no controlling terminal
};

// dmdl on a pseudo-terminal of its own.
class Player {
public:
    // A job runs under a stand-in for the shell (the session leader), which gives
    // it the terminal on SIGUSR1 (fg) and takes it back on SIGUSR2 (bg).
    Player(const Folder& folder, std::vector<std::string> args,
           const std::map<std::string, std::string>& env = {}, Way way = Way::Leader)
        : device_(folder / "device.raw"), tap_(folder / "tap.raw") {
        struct winsize size {};
        size.ws_col = 100;
        size.ws_row = 30;
        pid_ = forkpty(&fd_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILE", device_.c_str(), 1);
            setenv("DMDL_CARD_TAP", tap_.c_str(), 1);
            for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            alarm(60);  // a hang ends as a signal, not as a stuck test
            if (way == Way::Job || way == Way::BackgroundJob)
                RunAsJob(folder / "job.pid", way == Way::BackgroundJob);
            if (way == Way::StdinNull || way == Way::NoTerminal) dup2(open("/dev/null", O_RDONLY), 0);
            if (way == Way::NoTerminal) {
                // The leader letting go of its terminal hangs up its own group.
                signal(SIGHUP, SIG_IGN);
                ioctl(1, TIOCNOTTY);
                signal(SIGHUP, SIG_DFL);
            }
            std::vector<char*> argv;
            std::string program = DMDL_BINARY_DIR "/dmdl";
            argv.push_back(program.data());
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        tcgetattr(fd_, &before_);
    }
    // In the pseudo-terminal's session leader: forks the job and waits for it as a
    // shell does; the job goes on to exec dmdl.
    static void RunAsJob(const std::string& pidFile, bool background) {
        signal(SIGTTOU, SIG_IGN);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            if (!background) tcsetpgrp(0, getpid());
            signal(SIGTTOU, SIG_DFL);
            return;
        }
        setpgid(job, job);
        if (!background) tcsetpgrp(0, job);
        theJob = job;
        struct sigaction action {};
        action.sa_flags = SA_RESTART;
        // The continue comes before the terminal: a player that looks for the
        // foreground only when continued never finds it.
        action.sa_handler = [](int s) {
            kill(-theJob, SIGCONT);
            const struct timespec later = {0, 100'000'000};
            nanosleep(&later, nullptr);
            tcsetpgrp(0, s == SIGUSR1 ? theJob : getpgrp());
        };
        sigaction(SIGUSR1, &action, nullptr);
        sigaction(SIGUSR2, &action, nullptr);
        std::ofstream(pidFile) << job;
        int status = 0;
        while (waitpid(job, &status, WUNTRACED | WCONTINUED) == job) {
            if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
            if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
            if (WIFSTOPPED(status)) tcsetpgrp(0, getpgrp());  // a stopped job gives the terminal back
        }
        _exit(126);
    }
    static inline pid_t theJob = 0;
    static pid_t JobPid(const Folder& folder) {
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(folder / "job.pid");
            pid_t pid = 0;
            if (in >> pid && pid > 0) return pid;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    // The state letter of a process, as /proc shows it.
    static char State(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    }

    ~Player() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    // Reads the screen for a while.
    void Pump(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buffer[4096];
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                if (n <= 0) {  // the player has closed the terminal
                    std::this_thread::sleep_until(end);
                    return;
                }
                screen_.append(buffer, size_t(n));
            }
        }
    }
    // Waits until the display shows a position.
    bool WaitForDisplay() {
        for (int i = 0; i < 500 && !Position(); ++i) Pump(10ms);
        return Position().has_value();
    }
    void Keys(const std::string& keys) {
        ASSERT_EQ(write(fd_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    void Signal(int signal) { kill(pid_, signal); }
    bool Running() const {
        siginfo_t info{};
        return !exited_ && waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // The exit status, or 128 + the signal that ended it; -1 when it has not ended
    // in time. Without reading, the terminal's buffer stays as full as it is.
    int Wait(bool read = true, int tries = 3000) {
        int status = 0;
        for (int i = 0; i < tries; ++i) {
            if (read) {
                Pump(10ms);
            } else {
                std::this_thread::sleep_for(10ms);
            }
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                Pump(50ms);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    struct Position {
        int order, pattern, row;
    };
    // The position the display shows last.
    std::optional<Position> Position() const {
        // "order %3d/%-3d pattern %3d  row %3d"
        // The last one written whole: the newest may be cut off by the read.
        for (size_t at = screen_.rfind("order "); at != std::string::npos;
             at = at == 0 ? std::string::npos : screen_.rfind("order ", at - 1)) {
            struct Position p {};
            int count = 0;
            if (std::sscanf(screen_.c_str() + at, "order %d/%d pattern %d row %d", &p.order, &count,
                            &p.pattern, &p.row) == 4 &&
                screen_.find("\x1b[K", at) != std::string::npos)
                return p;
        }
        return std::nullopt;
    }
    void ForgetScreen() { screen_.clear(); }
    // The last whole screen drawn, its lines without the escapes around them.
    std::vector<std::string> LastScreen() const {
        const size_t end = screen_.rfind("\x1b[H");
        const size_t start = end == std::string::npos ? end : screen_.rfind("\x1b[H", end - 1);
        std::vector<std::string> lines;
        if (start == std::string::npos) return lines;
        const std::string text = screen_.substr(start + 3, end - start - 3);
        for (size_t at = 0; at < text.size();) {
            const size_t next = std::min(text.find("\x1b[K", at), text.size());
            std::string line = text.substr(at, next - at);
            while (!line.empty() && (line[0] == '\r' || line[0] == '\n')) line.erase(0, 1);
            lines.push_back(line);
            at = next + 3;
        }
        return lines;
    }
    void Resize(int columns, int rows) {
        struct winsize size {};
        size.ws_col = uint16_t(columns);
        size.ws_row = uint16_t(rows);
        ioctl(fd_, TIOCSWINSZ, &size);
    }
    const std::string& Screen() const { return screen_; }
    std::vector<TapBlock> Tap() const { return ReadTap(tap_); }
    uintmax_t DeviceBytes() const {
        std::error_code e;
        const uintmax_t n = fs::file_size(device_, e);
        return e ? 0 : n;
    }
    std::string DeviceBytesFrom(uintmax_t from) const {
        std::ifstream in(device_, std::ios::binary);
        in.seekg(std::streamoff(from));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    struct termios Before() const {
        return before_;
    }
    struct termios Now() const {
        struct termios t {};
        tcgetattr(fd_, &t);
        return t;
    }
    pid_t Pid() const { return pid_; }

private:
    std::string device_, tap_;
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string screen_;
    struct termios before_ {};
};

bool SameMode(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           a.c_cflag == b.c_cflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Every tapped block of machine m of the file equals the straight run at its frame,
// up to the song's end; silence follows it.
::testing::AssertionResult TapIsExact(const std::vector<TapBlock>& tap, Reference& ref, uint32_t m,
                                      uint64_t end = UINT64_MAX) {
    int blocks = 0;
    for (const TapBlock& b : tap) {
        if (b.machine != m) continue;
        blocks++;
        const size_t song = size_t(std::min<uint64_t>(b.Frames(), end > b.frame ? end - b.frame : 0));
        const int16_t* expected = ref.At(b.frame, song);
        if (expected == nullptr) return ::testing::AssertionFailure() << "no reference at frame " << b.frame;
        if (std::memcmp(b.data.data(), expected, song * 4) != 0)
            return ::testing::AssertionFailure() << "machine " << m << " differs at frame " << b.frame;
        if (std::any_of(b.data.begin() + std::ptrdiff_t(2 * song), b.data.end(),
                        [](int16_t v) { return v != 0; }))
            return ::testing::AssertionFailure()
                   << "machine " << m << " sounds after the end, at " << b.frame;
    }
    if (blocks == 0) return ::testing::AssertionFailure() << "machine " << m << " was never played";
    return ::testing::AssertionSuccess();
}

uint64_t FirstFrame(const std::vector<TapBlock>& tap, uint32_t m) {
    for (const TapBlock& b : tap)
        if (b.machine == m) return b.frame;
    return UINT64_MAX;
}

uint32_t LastMachine(const std::vector<TapBlock>& tap) { return tap.empty() ? 0 : tap.back().machine; }

// Where each straight stretch of the tap begins: a seek or another file starts one.
std::vector<uint64_t> Stretches(const std::vector<TapBlock>& tap) {
    std::vector<uint64_t> starts;
    for (size_t i = 0; i < tap.size(); ++i) {
        if (i == 0 || tap[i].machine != tap[i - 1].machine ||
            tap[i].frame != tap[i - 1].frame + tap[i - 1].Frames())
            starts.push_back(tap[i].frame);
    }
    return starts;
}

// Frames of the demo at its card rate; the display, the seek and the tap all count
// card frames from PlayerStart.
double DemoRate() {
    testsupport::SongMachine song(kDemo, {});
    return song.Machine().OutputRateHz();
}

// Where each order position of the demo's first pass begins, as the interrupt that
// reads its first row.
std::vector<std::pair<uint64_t, int>> DemoOrders() {
    testsupport::SongMachine song(kDemo, {});
    song.Start();
    std::vector<std::pair<uint64_t, int>> orders;
    int last = -1;
    while (orders.size() < 4) {
        if (!song.StepInterrupt()) continue;
        const int order = song.Player().engine.orderRead;
        if (order != last) orders.push_back({song.Frames(), order});
        last = order;
    }
    return orders;
}

// The keys, each judged by the tapped frames: what is played after it is exactly
// the straight run from where it says.
TEST(DmdlKeys, SeekForwardAndBackTenSecondsIsExact) {
    Folder folder;
    Player p(folder, {kDemo});
    ASSERT_TRUE(p.WaitForDisplay());
    p.Pump(300ms);
    p.Keys("\x1b[C");  // 10 s forward
    p.Pump(400ms);
    p.Keys("\x1b[D");  // and back
    p.Pump(400ms);
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    const std::vector<TapBlock> tap = p.Tap();
    const std::vector<uint64_t> stretches = Stretches(tap);
    ASSERT_EQ(stretches.size(), 3u);
    // What dmdlrender writes at the card's own rate.
    const std::string wav = folder / "reference.wav";
    const std::string render =
        DMDL_BINARY_DIR "/dmdlrender " + kDemo + " --rate native --seconds 20 -o " + wav + " 2>/dev/null";
    ASSERT_EQ(std::system(render.c_str()), 0);
    const testsupport::Wav rendered = testsupport::ReadWav(wav);
    ASSERT_TRUE(rendered.ok) << rendered.error;
    Reference ref(kDemo, rendered);
    EXPECT_TRUE(TapIsExact(tap, ref, 0));
    const double rate = DemoRate();
    const uint64_t forward = stretches[1], back = stretches[2];
    // From where the sound was, 10 s on, and 10 s back from there.
    EXPECT_GT(double(forward), 10 * rate);
    EXPECT_LT(double(forward), 12 * rate);
    EXPECT_GT(double(back), double(forward) - 10 * rate);
    EXPECT_LT(double(back), double(forward) - 9 * rate);
}

TEST(DmdlKeys, NextAndPreviousOrderStartAtTheOrdersFirstRow) {
    Folder folder;
    Player p(folder, {kDemo});
    ASSERT_TRUE(p.WaitForDisplay());
    p.Keys("\x1b[B");  // the next order position
    p.Pump(400ms);
    const auto afterDown = p.Position();
    p.Keys("\x1b[B");
    p.Pump(300ms);
    p.Keys("\x1b[A");  // back one
    p.Pump(300ms);
    const auto afterUp = p.Position();
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    const std::vector<std::pair<uint64_t, int>> orders = DemoOrders();
    const std::vector<TapBlock> tap = p.Tap();
    const std::vector<uint64_t> stretches = Stretches(tap);
    ASSERT_EQ(stretches.size(), 4u);
    Reference ref(kDemo);
    EXPECT_TRUE(TapIsExact(tap, ref, 0));
    EXPECT_EQ(stretches[1], orders[1].first);
    EXPECT_EQ(stretches[2], orders[2].first);
    EXPECT_EQ(stretches[3], orders[1].first);
    ASSERT_TRUE(afterDown && afterUp);
    EXPECT_EQ(afterDown->order, orders[1].second);
    EXPECT_EQ(afterUp->order, orders[1].second);
}

TEST(DmdlKeys, PauseHoldsThePositionAndTheDeviceGetsSilence) {
    Folder folder;
    Player p(folder, {kDemo});
    ASSERT_TRUE(p.WaitForDisplay());
    p.Pump(500ms);
    p.Keys(" ");
    p.Pump(300ms);  // the fade and the buffers in between
    const uint64_t tapBefore = p.Tap().size();
    const uintmax_t deviceBefore = p.DeviceBytes();
    const auto shown = p.Position();
    p.Pump(700ms);
    const uint64_t tapAfter = p.Tap().size();
    const std::string silence = p.DeviceBytesFrom(deviceBefore);
    const auto stillShown = p.Position();
    p.Keys(" ");
    p.Pump(300ms);
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(tapAfter, tapBefore) << "the machine ran on while paused";
    EXPECT_GT(silence.size(), 20000u) << "the device stopped";
    EXPECT_EQ(silence.find_first_not_of('\0'), std::string::npos) << "sound while paused";
    ASSERT_TRUE(shown && stillShown);
    EXPECT_EQ(shown->row, stillShown->row);
    const std::vector<TapBlock> tap = p.Tap();
    EXPECT_GT(tap.size(), tapAfter) << "it did not go on";
    Reference ref(kDemo);
    EXPECT_TRUE(TapIsExact(tap, ref, 0));
    // Nothing was left out: the blocks follow one another.
    for (size_t i = 1; i < tap.size(); ++i) ASSERT_EQ(tap[i].frame, tap[i - 1].frame + tap[i - 1].Frames());
}

TEST(DmdlKeys, NextAndPreviousFilePlayEachFromItsStart) {
    Folder folder;
    const std::string second = folder.Second();
    Player p(folder, {kDemo, second});
    ASSERT_TRUE(p.WaitForDisplay());
    // Each file is planned before it plays: the display says when it does.
    auto waitFor = [&](const std::string& text) {
        p.ForgetScreen();
        for (int i = 0; i < 500 && p.Screen().find(text) == std::string::npos; ++i) p.Pump(10ms);
        return p.Screen().find(text) != std::string::npos;
    };
    p.Keys("n");
    EXPECT_TRUE(waitFor("[2/2]"));
    p.Pump(200ms);
    p.Keys("b");
    EXPECT_TRUE(waitFor("[1/2]"));
    p.Pump(200ms);
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    const std::vector<TapBlock> tap = p.Tap();
    ASSERT_EQ(LastMachine(tap), 2u);
    Reference a(kDemo), b(second);
    EXPECT_TRUE(TapIsExact(tap, a, 0));
    EXPECT_TRUE(TapIsExact(tap, b, 1, FirstPassFrames(second)));
    EXPECT_TRUE(TapIsExact(tap, a, 2));
    EXPECT_EQ(FirstFrame(tap, 1), 0u);
    EXPECT_EQ(FirstFrame(tap, 2), 0u);
}

TEST(DmdlKeys, MutingEveryChannelSilencesTheVoices) {
    Folder folder;
    Player p(folder, {kDemo});
    ASSERT_TRUE(p.WaitForDisplay());
    p.Pump(1500ms);
    p.Keys("1234567890");
    p.Pump(200ms);
    const size_t muted = p.Tap().size();
    p.Pump(500ms);
    EXPECT_NE(p.Screen().find("muted"), std::string::npos);
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    const std::vector<TapBlock> tap = p.Tap();
    ASSERT_GT(tap.size(), muted + 10);
    // What is left once the analogue stage has settled: nothing that moves.
    int16_t lowest = INT16_MAX, highest = INT16_MIN;
    for (size_t i = muted + 5; i < tap.size(); ++i) {
        for (int16_t s : tap[i].data) {
            lowest = std::min(lowest, s);
            highest = std::max(highest, s);
        }
    }
    EXPECT_LE(highest - lowest, 2) << "a muted voice still sounds";
    // Before the keys, the song sounded.
    int16_t loud = 0;
    for (size_t i = 0; i < muted / 2; ++i)
        for (int16_t s : tap[i].data) loud = std::max<int16_t>(loud, int16_t(std::abs(s)));
    EXPECT_GT(loud, 1000);
}

TEST(DmdlOptions, StartBeginsWhereTheSongFirstReachesTheOrder) {
    Folder folder;
    Player p(folder, {"--start", "2", kDemo});
    ASSERT_TRUE(p.WaitForDisplay());
    p.Pump(300ms);
    const auto shown = p.Position();
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    const std::vector<std::pair<uint64_t, int>> orders = DemoOrders();
    const std::vector<TapBlock> tap = p.Tap();
    // The output's first frame is the order's first.
    Reference ref(kDemo, orders[2].first);
    EXPECT_EQ(FirstFrame(tap, 0), 0u);
    EXPECT_TRUE(TapIsExact(tap, ref, 0));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->order, orders[2].second);
}

// The display shows the row that is being heard: within one row of what the device
// has taken so far.
TEST(DmdlDisplay, ShowsTheRowTheDeviceIsPlaying) {
    Folder folder;
    Player p(folder, {kDemo});
    ASSERT_TRUE(p.WaitForDisplay());
    // Every row the demo reads, in order, with its frame.
    testsupport::SongMachine song(kDemo, {});
    song.Start();
    std::vector<std::pair<uint64_t, std::pair<int, int>>> rows;
    while (song.Frames() < uint64_t(8 * song.Machine().OutputRateHz())) {
        if (song.StepInterrupt())
            rows.push_back({song.Frames(), {song.Player().engine.orderRead, song.Player().engine.rowRead}});
    }
    const double cardPerDeviceByte = song.Machine().OutputRateHz() / 48000.0 / 8;
    auto indexAt = [&](uint64_t frame) {
        int at = 0;
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].first <= frame) at = int(i);
        return at;
    };
    // Each look takes the device's count just before and after a redraw.
    int looks = 0;
    for (int attempt = 0; attempt < 100 && looks < 6; ++attempt) {
        const uintmax_t before = p.DeviceBytes();
        p.ForgetScreen();
        p.Pump(50ms);
        const uintmax_t after = p.DeviceBytes();
        const auto shown = p.Position();
        if (!shown) continue;  // no redraw in between
        looks++;
        const int first = indexAt(uint64_t(double(before) * cardPerDeviceByte));
        const int last = indexAt(uint64_t(double(after) * cardPerDeviceByte));
        int shownIndex = -1;
        for (int i = std::max(0, first - 3); i < std::min<int>(int(rows.size()), last + 4); ++i)
            if (rows[size_t(i)].second == std::make_pair(shown->order, shown->row)) shownIndex = i;
        ASSERT_GE(shownIndex, 0) << "shows order " << shown->order << " row " << shown->row;
        EXPECT_GE(shownIndex, first - 1);
        EXPECT_LE(shownIndex, last + 1);
        p.Pump(200ms);
    }
    EXPECT_EQ(looks, 6);
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
}

// Every way out puts the terminal back as it was, and ends as asked: by the key, or
// by the signal itself once the terminal is back.
struct WayOut {
    const char* name;
    int signal;  // 0: the q key
    int status;
    bool congested = false;  // the screen is not read for a while first
};

class DmdlWayOut : public ::testing::TestWithParam<WayOut> {};

TEST_P(DmdlWayOut, PutsTheTerminalBack) {
    const WayOut& way = GetParam();
    Folder folder;
    Player p(folder, {kDemo});
    ASSERT_TRUE(p.WaitForDisplay());
    EXPECT_FALSE(SameMode(p.Now(), p.Before())) << "the player did not take the terminal";
    EXPECT_EQ(p.Now().c_iflag & IXON, 0u) << "flow control is on";
    // A screen that takes nothing more: the player neither waits for it nor stops.
    if (way.congested) std::this_thread::sleep_for(1500ms);
    if (way.signal == 0) {
        p.Keys("q");
    } else {
        p.Signal(way.signal);
    }
    EXPECT_EQ(p.Wait(!way.congested, 300), way.status);
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
    p.Pump(50ms);
    if (!way.congested) {
        EXPECT_NE(p.Screen().rfind("\x1b[?1049l"), std::string::npos) << "the screen was not given back";
    }
}

#define SIGNAL_WAY(s) \
    WayOut { #s, s, 128 + s }
INSTANTIATE_TEST_SUITE_P(Each, DmdlWayOut,
                         ::testing::Values(WayOut{"q", 0, 0}, SIGNAL_WAY(SIGHUP), SIGNAL_WAY(SIGINT),
                                           SIGNAL_WAY(SIGQUIT), SIGNAL_WAY(SIGTERM), SIGNAL_WAY(SIGUSR1),
                                           SIGNAL_WAY(SIGUSR2), SIGNAL_WAY(SIGALRM), SIGNAL_WAY(SIGVTALRM),
                                           SIGNAL_WAY(SIGPROF), SIGNAL_WAY(SIGXCPU), SIGNAL_WAY(SIGXFSZ),
                                           SIGNAL_WAY(SIGPWR), WayOut{"qOnAFullScreen", 0, 0, true},
                                           WayOut{"SIGTERMOnAFullScreen", SIGTERM, 128 + SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });
#undef SIGNAL_WAY

// Keys that a terminal's own settings would take: ctrl-S (flow control) stops
// nothing, ctrl-Z where there is no shell to stop into is said and ignored.
TEST(DmdlKeys, CtrlSAndCtrlZWithoutAShellStopNothing) {
    Folder folder;
    Player p(folder, {kDemo});
    ASSERT_TRUE(p.WaitForDisplay());
    p.Keys("\x13");  // ctrl-S
    p.Pump(200ms);
    p.ForgetScreen();
    EXPECT_TRUE(p.WaitForDisplay()) << "the display stopped";
    p.Keys("\x1a");  // ctrl-Z
    p.Pump(300ms);
    EXPECT_NE(p.Screen().find("no shell here to stop into"), std::string::npos);
    EXPECT_FALSE(SameMode(p.Now(), p.Before())) << "the terminal was given back for a stop that never came";
    p.ForgetScreen();
    p.Keys("\x1b[B");  // a key after it is still a key
    p.Pump(300ms);
    const std::vector<std::pair<uint64_t, int>> orders = DemoOrders();
    ASSERT_TRUE(p.Position());
    EXPECT_EQ(p.Position()->order, orders[1].second);
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
}

// An arrow cut between two reads is an arrow, not Esc, however many came before it.
TEST(DmdlKeys, EscapeSequencesCutBetweenReadsStayKeys) {
    Folder folder;
    Player p(folder, {kDemo});
    // Arrows pressed while the song is planned wait in the terminal together, more
    // than one read takes, and each is a seek (to the start) that takes a while.
    std::string ups;
    for (int i = 0; i < 40; ++i) ups += "\x1b[A";
    for (int i = 0; i < 500 && SameMode(p.Now(), p.Before()); ++i) p.Pump(2ms);
    p.Keys(ups);
    ASSERT_TRUE(p.WaitForDisplay());
    p.Pump(1000ms);
    ASSERT_TRUE(p.Running()) << "a key was taken for Esc";
    // One cut in time, over a slow line.
    p.Keys("\x1b");
    p.Pump(20ms);
    p.Keys("[");
    p.Pump(20ms);
    p.Keys("B");
    p.Pump(500ms);
    ASSERT_TRUE(p.Running()) << "a key was taken for Esc";
    const std::vector<std::pair<uint64_t, int>> orders = DemoOrders();
    ASSERT_TRUE(p.Position());
    EXPECT_EQ(p.Position()->order, orders[1].second);
    p.Keys("\x1b");  // Esc alone still quits
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
}

TEST(DmdlStop, StopGivesTheTerminalBackAndContinueTakesItAgain) {
    Folder folder;
    Player p(folder, {kDemo}, {}, Way::Job);
    const pid_t job = Player::JobPid(folder);
    ASSERT_GT(job, 0);
    ASSERT_TRUE(p.WaitForDisplay());
    kill(job, SIGTSTP);
    for (int i = 0; i < 300 && Player::State(job) != 'T'; ++i) p.Pump(10ms);
    ASSERT_EQ(Player::State(job), 'T') << "it did not stop";
    p.Pump(100ms);
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
    EXPECT_NE(p.Screen().rfind("\x1b[?1049l"), std::string::npos) << "the screen was not given back";
    p.ForgetScreen();
    p.Signal(SIGUSR1);  // fg
    EXPECT_TRUE(p.WaitForDisplay()) << "the display did not come back";
    EXPECT_FALSE(SameMode(p.Now(), p.Before()));
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
}

// In the background it plays and leaves the terminal alone; in the foreground the
// display and the keys are back, whichever way it got to either.
struct Background {
    const char* name;
    bool startedThere;  // with &, or else ctrl-Z and bg
};

class DmdlBackground : public ::testing::TestWithParam<Background> {};

TEST_P(DmdlBackground, PlaysQuietlyThenTakesTheTerminalOnFg) {
    Folder folder;
    Player p(folder, {kDemo}, {}, GetParam().startedThere ? Way::BackgroundJob : Way::Job);
    const pid_t job = Player::JobPid(folder);
    ASSERT_GT(job, 0);
    if (!GetParam().startedThere) {
        ASSERT_TRUE(p.WaitForDisplay());
        kill(job, SIGTSTP);
        for (int i = 0; i < 300 && Player::State(job) != 'T'; ++i) p.Pump(10ms);
        ASSERT_EQ(Player::State(job), 'T') << "it did not stop";
        p.Signal(SIGUSR2);  // bg
    }
    // The plan and the start.
    for (int i = 0; i < 500 && p.Tap().empty(); ++i) p.Pump(10ms);
    const size_t tapBefore = p.Tap().size();
    p.ForgetScreen();
    p.Keys("x");  // the shell's, not the player's
    p.Pump(700ms);
    EXPECT_GT(p.Tap().size(), tapBefore) << "it does not play in the background";
    EXPECT_NE(Player::State(job), 'T') << "it stopped in the background";
    EXPECT_EQ(p.Screen(), "x") << "it wrote to the terminal from the background";
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
    p.Signal(SIGUSR1);  // fg
    EXPECT_TRUE(p.WaitForDisplay()) << "the display did not come back";
    EXPECT_FALSE(SameMode(p.Now(), p.Before())) << "the keys did not come back";
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
}

INSTANTIATE_TEST_SUITE_P(Each, DmdlBackground,
                         ::testing::Values(Background{"StartedWithAmpersand", true},
                                           Background{"StoppedThenBg", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Standard input that is not a terminal: the keys come from the controlling
// terminal; with none, the display comes without keys and says so.
TEST(DmdlInput, KeysFromTheControllingTerminalWhenStdinIsNotOne) {
    Folder folder;
    Player p(folder, {kDemo}, {}, Way::StdinNull);
    ASSERT_TRUE(p.WaitForDisplay());
    EXPECT_FALSE(SameMode(p.Now(), p.Before())) << "the keys' terminal was not taken";
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
}

TEST(DmdlInput, WithoutAControllingTerminalTheDisplaySaysThereAreNoKeys) {
    Folder folder;
    Player p(folder, {kDemo}, {}, Way::NoTerminal);
    ASSERT_TRUE(p.WaitForDisplay());
    EXPECT_NE(p.Screen().find("no keys"), std::string::npos);
    EXPECT_TRUE(SameMode(p.Now(), p.Before()));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 128 + SIGTERM);
    EXPECT_NE(p.Screen().rfind("\x1b[?1049l"), std::string::npos) << "the screen was not given back";
}

// Names and titles never act on the terminal: escape sequences and bidirectional
// overrides are shown escaped. A file that fails is said once at the end, however
// often it was passed.
TEST(DmdlDisplay, NamesAreEscapedAndAFailureIsSaidOnce) {
    Folder folder;
    const std::string named = folder.Second("x\x1b]0;owned\x07\xe2\x80\xae.mdl", "ti\x01tle");
    const std::string other = folder.Second();
    const std::string broken = folder / "broken.mdl";
    std::ofstream(broken) << "not a module";
    Player p(folder, {named, broken, other});
    ASSERT_TRUE(p.WaitForDisplay());
    p.Pump(200ms);
    EXPECT_NE(p.Screen().find("x\\x1B]0;owned\\x07\\u202E.mdl"), std::string::npos);
    EXPECT_NE(p.Screen().find("\"ti\\x01tle\""), std::string::npos) << "the title's control byte";
    for (const char* key : {"n", "b", "n", "b"}) {
        p.Keys(key);
        p.Pump(400ms);
    }
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 1) << "a file did not play";
    const std::string& screen = p.Screen();
    EXPECT_EQ(screen.find("\x1b]0;"), std::string::npos) << "a name set the window title";
    EXPECT_EQ(screen.find("\xe2\x80\xae"), std::string::npos) << "a name turned the line around";
    const std::string atExit = screen.substr(screen.rfind("\x1b[?1049l"));
    const std::string said = "dmdl: " + broken + ": ";
    const size_t first = atExit.find(said);
    ASSERT_NE(first, std::string::npos) << atExit;
    EXPECT_EQ(atExit.find(said, first + 1), std::string::npos) << atExit;
}

// What a small screen leaves out, it says, and the keys scroll to it; channels are
// numbered from 1 everywhere; a solo of a channel the song lacks is said and does
// nothing; a second solo gives back the mutes from before the first.
struct Screenful {
    const char* name;
    int channels;  // of the song played; 0: the demo's 10
    int columns, rows;
    const char* keys;
    std::vector<std::string> shown;     // each on a line of the last screen ("^": at its start)
    std::vector<std::string> notShown;  // on none
    std::vector<int> muted = {};        // the channels shown muted, all of them
    std::vector<std::string> options = {"--loop"};
};

class DmdlScreen : public ::testing::TestWithParam<Screenful> {};

TEST_P(DmdlScreen, ShowsWhatFitsAndSaysWhatDoesNot) {
    const Screenful& c = GetParam();
    Folder folder;
    const std::string song = c.channels == 0 ? kDemo : folder.Second("wide.mdl", "wide", c.channels);
    std::vector<std::string> args = c.options;
    args.push_back(song);
    Player p(folder, args);
    p.Resize(c.columns, c.rows);
    ASSERT_TRUE(p.WaitForDisplay());
    for (const char* k = c.keys; *k != 0; ++k) {
        p.Keys(std::string(1, *k));
        p.Pump(150ms);
    }
    p.Pump(300ms);
    const std::vector<std::string> lines = p.LastScreen();
    EXPECT_EQ(int(lines.size()), c.rows);
    auto onALine = [&](const std::string& text) {
        for (const std::string& l : lines) {
            if (text[0] == '^' ? l.rfind(text.substr(1), 0) == 0 : l.find(text) != std::string::npos)
                return true;
        }
        return false;
    };
    std::vector<int> muted;
    for (const std::string& l : lines) {
        if (l.size() > 6 && l.ends_with(" muted")) muted.push_back(std::atoi(l.c_str()));
    }
    EXPECT_EQ(muted, c.muted);
    std::string screen;
    for (const std::string& l : lines) screen += l + "\n";
    for (const std::string& text : c.shown) EXPECT_TRUE(onALine(text)) << text << " in\n" << screen;
    for (const std::string& text : c.notShown) EXPECT_FALSE(onALine(text)) << text << " in\n" << screen;
    p.Keys("q");
    EXPECT_EQ(p.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Each, DmdlScreen,
    ::testing::Values(
        Screenful{
            "HiddenChannelsCounted", 32, 80, 24, "", {"16 of 32 channels not shown", "^ 16 "}, {"^ 17 "}},
        Screenful{"ScrolledSideways",
                  32,
                  80,
                  24,
                  ">>>>",
                  {"^ 17 ", "^ 32 ", "16 of 32 channels not shown"},
                  {"^ 16 "}},
        Screenful{"PatternViewHeadedByChannel",
                  32,
                  80,
                  24,
                  "p>",
                  {"|ch 5 ", "28 of 32 channels not shown"},
                  {"|ch 4 "}},
        Screenful{"HelpKeepsItsQuitLine", 0, 60, 15, "?", {"q / Esc    quit", "< / >"}, {}},
        Screenful{"AllChannelsNoneHidden", 0, 100, 30, "", {"^ 10 "}, {"not shown"}},
        Screenful{"SoloOfAChannelTheSongLacks", 1, 100, 30, "s2", {"the song has no channel 2"}, {}},
        Screenful{"SecondSoloGivesTheMutesBack", 0, 100, 30, "1s3s3", {}, {}, {1}},
        Screenful{"SoloMutesTheOthers", 0, 100, 30, "1s3", {}, {}, {1, 2, 4, 5, 6, 7, 8, 9, 10}},
        Screenful{"LoopShowsThePass", 0, 100, 30, "", {"pass 1  0:0"}, {}},
        Screenful{"StartAtATime", 0, 100, 30, "", {"0:30 / 1:02"}, {}, {}, {"--start", "0:30"}},
        Screenful{"SoloBesideMute",
                  0,
                  100,
                  30,
                  "",
                  {},
                  {},
                  {1, 2, 5, 6, 7, 8, 9, 10},
                  {"--mute", "1", "--solo", "3-4"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Folders, playlists and the list's order: one line per file played, as the
// player says it without a display.
struct Listing {
    const char* name;
    std::vector<std::string> args;   // relative to the test's folder
    std::vector<std::string> files;  // the lines' names, relative to it, in order
    int status = 0;
    const char* said = "";  // on stderr
    bool sorted = false;    // the order is random: compared sorted
    bool repeats = false;   // for ever: stopped after 3 s, the files over and over until then
};

class DmdlLists : public ::testing::TestWithParam<Listing> {};

TEST_P(DmdlLists, PlayWhatTheArgumentsName) {
    const Listing& c = GetParam();
    Folder folder;
    fs::create_directories(folder / "lib/sub");
    fs::create_directories(folder / "empty");
    folder.Second("lib/a.mdl");
    folder.Second("lib/b.mdl");
    folder.Second("lib/sub/c.mdl");
    folder.Second("lib/x.dat");  // a module by its first bytes, whatever its name
    std::ofstream(folder / "lib/notes.txt") << "not a module\n";
    std::ofstream(folder / "list.m3u") << "# a playlist\r\nlib/b.mdl\r\n\r\n  lib/sub\r\nhttp://x/y.mdl\n";
    std::string command =
        "cd " + folder / "" +
        " && SDL_AUDIODRIVER=disk SDL_DISKAUDIODELAY=0 SDL_DISKAUDIOFILE=/dev/null timeout " +
        (c.repeats ? "3 " : "20 ") + DMDL_BINARY_DIR "/dmdl --seconds 0.1";
    for (const std::string& a : c.args) command += " " + a;
    command += " </dev/null >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), c.repeats ? 124 : c.status);
    std::ifstream out(folder / "out.txt"), err(folder / "err.txt");
    std::vector<std::string> played;
    for (std::string line; std::getline(out, line);) played.push_back(line.substr(0, line.find("  ")));
    const std::string said((std::istreambuf_iterator<char>(err)), {});
    std::vector<std::string> expected = c.files;
    if (c.repeats) {
        EXPECT_GE(played.size(), 2 * expected.size());
        for (size_t i = expected.size(); i < played.size(); ++i)
            expected.push_back(c.files[i % c.files.size()]);
    }
    if (c.sorted) {
        std::sort(played.begin(), played.end());
        std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(played, expected);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Each, DmdlLists,
    ::testing::Values(
        Listing{"FolderSorted", {"lib"}, {"lib/a.mdl", "lib/b.mdl", "lib/x.dat"}},
        Listing{
            "FolderWithSubfolders", {"-r", "lib"}, {"lib/a.mdl", "lib/b.mdl", "lib/sub/c.mdl", "lib/x.dat"}},
        Listing{"Playlist", {"list.m3u"}, {"lib/b.mdl", "lib/sub/c.mdl"}, 1, "http://x/y.mdl is not a file"},
        Listing{"EmptyFolder", {"empty"}, {}, 1, "dmdl: empty: no modules in it"},
        Listing{"Shuffled",
                {"--shuffle", "-r", "lib"},
                {"lib/a.mdl", "lib/b.mdl", "lib/sub/c.mdl", "lib/x.dat"},
                0,
                "",
                true},
        Listing{"RepeatedUntilStopped",
                {"--repeat", "lib/b.mdl", "lib/sub/c.mdl"},
                {"lib/b.mdl", "lib/sub/c.mdl"},
                0,
                "",
                false,
                true}),
    [](const auto& info) { return std::string(info.param.name); });

// The sound device by name: SDL's disk driver has one, and takes the name it is
// opened with as the file to write.
TEST(DmdlDevice, ListedDevicesAndTheOneNamedIsUsed) {
    Folder folder;
    const std::string out = folder / "out.txt", named = folder / "named.raw";
    const std::string list = "SDL_AUDIODRIVER=disk " DMDL_BINARY_DIR "/dmdl --list-devices >" + out;
    EXPECT_EQ(WEXITSTATUS(std::system(list.c_str())), 0);
    std::ifstream listed(out);
    const std::string names((std::istreambuf_iterator<char>(listed)), {});
    EXPECT_EQ(names, "System audio output device\n");
    const std::string play = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=" + folder / "default.raw" +
                             " timeout 20 " DMDL_BINARY_DIR "/dmdl --seconds 0.3 --device " + named + " " +
                             folder.Second() + " </dev/null >/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(play.c_str())), 0);
    std::error_code e;
    EXPECT_GT(fs::file_size(named, e), 10000u) << "the named device got nothing";
    EXPECT_FALSE(fs::exists(folder / "default.raw")) << "the default device was opened";
}

// A device that goes away: the disk device writes into a pipe whose reader leaves
// and comes back a second and a half later. The sound goes on where it stopped.
TEST(DmdlDevice, ALostDeviceIsSaidOnceAndOpenedAgainWhereTheSoundStopped) {
    Folder folder;
    const std::string fifo = folder / "device.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Player p(folder, {kDemo}, {{"SDL_DISKAUDIOFILE", fifo}});
    auto drain = [&](std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < end) {
            while (read(reader, buffer, sizeof buffer) > 0) {
            }
            p.Pump(10ms);
        }
    };
    // The plan, however long it takes, then a second of sound.
    for (int i = 0; i < 100 && !p.Position(); ++i) drain(50ms);
    drain(1000ms);
    ASSERT_TRUE(p.Position());
    close(reader);  // the device's next write fails
    p.Pump(1500ms);
    const size_t during = p.Tap().size();
    p.Pump(500ms);
    EXPECT_EQ(p.Tap().size(), during) << "the machine ran on without a device";
    EXPECT_NE(p.Screen().find("Sound device lost"), std::string::npos)
        << p.Screen().substr(p.Screen().size() - 3000);
    reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    drain(2000ms);
    EXPECT_NE(p.Screen().find("Sound device back"), std::string::npos);
    p.Keys("q");
    drain(200ms);
    EXPECT_EQ(p.Wait(), 0);
    close(reader);
    const std::vector<TapBlock> tap = p.Tap();
    EXPECT_GT(tap.size(), during + 20) << "the sound did not come back";
    for (size_t i = 1; i < tap.size(); ++i) ASSERT_EQ(tap[i].frame, tap[i - 1].frame + tap[i - 1].Frames());
    Reference ref(kDemo);
    EXPECT_TRUE(TapIsExact(tap, ref, 0));
}

// Without a terminal: one line per file with its name and length, and the files
// that do not load named with the reason.
TEST(DmdlNoDisplay, OneLinePerFileAndTheFailuresNamed) {
    Folder folder;
    const std::string missing = folder / "missing.mdl";
    const std::string second = folder.Second();
    const std::string out = folder / "out.txt", err = folder / "err.txt";
    const std::string command =
        std::string("SDL_AUDIODRIVER=disk SDL_DISKAUDIODELAY=0 SDL_DISKAUDIOFILE=/dev/null ") +
        DMDL_BINARY_DIR "/dmdl " + missing + " " + second + " </dev/null >" + out + " 2>" + err;
    const int status = std::system(command.c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::ifstream o(out), e(err);
    const std::string printed((std::istreambuf_iterator<char>(o)), {});
    const std::string errors((std::istreambuf_iterator<char>(e)), {});
    int minutes = -1, seconds = -1, hundredths = -1;
    const std::string line = second + "  ";
    EXPECT_TRUE(printed.rfind(line, 0) == 0 &&
                std::sscanf(printed.c_str() + line.size(), "%d:%2d.%2d", &minutes, &seconds, &hundredths) ==
                    3 &&
                printed.find('\n') == printed.size() - 1)
        << printed;
    EXPECT_NE(errors.find("dmdl: " + missing + ": No such file or directory"), std::string::npos) << errors;

    // Without a device it says so as its own message and waits for one.
    const std::string noDevice = std::string("SDL_AUDIODRIVER=none timeout 2 ") + DMDL_BINARY_DIR "/dmdl " +
                                 second + " </dev/null >/dev/null 2>" + err;
    std::system(noDevice.c_str());
    std::ifstream e2(err);
    const std::string said((std::istreambuf_iterator<char>(e2)), {});
    EXPECT_EQ(said.rfind("dmdl: No sound: ", 0), 0u) << said;

    // The length is what plays: with --start, from there to the end of the pass it
    // falls in (the song is cut there, not turned round).
    auto lengthShown = [&](const std::string& options) {
        // Ended as soon as the line is out, however long the plan before it took.
        const std::string run =
            "rm -f " + out +
            "; SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null timeout 20 " DMDL_BINARY_DIR "/dmdl " +
            options + " " + kDemo + " </dev/null >" + out +
            " 2>/dev/null & p=$!; for i in $(seq 400); do [ -s " + out +
            " ] && break; sleep 0.05; done; kill $p; wait $p 2>/dev/null";
        std::system(run.c_str());
        std::ifstream shown(out);
        const std::string text((std::istreambuf_iterator<char>(shown)), {});
        int m = -1, s = -1, c = -1;
        std::sscanf(text.c_str() + text.find("  "), "%d:%2d.%2d", &m, &s, &c);
        return (m * 60 + s) * 100 + c;
    };
    // Every pass is planned before the sound starts: too many are refused, not planned for ever.
    const std::string tooMany =
        "timeout 10 " DMDL_BINARY_DIR "/dmdl --loops 1000000 " + kDemo + " </dev/null >/dev/null 2>" + err;
    EXPECT_EQ(WEXITSTATUS(std::system(tooMany.c_str())), 2);
    // A signal while a thousand passes are planned ends it as it would later (the outer
    // timeout's 124 means it did not listen).
    const std::string planning = "timeout 5 timeout --preserve-status -s TERM 0.5 " DMDL_BINARY_DIR
                                 "/dmdl --no-display --loops 1000 " +
                                 kDemo + " </dev/null >/dev/null 2>" + err;
    EXPECT_EQ(WEXITSTATUS(std::system(planning.c_str())), 143);

    const int whole = lengthShown(""), fromLast = lengthShown("--start 7");
    EXPECT_GT(whole, 6000);
    EXPECT_GT(fromLast, 0);
    EXPECT_LT(fromLast, whole);
}

}  // namespace
