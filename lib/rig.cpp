#include "lib/rig.h"

namespace libdmdl {

Rig::Rig(const Bytes& module, platform::MachineConfig config) {
    config.memoryFileName = kModuleName;
    config.memoryFile = module;
    Load(kModuleName, config);
}

Rig::Rig(const std::string& path, platform::MachineConfig config) { Load(path.c_str(), config); }

void Rig::Load(const char* name, platform::MachineConfig config) {
    config.keyboardFd = -1;  // nothing here reads keys
    machine_ = std::make_unique<platform::Machine>(config);
    // Like the host program, give back the memory DOS hands a program at its start,
    // so that the player finds the same free memory as under dmdlplay.
    (void)machine_->dos().Resize(machine_->dos().PspSegment(), player::kProgramParagraphs);
    player_ = std::make_unique<player::Player>(*machine_);
    ring_ = std::make_unique<player::SnapshotRing>();
    load_ = player_->PlayerLoadFile(name);
    if (Loaded()) player_->snapshots = ring_.get();
}

Rig::~Rig() {
    // The player stays initialised after its shutdown; a second one would silence the card again.
    if (Loaded() && player_->initialised) {
        player_->PlayerStop();
        player_->PlayerShutdown();
    }
}

void Rig::Start() {
    player_->PlayerStart();
    startFrames_ = machine_->FramesRun();
}

}  // namespace libdmdl
