#include "host/dmdl/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace dmdl {

namespace {

// Shared with the signal handlers, which may only touch these.
int wakePipe[2] = {-1, -1};
volatile sig_atomic_t modeSet = 0;
volatile sig_atomic_t screenSet = 0;
struct termios saved {};
// Read by the foreground while it plans a song, whichever thread took the signal.
std::atomic<int> quitSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
volatile sig_atomic_t resizedFlag = 0;
volatile sig_atomic_t continuedFlag = 0;

constexpr char kScreenOn[] = "\x1b[?1049h\x1b[?25l\x1b[2J";
constexpr char kScreenOff[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

void WriteAll(int fd, const char* text, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= size_t(w);
    }
}

// Async-signal-safe: puts the terminal back as it was.
void Restore() {
    if (screenSet) {
        WriteAll(1, kScreenOff, sizeof kScreenOff - 1);
        screenSet = 0;
    }
    if (modeSet) {
        ::tcsetattr(0, TCSAFLUSH, &saved);
        modeSet = 0;
    }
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
    Restore();
    // Stop for real; the process goes on here after SIGCONT. The signal is held
    // while its handler runs, so it is let through for the stop.
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);
    ::sigprocmask(SIG_BLOCK, &stop, nullptr);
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

}  // namespace

Terminal::Terminal() {
    keysTty_ = ::isatty(0) == 1;
    screenTty_ = ::isatty(1) == 1;
    if (::pipe(wakePipe) == 0) {
        for (int fd : wakePipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    Handle(SIGINT, OnQuit);
    Handle(SIGTERM, OnQuit);
    Handle(SIGHUP, OnQuit);
    Handle(SIGQUIT, OnQuit);
    Handle(SIGWINCH, OnResize);
    Handle(SIGCONT, OnContinue);
    Handle(SIGTSTP, OnStop);
    Handle(SIGABRT, OnAbort);
    // A write to a closed pipe or socket is an error to see, not the end.
    ::signal(SIGPIPE, SIG_IGN);
}

Terminal::~Terminal() { Leave(); }

bool Terminal::Foreground() const { return keysTty_ && ::tcgetpgrp(0) == ::getpgrp(); }

bool Terminal::Enter(bool screen) {
    if (!Foreground() || modeSet) return false;
    struct termios mode {};
    if (::tcgetattr(0, &mode) != 0) return false;
    saved = mode;
    mode.c_lflag &= tcflag_t(~(ICANON | ECHO));
    mode.c_cc[VMIN] = 0;
    mode.c_cc[VTIME] = 0;
    if (::tcsetattr(0, TCSAFLUSH, &mode) != 0) return false;
    modeSet = 1;
    if (screen && screenTty_) {
        WriteAll(1, kScreenOn, sizeof kScreenOn - 1);
        screenSet = 1;
    }
    return true;
}

void Terminal::Leave() {
    // Held off while the terminal is put back, so no handler sees half of it.
    sigset_t all, before;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &before);
    Restore();
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool Terminal::Entered() const { return modeSet != 0; }

void Terminal::Size(int* columns, int* rows) const {
    struct winsize size {};
    *columns = 80;
    *rows = 24;
    if (::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        *columns = size.ws_col;
        *rows = size.ws_row;
    }
}

void Terminal::Wait(int timeoutMs) {
    struct pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {0, POLLIN, 0}};
    // Keys are read only in the foreground: a read in the background stops us.
    const nfds_t n = modeSet ? 2 : 1;
    if (::poll(fds, n, timeoutMs) > 0) {
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (n == 2 && (fds[1].revents & POLLIN)) ReadKeys();
    }
}

bool QuitAsked() { return quitSignal.load() != 0; }

SignalEvents Terminal::TakeSignals() {
    SignalEvents e;
    e.quit = quitSignal;
    e.resized = resizedFlag != 0;
    e.continued = continuedFlag != 0;
    resizedFlag = 0;
    continuedFlag = 0;
    return e;
}

void Terminal::ReadKeys() {
    char buffer[64];
    const ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n > 0) {
        pending_.append(buffer, size_t(n));
        lastRead_ = std::chrono::steady_clock::now();
    }
}

bool Terminal::NextKey(KeyPress* key) {
    if (pending_.empty()) return false;
    *key = {};
    const char c = pending_[0];
    if (c == '\x1b') {
        // The rest of an arrow key may still be on its way (over a slow line).
        const bool prefix =
            pending_.size() == 1 || (pending_.size() == 2 && (pending_[1] == '[' || pending_[1] == 'O'));
        if (prefix && std::chrono::steady_clock::now() - lastRead_ < std::chrono::milliseconds(50))
            return false;
        // Arrows come as ESC [ A or ESC O A; an ESC alone is the key itself.
        if (pending_.size() >= 3 && (pending_[1] == '[' || pending_[1] == 'O')) {
            const char k = pending_[2];
            pending_.erase(0, 3);
            switch (k) {
                case 'A': key->key = Key::Up; return true;
                case 'B': key->key = Key::Down; return true;
                case 'C': key->key = Key::Right; return true;
                case 'D': key->key = Key::Left; return true;
                default: return NextKey(key);
            }
        }
        if (pending_.size() >= 2 && pending_[1] == '[') {
            pending_.erase(0, 2);  // an unfinished sequence
            return NextKey(key);
        }
        pending_.erase(0, 1);
        key->key = Key::Escape;
        return true;
    }
    pending_.erase(0, 1);
    key->key = c == ' ' ? Key::Space : Key::Char;
    key->ch = c;
    return true;
}

void Terminal::Write(const std::string& text) { WriteAll(1, text.data(), text.size()); }

}  // namespace dmdl
