#include "host/dmdl/session.h"

#include <cmath>

namespace dmdl {

namespace {

platform::MachineConfig Config() {
    return {};
}

// The card's hooks, where the card has them.
template <class M>
void SkipMixing(M& machine, bool on) {
    if constexpr (requires { machine.SetFastForward(on); }) machine.SetFastForward(on);
}

template <class Card>
void SetCardOutput(Card* card, double gainDb, uint32_t muteMask) {
    if (card == nullptr) return;
    if constexpr (requires { card->SetOutputGain(1.0); }) card->SetOutputGain(std::pow(10.0, gainDb / 20));
    if constexpr (requires { card->SetVoiceMuteMask(muteMask); }) card->SetVoiceMuteMask(muteMask);
    if constexpr (requires { card->SetVoiceLevelsEnabled(true); }) card->SetVoiceLevelsEnabled(true);
}

template <class Card>
uint64_t Saturated(Card* card) {
    if constexpr (requires { card->SaturatedSamples(); }) {
        return card != nullptr ? uint64_t(card->SaturatedSamples()) : 0;
    }
    return 0;
}

}  // namespace

Session::Session(const std::string& path)
    : song_(path, Config()), ring_(std::make_unique<player::SnapshotRing>()) {
    if (song_.Loaded()) song_.Player().snapshots = ring_.get();
}

void Session::RunTo(uint64_t frame) {
    const uint64_t now = Frames();
    if (frame <= now) return;
    // Rendered, not fast-forwarded: the card's analogue stage keeps state that only
    // the sound itself gives, and the frames after a seek must be the straight run's.
    song_.Machine().Run(size_t(frame - now), nullptr);
}

void Session::SetOutput(double gainDb, uint32_t muteMask) {
    SetCardOutput(song_.Machine().card(), gainDb, muteMask);
    ring_->SetMuteMask(muteMask);
}

uint64_t Session::SaturatedSamples() {
    return Saturated(song_.Machine().card());
}

bool PlanSong(const std::string& path, int passes, int startOrder, SongPlan* plan,
              player::PlayerError* load) {
    platform::MachineConfig config = Config();
    {
        tools::SongMachine facts(path, config);
        *load = facts.LoadResult();
        if (!facts.Loaded()) return false;
        plan->facts = player::CopySongFacts(facts.Player());
        plan->patterns = player::CopyPatterns(facts.Player());
    }
    {
        tools::SongMachine song(path, config);
        if (!song.Loaded()) return false;
        const tools::SongPlan p = tools::PlanSong(song, passes, startOrder);
        plan->startFound = p.startFound;
        plan->startFrame = p.startFrame;
        plan->endFrame = p.endFrame;
        plan->passFrames = p.passes.empty() ? 0 : p.passes.front().frames;
    }
    // Where each order position begins: the frame of the interrupt that reads its
    // first row.
    tools::SongMachine song(path, config);
    if (!song.Loaded()) return false;
    song.Start();
    SkipMixing(song.Machine(), true);
    const player::EngineState& e = song.Player().engine;
    plan->orders.clear();
    int lastOrder = -1, lastRow = -1;
    while (song.Frames() < plan->endFrame) {
        if (!song.StepInterrupt()) continue;
        // A new position, or the same one again from an earlier row.
        if (int(e.orderRead) != lastOrder || int(e.rowRead) < lastRow) {
            plan->orders.push_back({song.Frames(), e.orderRead});
        }
        lastOrder = e.orderRead;
        lastRow = e.rowRead;
    }
    SkipMixing(song.Machine(), false);
    return true;
}

}  // namespace dmdl
