/*
 * Runs songs on emulated machines for playing, seeking and planning. A Seeker drives a scout
 * Session ahead and stores copies of its state; SessionAt restores one into another Session and
 * renders from there to the frame asked for. PlanSong works apart from both, loading the file
 * afresh for the facts, the length and the order positions.
 */
#include "host/dmdl/session.h"

#include "player/interrupts_off.h"
#include "tools/common/load_error.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dmdl {

namespace {

// Shared by all machines made here: the scout's snapshots are restored into another Session's
// machine, so the two must be set up alike.
platform::MachineConfig Config() { return {}; }

void SetCardOutput(platform::gf1::Gf1Card* card, double gainDb, uint32_t muteMask) {
    if (card == nullptr) return;
    // Decibels to an amplitude factor: 0 dB gives 1, -20 dB gives 0.1.
    card->SetOutputGain(std::pow(10.0, gainDb / 20));
    card->SetVoiceMuteMask(muteMask);
    card->SetVoiceLevelsEnabled(true);
}

}  // namespace

Session::Session(const std::string& path)
    : song_(path, Config()), ring_(std::make_unique<player::SnapshotRing>()) {
    if (song_.Loaded()) song_.Player().snapshots = ring_.get();
}

void Session::RunTo(uint64_t frame) {
    const uint64_t now = Frames();
    // A session only runs forward. This also keeps the unsigned difference below from wrapping.
    if (frame <= now) return;
    // Rendered, not fast-forwarded: the card's analogue stage keeps state that only
    // the sound itself gives, and the frames after a seek must be the straight run's.
    song_.Machine().Run(size_t(frame - now), nullptr);
}

// The card's hooks are set and read with interrupts held off: the machine renders
// under the same lock when another thread runs it.
void Session::SetOutput(double gainDb, uint32_t muteMask) {
    player::InterruptsOff held(song_.Machine().cpu());
    SetCardOutput(song_.Machine().card(), gainDb, muteMask);
    ring_->SetMuteMask(muteMask);
}

uint64_t Session::SaturatedSamples() {
    player::InterruptsOff held(song_.Machine().cpu());
    return song_.Machine().card() != nullptr ? song_.Machine().card()->SaturatedSamples() : 0;
}

namespace {
constexpr size_t kPageBytes = 4096;
}

// The first copy keeps its full memory in machine.memory. Later ones leave that empty and hold
// only pages, each with its byte offset; SessionAt tells the two kinds apart by the empty memory.
struct Seeker::Copy {
    uint64_t frame = 0;
    platform::MachineSnapshot machine;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pages;  // those that differ from the base
    player::PlayerRecords records;
    player::SnapshotRing::Carry carry;
};

Seeker::Seeker(const std::string& path, double intervalSeconds, uint64_t limitFrames, double moreSeconds)
    : path_(path), scout_(std::make_unique<Session>(path)) {
    if (!scout_->Loaded()) return;
    const double rate = scout_->RateHz();
    // At least one frame, since with an interval of 0 RunAhead would run zero frames at a time and
    // never end.
    interval_ = std::max<uint64_t>(1, uint64_t(intervalSeconds * rate));
    limit_ = limitFrames + uint64_t(moreSeconds * rate);
    scout_->Start();
    // RunAhead and SessionAt use copies_.back() and front() unchecked, so a loaded Seeker must
    // hold a copy from the start.
    Take();
}

Seeker::~Seeker() = default;

void Seeker::Take() {
    auto c = std::make_unique<Copy>();
    c->frame = scout_->Frames();
    c->machine = scout_->Machine().SaveSnapshot();
    player::SavePlayerRecords(scout_->Player(), &c->records);
    c->carry = scout_->Ring().SaveCarry();
    std::vector<uint8_t>& memory = c->machine.memory;
    if (baseMemory_.empty()) {
        baseMemory_ = memory;
    } else {
        for (size_t at = 0; at < memory.size(); at += kPageBytes) {
            const size_t n = std::min(kPageBytes, memory.size() - at);
            if (at + n <= baseMemory_.size() && std::memcmp(&memory[at], &baseMemory_[at], n) == 0) continue;
            const auto first = memory.begin() + std::ptrdiff_t(at);
            c->pages.push_back({uint32_t(at), std::vector<uint8_t>(first, first + std::ptrdiff_t(n))});
        }
        // clear alone would keep the allocation; shrink_to_fit asks for it to be given back, which
        // is the point of storing pages.
        memory.clear();
        memory.shrink_to_fit();
    }
    copies_.push_back(std::move(c));
}

size_t Seeker::CopyBytes() const {
    size_t bytes = baseMemory_.size();
    for (const auto& c : copies_) {
        bytes += sizeof(Copy) + c->machine.memory.size();
        for (const auto& page : c->pages) bytes += page.second.size();
    }
    return bytes;
}

// Stops at each copy point on the way. With an interval of 1000, the last copy and the scout at
// 2000 and 2500 frames asked for, it copies at 3000 and 4000 and ends at 4500; the next call goes
// on to 5000 before copying again.
bool Seeker::RunAhead(uint64_t frames) {
    if (!scout_->Loaded() || scout_->Frames() >= limit_) return false;
    const uint64_t end = std::min(limit_, scout_->Frames() + frames);
    while (scout_->Frames() < end) {
        const uint64_t next = std::min(end, copies_.back()->frame + interval_);
        scout_->Machine().Run(size_t(next - scout_->Frames()), nullptr);
        if (scout_->Frames() >= copies_.back()->frame + interval_) Take();
    }
    return scout_->Frames() < limit_;
}

std::unique_ptr<Session> Seeker::SessionAt(uint64_t frame, std::unique_ptr<Session> reuse, double gainDb,
                                           uint32_t muteMask) {
    if (!scout_->Loaded()) return nullptr;
    // The copies reach as far as the frame asked for.
    while (scout_->Frames() < frame && copies_.back()->frame + interval_ <= frame) {
        const uint64_t before = scout_->Frames();
        // RunAhead refuses to pass limit_, so a seek beyond it raises the limit first.
        limit_ = std::max(limit_, frame);
        RunAhead(frame - before);
        // Without progress the loop condition would stay true for ever; the seek then makes do
        // with the copies there are.
        if (scout_->Frames() == before) break;
    }
    const Copy* from = copies_.front().get();
    // Copies are in rising frame order, so the last one that is not past the frame is the nearest.
    for (const auto& c : copies_) {
        if (c->frame <= frame) from = c.get();
    }
    std::unique_ptr<Session> s = std::move(reuse);
    if (!s || !s->Loaded()) {
        s = std::make_unique<Session>(path_);
        if (!s->Loaded()) return nullptr;
        s->Start();
    }
    // Worked on as a duplicate, because the stored copy must serve later seeks too.
    platform::MachineSnapshot machine = from->machine;
    if (machine.memory.empty()) {
        machine.memory = baseMemory_;
        for (const auto& [at, bytes] : from->pages)
            std::memcpy(&machine.memory[at], bytes.data(), bytes.size());
    }
    s->Machine().RestoreSnapshot(machine);
    player::RestorePlayerRecords(s->Player(), from->records);
    s->Ring().RestoreCarry(from->carry);
    // Set before RunTo, so that the frames rendered on the way already have this gain and mask.
    s->SetOutput(gainDb, muteMask);
    s->RunTo(frame);
    return s;
}

// Each step needs a song that has not been run, hence three loads. On false, plan may already be
// partly filled.
bool PlanSong(const std::string& path, int passes, int startOrder, SongPlan* plan, std::string* failure,
              bool (*stopAsked)()) {
    platform::MachineConfig config = Config();
    if (const std::string problem = tools::ModuleFileProblem(path); !problem.empty()) {
        *failure = problem;
        return false;
    }
    {
        tools::SongMachine facts(path, config);
        if (!facts.Loaded()) {
            *failure = tools::LoadFailureText(facts.LoadResult(), facts.Player().module.loadReport);
            return false;
        }
        plan->facts = player::CopySongFacts(facts.Player());
        plan->facts.title = tools::SongTitle(facts.Player());
        plan->patterns = player::CopyPatterns(facts.Player());
    }
    {
        tools::SongMachine song(path, config);
        if (!song.Loaded()) {
            *failure = "the file changed while it was read";
            return false;
        }
        tools::PlanProgress progress;
        progress.stopAsked = stopAsked;
        const tools::SongPlan p = tools::PlanSong(song, passes, startOrder, &progress);
        if (progress.Cancelled()) {
            *failure = "stopped";
            return false;
        }
        plan->startFound = p.startFound;
        plan->startFrame = p.startFrame;
        plan->endFrame = p.endFrame;
        plan->passFrames = p.passes.empty() ? 0 : p.passes.front().frames;
    }
    // Where each order position begins: the frame of the interrupt that reads its
    // first row.
    tools::SongMachine song(path, config);
    if (!song.Loaded()) {
        *failure = "the file changed while it was read";
        return false;
    }
    song.Start();
    // Only the frame numbers of the interrupts matter here, not the sound, so mixing can be
    // skipped.
    song.Machine().SetFastForward(true);
    // A reference into the live player: each StepInterrupt changes what it shows.
    const player::EngineState& e = song.Player().engine;
    plan->orders.clear();
    int lastOrder = -1, lastRow = -1;
    while (song.Frames() < plan->endFrame) {
        if (stopAsked && stopAsked()) {
            *failure = "stopped";
            return false;
        }
        if (!song.StepInterrupt()) continue;
        // A new position, or the same one again from an earlier row.
        if (int(e.orderRead) != lastOrder || int(e.rowRead) < lastRow) {
            plan->orders.push_back({song.Frames(), e.orderRead});
        }
        lastOrder = e.orderRead;
        lastRow = e.rowRead;
    }
    song.Machine().SetFastForward(false);
    return true;
}

}  // namespace dmdl
