// The card that ties the register file, the voices, the kernels and the line out:
// one chunk of frames at a time, every active voice heard at every frame.
#include "platform/gf1/gf1_card.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gf1/gf1_core.h"
#include "platform/gf1/gf1_kernels.h"
#include "platform/state_list.h"

namespace platform::gf1 {

using namespace detail;

// Renders at most kChunkFrames frames, a limit the callers keep by cutting longer stretches.
// Voices are summed as floats and converted at the end by the line out. A null stereo runs the
// voices without producing output.
void Gf1Card::Impl::RenderChunk(int16_t* stereo, size_t frames, bool metered) {
    // Read once, so that the silence written at the start and the decision to skip the line out at
    // the end agree.
    const bool heardOut = HeardOut();
    if (!Running() || !heardOut) {
        lineOut.Silence();
        if (stereo) std::memset(stereo, 0, frames * 2 * sizeof(int16_t));
        if (!Running()) return;  // held in reset: nothing moves
    }
    float* left = mixLeft.data();
    float* right = mixRight.data();
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    const int voiceCount = activeVoices.load(std::memory_order_relaxed);
    const uint32_t mute = muteMask.load(std::memory_order_relaxed);
    const bool measure = metered && levelsEnabled.load(std::memory_order_relaxed);
    // Acquire pairs with the release store in SetVoiceListener, so whatever was written to the
    // listener before it was set is visible here.
    Gf1Card::VoiceListener* listener = metered ? voiceListener.load(std::memory_order_acquire) : nullptr;
    for (int n = 0; n < voiceCount; ++n) {
        Voice& v = voices[size_t(n)];
        // A muted voice still moves on in position and volume, so unmuting it later picks up where
        // it would have been.
        if ((mute >> n) & 1) {
            AdvancePosition(v, frames);
            AdvanceRamp(v, frames);
            continue;
        }
        // A voice with a steady volume and no listener is mixed in one kernel call. Otherwise
        // VoiceSamples first fills heard and MixVoice then applies the volume from there.
        if (!v.Ramping() && !listener) {
            if (!measure) {
                MixHeldVoice(v, dram.data(), heard.data(), left, right, frames, vectors, nullptr);
                continue;
            }
            double level = 0;
            MixHeldVoice(v, dram.data(), heard.data(), left, right, frames, vectors, &level);
            AddLevel(n, level);
            continue;
        }
        VoiceSamples(v, dram.data(), heard.data(), frames, vectors);
        if (listener) {
            // The voice's share on its own for the listener, then added as it would
            // have been directly.
            std::fill_n(voiceLeft.data(), frames, 0.0f);
            std::fill_n(voiceRight.data(), frames, 0.0f);
            double level = 0;
            MixVoice(v, heard.data(), voiceLeft.data(), voiceRight.data(), frames, vectors,
                     measure ? &level : nullptr);
            for (size_t i = 0; i < frames; ++i) {
                left[i] += voiceLeft[i];
                right[i] += voiceRight[i];
            }
            if (measure) AddLevel(n, level);
            // The two buffers are refilled for the next voice, so the listener must copy what it
            // wants to keep before returning.
            listener->VoiceOutput(n, voiceLeft.data(), voiceRight.data(), frames);
            continue;
        }
        if (!measure) {
            MixVoice(v, heard.data(), left, right, frames, vectors, nullptr);
            continue;
        }
        // The mix sums what the voice adds as it adds it.
        double level = 0;
        MixVoice(v, heard.data(), left, right, frames, vectors, &level);
        AddLevel(n, level);
    }
    if (!stereo || !heardOut) return;
    lineOut.Process(left, right, stereo, frames);
}

void Gf1Card::Impl::Render(int16_t* stereo, size_t frames, bool metered) {
    while (frames > 0) {
        const size_t n = std::min(frames, kChunkFrames);
        RenderChunk(stereo, n, metered);
        // Two samples per frame. A null pointer is left null for every chunk.
        if (stereo) stereo += 2 * n;
        frames -= n;
    }
}

// Moves the voices on in one step, however many frames there are, without mixing, metering or
// calling the listener. The line out is silenced when the card is in reset or not heard, as
// RenderChunk does.
void Gf1Card::Impl::FastForward(size_t frames) {
    if (frames == 0) return;
    if (!Running() || !HeardOut()) lineOut.Silence();
    if (!Running()) return;
    const int voiceCount = activeVoices.load(std::memory_order_relaxed);
    for (int n = 0; n < voiceCount; ++n) {
        Voice& v = voices[size_t(n)];
        if (v.Running()) AdvancePosition(v, frames);
        if (v.Ramping()) AdvanceRamp(v, frames);
    }
}

Gf1Card::Gf1Card(const CardSettings& settings)
    : settings_(settings), impl_(std::make_unique<Impl>(settings)) {}

Gf1Card::~Gf1Card() = default;

// Tells whether the value read from a port can change merely because frames pass. For the data
// ports that depends on the register currently selected, so the answer holds only until another
// one is selected.
bool Gf1Card::ReadSeesFrames(uint16_t offset, int width) const {
    const auto sees = [this](uint16_t at) {
        if (at == kIrqStatusPort) return true;
        if (at != kDataLowPort && at != kDataHighPort) return false;
        switch (impl_->registerSelect) {
            case 0x80 + kVoiceControl:  // stopped, backwards
            case 0x80 + kVolume:        // ramps
            case 0x80 + kPositionHigh:
            case 0x80 + kPositionLow:
            case 0x80 + kVolumeControl:  // ramp stopped, down
            case 0x8F:                   // IRQ source
                return true;
            default: return false;
        }
    };
    // A 16-bit read away from Data Low reads the port after it too.
    return sees(offset) || (width == 16 && offset != kDataLowPort && sees(uint16_t(offset + 1)));
}

int Gf1Card::ActiveVoices() const { return impl_->activeVoices.load(std::memory_order_relaxed); }

void Gf1Card::Render(int16_t* stereo, size_t frames) { impl_->Render(stereo, frames); }

// Does the full mix, line out included, so the filter state and the saturation count move as in a
// heard render. Each chunk overwrites the same scratch buffer, and passing false keeps the level
// meters and the listener out of it.
void Gf1Card::RenderUnheard(size_t frames) {
    Impl& c = *impl_;
    while (frames > 0) {
        const size_t n = std::min(frames, Impl::kChunkFrames);
        c.RenderChunk(c.unheard.data(), n, false);
        frames -= n;
    }
}

void Gf1Card::FastForward(size_t frames) { impl_->FastForward(frames); }

// The card's state, each field once: saving and restoring are this list read
// either way (a restore then derives what the chip computes from its registers).
template <class Live, class Copy, class Op>
void Gf1Card::StateFields(Live& c, Copy& s, Op op) {
    // The op receives the live field first and the copy second. A field added to the state has to
    // be listed here, or it is neither saved nor restored.
    for (size_t v = 0; v < size_t(kMaxVoices); ++v) {
        for (size_t r = 0; r < s.voiceRegisters[v].size(); ++r)
            op(c.voices[v].regs[r], s.voiceRegisters[v][r]);
        op(c.voices[v].rampCount, s.rampCounts[v]);
    }
    op(c.globals, s.globals);
    op(c.mixControl, s.mixControl);
    op(c.voiceSelect, s.voiceSelect);
    op(c.registerSelect, s.registerSelect);
    op(c.dataLatch, s.dataLatch);
    op(c.latchPending, s.latchPending);
    op(c.lineOut.state, s.lineOut);
}

Gf1Card::State Gf1Card::SaveState() const {
    State s;
    StateFields(*impl_, s, SaveField{});
    return s;
}

void Gf1Card::RestoreState(const State& s) {
    Impl& c = *impl_;
    // The shared list takes its copy by non-const reference because saving writes to it, hence the
    // cast when restoring.
    StateFields(c, const_cast<State&>(s), RestoreField{});
    // Boundaries, gains and the active voice count are computed from registers, not saved. They
    // are rebuilt after all registers are back; otherwise the voices would go on with values from
    // before the restore.
    for (Voice& voice : c.voices) {
        voice.UpdateBoundaries();
        voice.UpdateGains();
    }
    c.UpdateActiveVoices();
}

void Gf1Card::SetOutputGain(double gain) { impl_->lineOut.SetGain(gain); }

uint64_t Gf1Card::SaturatedSamples() const {
    return impl_->lineOut.saturatedSamples.load(std::memory_order_relaxed);
}

void Gf1Card::ResetSaturatedSamples() { impl_->lineOut.saturatedSamples.store(0, std::memory_order_relaxed); }

// Bit n mutes voice n, so 0x5 mutes voices 0 and 2. A chunk reads the mask once, so a change is
// heard from the next chunk on.
void Gf1Card::SetVoiceMuteMask(uint32_t mask) { impl_->muteMask.store(mask, std::memory_order_relaxed); }

void Gf1Card::SetVoiceLevelsEnabled(bool on) { impl_->levelsEnabled.store(on, std::memory_order_relaxed); }

void Gf1Card::TakeVoiceLevels(std::array<uint64_t, 32>& out) {
    for (size_t v = 0; v < out.size(); ++v) {
        // The sums keep running, and only the growth since the last call is returned: 100 and then
        // 140 gives 40. This side therefore never writes levelSums. The load and the note in
        // levelsTaken are separate steps, so calls must come from one thread at a time.
        const uint64_t sum = impl_->levelSums[v].load(std::memory_order_relaxed);
        out[v] = sum - impl_->levelsTaken[v];
        impl_->levelsTaken[v] = sum;
    }
}

// Null takes the listener off. A chunk under way keeps the pointer it loaded at its start, so the
// old listener must stay alive until that chunk is done.
void Gf1Card::SetVoiceListener(VoiceListener* listener) {
    impl_->voiceListener.store(listener, std::memory_order_release);
}

void Gf1Card::SetWriteObserver(std::function<void(const RegisterWrite&)> observer) {
    // Unlike the atomic settings above, this is a plain assignment, so it must not run while
    // another thread may be calling the observer.
    impl_->observer = std::move(observer);
}

}  // namespace platform::gf1
