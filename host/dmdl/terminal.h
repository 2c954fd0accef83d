#pragma once
// The terminal as the player uses it: keys one at a time without echo, a screen of
// its own, and the settings put back on every way out, signals included.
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
};

// Whether a signal has asked the program to end; safe from any thread.
bool QuitAsked();

class Terminal {
public:
    // Installs the signal handlers; fd 0 is the keyboard, fd 1 the screen.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool KeysAreTerminal() const { return keysTty_; }
    bool ScreenIsTerminal() const { return screenTty_; }
    // Whether this process group is the terminal's foreground one.
    bool Foreground() const;
    // Keys one by one without echo, and the screen of our own when asked. Only in
    // the foreground; false when nothing was changed.
    bool Enter(bool screen);
    void Leave();
    bool Entered() const;
    void Size(int* columns, int* rows) const;

    // Waits up to timeoutMs for keys or signals.
    void Wait(int timeoutMs);
    SignalEvents TakeSignals();
    // The keys read so far, decoded.
    bool NextKey(KeyPress* key);
    void Write(const std::string& text);

private:
    void ReadKeys();

    bool keysTty_ = false;
    bool screenTty_ = false;
    std::string pending_;
    std::chrono::steady_clock::time_point lastRead_{};
};

}  // namespace dmdl
