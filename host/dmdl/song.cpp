#include "host/dmdl/song.h"

#include <algorithm>
#include <cmath>

namespace dmdl {

namespace {

// Seconds of song planned between two looks at stopAsked.
constexpr double kPlanSlice = 2;
constexpr size_t kScratchFrames = 1024;

}  // namespace

Song::Song(const std::string& path) {
    opened_ = dmdl_open_file(path.c_str(), &song_) == DMDL_OK;
    if (!opened_) return;
    dmdl_get_facts(song_, &facts_);
    title_ = dmdl_title(song_);
    rateHz_ = dmdl_rate(song_);
    dmdl_set_levels(song_, 1);
    scratch_.resize(2 * kScratchFrames);
}

Song::~Song() { dmdl_close(song_); }

bool Song::Set(int passes, int startOrder, double gainDb, uint32_t muteMask) {
    passes_ = passes;
    if (dmdl_set_start_order(song_, startOrder) != DMDL_OK) return false;
    SetGain(gainDb);
    SetMuteMask(muteMask);
    return true;
}

bool Song::Plan(bool (*stopAsked)()) {
    // The output's first pass alone first: its length, and where the song's passes
    // stand against the output's (a start order may lie in a later one).
    if (dmdl_set_passes(song_, 1) != DMDL_OK || !PlanOn(stopAsked)) return false;
    firstPassSeconds_ = dmdl_length(song_);
    startPass_ = int(dmdl_passes(song_, nullptr, 0)) - 1;
    // The other passes are planned as the song plays, so the sound starts at once
    // however many are asked for; the length fills in once the plan knows it.
    if (passes_ != 1 && dmdl_set_passes(song_, passes_) != DMDL_OK) return false;
    lengthSeconds_ = dmdl_length(song_);
    rateHz_ = dmdl_rate(song_);
    return true;
}

bool Song::PlanOn(bool (*stopAsked)()) {
    for (int done = 0; !done;) {
        if (dmdl_plan(song_, kPlanSlice, &done) != DMDL_OK) return false;
        if (stopAsked != nullptr && stopAsked()) return false;
    }
    return true;
}

uint64_t Song::EndFrame() const {
    return lengthSeconds_ < 0 ? UINT64_MAX : uint64_t(std::llround(lengthSeconds_ * rateHz_));
}

std::vector<dmdl_order_start> Song::OrderStarts() {
    std::vector<dmdl_order_start> starts(dmdl_order_starts(song_, nullptr, 0));
    starts.resize(dmdl_order_starts(song_, starts.data(), starts.size()));
    return starts;
}

bool Song::PassSeconds(int pass, double* seconds) {
    if (pass == 0) {
        *seconds = firstPassSeconds_;
        return firstPassSeconds_ >= 0;
    }
    std::vector<dmdl_pass> passes(dmdl_passes(song_, nullptr, 0));
    passes.resize(dmdl_passes(song_, passes.data(), passes.size()));
    const size_t at = size_t(startPass_ + pass);
    if (pass < 0 || at >= passes.size()) return false;
    *seconds = passes[at].seconds;
    return true;
}

bool Song::Seek(uint64_t frame) {
    if (dmdl_seek_frame(song_, frame) != DMDL_OK) return false;
    framesRun_ = dmdl_frame(song_);
    ended_ = false;
    return true;
}

bool Song::PositionAt(uint64_t frame, dmdl_position* out) {
    lengthSeconds_ = dmdl_length(song_);
    return dmdl_position_at(song_, frame, out) == DMDL_OK;
}

void Song::SetPasses(int passes) {
    if (dmdl_set_passes(song_, passes) != DMDL_OK) return;
    passes_ = passes;
    lengthSeconds_ = dmdl_length(song_);
}

const Pattern* Song::PatternCells(int pattern) {
    if (auto known = patterns_.find(pattern); known != patterns_.end()) return &known->second;
    Pattern p;
    p.cells.resize(size_t(256) * DMDL_ROW_CELLS * DMDL_CELL_BYTES);
    p.rows = dmdl_pattern_cells(song_, pattern, p.cells.data(), p.cells.size());
    if (p.rows <= 0) return nullptr;
    p.cells.resize(size_t(p.rows) * DMDL_ROW_CELLS * DMDL_CELL_BYTES);
    return &patterns_.emplace(pattern, std::move(p)).first->second;
}

void Song::Run(size_t frames, int16_t* out) {
    if (out == nullptr) {
        // Kept time without a device: rendered all the same, so that the song moves.
        while (frames > 0) {
            const size_t n = std::min(frames, kScratchFrames);
            Run(n, scratch_.data());
            frames -= n;
        }
        return;
    }
    const size_t made = ended_ ? 0 : dmdl_render_int16(song_, out, frames);
    if (made < frames) {
        if (!ended_) lastFrame_ = framesRun_ + made;
        ended_ = true;
        std::fill(out + 2 * made, out + 2 * frames, int16_t(0));
    }
    framesRun_ += frames;
}

}  // namespace dmdl
