#pragma once
// How long a song plays: one pass ends when the song comes back to an order
// position it has already played, with the row that leads back played out. The
// length is found by running the player on a machine of its own, interrupt by
// interrupt, while the card's mixing is skipped: the player never reads a voice's
// state back, so the song takes the same course as when it is heard.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "player/player.h"

namespace tools {

// A pass that has not come back by then ends here.
constexpr double kLongestPassSeconds = 600;

// Notices the song coming back to an order position it has already played. Fed the
// sequencer's state after every timer interrupt.
class SongWatch {
public:
    explicit SongWatch(const player::SequencerState& s) { Restart(s); }
    // Forgets the positions played so far; the one playing now counts as played.
    void Restart(const player::SequencerState& s);
    bool CameBack(const player::SequencerState& s);

private:
    bool visited_[256] = {};
    uint8_t lastOrder_ = 0;
    uint8_t lastRow_ = 0;
};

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

struct SongLength {
    bool loops = false;  // false: did not come back within kLongestPassSeconds
    double seconds = 0;
    uint64_t frames = 0;    // at the card's rate
    uint8_t loopOrder = 0;  // the order position it comes back to
};

// Where a render begins and ends, in frames at the card's rate since PlayerStart.
struct SongPlan {
    bool startFound = true;  // the start order was reached
    uint64_t startFrame = 0;
    uint64_t endFrame = 0;  // after the last pass
    std::vector<SongLength> passes;
    bool Loops() const { return !passes.empty() && passes.back().loops; }
};

// passes >= 1; startOrder < 0 starts at the song's beginning, else where the song
// first reaches that order position (its first row), with no positions played yet.
// The song is started on `song`, which must be loaded and not yet started.
// For a render that runs beside its plan, on another thread.
struct PlanProgress {
    // Frames since the start that the plan has gone past without finding the end:
    // the render may go that far.
    std::atomic<uint64_t> safeFrames{0};
    // Set to make the plan give up; it then returns without passes.
    std::atomic<bool> cancel{false};
    // Asked as well, when set: a signal that ends the program also ends its plan.
    bool (*stopAsked)() = nullptr;
    bool Cancelled() const { return cancel.load(std::memory_order_relaxed) || (stopAsked && stopAsked()); }
};

SongPlan PlanSong(SongMachine& song, int passes, int startOrder, PlanProgress* progress = nullptr);

// The first pass of the module at modulePath; nullopt when it does not load, with
// the loader's result in *load.
std::optional<SongLength> ComputeSongLength(const std::string& modulePath,
                                            const platform::MachineConfig& config,
                                            player::PlayerError* load = nullptr);

// "1:02.77"
std::string FormatLength(double seconds);
// "plays 1:02.77, then loops to order 0" or "does not loop within 10:00".
std::string DescribeLength(const SongLength& length);

}  // namespace tools
