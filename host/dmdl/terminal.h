#pragma once
// The terminal as the player uses it: keys one at a time without echo or flow
// control, a screen of its own, never a blocking read or write, and the settings
// put back on every way out, signals included.
#include <signal.h>

#include <chrono>
#include <string>

namespace dmdl {

enum class Key {
    None,
    Space,
    Left,
    Right,
    Up,
    Down,
    Escape,
    Char,
};

struct KeyPress {
    Key key = Key::None;
    char ch = 0;
};

// What the signals asked for since the last look.
struct SignalEvents {
    int quit = 0;  // the signal that asks to end, 0 none
    bool resized = false;
    bool continued = false;
    bool stopIgnored = false;  // ctrl-Z with no shell to stop into
};

// Whether a signal has asked the program to end; safe from any thread.
bool QuitAsked();
// Ends the process by the signal that asked it to end, once the terminal is back.
[[noreturn]] void EndBySignal(int signal);

// Holds the terminal's signals off in the threads started while it lives, so that
// their handlers run on the thread that owns the terminal.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
};

class Terminal {
public:
    // Installs the signal handlers. Keys come from standard input when it is a
    // terminal, else from the controlling terminal when standard output is one;
    // the screen is standard output.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool HasKeys() const { return keysFd_ >= 0; }
    bool ScreenIsTerminal() const { return screenFd_ >= 0; }
    // Whether this process group is the terminal's foreground one (or the terminal
    // is not ours to share).
    bool Foreground() const;
    // Takes the terminal whenever the program is in the foreground: the keys, and
    // the screen when asked. Call Follow from then on.
    void Want(bool screen);
    // Keeps up with the foreground: takes the terminal on coming to it, lets it go
    // untouched on leaving it, and sets the mode again after a continue. True when
    // the screen was taken afresh (it is to be drawn whole).
    bool Follow(bool continued);
    void Leave();
    bool Entered() const;
    void Size(int* columns, int* rows) const;

    // Waits up to timeoutMs for keys or signals.
    void Wait(int timeoutMs);
    SignalEvents TakeSignals();
    // The keys read so far, decoded. An escape sequence cut between two reads is
    // put together again.
    bool NextKey(KeyPress* key);
    // Writes to the screen what it takes now, and drops the rest: false when
    // something was dropped (the next screen is to be drawn whole).
    bool Write(const std::string& text);

private:
    bool Enter();
    void ReadKeys();

    int keysFd_ = -1;
    int screenFd_ = -1;
    bool want_ = false, wantScreen_ = false;
    std::string pending_;
    bool waitingForRest_ = false;
    std::chrono::steady_clock::time_point restSince_{};
};

}  // namespace dmdl
