#pragma once
// The GF1 card's chip: register file and decoder, DRAM, the synthesis of up to 32
// voices at 617400 / active voices Hz, and the line out. It is reached by offsets
// from its base port and knows no bus, host, clock or player: the board (the
// machine) decodes the base port, asks it for frames and wires its register writes
// to a trace.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform::gf1 {

struct CardSettings {
    uint16_t basePort = 0x220;      // where the board decodes the card
    uint32_t dramBytes = 0x100000;  // 256 KB to 1 MB, in banks of 256 KB
    // The analogue stage after the DAC: the early cards' roll-off at about 8 kHz and
    // the AC coupling of the line out (about 5 Hz). Without it the line out carries
    // the DAC's own output.
    bool analog = true;
    // Use the processor's wide vector instructions (256 bits) where it has them, and
    // else the 128-bit ones where the build has them (SSE2, WebAssembly SIMD); the
    // frames are the same either way.
    bool wideVectors = true;
    // With wideVectors, 512 bits for the 16-bit voices where the processor has them.
    bool widestVectors = true;
    // With wideVectors off, still the 128-bit ones; both off, plain loops.
    bool narrowVectors = true;
};

// One register write as the card received it: voice is -1 for a global register,
// width 8 or 16.
struct RegisterWrite {
    int voice;
    uint8_t reg;
    uint16_t value;
    int width;
};

// The card's ports, as offsets from its base.
enum CardPort : uint16_t {
    kMixControlPort = 0x000,
    kIrqStatusPort = 0x006,
    kVoiceSelectPort = 0x102,
    kRegisterSelectPort = 0x103,
    kDataLowPort = 0x104,
    kDataHighPort = 0x105,
    kDramPort = 0x107,
};
// Every offset the card answers at (0x106 reads as an empty bus, within the card's decode).
inline constexpr std::array<uint16_t, 8> kCardPortOffsets = {0x000, 0x006, 0x102, 0x103,
                                                             0x104, 0x105, 0x106, 0x107};

// What the analogue stage holds between frames, per side (left, right).
struct LineOutState {
    std::array<float, 2> lowPass{};
    std::array<float, 2> highPassIn{};  // the low-pass's previous output
    std::array<float, 2> highPassOut{};
    bool operator==(const LineOutState&) const = default;
};

// Everything of the card that changes after a load, except the DRAM: a copy restores
// the card to the frame it was taken at.
struct ChipState {
    static constexpr int kVoiceRegisters = 14;
    // Voice registers 0x00 to 0x0D as the chip holds them, and the frames since each
    // voice's last ramp step.
    std::array<std::array<uint16_t, kVoiceRegisters>, 32> voiceRegisters{};
    std::array<uint32_t, 32> rampCounts{};
    std::array<uint16_t, 0x100> globals{};
    uint8_t mixControl = 0;
    uint8_t voiceSelect = 0;
    uint8_t registerSelect = 0;
    uint8_t dataLatch = 0;
    bool latchPending = false;
    LineOutState lineOut{};
    bool operator==(const ChipState&) const = default;
};

class Gf1Card {
public:
    static constexpr uint32_t kClockHz = 617400;  // output rate times active voices
    static constexpr int kMaxVoices = 32;
    static constexpr int kMinVoices = 14;  // however few are set active
    using State = ChipState;

    explicit Gf1Card(const CardSettings& settings);
    ~Gf1Card();
    Gf1Card(const Gf1Card&) = delete;
    Gf1Card& operator=(const Gf1Card&) = delete;

    // Port accesses by offset from the base (see CardPort).
    uint8_t ReadPort8(uint16_t offset);
    void WritePort8(uint16_t offset, uint8_t value);
    uint16_t ReadPort16(uint16_t offset);
    void WritePort16(uint16_t offset, uint16_t value);
    // The same writes for a caller that knows the offset when it is compiled, so that
    // the decode is done then: one kind for each of kCardPortOffsets.
    template <uint16_t Offset>
    struct PortAt {
        static void Write8(Gf1Card& card, uint8_t value);
        static void Write16(Gf1Card& card, uint16_t value);
    };

    // Whether a write of width bits at offset only selects what a later access
    // reaches (the voice, the register, the low data byte), so the sound stays as it is.
    static bool WriteOnlySelects(uint16_t offset, int width) {
        return width == 8 ? offset >= kVoiceSelectPort && offset <= kDataLowPort
                          : offset == kVoiceSelectPort || offset == kRegisterSelectPort;
    }

    // Whether a read of width bits at offset could tell whether the frames before it
    // were rendered: a data port while the register selected is one that voices move
    // as they play (voice control, volume, position, volume control), and the
    // interrupt status and source, which on the chip report what the voices did.
    // Every other read gives the same whenever the frames are rendered.
    bool ReadSeesFrames(uint16_t offset, int width) const;

    // 14 to 32; an output frame lasts ActiveVoices() / kClockHz seconds.
    int ActiveVoices() const;
    double OutputRateHz() const { return double(kClockHz) / ActiveVoices(); }

    // Renders frames as interleaved stereo 16-bit samples: what the line out carries
    // (stereo may be nullptr: rendered and discarded).
    void Render(int16_t* stereo, size_t frames);
    // Renders frames that nobody hears (a seek's run-up): every voice and the line
    // out's filters move exactly as in Render, and the voices' levels are not metered.
    void RenderUnheard(size_t frames);
    // Moves every voice's position, loop direction and volume ramp exactly as
    // Render(frames) would, without mixing. The analogue stage's filters empty where
    // the output is cut off, as in Render; while it sounds they keep their state, which
    // depends on the sound that is not made: after a fast-forward the low-pass is
    // itself again within a few rendered frames, the AC coupling within about 0.1 s.
    void FastForward(size_t frames);

    // Not while the card renders on another thread (the machine's snapshots hold it).
    State SaveState() const;
    void RestoreState(const State& state);

    // Hooks for the front-ends, off by default and outside the fast path; they may be
    // set and read from another thread while the card renders.
    // One factor on the line out before the final 16-bit saturation; exactly 1 by
    // default, where the output is the card's own to the byte.
    void SetOutputGain(double gain);
    // Samples (left and right each count) that the DAC or the final saturation
    // clipped, since the card was made or the count was last reset.
    uint64_t SaturatedSamples() const;
    void ResetSaturatedSamples();
    // Bit v set: voice v adds nothing to the mix; it still moves.
    void SetVoiceMuteMask(uint32_t mask);
    // Level of each voice: the sum of |left| + |right| of what it added to the mix, in
    // 16-bit steps before the line out, over the frames rendered (not unheard) since the last take
    // (rounded to whole steps every 512 frames at most); a take returns the sums and
    // starts them again from 0. Takes come from one thread at a time.
    void SetVoiceLevelsEnabled(bool on);
    void TakeVoiceLevels(std::array<uint64_t, 32>& out);
    // Each unmuted voice's share of the mix, chunk by chunk as it is rendered, in
    // 16-bit steps before the line out; nullptr (the default) hands nothing. The
    // listener must outlive its setting and is called on the rendering thread.
    class VoiceListener {
    public:
        virtual void VoiceOutput(int voice, const float* left, const float* right, size_t frames) = 0;

    protected:
        ~VoiceListener() = default;
    };
    void SetVoiceListener(VoiceListener* listener);

    void SetWriteObserver(std::function<void(const RegisterWrite&)> observer);

    // For tests and tools.
    const CardSettings& Settings() const { return settings_; }
    uint8_t DramByte(uint32_t address) const;
    uint8_t VoiceRegister8(int voice, uint8_t reg) const;
    uint16_t VoiceRegister16(int voice, uint8_t reg) const;
    uint8_t GlobalRegister(uint8_t reg) const;
    uint8_t MixControl() const;

private:
    struct Impl;
    template <class Live, class Copy, class Op>
    static void StateFields(Live& card, Copy& state, Op op);
    CardSettings settings_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::gf1
