#pragma once
// The BIOS key-available test over the host terminal. The terminal is put into
// non-canonical mode without echo or flow control on first use and restored on every
// exit path: exit, and the signals that end a process from outside it (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGUSR1 and the others), after which the
// process still ends by that signal. After SIGCONT the mode is set again when the program
// is in the foreground. The key is never consumed, so it stays for the shell.
#include <cstdint>

namespace platform {

class Keyboard {
public:
    explicit Keyboard(int fd = 0);
    ~Keyboard();

    // INT 16h function 01h: true when a key waits. Waits up to waitMs for one, so a
    // polling loop does not keep a core busy. When the input is not a terminal, data
    // or the end of the input counts as a key.
    bool KeyAvailable(int waitMs = 5);
    void Restore();
    // Installs the signal handlers now rather than at the first key test, so that a
    // program has them from its start (before a library could put its own there).
    static void HandleSignals();

private:
    int fd_;
    bool isTerminal_;
    bool raw_ = false;
};

}  // namespace platform
