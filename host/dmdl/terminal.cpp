#include "host/dmdl/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace dmdl {

namespace {

// The signals that end the program as SIGTERM does: the terminal first.
constexpr int kQuitSignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ,
#ifdef SIGPWR
    SIGPWR,
#endif
};

// An escape sequence's rest is waited for this long after its start was read.
constexpr auto kSequenceWait = std::chrono::milliseconds(50);
// Keys read and not yet taken; more stays in the terminal until these are.
constexpr size_t kPendingMax = 4096;
// At the way out, the screen's last words are given this long to go out.
constexpr int kLastWordsMs = 200;

// Shared with the signal handlers, which may only touch these.
int wakePipe[2] = {-1, -1};
int keysFd = -1;
int screenFd = -1;
volatile sig_atomic_t modeSet = 0;
volatile sig_atomic_t screenSet = 0;
volatile sig_atomic_t entered = 0;
struct termios saved {};
struct termios raw {};
// Read by the foreground while it plans a song, whichever thread took the signal.
std::atomic<int> quitSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
volatile sig_atomic_t resizedFlag = 0;
volatile sig_atomic_t continuedFlag = 0;
volatile sig_atomic_t stopIgnoredFlag = 0;

constexpr char kScreenOn[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr char kScreenOff[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Async-signal-safe: whether the terminal is this process group's to change. A
// terminal that is not the controlling one has no foreground to take turns with.
bool OwnsTerminal() {
    const int fd = keysFd >= 0 ? keysFd : screenFd;
    if (fd < 0) return false;
    const pid_t group = ::tcgetpgrp(fd);
    return group < 0 || group == ::getpgrp();
}

// Async-signal-safe: as much of text as the screen takes now, and nothing once it
// has taken nothing for waitMs.
bool PutOut(const char* text, size_t n, int waitMs) {
    while (n > 0) {
        const ssize_t w = ::write(screenFd, text, n);
        if (w > 0) {
            text += w;
            n -= size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN && waitMs > 0) {
            struct pollfd p = {screenFd, POLLOUT, 0};
            if (::poll(&p, 1, waitMs) > 0) continue;
        }
        return false;
    }
    return true;
}

// Async-signal-safe: puts the terminal back as it was, when it is still ours.
void Restore() {
    const int keep = errno;
    const bool own = OwnsTerminal();
    if (screenSet) {
        if (own) PutOut(kScreenOff, sizeof kScreenOff - 1, kLastWordsMs);
        screenSet = 0;
    }
    if (modeSet) {
        if (own) {
            // Keys not taken are not left for the shell.
            ::tcflush(keysFd, TCIFLUSH);
            ::tcsetattr(keysFd, TCSANOW, &saved);
        }
        modeSet = 0;
    }
    entered = 0;
    errno = keep;
}

void Wake() {
    const char c = 1;
    const int keep = errno;
    (void)!::write(wakePipe[1], &c, 1);
    errno = keep;
}

void OnQuit(int signal) {
    quitSignal = signal;
    Wake();
}

void OnResize(int) {
    resizedFlag = 1;
    Wake();
}

void OnContinue(int) {
    continuedFlag = 1;
    Wake();
}

void Handle(int signal, void (*handler)(int));

void OnStop(int) {
    const int keep = errno;
    // In the session leader's own group there is no shell to stop into: the stop
    // would never come, and with it no continue.
    if (::getpgrp() == ::getsid(0)) {
        stopIgnoredFlag = 1;
        Wake();
        errno = keep;
        return;
    }
    Restore();
    // Stop for real; the process goes on here after SIGCONT. The signal is held
    // while its handler runs, so it is let through for the stop.
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Handle(SIGTSTP, OnStop);
    continuedFlag = 1;
    Wake();
    errno = keep;
}

void OnAbort(int) {
    Restore();
    ::signal(SIGABRT, SIG_DFL);
    ::raise(SIGABRT);
}

void Handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

sigset_t HandledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kQuitSignals) sigaddset(&set, s);
    for (int s : {SIGTSTP, SIGWINCH, SIGCONT}) sigaddset(&set, s);
    return set;
}

// The terminal behind fd opened again, non-blocking: a file description of our
// own, so that the shell's stays as it is. -1 when it cannot be.
int OpenAgain(int fd, int access) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int flags = access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    int again = ::open(path, flags);
    if (again < 0) {
        if (const char* name = ::ttyname(fd)) again = ::open(name, flags);
    }
    if (again >= 0 && ::isatty(again) != 1) {
        ::close(again);
        again = -1;
    }
    return again;
}

// The length of the key sequence at the start of text (which starts with ESC), or
// 0 when it is not whole yet.
size_t SequenceLength(const std::string& text) {
    if (text.size() < 2) return 0;
    if (text[1] == 'O') return text.size() >= 3 ? 3 : 0;
    if (text[1] != '[') return 1;  // ESC alone, the next byte a key of its own
    // ESC [ parameters intermediates final
    for (size_t i = 2; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x40 && c <= 0x7E) return i + 1;
        if (c < 0x20 || c > 0x3F) return i;  // broken off: dropped up to here
    }
    return 0;
}

}  // namespace

bool QuitAsked() { return quitSignal.load() != 0; }

void EndBySignal(int signal) {
    // A quit that was asked for is no fault: no core for it.
    if (signal == SIGQUIT || signal == SIGXCPU || signal == SIGXFSZ) {
        struct rlimit none {};
        ::setrlimit(RLIMIT_CORE, &none);
    }
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

SignalsHeld::SignalsHeld() {
    const sigset_t set = HandledSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &before_);
}

SignalsHeld::~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

Terminal::Terminal() {
    if (::isatty(1) == 1) screenFd_ = OpenAgain(1, O_WRONLY);
    if (screenFd_ < 0 && ::isatty(1) == 1) screenFd_ = 1;  // blocking, as a last resort
    if (::isatty(0) == 1) {
        keysFd_ = OpenAgain(0, O_RDONLY);
        if (keysFd_ < 0) keysFd_ = 0;
    } else if (screenFd_ >= 0) {
        // As pagers do: keys from the terminal the program runs in.
        keysFd_ = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (keysFd_ >= 0 && ::isatty(keysFd_) != 1) {
            ::close(keysFd_);
            keysFd_ = -1;
        }
    }
    keysFd = keysFd_;
    screenFd = screenFd_;
    if (::pipe(wakePipe) == 0) {
        for (int fd : wakePipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    for (int s : kQuitSignals) Handle(s, OnQuit);
    Handle(SIGWINCH, OnResize);
    Handle(SIGCONT, OnContinue);
    Handle(SIGTSTP, OnStop);
    Handle(SIGABRT, OnAbort);
    // A read from the background fails rather than stops the program.
    ::signal(SIGTTIN, SIG_IGN);
    // A write to a closed pipe or socket is an error to see, not the end.
    ::signal(SIGPIPE, SIG_IGN);
}

Terminal::~Terminal() {
    Leave();
    keysFd = screenFd = -1;
    if (keysFd_ > 2) ::close(keysFd_);
    if (screenFd_ > 2) ::close(screenFd_);
}

bool Terminal::Foreground() const { return OwnsTerminal(); }

void Terminal::Want(bool screen) {
    want_ = true;
    wantScreen_ = screen && screenFd_ >= 0;
    Follow(false);
}

bool Terminal::Enter() {
    if (!Foreground()) return false;
    if (keysFd_ >= 0) {
        struct termios mode {};
        if (::tcgetattr(keysFd_, &mode) != 0) return false;
        saved = mode;
        mode.c_lflag &= tcflag_t(~(ICANON | ECHO));
        // No flow control: ctrl-S would stop the screen, and the program with it.
        mode.c_iflag &= tcflag_t(~(IXON | IXOFF));
        mode.c_cc[VMIN] = 0;
        mode.c_cc[VTIME] = 0;
        raw = mode;
        if (::tcsetattr(keysFd_, TCSANOW, &raw) != 0) return false;
        modeSet = 1;
    }
    if (wantScreen_) {
        PutOut(kScreenOn, sizeof kScreenOn - 1, 0);
        screenSet = 1;
    }
    entered = 1;
    return true;
}

bool Terminal::Follow(bool continued) {
    if (!want_) return false;
    const bool foreground = Foreground();
    if (entered) {
        if (!foreground) {
            // Another group has the terminal and its own settings on it: ours are
            // forgotten, not put back over theirs.
            sigset_t all, before;
            sigfillset(&all);
            ::pthread_sigmask(SIG_BLOCK, &all, &before);
            modeSet = 0;
            screenSet = 0;
            entered = 0;
            ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
            return false;
        }
        if (!continued) return false;
        // Stopped by a signal no handler sees: the shell may have set its own mode.
        if (modeSet) ::tcsetattr(keysFd_, TCSANOW, &raw);
        if (screenSet) PutOut(kScreenOn, sizeof kScreenOn - 1, 0);
        return true;
    }
    return foreground && Enter() && screenSet;
}

void Terminal::Leave() {
    // Held off while the terminal is put back, so no handler sees half of it.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    Restore();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    want_ = false;
}

bool Terminal::Entered() const { return entered != 0; }

void Terminal::Size(int* columns, int* rows) const {
    struct winsize size {};
    *columns = 80;
    *rows = 24;
    if (::ioctl(screenFd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        *columns = size.ws_col;
        *rows = size.ws_row;
    }
}

void Terminal::Wait(int timeoutMs) {
    struct pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {keysFd_, POLLIN, 0}};
    // Keys are read only with the mode set: in the background a read would fail,
    // in the shell's mode it would wait for a whole line.
    const nfds_t n = modeSet ? 2 : 1;
    if (waitingForRest_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            restSince_ + kSequenceWait - std::chrono::steady_clock::now());
        timeoutMs = std::max(0, std::min(timeoutMs, int(left.count()) + 1));
    }
    if (::poll(fds, n, timeoutMs) > 0) {
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (n == 2 && (fds[1].revents & POLLIN)) ReadKeys();
    }
}

SignalEvents Terminal::TakeSignals() {
    SignalEvents e;
    e.quit = quitSignal;
    e.resized = resizedFlag != 0;
    e.continued = continuedFlag != 0;
    e.stopIgnored = stopIgnoredFlag != 0;
    resizedFlag = 0;
    continuedFlag = 0;
    stopIgnoredFlag = 0;
    return e;
}

void Terminal::ReadKeys() {
    if (!modeSet || keysFd_ < 0) return;
    while (pending_.size() < kPendingMax) {
        // Never more than is there: the descriptor may be one that blocks.
        int waiting = 0;
        if (::ioctl(keysFd_, FIONREAD, &waiting) != 0 || waiting <= 0) return;
        char buffer[512];
        const size_t room = std::min({sizeof buffer, size_t(waiting), kPendingMax - pending_.size()});
        const ssize_t n = ::read(keysFd_, buffer, room);
        if (n <= 0) return;
        pending_.append(buffer, size_t(n));
    }
}

bool Terminal::NextKey(KeyPress* key) {
    for (;;) {
        if (pending_.empty()) {
            waitingForRest_ = false;
            return false;
        }
        *key = {};
        const char c = pending_[0];
        if (c != '\x1b') {
            pending_.erase(0, 1);
            waitingForRest_ = false;
            key->key = c == ' ' ? Key::Space : Key::Char;
            key->ch = c;
            return true;
        }
        size_t length = SequenceLength(pending_);
        if (length == 0) {
            // The rest may be in the terminal already, behind a full read.
            ReadKeys();
            length = SequenceLength(pending_);
        }
        if (length == 0) {
            // Or still on its way, over a slow line.
            const auto now = std::chrono::steady_clock::now();
            if (!waitingForRest_) {
                waitingForRest_ = true;
                restSince_ = now;
            }
            if (now - restSince_ < kSequenceWait) return false;
            // An ESC alone is the key itself; a sequence broken off is dropped.
            waitingForRest_ = false;
            const bool alone = pending_.size() == 1;
            pending_.clear();
            if (!alone) continue;
            key->key = Key::Escape;
            return true;
        }
        waitingForRest_ = false;
        const std::string sequence = pending_.substr(0, length);
        pending_.erase(0, length);
        if (length == 1) {
            key->key = Key::Escape;
            return true;
        }
        // Arrows come as ESC [ A or ESC O A, with modifiers as ESC [ 1 ; 2 A.
        switch (sequence.back()) {
            case 'A': key->key = Key::Up; return true;
            case 'B': key->key = Key::Down; return true;
            case 'C': key->key = Key::Right; return true;
            case 'D': key->key = Key::Left; return true;
            default: break;  // a key the player has no use for
        }
    }
}

bool Terminal::Write(const std::string& text) {
    if (!screenSet || !Foreground()) return true;
    return PutOut(text.data(), text.size(), 0);
}

}  // namespace dmdl
