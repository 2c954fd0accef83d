#pragma once
// One load of a module on a machine of its own, as the host program sets itself
// up, with the snapshot ring its interrupts fill. The player is shut down when it
// goes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "player/player.h"
#include "player/snapshot.h"

namespace libdmdl {

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

class Rig {
public:
    // The name DOS knows the module's bytes by.
    static constexpr char kModuleName[] = "MODULE.MDL";

    Rig(const Bytes& module, platform::MachineConfig config);
    // Loaded from a host file instead.
    Rig(const std::string& path, platform::MachineConfig config);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    player::PlayerError LoadResult() const { return load_; }
    bool Loaded() const { return load_ == player::PlayerOk; }
    platform::Machine& Machine() { return *machine_; }
    player::Player& Player() { return *player_; }
    player::SnapshotRing& Ring() { return *ring_; }

    void Start();
    // Card frames since the start.
    uint64_t Frames() const { return machine_->FramesRun() - startFrames_; }
    uint64_t StartFrames() const { return startFrames_; }
    // After a copy of another load of the module was restored into this one.
    void AdoptStart(uint64_t startFrames) { startFrames_ = startFrames; }

private:
    void Load(const char* name, platform::MachineConfig config);
    std::unique_ptr<platform::Machine> machine_;
    std::unique_ptr<player::Player> player_;
    std::unique_ptr<player::SnapshotRing> ring_;
    player::PlayerError load_ = player::PlayerLoadError;
    uint64_t startFrames_ = 0;
};

}  // namespace libdmdl
