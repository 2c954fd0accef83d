#pragma once
// The player: seven entry points over one instance of every table and record,
// made once and never allocated again. It runs on the virtual PC it is given.
#include <cstdint>

#include "platform/machine.h"
#include "player/card/card_state.h"
#include "player/engine/channel_state.h"
#include "player/module/module_state.h"
#include "player/patternstore/pattern_store_state.h"

namespace player {

class SnapshotRing;

// Result of the two load entries.
enum PlayerError : uint8_t {
    PlayerOk = 0,
    PlayerSoundDevice = 1,
    PlayerLoadError = 2,
    PlayerMemory = 3,
};

// Result of LoadModule: the PlayerError values 0, 2 and 3.
using LoadResult = uint8_t;

// The DOS program's own block, in paragraphs from its PSP: the PSP, the stack, the
// host and the player with its tables. Every front-end gives back the rest of what
// DOS hands a program at its start, so that the player finds the memory it had.
constexpr uint16_t kProgramParagraphs = 0x0A00;

class Player {
public:
    explicit Player(platform::Machine& machine);
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    void PlayerSetPort(uint16_t port);
    PlayerError PlayerLoadFile(const char* name);
    PlayerError PlayerLoadHandle(uint16_t handle);
    bool PlayerRewind();
    bool PlayerStart();
    bool PlayerStop();
    bool PlayerShutdown();

    platform::Machine& machine;

    // Lifecycle
    uint8_t initialised = 0;
    uint16_t moduleHandle = 0;
    uint8_t handleGiven = 0;
    uint16_t WorkBlock = 0;
    uint16_t ChunkBuffer = 0;  // segment of the work block's upper half during a load

    ModuleState module{};
    PatternStore store{};
    CardState card{};
    EngineState engine{};

    // Far pointer the machine handed out for TimerInterrupt.
    platform::FarPtr timerHandler{};
    // Filled at the end of every timer interrupt when a front-end sets it.
    SnapshotRing* snapshots = nullptr;
};

// Used by the start, stop and rewind entries and by the loader.
void RewindSong(Player& p);
void SilenceChannels(Player& p);

}  // namespace player
