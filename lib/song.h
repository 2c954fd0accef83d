#pragma once
// One module as the API's handle holds it: the module's bytes, the settings, the
// planner, and the load that is heard, with the output's timeline over it.
//
// Timelines: song frames count card frames from PlayerStart on every load alike;
// output frames count from the first frame given out (the start order's first row,
// or the song's start) at the output rate.
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "dmdl/dmdl.h"
#include "lib/facts.h"
#include "lib/planner.h"
#include "lib/resampler.h"
#include "lib/rig.h"

namespace libdmdl {

struct Settings {
    int passes = 1;  // 0: for ever
    double fadeSeconds = 0;
    int startOrder = -1;
    bool analog = true;
    double rateHz = 0;  // 0: the card's
    bool seekable = true;
    dmdl_trace_fn trace = nullptr;
    void* traceUser = nullptr;
    // Set with the trace: what makes its stream. Reached only through here, so a
    // program that never traces links no stream (the web page's budget).
    void (*startTrace)(class Song& song, platform::MachineConfig& config) = nullptr;
};

class Song {
public:
    Song();
    ~Song();

    dmdl_status OpenFile(const char* path);
    dmdl_status OpenMemory(const void* bytes, size_t size, const char* name);
    bool Opened() const { return planner_ != nullptr && planner_->Loaded(); }

    dmdl_status Fail(dmdl_status code, const std::string& message);
    dmdl_status Fail(dmdl_status code, const std::string& message, bool atOpen);
    dmdl_status Code() const { return code_; }
    const char* Message() const { return message_.c_str(); }

    Settings& settings() { return settings_; }
    // The trace's stream over the caller's function, into the machine's settings.
    static void StartTrace(Song& song, platform::MachineConfig& config);
    bool Started() const { return render_ != nullptr; }
    // The settings take effect: the load that is heard is made and put at the start.
    dmdl_status Start();

    double RateHz() const;
    double CardRateHz() const { return cardRate_; }
    // Once started, a pass already under way is played out whatever the number.
    void SetPasses(int passes);
    void SetGain(double decibels);
    void SetMuteMask(uint32_t mask);
    void SetLevels(bool on);
    void SetVoiceOutput(dmdl_voice_fn fn, void* user);

    size_t Render(int16_t* out, size_t frames);
    uint64_t Frame() const { return outFrames_; }

    dmdl_status Plan(double seconds, int* done);
    bool LengthKnown() const;
    double LengthSeconds() const;
    Planner& planner() { return *planner_; }
    // Song frame of the output's first frame; known after Start.
    uint64_t StartFrame() const { return startFrame_; }
    int StartPass() const { return startPass_; }

    dmdl_status Seek(uint64_t outFrame);
    dmdl_status Position(uint64_t outFrame, dmdl_position* out);
    uint64_t SaturatedSamples();

    // Facts from the planner's load (which loaded first and stays loaded).
    const std::string& Name() const { return name_; }
    const std::string& Title() const { return title_; }
    const std::vector<std::string>& Warnings() const { return warnings_; }
    const ModuleInfo& Info() const { return info_; }
    const std::vector<player::PatternCells>& Patterns() const { return patterns_; }
    int ChannelsUsed() const { return channelsUsed_; }
    const std::string& OpenFailure() const { return openFailure_; }
    std::string& JsonText() { return json_; }

    // Song frames to output frames and back, at the output's rate.
    uint64_t OutOfSong(uint64_t songFrames) const;
    uint64_t SongOfOut(uint64_t outFrames) const;
    // Where the output ends in song frames once the plan knows it, else UINT64_MAX.
    uint64_t EndSongFrame() const { return EndFrame(); }

private:
    dmdl_status Loaded();
    dmdl_status SeekResampled(uint64_t outFrame);
    uint64_t EndFrame() const;
    size_t RenderCard(int16_t* out, size_t frames);

    Settings settings_;
    Bytes bytes_;
    std::string name_, title_;
    std::vector<std::string> warnings_;
    ModuleInfo info_;
    std::vector<player::PatternCells> patterns_;
    int channelsUsed_ = 0;
    std::string openFailure_;
    std::string json_;
    dmdl_status code_ = DMDL_OK;
    std::string message_;
    double cardRate_ = 0;

    // The trace outlives the load it hears: the player's shutdown writes to the card too.
    std::unique_ptr<std::streambuf> traceBuffer_;
    std::unique_ptr<std::ostream> traceStream_;
    std::unique_ptr<Planner> planner_;
    std::unique_ptr<Rig> render_;
    uint64_t startFrame_ = 0;
    int startPass_ = 0;
    uint64_t fadeFrames_ = 0;
    uint64_t outFrames_ = 0;  // given out so far
    // Through the resampler: what came out and was not yet given, and whether the
    // song's end has been drained from it.
    std::unique_ptr<Resampler> resampler_;
    std::vector<int16_t> pending_;
    size_t pendingAt_ = 0;
    bool drained_ = false;
    std::vector<int16_t> scratch_;

    // Set from any thread; the renderer applies them to the card under its lock.
    std::atomic<double> gainDb_{0};
    std::atomic<uint32_t> muteMask_{0};
    std::atomic<bool> levels_{false};
    // The card's voice listener that hands each voice's share on to the caller.
    struct VoiceHandOff final : platform::gf1::Gf1Card::VoiceListener {
        dmdl_voice_fn fn = nullptr;
        void* user = nullptr;
        void VoiceOutput(int voice, const float* left, const float* right, size_t frames) override {
            fn(user, voice, left, right, frames);
        }
    };
    VoiceHandOff voiceOutput_;
    uint64_t levelsSince_ = 0;  // the song frame of the last position read
};

}  // namespace libdmdl
