#pragma once
// One module on a machine and player of its own, with the snapshot ring the display
// reads, and the song's plan: where it starts and ends, and where each order
// position begins on its timeline.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/snapshot.h"
#include "tools/common/song_length.h"

namespace dmdl {

class Session {
  public:
    // Loaded and not yet started; LoadResult says how the load went.
    explicit Session(const std::string& path);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Loaded() const { return song_.Loaded(); }
    player::PlayerError LoadResult() const { return song_.LoadResult(); }
    platform::Machine& Machine() { return song_.Machine(); }
    player::Player& Player() { return song_.Player(); }
    player::SnapshotRing& Ring() { return *ring_; }
    tools::SongMachine& Song() { return song_; }
    double RateHz() { return song_.Machine().OutputRateHz(); }

    void Start() { song_.Start(); }
    // Card frames since PlayerStart.
    uint64_t Frames() const { return song_.Frames(); }
    // Runs on to frame, without mixing where the card can skip it. Only while no
    // one else runs the machine.
    void RunTo(uint64_t frame);
    // The card's output hooks: gain in dB, muted voices.
    void SetOutput(double gainDb, uint32_t muteMask);
    uint64_t SaturatedSamples();

  private:
    tools::SongMachine song_;
    std::unique_ptr<player::SnapshotRing> ring_;
};

// Where an order position begins on the song's timeline.
struct OrderStart {
    uint64_t frame = 0;
    uint8_t order = 0;
};

struct SongPlan {
    player::SongFacts facts;
    std::vector<player::PatternCells> patterns;
    uint64_t startFrame = 0;
    uint64_t endFrame = 0;    // after the passes asked for
    uint64_t passFrames = 0;  // of the first pass
    bool startFound = true;
    std::vector<OrderStart> orders;  // up to endFrame
};

// Plans the song on machines of its own. passes >= 1, startOrder < 0 = the beginning.
bool PlanSong(const std::string& path, int passes, int startOrder, SongPlan* plan, player::PlayerError* load);

}  // namespace dmdl
