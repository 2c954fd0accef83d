// The host program as a user runs it: in a folder of its own, with its output,
// exit status and keyboard input seen from outside; on a pseudo-terminal, what its
// signals leave of the terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tools/modulewriter/module_builder.h"

namespace {

namespace fs = std::filesystem;
using modulewriter::Bytes;
using modulewriter::ModuleBuilder;

struct Outcome {
    bool exited = false;
    int status = -1;
    std::string out;
};

// A folder that is removed again when the test ends.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "dmdlplay-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    std::string File(const char* name) const { return (path_ / name).string(); }
    void Put(const Bytes& module) const {
        FILE* f = std::fopen((path_ / "kobalund.mdl").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!module.empty()) std::fwrite(module.data(), 1, module.size(), f);
        std::fclose(f);
    }

private:
    fs::path path_;
};

struct Child {
    pid_t pid = -1;
    int out = -1;
};

// Starts dmdlplay in the folder with the given standard input; stderr goes to
// errPath when given. The sound library's environment comes from audioEnv.
Child Spawn(const Folder& folder, int stdinFd, const std::string& errPath = "/dev/null",
            const char* audioDriver = "dummy", const char* audioDevice = nullptr) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdinFd, 0);
        dup2(out[1], 1);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        close(out[0]);
        if (chdir(folder.path().c_str()) != 0) _exit(126);
        setenv("SDL_AUDIODRIVER", audioDriver, 1);
        if (audioDevice) setenv("AUDIODEV", audioDevice, 1);
        alarm(30);  // a hang ends as a signal, not as a stuck test
        execl(DMDL_BINARY_DIR "/dmdlplay", "dmdlplay", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    return {pid, out[0]};
}

struct Ended {
    bool bySignal = false;
    int signal = 0;
};
Ended Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return {};
    return {WIFSIGNALED(status), WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

Outcome Finish(const Child& child) {
    Outcome outcome;
    char buffer[256];
    ssize_t n;
    while ((n = read(child.out, buffer, sizeof buffer)) > 0) outcome.out.append(buffer, size_t(n));
    close(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    outcome.exited = WIFEXITED(status);
    outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
    return outcome;
}

Outcome RunDmdlplay(const Folder& folder, int stdinFd) { return Finish(Spawn(folder, stdinFd)); }

Outcome RunWithNoInput(const Folder& folder) {
    const int null = open("/dev/null", O_RDONLY);
    Outcome outcome = RunDmdlplay(folder, null);
    close(null);
    return outcome;
}

TEST(Dmdlplay, EmptyFolderPrintsTheLoadErrorAndExitsWithZero) {
    Folder folder;
    const Outcome outcome = RunWithNoInput(folder);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "Error while loading!\r\n");
}

TEST(Dmdlplay, PlaysUntilAKeyAndLeavesTheKeyForTheShell) {
    Folder folder;
    folder.Put(ModuleBuilder(1).Build());
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "q", 1), 1);
    const Outcome outcome = RunDmdlplay(folder, in[0]);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    close(in[1]);
    char key = 0;
    EXPECT_EQ(read(in[0], &key, 1), 1);
    EXPECT_EQ(key, 'q');
    close(in[0]);
}

TEST(Dmdlplay, AnyFileNamedLikeTheModuleEndsInAMessageOrPlays) {
    std::mt19937 random(7);
    std::vector<Bytes> files = {
        {},
        {'D', 'M', 'D', 'L'},
        ModuleBuilder(2).Build(),
        ModuleBuilder(1).Chunk("IN", 0x80000000u, {}).Chunk("IN", {1, 2, 3}).Build(),
        ModuleBuilder(1).Chunk("PA", 0xFFFFFFFFu, {1}).Chunk("TR", {}).Build(),
        ModuleBuilder(1).Chunk("IS", {}).Chunk("SA", {}).Chunk("II", {}).Chunk("VE", {}).Build(),
    };
    for (int i = 0; i < 4; ++i) {
        Bytes noise = ModuleBuilder(i % 2).Build();
        for (int j = 0; j < 3000; ++j) noise.push_back(uint8_t(random()));
        files.push_back(noise);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        Folder folder;
        folder.Put(files[i]);
        const Outcome outcome = RunWithNoInput(folder);
        EXPECT_TRUE(outcome.exited) << "file " << i;
        EXPECT_EQ(outcome.status, 0) << "file " << i;
        EXPECT_TRUE(outcome.out.empty() || outcome.out == "Error while loading!\r\n" ||
                    outcome.out == "Sounddevice conflict!\r\n" ||
                    outcome.out == "MEMORY CONFLICT:  E M S  is needed!\r\n")
            << "file " << i << ": " << outcome.out;
    }
}

// A FIFO in the module's place is not a file: the program does not wait for a writer.
TEST(Dmdlplay, AFifoNamedLikeTheModuleIsALoadErrorAtOnce) {
    Folder folder;
    ASSERT_EQ(mkfifo(folder.File("kobalund.mdl").c_str(), 0600), 0);
    const Outcome outcome = RunWithNoInput(folder);
    EXPECT_TRUE(outcome.exited) << "ended by the alarm: it waited in open";
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "Error while loading!\r\n");
}

// Without a sound device the program says why in one line of its own; the sound
// library's own lines (ALSA prints a few for a device it does not know) stay away.
TEST(Dmdlplay, WithoutASoundDeviceOnlyItsOwnLineIsOnStderr) {
    Folder folder;
    folder.Put(ModuleBuilder(1).Build());
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(write(in[1], "q", 1), 1);
    const std::string err = folder.File("stderr.txt");
    const Outcome outcome = Finish(Spawn(folder, in[0], err, "alsa", "no_such_pcm"));
    close(in[0]);
    close(in[1]);
    EXPECT_EQ(outcome.status, 0);
    std::ifstream said(err);
    std::string line, all;
    int lines = 0;
    while (std::getline(said, line)) all += line + "\n", ++lines;
    EXPECT_EQ(lines, 1) << all;
    EXPECT_EQ(all.rfind("No sound: ", 0), 0u) << all;
}

// SIGINT and SIGTERM end the program at every moment, also while a module followed
// by 30 MB of zero bytes is still loading, and while standard input is a pipe that
// stays open: the program ends by the signal.
TEST(Dmdlplay, InterruptAndTerminateEndItAtEveryMomentWithAnOpenPipeAsInput) {
    Folder folder;
    Bytes module = ModuleBuilder(1).Build();
    module.resize(module.size() + 30'000'000, 0);
    folder.Put(module);
    for (int signal : {SIGINT, SIGTERM}) {
        for (int afterMs : {20, 60, 400}) {
            SCOPED_TRACE(::testing::Message() << "signal " << signal << " after " << afterMs << " ms");
            int in[2];
            ASSERT_EQ(pipe(in), 0);
            const Child child = Spawn(folder, in[0]);
            std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
            kill(child.pid, signal);
            close(child.out);
            const Ended ended = Wait(child.pid);
            close(in[0]);
            close(in[1]);
            EXPECT_TRUE(ended.bySignal);
            EXPECT_EQ(ended.signal, signal);
        }
    }
}

// dmdlplay on a pseudo-terminal that is its controlling terminal, in the foreground.
struct TerminalRun {
    pid_t pid = -1;
    int master = -1;
    termios before{};
};

TerminalRun StartOnTerminal(const Folder& folder) {
    TerminalRun run;
    int slave = -1;
    if (openpty(&run.master, &slave, nullptr, nullptr, nullptr) != 0) return run;
    tcgetattr(run.master, &run.before);
    run.pid = fork();
    if (run.pid == 0) {
        close(run.master);
        if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(125);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        if (slave > 2) close(slave);
        // SIGQUIT and SIGABRT would write a core file.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (chdir(folder.path().c_str()) != 0) _exit(126);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        alarm(30);
        execl(DMDL_BINARY_DIR "/dmdlplay", "dmdlplay", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(slave);
    return run;
}

// Waits until the terminal's echo is on or off as asked; false after five seconds.
bool WaitForEcho(int master, bool on) {
    for (int i = 0; i < 500; ++i) {
        termios now{};
        if (tcgetattr(master, &now) == 0 && bool(now.c_lflag & ECHO) == on) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool SameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

TEST(Dmdlplay, EverySignalThatEndsItRestoresTheTerminalAndEndsItBySignal) {
    Folder folder;
    folder.Put(ModuleBuilder(1).Build());
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        TerminalRun run = StartOnTerminal(folder);
        ASSERT_GT(run.pid, 0);
        ASSERT_TRUE(WaitForEcho(run.master, false)) << "the program set its mode";
        kill(run.pid, signal);
        const Ended ended = Wait(run.pid);
        EXPECT_TRUE(ended.bySignal);
        EXPECT_EQ(ended.signal, signal);
        termios after{};
        ASSERT_EQ(tcgetattr(run.master, &after), 0);
        EXPECT_TRUE(SameSettings(after, run.before));
        close(run.master);
    }
}

// After Ctrl-Z and fg: the shell has put canonical mode back; the program sets its
// own mode again, so a key is not echoed and stops playback.
TEST(Dmdlplay, AfterStopAndContinueItSetsItsModeAgainAndAKeyStopsIt) {
    Folder folder;
    folder.Put(ModuleBuilder(1).Build());
    TerminalRun run = StartOnTerminal(folder);
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(WaitForEcho(run.master, false));
    kill(run.pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(run.pid, &status, WUNTRACED), run.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(tcsetattr(run.master, TCSANOW, &run.before), 0);  // what the shell does
    kill(run.pid, SIGCONT);
    EXPECT_TRUE(WaitForEcho(run.master, false)) << "the mode is set again";
    ASSERT_EQ(write(run.master, "k", 1), 1);
    ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a key without Enter ends it";
    termios after{};
    ASSERT_EQ(tcgetattr(run.master, &after), 0);
    EXPECT_TRUE(SameSettings(after, run.before));
    close(run.master);
}

}  // namespace
