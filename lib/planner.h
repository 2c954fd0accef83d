#pragma once
// The song driver's planner: the song on a machine of its own, run ahead of what
// is heard, interrupt by interrupt as its snapshots tell. On that one load and run
// it finds where each pass ends, where each order position starts, and keeps
// copies of the song every few seconds for seeking.
//
// A pass ends when the song comes back to an order position it has already
// played: at the first row read of a position that the order list (or a jump or
// break through it) leads back to. A pattern loop that never ends closes its pass
// where its rows start to repeat. Both are decided on the rows the sequencer reads.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dmdl/dmdl.h"
#include "lib/rig.h"

namespace libdmdl {

constexpr double kLongestPassSeconds = DMDL_LONGEST_PASS_SECONDS;
// The copies' memory is kept under this, whatever the song's length.
constexpr size_t kCopyBudgetBytes = size_t(64) << 20;
constexpr double kCopySeconds = 4;

struct Pass {
    uint64_t start = 0;  // song frames since the start
    uint64_t frames = 0;
    bool loops = false;  // false: cut at kLongestPassSeconds
    int loopOrder = -1;
};

struct OrderStart {
    uint64_t frame = 0;  // of the interrupt that reads its first row; the first order's is 0
    uint8_t order = 0;
};

class Planner {
public:
    // copies: keep copies for seeking, rendering the song (its analogue stage then
    // holds what a straight run gives); else the card only moves its voices.
    Planner(const Bytes& module, const platform::MachineConfig& config);
    Planner(const std::string& path, const platform::MachineConfig& config);
    // Starts the song; before anything runs.
    void Begin(bool copies);
    bool Begun() const { return begun_; }
    ~Planner();
    Planner(const Planner&) = delete;
    Planner& operator=(const Planner&) = delete;

    bool Loaded() const { return rig_.Loaded(); }
    Rig& rig() { return rig_; }
    double RateHz() { return rig_.Machine().OutputRateHz(); }

    // Runs on until the song frames before `frame` are planned, or at most to the
    // passes' end when stopAtPasses passes are known (0: no such stop).
    void RunTo(uint64_t frame, size_t stopAtPasses);
    // Song frames planned: every pass end and order start before it is known.
    uint64_t Reached() const { return reached_; }
    const std::vector<Pass>& Passes() const { return passes_; }
    const std::vector<OrderStart>& Orders() const { return orders_; }
    // The first row read at this order position, once seen.
    int64_t FirstStart(uint8_t order) const { return firstStart_[order]; }

    // Puts rig (a load of the same module) at song frame `frame`: from the newest
    // copy at or before it, rendered on from there.
    void Place(Rig& rig, uint64_t frame);

    // The song's render may stand in for the planner's own run: while it stands where
    // the plan has reached, with copies on and every voice heard, its run is the one
    // the planner would make. Follow then takes what it ran (its snapshots since
    // takenBefore, and a copy at each copy frame) and the planner's machine waits
    // behind; RunTo and Place bring it on from the newest copy first.
    bool CanFollow(const Rig& render) const { return begun_ && copiesOn_ && render.Frames() == reached_; }
    // Song frame of the next copy: a followed render stops there.
    uint64_t NextCopy() const;
    void Follow(Rig& render, uint64_t takenBefore);
    size_t CopyBytes() const;
    size_t Copies() const { return copies_.size(); }
    // Below kCopyBudgetBytes, for a test of the thinning.
    void SetCopyBudget(size_t bytes) { budget_ = bytes; }

private:
    struct Copy;
    void Take(Rig& from);
    void Thin();
    void Observe(const player::PlayerSnapshot& s, uint64_t startFrames);
    // The planner's machine to where the plan has reached, after following.
    void CatchUp();
    void EndPass(uint64_t frame, bool loops, int loopOrder);

    Rig rig_;
    bool begun_ = false;
    bool copiesOn_ = false;
    uint64_t interval_ = 1;
    uint64_t longest_ = 0;
    uint64_t reached_ = 0;
    uint64_t seen_ = 0;    // snapshots looked at
    bool behind_ = false;  // the machine waits behind reached_ (see Follow)
    std::vector<Pass> passes_;
    std::vector<OrderStart> orders_;
    std::array<int64_t, 256> firstStart_{};

    // The pass under way.
    uint64_t passStart_ = 0;
    bool firstRow_ = true;
    std::array<bool, 256> visited_{};
    std::vector<uint64_t> keys_;  // row and loop state of the rows read in this order's visit
    uint32_t rowsRead_ = 0;
    uint32_t entered_ = 0;
    bool enteredNext_ = false;
    uint8_t loopCount_ = 0;
    uint16_t loopRow_ = 0;

    std::vector<uint8_t> baseMemory_;
    size_t budget_ = kCopyBudgetBytes;
    std::vector<std::unique_ptr<Copy>> copies_;
};

}  // namespace libdmdl
