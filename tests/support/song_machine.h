#pragma once
// The player on a machine of its own, loaded from a host file and started as the
// host program starts it, stepped interrupt by interrupt: the tests' way of
// knowing by the player itself when each row is read.
#include <memory>
#include <string>

#include "platform/machine.h"
#include "player/player.h"

namespace testsupport {

// The player on a machine of its own with a module loaded, set up as the host
// program sets itself up. The player is shut down when this goes.
class SongMachine {
public:
    SongMachine(const std::string& modulePath, const platform::MachineConfig& config);
    ~SongMachine();
    SongMachine(const SongMachine&) = delete;
    SongMachine& operator=(const SongMachine&) = delete;

    player::PlayerError LoadResult() const { return load_; }
    bool Loaded() const { return load_ == player::PlayerOk; }
    platform::Machine& Machine() { return *machine_; }
    player::Player& Player() { return *player_; }

    // Runs one timer interrupt (and the frames before it); true when the sequencer
    // read a new row in it.
    bool StepInterrupt();
    // Frames run since the player was started.
    uint64_t Frames() const { return machine_->FramesRun() - startFrames_; }
    void Start();
    // Stops the song and shuts the player down (once; the destructor does it too).
    void Shutdown();

private:
    std::unique_ptr<platform::Machine> machine_;
    std::unique_ptr<player::Player> player_;
    player::PlayerError load_ = player::PlayerLoadError;
    uint64_t startFrames_ = 0;
    bool shutDown_ = false;
};

}  // namespace testsupport
