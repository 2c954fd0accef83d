#include "platform/keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// Terminals in non-canonical mode, the settings to give back and the mode to set
// again after a stop. The signal and exit handlers read this table, so a slot is
// filled before it is marked in use.
struct SavedTerminal {
    std::atomic<int> fd{-1};
    termios settings{};
    termios raw{};
};
constexpr int kSlots = 8;
SavedTerminal g_saved[kSlots];

// Signals whose default action ends the process and that come from outside it: each
// restores the terminals first and then ends the process by the same signal.
constexpr int kEndingSignals[] = {
    SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGABRT, SIGUSR1,
    SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
};

void RestoreAll() {
    for (SavedTerminal& slot : g_saved) {
        int fd = slot.fd.load();
        if (fd >= 0) tcsetattr(fd, TCSANOW, &slot.settings);
    }
}

void OnSignal(int signal) {
    RestoreAll();
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
}

// After a stop the shell has given the terminal its own settings back. The mode is
// set again only by the foreground process group: from the background, tcsetattr
// would stop the program again with SIGTTOU.
void OnContinue(int) {
    const int saved = errno;
    for (SavedTerminal& slot : g_saved) {
        const int fd = slot.fd.load();
        if (fd >= 0 && tcgetpgrp(fd) == getpgrp()) tcsetattr(fd, TCSANOW, &slot.raw);
    }
    errno = saved;
}

void InstallExitPaths() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(RestoreAll);
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        for (int signal : kEndingSignals) sigaction(signal, &action, nullptr);
        struct sigaction resume {};
        resume.sa_handler = OnContinue;
        resume.sa_flags = SA_RESTART;
        sigemptyset(&resume.sa_mask);
        sigaction(SIGCONT, &resume, nullptr);
    });
}

SavedTerminal* SlotOf(int fd) {
    for (SavedTerminal& slot : g_saved) {
        if (slot.fd.load() == fd) return &slot;
    }
    return nullptr;
}

}  // namespace

Keyboard::Keyboard(int fd) : fd_(fd), isTerminal_(fd >= 0 && isatty(fd) == 1) {}

void Keyboard::HandleSignals() { InstallExitPaths(); }

Keyboard::~Keyboard() { Restore(); }

bool Keyboard::KeyAvailable(int waitMs) {
    if (isTerminal_ && !raw_) {
        termios saved{};
        if (tcgetattr(fd_, &saved) == 0) {
            InstallExitPaths();
            // One saved setting per terminal: the first keyboard on it keeps the original.
            SavedTerminal* slot = SlotOf(fd_);
            termios raw = saved;
            raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
            // Ctrl-S is a key like any other, not a stop of the program's output.
            raw.c_iflag &= tcflag_t(~(IXON | IXOFF));
            raw.c_cc[VMIN] = 0;
            raw.c_cc[VTIME] = 0;
            for (int i = 0; slot == nullptr && i < kSlots; i++) {
                if (g_saved[i].fd.load() != -1) continue;
                g_saved[i].settings = saved;
                g_saved[i].raw = raw;
                g_saved[i].fd.store(fd_);
                slot = &g_saved[i];
            }
            // Without a place to keep the settings the terminal is left as it is.
            if (slot != nullptr) tcsetattr(fd_, TCSANOW, &slot->raw);
        }
        raw_ = true;
    }
    pollfd input{fd_, POLLIN, 0};
    if (poll(&input, 1, waitMs) <= 0) return false;
    // A hung-up terminal or a closed pipe ends the input: that counts as a key too.
    return (input.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Keyboard::Restore() {
    if (!raw_) return;
    raw_ = false;
    if (SavedTerminal* slot = SlotOf(fd_)) {
        tcsetattr(fd_, TCSANOW, &slot->settings);
        slot->fd.store(-1);
    }
}

}  // namespace platform
