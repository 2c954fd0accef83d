#include "tests/support/song_machine.h"

namespace testsupport {

SongMachine::SongMachine(const std::string& modulePath, const platform::MachineConfig& config)
    : machine_(std::make_unique<platform::Machine>(config)) {
    // Like the host program, give back the memory DOS hands a program at its start,
    // so that the player finds the same free memory as under dmdlplay.
    (void)machine_->dos().Resize(machine_->dos().PspSegment(), player::kProgramParagraphs);
    player_ = std::make_unique<player::Player>(*machine_);
    load_ = player_->PlayerLoadFile(modulePath.c_str());
}

SongMachine::~SongMachine() { Shutdown(); }

void SongMachine::Shutdown() {
    // The player stays initialised after its shutdown; a second one would silence the card again.
    if (Loaded() && player_->initialised && !shutDown_) {
        shutDown_ = true;
        player_->PlayerStop();
        player_->PlayerShutdown();
    }
}

void SongMachine::Start() {
    player_->PlayerStart();
    startFrames_ = machine_->FramesRun();
}

bool SongMachine::StepInterrupt() {
    const uint32_t rows = player_->engine.rowsRead;
    machine_->RunInterrupts(1);
    return player_->engine.rowsRead != rows;
}

}  // namespace testsupport
