#pragma once
// One module through libdmdl as the player plays it: planned before its sound
// starts, made into frames at the card's own rate for the audio driver, and asked
// what is heard.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dmdl/dmdl.h"
#include "platform/audio/realtime_driver.h"

namespace dmdl {

// One pattern's cells: rows x 32 cells of six bytes.
struct Pattern {
    int rows = 0;
    std::vector<uint8_t> cells;
    const uint8_t* Cell(int row, int channel) const {
        return cells.data() + (size_t(row) * DMDL_ROW_CELLS + size_t(channel)) * DMDL_CELL_BYTES;
    }
};

class Song final : public platform::audio::FrameSource {
public:
    // Opened, not yet planned; Failure says why when it did not open.
    explicit Song(const std::string& path);
    ~Song() override;
    Song(const Song&) = delete;
    Song& operator=(const Song&) = delete;

    bool Opened() const { return opened_; }
    std::string Failure() const { return dmdl_error_message(song_); }
    dmdl_status FailureCode() const { return dmdl_error_code(song_); }

    // Before the plan. passes 0: for ever; startOrder -1: the beginning.
    bool Set(int passes, int startOrder, double gainDb, uint32_t muteMask);
    // Plans every pass asked for (with for ever, the first), a slice at a time,
    // asking stopAsked in between. False when it failed or was stopped.
    bool Plan(bool (*stopAsked)());

    // What is known once planned.
    const dmdl_facts& Facts() const { return facts_; }
    const std::string& Title() const { return title_; }
    double LengthSeconds() const { return lengthSeconds_; }  // -1: for ever, or not planned yet
    double FirstPassSeconds() const { return firstPassSeconds_; }
    double RateHz() const { return rateHz_; }
    // The output frame the song ends at (UINT64_MAX: for ever); the driver plays it
    // no further, and the next song follows from there.
    uint64_t EndFrame() const override;

    // From here on, only while the driver does not run the song (or before it does).
    std::vector<dmdl_order_start> OrderStarts();
    // The length of the output's pass (from 0), once the plan has found it.
    bool PassSeconds(int pass, double* seconds);
    bool Seek(uint64_t frame);
    bool PositionAt(uint64_t frame, dmdl_position* out);
    void SetPasses(int passes);
    const Pattern* PatternCells(int pattern);

    uint64_t SaturatedSamples() { return dmdl_saturated_samples(song_); }

    // Any thread.
    void SetGain(double gainDb) { dmdl_set_gain(song_, gainDb); }
    void SetMuteMask(uint32_t mask) { dmdl_set_mute_mask(song_, mask); }
    // The song has given its last frame; silence follows.
    bool Ended() const { return ended_.load(); }
    // The output frame after the song's last, once Ended.
    uint64_t LastFrame() const { return lastFrame_.load(); }

    // The driver's side: silence after the song's end, on the same timeline.
    void Run(size_t frames, int16_t* out) override;
    uint64_t FramesRun() const override { return framesRun_.load(); }
    double OutputRateHz() const override { return rateHz_; }

private:
    bool PlanOn(bool (*stopAsked)());

    dmdl_song* song_ = nullptr;
    bool opened_ = false;
    int passes_ = 1;
    int startPass_ = 0;  // the song's pass the output starts in
    double firstPassSeconds_ = -1;
    dmdl_facts facts_{};
    std::string title_;
    double lengthSeconds_ = -1;
    double rateHz_ = 0;
    std::atomic<uint64_t> framesRun_{0};
    std::atomic<bool> ended_{false};
    std::atomic<uint64_t> lastFrame_{0};
    std::vector<int16_t> scratch_;
    std::map<int, Pattern> patterns_;
};

}  // namespace dmdl
