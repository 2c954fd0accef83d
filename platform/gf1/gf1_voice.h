#pragma once
// Inside the card only: the voice record (the raw mirror of a voice's registers and
// what is derived from it), the bits of its control registers, and the layout of
// DRAM addresses in the position registers, so that a change of addressing is one
// edit here.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace platform::gf1::detail {

// DRAM addresses and positions. A position is a byte (8-bit voice) or word (16-bit
// voice) address with kFractionBits below it; a 16-bit voice's word address keeps its
// bank bits and wraps inside the bank.
constexpr uint32_t kDramMax = 0x100000;  // 20 address bits
constexpr uint32_t kDramAddressMask = kDramMax - 1;
constexpr uint32_t kBankBytes = 0x40000;
constexpr uint32_t kBankMask = 0xC0000;  // the bank bits of a byte or word address
constexpr int kWordBits = 17;            // words in a bank: 128 K
constexpr uint32_t kWordMask = (1u << kWordBits) - 1;
constexpr int kFractionBits = 9;
constexpr uint32_t kFractionMask = (1u << kFractionBits) - 1;
constexpr uint32_t kPositionMask = 0x1FFFFFFF;  // 20 integer bits, 9 fractional
constexpr uint32_t kBoundaryMask = 0x1FFFFFE0;  // start and end keep 4 fractional bits
// Bytes kept after the last DRAM byte: the first mirrors byte 0, which follows the
// last in the card's address space; the vector kernels' wide loads read into the rest
// (the widest up to 130 bytes from a word).
constexpr uint32_t kDramPadding = 192;

// The byte address of a 16-bit voice's word A.
inline uint32_t WordAddress(uint32_t a) { return (a & kBankMask) | ((a & kWordMask) << 1); }

// Voice register numbers (the chip's mnemonics in the register map).
enum VoiceRegister : uint8_t {
    kVoiceControl = 0x00,   // VC
    kFrequency = 0x01,      // FC
    kStartHigh = 0x02,      // SAH
    kStartLow = 0x03,       // SAL
    kEndHigh = 0x04,        // EAH
    kEndLow = 0x05,         // EAL
    kRampRate = 0x06,       // VR
    kRampStart = 0x07,      // VS
    kRampEnd = 0x08,        // VE
    kVolume = 0x09,         // CV
    kPositionHigh = 0x0A,   // CAH
    kPositionLow = 0x0B,    // CAL
    kPan = 0x0C,            // PO
    kVolumeControl = 0x0D,  // VVC
    kVoiceRegisterCount = 0x0E,
};

// Voice Control bits
constexpr uint8_t kVoiceStopped = 0x01;
constexpr uint8_t kVoiceStop = 0x02;
constexpr uint8_t kVoice16Bit = 0x04;
constexpr uint8_t kVoiceLoop = 0x08;
constexpr uint8_t kVoiceBidirectional = 0x10;
constexpr uint8_t kVoiceBackwards = 0x40;
// Volume Control bits
constexpr uint8_t kRampStopped = 0x01;
constexpr uint8_t kRampStop = 0x02;
constexpr uint8_t kRampLoop = 0x08;
constexpr uint8_t kRampBidirectional = 0x10;
constexpr uint8_t kRampDown = 0x40;
// Volume Ramp Rate: the step in bits 0-5, every 1, 8, 64 or 512 frames in bits 6-7.
constexpr uint8_t kRampStepMask = 0x3F;
constexpr int kRampPeriodShift = 6;
// Current Volume: the chip uses the upper 12 bits of the word.
constexpr int kVolumeShift = 4;

// Gains of the 12-bit volume and of the pan positions, as floats.
extern const std::array<float, 4096> kVolumeFloat;
extern const std::array<float, 16> kPanLeft;
extern const std::array<float, 16> kPanRight;

struct Voice {
    // The registers as the chip holds them, by number: what was written (within the
    // bits the register keeps), and where the chip moves the position, the control
    // bits and the volume as the voice plays.
    std::array<uint16_t, kVoiceRegisterCount> regs{
        kVoiceStopped | kVoiceStop, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kRampStopped | kRampStop};
    // Frames since the ramp's last step.
    uint32_t rampCount = 0;

    // Derived from the registers above, refreshed on every write that changes them.
    uint32_t start = 0, end = 0;
    float gainLeft = 0, gainRight = 0;

    uint8_t Control() const { return uint8_t(regs[kVoiceControl]); }
    void SetControl(uint8_t control) { regs[kVoiceControl] = control; }
    uint8_t VolumeControl() const { return uint8_t(regs[kVolumeControl]); }
    void SetVolumeControl(uint8_t control) { regs[kVolumeControl] = control; }
    bool Sixteen() const { return Control() & kVoice16Bit; }
    bool Backwards() const { return Control() & kVoiceBackwards; }
    bool Running() const { return !(Control() & (kVoiceStopped | kVoiceStop)); }
    bool Ramping() const { return !(VolumeControl() & (kRampStopped | kRampStop)); }
    // FC / 1024 of a sample per frame, in 1/512 of a sample.
    uint32_t StepPerFrame() const { return regs[kFrequency] >> 1; }
    uint32_t Position() const { return (uint32_t(regs[kPositionHigh]) << 16) | regs[kPositionLow]; }
    void SetPosition(uint32_t position) {
        regs[kPositionHigh] = uint16_t(position >> 16);
        regs[kPositionLow] = uint16_t(position);
    }
    // The 12 bits of the volume that the chip uses.
    int32_t Volume() const { return regs[kVolume] >> kVolumeShift; }
    void SetVolume(int32_t volume) {
        regs[kVolume] = uint16_t(volume << kVolumeShift);
        UpdateGains();
    }
    uint8_t Pan() const { return uint8_t(regs[kPan]); }
    int32_t RampStepSize() const { return regs[kRampRate] & kRampStepMask; }
    uint32_t RampPeriod() const { return 1u << (3 * (regs[kRampRate] >> kRampPeriodShift)); }
    int32_t RampLow() const { return int32_t(regs[kRampStart]) << 4; }
    int32_t RampHigh() const { return int32_t(regs[kRampEnd]) << 4; }

    void UpdateGains() {
        gainLeft = kVolumeFloat[size_t(Volume())] * kPanLeft[Pan()];
        gainRight = kVolumeFloat[size_t(Volume())] * kPanRight[Pan()];
    }
    void UpdateBoundaries() {
        start = ((uint32_t(regs[kStartHigh]) << 16) | regs[kStartLow]) & kPositionMask & kBoundaryMask;
        end = ((uint32_t(regs[kEndHigh]) << 16) | regs[kEndLow]) & kPositionMask & kBoundaryMask;
    }
};

static_assert(std::endian::native == std::endian::little, "16-bit samples are read as host words");

template <bool Wide>
inline int32_t SampleAt(const uint8_t* dram, uint32_t a) {
    if constexpr (Wide) {
        const uint32_t b = WordAddress(a);
        return int16_t(uint16_t(dram[b] | (dram[b + 1] << 8)));
    } else {
        return int32_t(int8_t(dram[a])) << 8;
    }
}

template <bool Wide>
inline uint32_t NextAddress(uint32_t a) {
    if constexpr (Wide) {
        return (a & kBankMask) | ((a + 1) & kWordMask);
    } else {
        return (a + 1) & kDramAddressMask;
    }
}

// The sample heard at a position: linear between the sample there and the next one.
template <bool Wide>
inline int32_t Heard(const uint8_t* dram, uint32_t position) {
    const uint32_t a = position >> kFractionBits;
    const int32_t s0 = SampleAt<Wide>(dram, a);
    const int32_t s1 = SampleAt<Wide>(dram, NextAddress<Wide>(a));
    return s0 + (((s1 - s0) * int32_t(position & kFractionMask)) >> kFractionBits);
}

// The vector instructions the inner loops use: none, 128 bits (SSE2, or WebAssembly
// SIMD through it), 256 bits (AVX2) or, for the 16-bit kernels, 512 bits (AVX-512)
// with 256 for the rest. Each gives the same frames.
enum class Vectors : uint8_t { kScalar, kNarrow, kWide, kWidest };

// Voice stepping and ramps (gf1_voice.cpp).

// What one voice is heard at over frames, moving its position as it plays.
void VoiceSamples(Voice& v, const uint8_t* dram, int32_t* heard, size_t frames, Vectors vectors);
// Adds one voice's samples to the mix at its volume and pan, stepping its ramp; with
// level, adds to it the sum of |left| + |right| of what the voice added.
void MixVoice(Voice& v, const int32_t* heard, float* left, float* right, size_t frames, Vectors vectors,
              double* level);
// The two above in one for a voice without a ramp, whose gains hold: the same mix
// and level, with the samples made and added in one pass where the kernels can.
void MixHeldVoice(Voice& v, const uint8_t* dram, int32_t* heard, float* left, float* right, size_t frames,
                  Vectors vectors, double* level);
// Moves the position and the ramp as the two above would over frames, without a sound.
void AdvancePosition(Voice& v, size_t frames);
void AdvanceRamp(Voice& v, size_t frames);

}  // namespace platform::gf1::detail
