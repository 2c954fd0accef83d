#include "platform/keyboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <new>
#include <string>

namespace {

using platform::Keyboard;

struct Pipe {
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        CloseWriter();
        if (fds[0] >= 0) ::close(fds[0]);
    }
    void CloseWriter() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    int fds[2] = {-1, -1};
};

TEST(Keyboard, PipeInputCountsDataAndItsEndAsAKeyWithoutConsumingIt) {
    Pipe input;
    Keyboard keyboard(input.fds[0]);
    EXPECT_FALSE(keyboard.KeyAvailable(0));
    ASSERT_EQ(::write(input.fds[1], "k", 1), 1);
    EXPECT_TRUE(keyboard.KeyAvailable(0));
    EXPECT_TRUE(keyboard.KeyAvailable(0)) << "the key is still there";
    char byte = 0;
    ASSERT_EQ(::read(input.fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'k');
    EXPECT_FALSE(keyboard.KeyAvailable(0));
    input.CloseWriter();
    EXPECT_TRUE(keyboard.KeyAvailable(0)) << "end of input";
}

struct Terminal : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(::tcgetattr(slave, &original), 0);
        ASSERT_TRUE(original.c_lflag & ICANON);
        ASSERT_TRUE(original.c_lflag & ECHO);
    }
    void TearDown() override {
        ::close(slave);
        ::close(master);
    }
    termios Now() const {
        termios now{};
        EXPECT_EQ(::tcgetattr(slave, &now), 0);
        return now;
    }
    void ExpectOriginal() const {
        termios now = Now();
        EXPECT_EQ(now.c_lflag, original.c_lflag);
        EXPECT_EQ(now.c_cc[VMIN], original.c_cc[VMIN]);
        EXPECT_EQ(now.c_cc[VTIME], original.c_cc[VTIME]);
    }
    int master = -1;
    int slave = -1;
    termios original{};
};

TEST_F(Terminal, FirstUseSetsNonCanonicalNoEchoAndRestoreGivesTheSettingsBack) {
    Keyboard keyboard(slave);
    EXPECT_FALSE(keyboard.KeyAvailable(0));
    termios raw = Now();
    EXPECT_FALSE(raw.c_lflag & ICANON);
    EXPECT_FALSE(raw.c_lflag & ECHO);
    EXPECT_TRUE(raw.c_lflag & ISIG) << "Ctrl-C still interrupts";
    EXPECT_EQ(raw.c_cc[VMIN], 0);

    ASSERT_EQ(::write(master, "q\n", 2), 2);
    EXPECT_TRUE(keyboard.KeyAvailable(1000));
    keyboard.Restore();
    ExpectOriginal();
    // The key was neither read nor flushed: the shell gets it.
    char line[4] = {};
    ASSERT_EQ(::read(slave, line, sizeof line), 2);
    EXPECT_EQ(std::string(line), "q\n");
}

TEST_F(Terminal, DestructorRestoresTheSettings) {
    {
        Keyboard keyboard(slave);
        keyboard.KeyAvailable(0);
        ASSERT_FALSE(Now().c_lflag & ICANON);
    }
    ExpectOriginal();
}

// A child leaves the terminal in the mode it found it, however it ends, and a signal
// that ends it still ends it. No core files for the signals that would write one.
TEST_F(Terminal, SettingsComeBackWhenTheProcessEndsBySignalOrExit) {
    for (int end : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                    SIGXCPU, SIGXFSZ, SIGPWR, 0}) {
        SCOPED_TRACE(end);
        Pipe ready;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            // Never destroyed, so that only the exit paths restore; in static storage,
            // so that the child's exit reports no leak.
            alignas(Keyboard) static unsigned char storage[sizeof(Keyboard)];
            auto* keyboard = new (storage) Keyboard(slave);
            keyboard->KeyAvailable(0);
            bool raw = !(Now().c_lflag & ICANON) && !(Now().c_iflag & IXON);
            if (::write(ready.fds[1], raw ? "r" : "n", 1) != 1) ::_exit(2);
            if (end == 0) std::exit(0);
            for (;;) ::pause();
        }
        char state = 0;
        ASSERT_EQ(::read(ready.fds[0], &state, 1), 1);
        EXPECT_EQ(state, 'r') << "the child had the terminal in non-canonical mode";
        if (end != 0) ::kill(child, end);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (end == 0) {
            EXPECT_TRUE(WIFEXITED(status));
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << "the signal still ends the process";
            EXPECT_EQ(WTERMSIG(status), end);
        }
        ExpectOriginal();
    }
}

// After Ctrl-Z and fg the shell has put its own settings back; SIGCONT sets the mode
// again, but only in the foreground: after bg a tcsetattr would stop the program
// with SIGTTOU. The child makes the terminal its own, then for the background case
// gives the foreground to a process group of its own child.
TEST_F(Terminal, ContinueSetsTheModeAgainOnlyInTheForeground) {
    for (bool foreground : {true, false}) {
        SCOPED_TRACE(foreground ? "foreground" : "background");
        Pipe ready;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(10);
            if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(3);
            auto* keyboard = new Keyboard(slave);
            keyboard->KeyAvailable(0);
            pid_t other = 0;
            if (!foreground) {
                other = ::fork();
                if (other == 0) {
                    ::setpgid(0, 0);
                    ::alarm(10);
                    for (;;) ::pause();
                }
                ::setpgid(other, other);
                if (::tcsetpgrp(slave, other) != 0) ::_exit(4);
            }
            // Held until the wait, so that a SIGCONT before it is not lost.
            sigset_t hold, waiting;
            sigemptyset(&hold);
            sigaddset(&hold, SIGCONT);
            sigprocmask(SIG_BLOCK, &hold, &waiting);
            sigdelset(&waiting, SIGCONT);
            if (::write(ready.fds[1], &other, sizeof other) != sizeof other) ::_exit(2);
            for (;;) {
                ::sigsuspend(&waiting);
                if (::write(ready.fds[1], "c", 1) != 1) ::_exit(2);
            }
        }
        pid_t other = 0;
        ASSERT_EQ(::read(ready.fds[0], &other, sizeof other), ssize_t(sizeof other));
        ASSERT_FALSE(Now().c_lflag & ECHO);
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &original), 0);  // what the shell does
        ::kill(child, SIGCONT);
        pollfd answer{ready.fds[0], POLLIN, 0};
        ASSERT_EQ(::poll(&answer, 1, 5000), 1) << "the child stopped or hung after SIGCONT";
        char state = 0;
        ASSERT_EQ(::read(ready.fds[0], &state, 1), 1);
        EXPECT_EQ(state, 'c');
        if (foreground) {
            EXPECT_FALSE(Now().c_lflag & (ECHO | ICANON)) << "the mode is set again";
        } else {
            ExpectOriginal();
        }
        ::kill(child, SIGKILL);
        if (other > 0) ::kill(other, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &original), 0);
    }
}

}  // namespace
