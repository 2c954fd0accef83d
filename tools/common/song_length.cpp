#include "tools/common/song_length.h"

#include <cmath>
#include <cstdio>

namespace tools {

void SongWatch::Restart(const player::SequencerState& s) {
    for (bool& v : visited_) v = false;
    visited_[s.orderPosition] = true;
    lastOrder_ = s.orderPosition;
    lastRow_ = s.row;
}

bool SongWatch::CameBack(const player::SequencerState& s) {
    bool back = false;
    if (s.orderPosition != lastOrder_) {
        back = visited_[s.orderPosition];
        visited_[s.orderPosition] = true;
    } else if (s.row < lastRow_ && s.loopCount == 0) {
        back = true;  // the order list led back to the position playing now
    }
    lastOrder_ = s.orderPosition;
    lastRow_ = s.row;
    return back;
}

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
    const player::EngineState& e = player_->engine;
    const uint32_t accumulator = e.tempo.tempoAccumulator;
    const uint8_t delay = e.sequencer.patternDelay;
    machine_->RunInterrupts(1);
    // A song tick carries the accumulator over; it reads a row when the tick count
    // starts again and no pattern delay holds the row.
    const bool ticked = e.tempo.tempoAccumulator < accumulator;
    return ticked && e.sequencer.tick == 0 && delay == 0 && e.sequencer.playMode != player::PlayStopped;
}

SongPlan PlanSong(SongMachine& song, int passes, int startOrder, PlanProgress* progress) {
    SongPlan plan;
    song.Start();
    song.Machine().SetFastForward(true);
    const player::SequencerState& seq = song.Player().engine.sequencer;
    const uint64_t cap = uint64_t(std::llround(kLongestPassSeconds * song.Machine().OutputRateHz()));

    if (startOrder >= 0 && seq.orderPosition != startOrder) {
        // The position changes as the previous order's last row is read; the order
        // begins with the next row.
        bool reached = false;
        plan.startFound = false;
        while (song.Frames() < cap) {
            if (progress && progress->Cancelled()) {
                song.Machine().SetFastForward(false);
                return plan;
            }
            const bool row = song.StepInterrupt();
            if (reached && row) {
                plan.startFound = true;
                break;
            }
            reached = reached || seq.orderPosition == startOrder;
        }
        if (!plan.startFound) {
            song.Machine().SetFastForward(false);
            return plan;
        }
        plan.startFrame = song.Frames();
    }

    SongWatch watch(seq);
    uint64_t passStart = plan.startFrame;
    double passStartSeconds = song.Machine().SecondsRun();
    bool leadsBack = false;
    SongLength pass;
    while (int(plan.passes.size()) < passes) {
        if (song.Frames() >= passStart + cap) {
            pass.loops = false;
            pass.frames = cap;
            pass.seconds = double(cap) / song.Machine().OutputRateHz();
            plan.passes.push_back(pass);
            break;  // a song that does not come back plays one capped pass
        }
        // Frames before this interrupt's are in the song whatever it finds.
        if (progress) {
            if (progress->Cancelled()) {
                song.Machine().SetFastForward(false);
                plan.passes.clear();
                return plan;
            }
            progress->safeFrames.store(song.Frames() - plan.startFrame, std::memory_order_release);
        }
        const bool row = song.StepInterrupt();
        if (leadsBack) {
            if (!row) continue;
            pass.loops = true;
            pass.frames = song.Frames() - passStart;
            pass.seconds = song.Machine().SecondsRun() - passStartSeconds;
            plan.passes.push_back(pass);
            passStart = song.Frames();
            passStartSeconds = song.Machine().SecondsRun();
            watch.Restart(seq);
            leadsBack = false;
        } else if (watch.CameBack(seq)) {
            leadsBack = true;  // the row that leads back still plays out
            pass.loopOrder = seq.orderPosition;
        }
    }
    plan.endFrame = passStart + (plan.passes.back().loops ? 0 : cap);
    song.Machine().SetFastForward(false);
    return plan;
}

std::optional<SongLength> ComputeSongLength(const std::string& modulePath,
                                            const platform::MachineConfig& config,
                                            player::PlayerError* load) {
    platform::MachineConfig quiet = config;
    quiet.trace = nullptr;
    SongMachine song(modulePath, quiet);
    if (load) *load = song.LoadResult();
    if (!song.Loaded()) return std::nullopt;
    return PlanSong(song, 1, -1).passes.front();
}

std::string FormatLength(double seconds) {
    const long long centis = std::llround(std::max(0.0, seconds) * 100);
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld.%02lld", centis / 6000, centis / 100 % 60, centis % 100);
    return text;
}

std::string DescribeLength(const SongLength& length) {
    if (!length.loops) return "does not loop within " + FormatLength(kLongestPassSeconds).substr(0, 5);
    return "plays " + FormatLength(length.seconds) + ", then loops to order " +
           std::to_string(length.loopOrder);
}

}  // namespace tools
