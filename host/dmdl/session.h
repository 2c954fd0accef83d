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

// Copies of the song every few seconds, taken by a machine of its own that runs
// ahead of the sound: a seek restores the nearest copy at or before its frame into
// a second load of the file and renders its way on from there. Rendered, not
// fast-forwarded, so that the card's analogue stage is as in a straight run.
class Seeker {
public:
    // A copy every intervalSeconds of song, up to limitFrames and moreSeconds beyond.
    Seeker(const std::string& path, double intervalSeconds, uint64_t limitFrames, double moreSeconds = 0);
    ~Seeker();
    bool Ready() const { return scout_->Loaded(); }
    // Runs the copying machine on by at most frames; false once it has reached the
    // limit (or cannot run).
    bool RunAhead(uint64_t frames);
    uint64_t Reached() const { return scout_->Frames(); }
    size_t Copies() const { return copies_.size(); }
    // Memory the copies take.
    size_t CopyBytes() const;
    // A loaded session at frame, made from `reuse` (a session of the same file that
    // nobody runs any longer) when given. Null when the file no longer loads.
    std::unique_ptr<Session> SessionAt(uint64_t frame, std::unique_ptr<Session> reuse, double gainDb,
                                       uint32_t muteMask);

private:
    struct Copy;
    void Take();

    std::string path_;
    uint64_t interval_ = 1;
    uint64_t limit_ = 0;
    std::unique_ptr<Session> scout_;
    std::vector<std::unique_ptr<Copy>> copies_;
    // The conventional memory of the first copy; the others keep the pages that differ.
    std::vector<uint8_t> baseMemory_;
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
// False with the reason when the file does not load, or when stopAsked (if given)
// says the program is to end.
bool PlanSong(const std::string& path, int passes, int startOrder, SongPlan* plan, std::string* failure,
              bool (*stopAsked)() = nullptr);

}  // namespace dmdl
