#include "lib/planner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace libdmdl {

namespace {
constexpr size_t kPageBytes = 4096;

// Whether two pages hold the same bytes: word by word and without an early way out,
// which vectorises where a C library's memcmp goes byte by byte (the web build's).
bool SamePage(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t differ = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        differ |= x ^ y;
    }
    for (; i < n; ++i) differ |= uint64_t(a[i] ^ b[i]);
    return differ == 0;
}

// What a row is read with: its number and the pattern loop's state.
uint64_t RowKey(uint8_t row, uint8_t loopCount, uint16_t loopRow) {
    return uint64_t(row) | uint64_t(loopCount) << 8 | uint64_t(loopRow) << 16;
}
}  // namespace

struct Planner::Copy {
    uint64_t frame = 0;  // song frames
    platform::MachineSnapshot machine;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;  // those that differ from the base
    player::PlayerRecords records;
    player::SnapshotRing::Carry carry;
};

Planner::Planner(const Bytes& module, const platform::MachineConfig& config) : rig_(module, config) {
    firstStart_.fill(-1);
}

Planner::Planner(const std::string& path, const platform::MachineConfig& config) : rig_(path, config) {
    firstStart_.fill(-1);
}

void Planner::Begin(bool copies) {
    if (!rig_.Loaded() || begun_) return;
    begun_ = true;
    copiesOn_ = copies;
    rig_.Start();
    const double rate = rig_.Machine().OutputRateHz();
    interval_ = std::max<uint64_t>(1, uint64_t(kCopySeconds * rate));
    longest_ = uint64_t(std::llround(kLongestPassSeconds * rate));
    if (!copiesOn_) {
        // Without copies only the program's way through the song counts: the card
        // need not hear it.
        rig_.Machine().SetFastForward(true);
        rig_.Machine().SetCardDeaf(true);
    }
    const player::SequencerState& seq = rig_.Player().engine.sequencer;
    // The song's first order position starts with the song, its lead-in included.
    orders_.push_back({0, seq.orderPosition});
    firstStart_[seq.orderPosition] = 0;
    loopCount_ = seq.loopCount;
    loopRow_ = seq.loopRow;
    rowsRead_ = rig_.Player().engine.rowsRead;
    entered_ = rig_.Player().engine.ordersEntered;
    Take(rig_);
}

Planner::~Planner() = default;

void Planner::EndPass(uint64_t frame, bool loops, int loopOrder) {
    passes_.push_back({passStart_, frame - passStart_, loops, loopOrder});
    passStart_ = frame;
    firstRow_ = true;
}

void Planner::Observe(const player::PlayerSnapshot& s, uint64_t startFrames) {
    const uint64_t frame = s.frame - startFrames;
    if (frame >= passStart_ + longest_) EndPass(passStart_ + longest_, false, -1);
    if (s.rowsRead == rowsRead_) return;
    rowsRead_ = s.rowsRead;
    const uint8_t order = s.orderPosition;
    const uint32_t key = RowKey(s.row, loopCount_, loopRow_);
    // Whether the order list led to this row, and the loop state the next is read with.
    const bool entered = enteredNext_;
    enteredNext_ = s.ordersEntered != entered_;
    entered_ = s.ordersEntered;
    loopCount_ = s.loopCount;
    loopRow_ = s.loopRow;

    if (entered) {
        if (firstStart_[order] < 0) firstStart_[order] = int64_t(frame);
        orders_.push_back({frame, order});
    }
    if (!firstRow_) {
        const bool back =
            entered ? visited_[order] : std::find(keys_.begin(), keys_.end(), key) != keys_.end();
        // Back at a position played, or a pattern loop whose rows repeat: this row
        // begins the next pass.
        if (back) EndPass(frame, true, order);
    }
    if (firstRow_) {
        firstRow_ = false;
        visited_.fill(false);
        keys_.clear();
    }
    if (entered) keys_.clear();
    visited_[order] = true;
    keys_.push_back(key);
}

void Planner::RunTo(uint64_t frame, size_t stopAtPasses) {
    if (!begun_) return;
    if (reached_ < frame) CatchUp();
    platform::Machine& machine = rig_.Machine();
    // The ring holds about two seconds of snapshots: look at them every half second.
    const uint64_t step = std::max<uint64_t>(1, uint64_t(machine.OutputRateHz() / 2));
    while (reached_ < frame && (stopAtPasses == 0 || passes_.size() < stopAtPasses)) {
        uint64_t n = std::min(step, frame - reached_);
        if (copiesOn_) n = std::min(n, NextCopy() - reached_);
        machine.Run(size_t(n), nullptr);
        const player::SnapshotRing& ring = rig_.Ring();
        for (; seen_ < ring.Taken(); ++seen_) Observe(*ring.Entry(seen_), rig_.StartFrames());
        reached_ = rig_.Frames();
        if (copiesOn_ && reached_ >= NextCopy()) Take(rig_);
    }
}

uint64_t Planner::NextCopy() const { return copies_.back()->frame + interval_; }

void Planner::Follow(Rig& render, uint64_t takenBefore) {
    const player::SnapshotRing& ring = render.Ring();
    for (uint64_t i = takenBefore; i < ring.Taken(); ++i) Observe(*ring.Entry(i), render.StartFrames());
    reached_ = render.Frames();
    behind_ = true;
    if (reached_ >= NextCopy()) Take(render);
}

void Planner::CatchUp() {
    if (!behind_) return;
    behind_ = false;
    Place(rig_, reached_);
    seen_ = rig_.Ring().Taken();  // what it ran the render has shown already
}

void Planner::Take(Rig& from) {
    auto c = std::make_unique<Copy>();
    c->frame = from.Frames();
    c->machine = from.Machine().SaveSnapshot(false);
    player::SavePlayerRecords(from.Player(), &c->records);
    c->carry = from.Ring().SaveCarry();
    const std::vector<uint8_t>& memory = from.Machine().memory().PlainBytes();
    // The first copy's memory is the base; each copy keeps the pages that differ.
    if (baseMemory_.empty()) baseMemory_ = memory;
    for (size_t at = 0; at < memory.size(); at += kPageBytes) {
        const size_t n = std::min(kPageBytes, memory.size() - at);
        if (at + n <= baseMemory_.size() && SamePage(&memory[at], &baseMemory_[at], n)) continue;
        const auto first = memory.begin() + std::ptrdiff_t(at);
        c->pages.push_back({uint32_t(at), std::vector<uint8_t>(first, first + std::ptrdiff_t(n))});
    }
    copies_.push_back(std::move(c));
    while (CopyBytes() > budget_ && copies_.size() > 2) Thin();
}

// Every other copy goes and the rest are twice as far apart.
void Planner::Thin() {
    std::vector<std::unique_ptr<Copy>> kept;
    for (size_t i = 0; i < copies_.size(); ++i) {
        if (i % 2 == 0 || i + 1 == copies_.size()) kept.push_back(std::move(copies_[i]));
    }
    copies_ = std::move(kept);
    interval_ *= 2;
}

size_t Planner::CopyBytes() const {
    size_t bytes = baseMemory_.size();
    for (const auto& c : copies_) {
        bytes += sizeof(Copy) + c->machine.memory.size();
        for (const auto& page : c->pages) bytes += page.second.size() + sizeof(page);
    }
    return bytes;
}

void Planner::Place(Rig& rig, uint64_t frame) {
    if (!begun_) return;
    if (copiesOn_ && frame > reached_) RunTo(frame, 0);
    const Copy* from = copies_.front().get();
    for (const auto& c : copies_) {
        if (c->frame <= frame) from = c.get();
    }
    // A rig already between the copy and the frame runs on from where it is.
    if (rig.Frames() > frame || rig.Frames() < from->frame) {
        platform::MachineSnapshot machine = from->machine;
        if (machine.memory.empty()) {
            machine.memory = baseMemory_;
            for (const auto& [at, bytes] : from->pages)
                std::memcpy(&machine.memory[at], bytes.data(), bytes.size());
        }
        rig.Machine().RestoreSnapshot(machine);
        player::RestorePlayerRecords(rig.Player(), from->records);
        rig.Ring().RestoreCarry(from->carry);
        rig.AdoptStart(rig_.StartFrames());
    }
    // Rendered, not fast-forwarded: the card's analogue stage keeps state that only
    // the sound itself gives, and the frames after a seek must be the straight run's.
    if (frame > rig.Frames()) rig.Machine().Run(size_t(frame - rig.Frames()), nullptr);
}

}  // namespace libdmdl
