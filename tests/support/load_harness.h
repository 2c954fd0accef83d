#pragma once
// The whole road of one module: bytes in a host file, a load through the virtual
// PC's files, expanded memory and card, some seconds of emulated playback with a
// rewind, stop and shutdown, and a check that the machine holds nothing of the
// player afterwards. Used by the load fuzzer and the hardening suites.
//
//   testsupport::MemoryFile file;
//   file.Fill(bytes);
//   testsupport::Outcome out = testsupport::LoadPlayAndShutdown(file.path(), {});
//   // out.code: the load's PlayerError; out.problem: "" when all was given back
#include <cstdint>
#include <span>
#include <string>

#include "platform/machine.h"
#include "player/player.h"

namespace testsupport {

// What the machine can tell of what a program holds or has disturbed.
struct Holdings {
    int blocksOwned = 0;
    uint32_t largestFreeParagraphs = 0;
    int openFiles = 0;
    int emsHandles = 0;
    uint32_t emsPages = 0;
    platform::FarPtr timerVector{};
    uint16_t timerDivisor = 0;
    // A digest of memory that is not the player's: the vector table, the EMS
    // driver's header and the program's own block.
    uint64_t foreignMemory = 0;
    // The keyboard's terminal settings, when its input is a terminal.
    std::string terminal;
    bool operator==(const Holdings&) const = default;
};
Holdings HoldingsOf(platform::Machine& machine);
// "" when equal, else what differs.
std::string Difference(const Holdings& before, const Holdings& after);

// A host file in memory whose contents can be replaced; every open of its path
// reads from the start.
class MemoryFile {
public:
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    void Fill(std::span<const uint8_t> bytes);
    const char* path() const { return path_.c_str(); }

private:
    int fd_ = -1;
    std::string path_;
};

struct PlayOptions {
    platform::MachineConfig config{};
    uint64_t interrupts = 1500;  // about three seconds at the player's rate
};

// The machine the load fuzzer runs an input of this many bytes on: the length picks
// the card's memory, the expanded memory and now and then a failing file read or
// seek, so that full banks, a store that cannot grow and cut loads are reached too.
PlayOptions FuzzMachine(size_t inputBytes);

struct Outcome {
    player::PlayerError code = player::PlayerOk;
    // What the machine still held or showed wrong, "" when nothing.
    std::string problem;
};

// One machine, one load of path; on success start, play, rewind, play, stop and
// shut down. Checks what is held after a failed load and after the shutdown.
Outcome LoadPlayAndShutdown(const char* path, const PlayOptions& options);

}  // namespace testsupport
