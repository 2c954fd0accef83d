#pragma once
// The BIOS key-available test over the host terminal. The terminal is put into
// non-canonical mode without echo on first use and restored on every exit path,
// SIGINT and SIGTERM included. The key is never consumed, so it stays for the shell.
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

private:
    int fd_;
    bool isTerminal_;
    bool raw_ = false;
};

}  // namespace platform
