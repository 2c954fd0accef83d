// The GF1 card: register file and decoder, DRAM, and the voice synthesis.
//
// Register map (number: width, what it holds)
//   voice 0x00: 8 control         0x01: 16 frequency      0x02/0x03: 16 loop start
//         0x04/0x05: 16 end       0x06: 8 ramp rate       0x07/0x08: 8 ramp start/end
//         0x09: 16 volume         0x0A/0x0B: 16 position  0x0C: 8 pan   0x0D: 8 volume control
//   global 0x0E: 8 active voices  0x41: 8 DMA control     0x42: 16 DMA address
//          0x43: 16 DRAM address low                      0x44: 8 DRAM address high
//          0x45: 8 timer control  0x46/0x47: 8 timer counts  0x48: 8 sampling rate
//          0x49: 8 sampling control  0x4B: 8 joystick trim   0x4C: 8 reset
// Reads use 0x80 + n for voice register n, 0x8E for active voices, 0x8F for the
// IRQ source, and their own number for 0x41, 0x45, 0x49 and 0x4C.
#include "platform/gf1/gf1_card.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <bit>
#include <climits>
#include <cstdint>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::gf1 {

namespace {

constexpr uint32_t kDramMax = 0x100000;  // 20 address bits
constexpr uint32_t kBankBytes = 0x40000;
constexpr uint32_t kPositionMask = 0x1FFFFFFF;  // 20 integer bits, 9 fractional
constexpr uint32_t kBoundaryMask = 0x1FFFFFE0;  // start and end keep 4 fractional bits
constexpr size_t kChunkFrames = 512;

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
// Reset register bits
constexpr uint8_t kResetRun = 0x01;
constexpr uint8_t kResetDacs = 0x02;
// Mix Control bits
constexpr uint8_t kMixLineOutOff = 0x02;

bool IsVoiceRegister16(uint8_t reg) {
    return reg == 0x01 || reg == 0x02 || reg == 0x03 || reg == 0x04 || reg == 0x05 || reg == 0x09 ||
           reg == 0x0A || reg == 0x0B;
}

bool IsGlobalRegister16(uint8_t reg) { return reg == 0x42 || reg == 0x43; }

// Linear gain of the 12-bit volume V in 1/2^24: 2^(E-16) (1 + M/256) with E = V >> 8,
// M = V & 0xFF, which is exactly (256 + M) << E.
constexpr std::array<int32_t, 4096> MakeVolumeTable() {
    std::array<int32_t, 4096> table{};
    for (uint32_t v = 1; v < 4096; ++v) {
        table[v] = int32_t((256 + (v & 0xFF)) << (v >> 8));
    }
    return table;
}
constexpr std::array<int32_t, 4096> kVolumeGain = MakeVolumeTable();

// Constant-power pan: left sqrt((15 - p) / 15), right sqrt(p / 15).
struct PanGains {
    std::array<double, 16> left{};
    std::array<double, 16> right{};
};
PanGains MakePanGains() {
    PanGains gains;
    for (int p = 0; p < 16; ++p) {
        gains.left[p] = std::sqrt((15.0 - p) / 15.0);
        gains.right[p] = std::sqrt(p / 15.0);
    }
    return gains;
}
const PanGains kPan = MakePanGains();

// The volume table as floats, and the pan gains likewise.
std::array<float, 4096> MakeVolumeFloats() {
    std::array<float, 4096> table{};
    for (size_t v = 0; v < 4096; ++v) table[v] = float(std::ldexp(double(kVolumeGain[v]), -24));
    return table;
}
const std::array<float, 4096> kVolumeFloat = MakeVolumeFloats();
struct PanFloats {
    std::array<float, 16> left{}, right{};
};
PanFloats MakePanFloats() {
    PanFloats p;
    for (size_t i = 0; i < 16; ++i) {
        p.left[i] = float(kPan.left[i]);
        p.right[i] = float(kPan.right[i]);
    }
    return p;
}
const PanFloats kPanFloat = MakePanFloats();

static_assert(std::endian::native == std::endian::little, "16-bit samples are read as host words");

bool ProcessorHasWideVectors();

uint32_t Compose(uint16_t high, uint16_t low) { return ((uint32_t(high) << 16) | low) & kPositionMask; }

}  // namespace

struct Voice {
    // Registers as written (the position moves as the voice plays).
    uint8_t control = kVoiceStopped | kVoiceStop;
    uint16_t frequency = 0;
    uint16_t startHigh = 0, startLow = 0;
    uint16_t endHigh = 0, endLow = 0;
    uint8_t rampRate = 0;
    uint8_t rampStart = 0;
    uint8_t rampEnd = 0;
    uint16_t volume = 0;  // the upper 12 bits of the volume word
    uint32_t position = 0;
    uint8_t pan = 0;
    uint8_t volumeControl = kRampStopped | kRampStop;

    // Derived from the registers above, refreshed on every write that changes them.
    uint32_t start = 0, end = 0;
    float gainLeft = 0, gainRight = 0;
    uint32_t rampCount = 0;  // frames since the last ramp step

    void UpdateGains() {
        gainLeft = kVolumeFloat[volume] * kPanFloat.left[pan];
        gainRight = kVolumeFloat[volume] * kPanFloat.right[pan];
    }
    void UpdateBoundaries() {
        start = Compose(startHigh, startLow) & kBoundaryMask;
        end = Compose(endHigh, endLow) & kBoundaryMask;
    }
};

struct Gf1Card::Impl {
    // Four bytes past the end: wide loads of the last byte read them; the first of
    // them mirrors byte 0, which follows the last byte in the card's address space.
    explicit Impl(const CardSettings& settings) : dram(kDramMax + 4, 0xFF) {
        const uint32_t bytes = std::min(settings.dramBytes, kDramMax);
        presentBanks = (bytes + kBankBytes - 1) / kBankBytes;
        lowPass = settings.lowPass;
        wideVectors = settings.wideVectors && ProcessorHasWideVectors();
        globals[0x0E] = 0xCD;
        UpdateActiveVoices();
        for (Voice& v : voices) {
            v.UpdateGains();
            v.UpdateBoundaries();
        }
    }

    bool BankPresent(uint32_t address) const { return (address / kBankBytes) < presentBanks; }
    uint32_t DramAddress() const { return ((uint32_t(globals[0x44]) & 0x0F) << 16) | globals[0x43]; }

    void UpdateActiveVoices() {
        const int voices = std::max(14, (globals[0x0E] & 0x1F) + 1);
        activeVoices.store(voices, std::memory_order_relaxed);
        // One-pole low-pass at about 8 kHz for the output rate of this voice count.
        const double rateHz = double(kClockHz) / voices;
        const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * 8000.0 / rateHz);
        lowPassCoefficient = float(a);
    }

    void WriteVoice(uint8_t reg, uint16_t value, bool wide);
    void WriteGlobal(uint8_t reg, uint16_t value, bool wide);
    void Write(uint16_t value, bool wide);
    uint16_t Read() const;
    void Notify(uint16_t value, int width);

    void Render(int16_t* stereo, size_t frames);
    void RenderChunk(int16_t* stereo, size_t frames);

    std::array<Voice, kMaxVoices> voices{};
    std::array<uint16_t, 0x100> globals{};
    std::vector<uint8_t> dram;
    uint32_t presentBanks = 4;
    uint8_t mixControl = 0x0B;
    uint8_t voiceSelect = 0;
    uint8_t registerSelect = 0;
    uint8_t dataLatch = 0;
    bool latchPending = false;
    // Also asked for from the audio thread, outside the machine's lock.
    std::atomic<int> activeVoices{14};
    bool lowPass = true;
    bool wideVectors = false;
    float lowPassCoefficient = 0;
    float filterLeft = 0, filterRight = 0;
    // The stereo sum of one chunk in 16-bit steps, and one voice's samples.
    std::array<float, kChunkFrames> mixLeft{}, mixRight{};
    std::array<int32_t, kChunkFrames> heard{};
    std::function<void(const RegisterWrite&)> observer;
};

void Gf1Card::Impl::Notify(uint16_t value, int width) {
    if (!observer) return;
    const uint8_t reg = registerSelect;
    const int voice = reg < 0x0E ? int(voiceSelect & 0x1F) : -1;
    observer(RegisterWrite{voice, reg, value, width});
}

void Gf1Card::Impl::Write(uint16_t value, bool wide) {
    const uint8_t reg = registerSelect;
    if (reg < 0x0E) {
        WriteVoice(reg, value, wide);
    } else {
        WriteGlobal(reg, value, wide);
    }
}

void Gf1Card::Impl::WriteVoice(uint8_t reg, uint16_t value, bool wide) {
    if (!(globals[0x4C] & kResetRun)) return;  // held in reset
    Voice& v = voices[voiceSelect & 0x1F];
    // An 8-bit register written with a 16-bit access takes the upper byte.
    const uint8_t byte = uint8_t(wide && !IsVoiceRegister16(reg) ? value >> 8 : value);
    switch (reg) {
        case 0x00: v.control = byte; break;
        case 0x01: v.frequency = value; break;
        case 0x02: v.startHigh = value; v.UpdateBoundaries(); break;
        case 0x03: v.startLow = value; v.UpdateBoundaries(); break;
        case 0x04: v.endHigh = value; v.UpdateBoundaries(); break;
        case 0x05: v.endLow = value; v.UpdateBoundaries(); break;
        case 0x06: v.rampRate = byte; break;
        case 0x07: v.rampStart = byte; break;
        case 0x08: v.rampEnd = byte; break;
        case 0x09: v.volume = uint16_t(value >> 4); v.UpdateGains(); break;
        case 0x0A: v.position = ((uint32_t(value) << 16) | (v.position & 0xFFFF)) & kPositionMask; break;
        case 0x0B: v.position = (v.position & 0xFFFF0000) | value; break;
        case 0x0C: v.pan = byte & 0x0F; v.UpdateGains(); break;
        case 0x0D:
            v.volumeControl = byte;
            v.rampCount = 0;
            break;
        default: break;
    }
}

void Gf1Card::Impl::WriteGlobal(uint8_t reg, uint16_t value, bool wide) {
    if (reg >= 0x80) return;  // read numbers
    if (IsGlobalRegister16(reg)) {
        globals[reg] = value;
    } else {
        globals[reg] = uint8_t(wide ? value >> 8 : value);
    }
    if (reg == 0x0E) UpdateActiveVoices();
}

uint16_t Gf1Card::Impl::Read() const {
    const uint8_t reg = registerSelect;
    const Voice& v = voices[voiceSelect & 0x1F];
    switch (reg) {
        case 0x80: return v.control;
        case 0x81: return v.frequency;
        case 0x82: return v.startHigh;
        case 0x83: return v.startLow;
        case 0x84: return v.endHigh;
        case 0x85: return v.endLow;
        case 0x86: return v.rampRate;
        case 0x87: return v.rampStart;
        case 0x88: return v.rampEnd;
        case 0x89: return uint16_t(v.volume << 4);
        case 0x8A: return uint16_t(v.position >> 16);
        case 0x8B: return uint16_t(v.position);
        case 0x8C: return v.pan;
        case 0x8D: return v.volumeControl;
        case 0x8E: return globals[0x0E];
        case 0x8F: return uint16_t(0xE0 | (voiceSelect & 0x1F));  // nothing pending
        case 0x41:
        case 0x45:
        case 0x49:
        case 0x4C: return globals[reg];
        default: return 0xFF;
    }
}

Gf1Card::Gf1Card(const CardSettings& settings) : settings_(settings), impl_(new Impl(settings)) {}

Gf1Card::~Gf1Card() { delete impl_; }

void Gf1Card::AttachTo(PortBus& bus) {
    const uint16_t base = settings_.basePort;
    bus.Attach(base, this);
    bus.Attach(uint16_t(base + 0x006), this);
    for (uint16_t port = 0x102; port <= 0x107; ++port) bus.Attach(uint16_t(base + port), this);
}

uint8_t Gf1Card::In8(uint16_t port) {
    Impl& c = *impl_;
    switch (uint16_t(port - settings_.basePort)) {
        case 0x000: return c.mixControl;
        case 0x006: return 0;  // no card interrupt is ever pending
        case 0x102: return c.voiceSelect;
        case 0x103: return c.registerSelect;
        case 0x104: return uint8_t(c.Read());
        case 0x105: {
            const uint8_t reg = c.registerSelect;
            const bool wide = (reg >= 0x80 && reg < 0x8E && IsVoiceRegister16(uint8_t(reg - 0x80)));
            const uint16_t value = c.Read();
            return uint8_t(wide ? value >> 8 : value);
        }
        case 0x107: {
            const uint32_t address = c.DramAddress();
            return c.BankPresent(address) ? c.dram[address] : 0xFF;
        }
        default: return 0xFF;
    }
}

void Gf1Card::Out8(uint16_t port, uint8_t value) {
    Impl& c = *impl_;
    switch (uint16_t(port - settings_.basePort)) {
        case 0x000: c.mixControl = value; break;
        case 0x102: c.voiceSelect = value; break;
        case 0x103:
            c.registerSelect = value;
            c.latchPending = false;
            break;
        case 0x104:
            c.dataLatch = value;
            c.latchPending = true;
            break;
        case 0x105:
            if (c.latchPending) {
                const uint16_t word = uint16_t((value << 8) | c.dataLatch);
                c.latchPending = false;
                c.Notify(word, 16);
                c.Write(word, true);
            } else {
                c.Notify(value, 8);
                c.Write(value, false);
            }
            break;
        case 0x107: {
            const uint32_t address = c.DramAddress();
            if (c.BankPresent(address)) {
                c.dram[address] = value;
                if (address == 0) c.dram[kDramMax] = value;  // read after the last byte
            }
            break;
        }
        default: break;
    }
}

uint16_t Gf1Card::In16(uint16_t port) {
    if (uint16_t(port - settings_.basePort) == 0x104) return impl_->Read();
    return uint16_t(In8(port) | (In8(uint16_t(port + 1)) << 8));
}

void Gf1Card::Out16(uint16_t port, uint16_t value) {
    Impl& c = *impl_;
    if (uint16_t(port - settings_.basePort) == 0x104) {
        c.latchPending = false;
        c.Notify(value, 16);
        c.Write(value, true);
        return;
    }
    Out8(port, uint8_t(value));
    Out8(uint16_t(port + 1), uint8_t(value >> 8));
}

int Gf1Card::ActiveVoices() const { return impl_->activeVoices.load(std::memory_order_relaxed); }

void Gf1Card::SetWriteObserver(std::function<void(const RegisterWrite&)> observer) {
    impl_->observer = std::move(observer);
}

uint8_t Gf1Card::DramByte(uint32_t address) const {
    address &= kDramMax - 1;
    return impl_->BankPresent(address) ? impl_->dram[address] : 0xFF;
}

uint8_t Gf1Card::VoiceRegister8(int voice, uint8_t reg) const {
    const Voice& v = impl_->voices[voice & 0x1F];
    switch (reg & 0x7F) {
        case 0x00: return v.control;
        case 0x06: return v.rampRate;
        case 0x07: return v.rampStart;
        case 0x08: return v.rampEnd;
        case 0x0C: return v.pan;
        case 0x0D: return v.volumeControl;
        default: return uint8_t(VoiceRegister16(voice, reg));
    }
}

uint16_t Gf1Card::VoiceRegister16(int voice, uint8_t reg) const {
    const Voice& v = impl_->voices[voice & 0x1F];
    switch (reg & 0x7F) {
        case 0x01: return v.frequency;
        case 0x02: return v.startHigh;
        case 0x03: return v.startLow;
        case 0x04: return v.endHigh;
        case 0x05: return v.endLow;
        case 0x09: return uint16_t(v.volume << 4);
        case 0x0A: return uint16_t(v.position >> 16);
        case 0x0B: return uint16_t(v.position);
        default: return VoiceRegister8(voice, reg);
    }
}

uint8_t Gf1Card::GlobalRegister(uint8_t reg) const { return uint8_t(impl_->globals[reg]); }

uint8_t Gf1Card::MixControl() const { return impl_->mixControl; }

// ---------------------------------------------------------------------------
// Synthesis

namespace {

// The byte address of a 16-bit voice's word A: a 16-bit voice stays in its bank.
inline uint32_t WordAddress(uint32_t a) { return (a & 0xC0000) | ((a & 0x1FFFF) << 1); }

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
        return (a & 0xC0000) | ((a + 1) & 0x1FFFF);
    } else {
        return (a + 1) & (kDramMax - 1);
    }
}

// One frame's step of a running voice, with its loop or stop at the boundaries.
inline void Step(Voice& v, uint32_t step) {
    uint8_t control = v.control;
    uint32_t pos = v.position;
    if (!(control & kVoiceBackwards)) {
        pos = (pos + step) & kPositionMask;
        if (pos >= v.end) {
            if (control & kVoiceLoop) {
                if (control & kVoiceBidirectional) {
                    pos = (v.end - (pos - v.end)) & kPositionMask;
                    control |= kVoiceBackwards;
                } else {
                    pos = (v.start + (pos - v.end)) & kPositionMask;
                }
            } else {
                pos = v.end;
                control |= kVoiceStopped;
            }
        }
    } else {
        pos = (pos - step) & kPositionMask;
        if (pos <= v.start) {
            if (control & kVoiceLoop) {
                if (control & kVoiceBidirectional) {
                    pos = (v.start + (v.start - pos)) & kPositionMask;
                    control &= uint8_t(~kVoiceBackwards);
                } else {
                    pos = (v.end - (v.start - pos)) & kPositionMask;
                }
            } else {
                pos = v.start;
                control |= kVoiceStopped;
            }
        }
    }
    v.position = pos;
    v.control = control;
}

// One ramp step: toward ramp end x 16 upward or ramp start x 16 downward.
inline void RampStep(Voice& v) {
    const int32_t step = v.rampRate & 0x3F;
    int32_t volume = v.volume;
    const int32_t low = int32_t(v.rampStart) << 4;
    const int32_t high = int32_t(v.rampEnd) << 4;
    bool reached = false;
    if (!(v.volumeControl & kRampDown)) {
        if (volume >= high) {
            volume = high;
            reached = true;
        } else {
            volume += step;
            if (volume >= high) {
                volume = high;
                reached = true;
            }
        }
    } else {
        if (volume <= low) {
            volume = low;
            reached = true;
        } else {
            volume -= step;
            if (volume <= low) {
                volume = low;
                reached = true;
            }
        }
    }
    if (reached) {
        if (v.volumeControl & kRampLoop) {
            if (v.volumeControl & kRampBidirectional) {
                v.volumeControl ^= kRampDown;
            } else {
                volume = (v.volumeControl & kRampDown) ? high : low;
            }
        } else {
            v.volumeControl |= kRampStopped;
        }
    }
    v.volume = uint16_t(volume);
    v.UpdateGains();
}

template <bool Wide>
inline int32_t Heard(const uint8_t* dram, uint32_t position) {
    const uint32_t a = position >> 9;
    const int32_t s0 = SampleAt<Wide>(dram, a);
    const int32_t s1 = SampleAt<Wide>(dram, NextAddress<Wide>(a));
    return s0 + (((s1 - s0) * int32_t(position & 0x1FF)) >> 9);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define DMDL_WIDE_KERNELS 1

// Eight frames at a time: one 32-bit gather brings each frame's sample and the one
// after it. The arithmetic is the scalar loops' own, lane by lane.
__attribute__((target("avx2"))) size_t Interpolate8Wide(uint32_t* position, uint32_t delta, size_t frames,
                                                         const uint8_t* dram, int32_t* out) {
    const __m256i lanes = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
    __m256i p = _mm256_add_epi32(_mm256_set1_epi32(int32_t(*position)),
                                 _mm256_mullo_epi32(_mm256_set1_epi32(int32_t(delta)), lanes));
    const __m256i advance = _mm256_set1_epi32(int32_t(delta * 8));
    const __m256i fraction = _mm256_set1_epi32(0x1FF);
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i a = _mm256_srli_epi32(p, 9);
        const __m256i f = _mm256_and_si256(p, fraction);
        const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dram), a, 1);
        const __m256i s0 = _mm256_srai_epi32(_mm256_slli_epi32(w, 24), 24);
        const __m256i s1 = _mm256_srai_epi32(_mm256_slli_epi32(w, 16), 24);
        const __m256i d = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(s1, s0), f), 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi32(_mm256_slli_epi32(s0, 8), d));
        p = _mm256_add_epi32(p, advance);
    }
    *position += uint32_t(i) * delta;
    return i;
}

// The same for 16-bit words inside one 128 K-word block, where word A lies at byte
// 2 A + offset.
__attribute__((target("avx2"))) size_t Interpolate16Wide(uint32_t* position, uint32_t delta, size_t frames,
                                                          const uint8_t* dram, int32_t offset, int32_t* out) {
    const __m256i lanes = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
    __m256i p = _mm256_add_epi32(_mm256_set1_epi32(int32_t(*position)),
                                 _mm256_mullo_epi32(_mm256_set1_epi32(int32_t(delta)), lanes));
    const __m256i advance = _mm256_set1_epi32(int32_t(delta * 8));
    const __m256i fraction = _mm256_set1_epi32(0x1FF);
    const __m256i base = _mm256_set1_epi32(offset);
    size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i b = _mm256_add_epi32(_mm256_slli_epi32(_mm256_srli_epi32(p, 9), 1), base);
        const __m256i f = _mm256_and_si256(p, fraction);
        const __m256i w = _mm256_i32gather_epi32(reinterpret_cast<const int*>(dram), b, 1);
        const __m256i w0 = _mm256_srai_epi32(_mm256_slli_epi32(w, 16), 16);
        const __m256i w1 = _mm256_srai_epi32(w, 16);
        const __m256i d = _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(w1, w0), f), 9);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_add_epi32(w0, d));
        p = _mm256_add_epi32(p, advance);
    }
    *position += uint32_t(i) * delta;
    return i;
}

bool ProcessorHasWideVectors() { return __builtin_cpu_supports("avx2"); }
#else
bool ProcessorHasWideVectors() { return false; }
#endif

// The samples of a running voice for frames in which it only steps, inside its
// boundaries.
template <bool Wide>
void Interpolate(Voice& v, const uint8_t* dram, int32_t* __restrict out, size_t frames, uint32_t step,
                 bool wideVectors) {
    uint32_t pos = v.position;
    const bool backwards = v.control & kVoiceBackwards;
    const uint32_t delta = backwards ? uint32_t(-int32_t(step)) : step;
    if constexpr (Wide) {
        // Inside one 128 K-word block the translation is a plain offset.
        const uint32_t last = pos + uint32_t(frames) * delta;
        const uint32_t lowWord = (backwards ? last : pos) >> 9;
        const uint32_t highWord = ((backwards ? pos : last) >> 9) + 1;
        if ((lowWord >> 17) == (highWord >> 17)) {
            const int32_t offset = int32_t(WordAddress(lowWord)) - 2 * int32_t(lowWord);
            size_t i = 0;
#if DMDL_WIDE_KERNELS
            if (wideVectors) i = Interpolate16Wide(&pos, delta, frames, dram, offset, out);
#endif
            for (; i < frames; ++i) {
                pos += delta;
                const int32_t b = 2 * int32_t(pos >> 9) + offset;
                int16_t w0, w1;
                std::memcpy(&w0, dram + b, 2);
                std::memcpy(&w1, dram + b + 2, 2);
                out[i] = w0 + (((w1 - w0) * int32_t(pos & 0x1FF)) >> 9);
            }
        } else {
            for (size_t i = 0; i < frames; ++i) {
                pos += delta;
                out[i] = Heard<true>(dram, pos);
            }
        }
    } else {
        size_t i = 0;
#if DMDL_WIDE_KERNELS
        if (wideVectors) i = Interpolate8Wide(&pos, delta, frames, dram, out);
#endif
        for (; i < frames; ++i) {
            pos += delta;
            const uint32_t a = pos >> 9;
            const int32_t s0 = int8_t(dram[a]);
            const int32_t s1 = int8_t(dram[a + 1]);  // DRAM keeps a copy of byte 0 after its end
            out[i] = (s0 << 8) + (((s1 - s0) * int32_t(pos & 0x1FF)) >> 1);
        }
    }
    (void)wideVectors;
    v.position = pos;
}

// Each frame's sum is formed the same way with and without vector instructions.
void AddScaled(float* __restrict left, float* __restrict right, const int32_t* __restrict samples, size_t frames,
               float gainLeft, float gainRight) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 gl = _mm_set1_ps(gainLeft), gr = _mm_set1_ps(gainRight);
    for (; i + 4 <= frames; i += 4) {
        const __m128 s = _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i)));
        _mm_storeu_ps(left + i, _mm_add_ps(_mm_loadu_ps(left + i), _mm_mul_ps(s, gl)));
        _mm_storeu_ps(right + i, _mm_add_ps(_mm_loadu_ps(right + i), _mm_mul_ps(s, gr)));
    }
#endif
    for (; i < frames; ++i) {
        const float s = float(samples[i]);
        left[i] += s * gainLeft;
        right[i] += s * gainRight;
    }
}

// Frames in which a running voice moves without reaching a boundary.
inline size_t FramesInside(const Voice& v, uint32_t step) {
    if (step == 0) return SIZE_MAX;
    if (!(v.control & kVoiceBackwards)) {
        return v.position < v.end ? (v.end - 1 - v.position) / step : 0;
    }
    return v.position > v.start ? (v.position - 1 - v.start) / step : 0;
}

// What one voice is heard at over a chunk: runs of frames in which the position
// only steps are done in bulk, a frame that meets a boundary on its own.
template <bool Wide>
void VoiceSamples(Voice& v, const uint8_t* dram, int32_t* heard, size_t frames, bool wideVectors) {
    const uint32_t step = v.frequency >> 1;  // FC / 1024 in 1/512 of a sample
    size_t i = 0;
    while (i < frames) {
        if (v.control & (kVoiceStopped | kVoiceStop)) {
            std::fill(heard + i, heard + frames, Heard<Wide>(dram, v.position));
            return;
        }
        const size_t quiet = std::min(frames - i, FramesInside(v, step));
        Interpolate<Wide>(v, dram, heard + i, quiet, step, wideVectors);
        i += quiet;
        if (i == frames) return;
        Step(v, step);
        heard[i++] = Heard<Wide>(dram, v.position);
    }
}

// A ramp stepping at every frame, for the frames before the one that meets its
// target: the volume moves by the step each frame, as RampStep would move it.
size_t RampFramesBeforeTarget(Voice& v, const int32_t* heard, float* left, float* right, size_t frames) {
    const int32_t step = v.rampRate & 0x3F;
    if (step == 0) return 0;
    const bool down = v.volumeControl & kRampDown;
    const int32_t target = down ? int32_t(v.rampStart) << 4 : int32_t(v.rampEnd) << 4;
    int32_t volume = v.volume;
    const int32_t distance = down ? volume - target : target - volume;
    if (distance <= step) return 0;
    const size_t n = std::min(frames, size_t((distance - 1) / step));
    const int32_t delta = down ? -step : step;
    const float panLeft = kPanFloat.left[v.pan], panRight = kPanFloat.right[v.pan];
    for (size_t i = 0; i < n; ++i) {
        volume += delta;
        const float gain = kVolumeFloat[size_t(volume)];
        const float s = float(heard[i]);
        left[i] += s * (gain * panLeft);
        right[i] += s * (gain * panRight);
    }
    v.volume = uint16_t(volume);
    v.UpdateGains();
    return n;
}

// Adds one voice's samples to the mix at its volume and pan, stepping its ramp.
void MixVoice(Voice& v, const int32_t* heard, float* left, float* right, size_t frames) {
    size_t i = 0;
    if (!(v.volumeControl & (kRampStopped | kRampStop))) {
        const uint32_t period = 1u << (3 * (v.rampRate >> 6));
        while (i < frames && !(v.volumeControl & (kRampStopped | kRampStop))) {
            // Frames before the next ramp step keep the gain; the step's own frame has the new one.
            const size_t before = std::min<size_t>(frames - i, period - 1 - std::min(v.rampCount, period - 1));
            if (before > 0) {
                AddScaled(left + i, right + i, heard + i, before, v.gainLeft, v.gainRight);
                v.rampCount += uint32_t(before);
                i += before;
            }
            if (i == frames) return;
            if (period == 1) {
                i += RampFramesBeforeTarget(v, heard + i, left + i, right + i, frames - i);
                if (i == frames) return;
            }
            v.rampCount = 0;
            RampStep(v);
            const float s = float(heard[i]);
            left[i] += s * v.gainLeft;
            right[i] += s * v.gainRight;
            ++i;
        }
    }
    AddScaled(left + i, right + i, heard + i, frames - i, v.gainLeft, v.gainRight);
}

inline int16_t ToSample(float x) {
    x = std::clamp(x, -32768.0f, 32767.0f);
#if defined(__SSE2__)
    return int16_t(_mm_cvtss_si32(_mm_set_ss(x)));  // to nearest, as the vector path below
#else
    return int16_t(std::lrint(x));
#endif
}

// The line out of one chunk: saturated to 16 bits and, on the early cards, rolled off.
void LineOut(const float* left, const float* right, int16_t* stereo, size_t frames, bool lowPass, float a,
             float* filterLeft, float* filterRight) {
    size_t i = 0;
    if (!lowPass) {
#if defined(__SSE2__)
        const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
        for (; i + 4 <= frames; i += 4) {
            const __m128i l = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(left + i), lo), hi));
            const __m128i r = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(right + i), lo), hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(stereo + 2 * i),
                             _mm_packs_epi32(_mm_unpacklo_epi32(l, r), _mm_unpackhi_epi32(l, r)));
        }
#endif
        for (; i < frames; ++i) {
            stereo[2 * i] = ToSample(left[i]);
            stereo[2 * i + 1] = ToSample(right[i]);
        }
        return;
    }
    // The DAC saturates; the analogue stage after it rolls off the top.
    float l = *filterLeft, r = *filterRight;
#if defined(__SSE2__)
    const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f), k = _mm_set1_ps(a);
    __m128 y = _mm_setr_ps(l, r, 0.0f, 0.0f);
    for (; i < frames; ++i) {
        const __m128 x = _mm_min_ps(_mm_max_ps(_mm_unpacklo_ps(_mm_load_ss(left + i), _mm_load_ss(right + i)), lo), hi);
        y = _mm_add_ps(y, _mm_mul_ps(k, _mm_sub_ps(x, y)));
        const __m128i out = _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(y, lo), hi));
        const uint32_t pair = uint32_t(_mm_cvtsi128_si32(_mm_packs_epi32(out, out)));
        std::memcpy(stereo + 2 * i, &pair, sizeof pair);
    }
    l = _mm_cvtss_f32(y);
    r = _mm_cvtss_f32(_mm_shuffle_ps(y, y, 1));
#endif
    for (; i < frames; ++i) {
        l += a * (std::clamp(left[i], -32768.0f, 32767.0f) - l);
        r += a * (std::clamp(right[i], -32768.0f, 32767.0f) - r);
        stereo[2 * i] = ToSample(l);
        stereo[2 * i + 1] = ToSample(r);
    }
    *filterLeft = l;
    *filterRight = r;
}

}  // namespace

void Gf1Card::Impl::RenderChunk(int16_t* stereo, size_t frames) {
    const uint8_t reset = uint8_t(globals[0x4C]);
    const bool heardOut = (reset & kResetDacs) && !(mixControl & kMixLineOutOff);
    if (!(reset & kResetRun) || !heardOut) {
        filterLeft = filterRight = 0;
        if (stereo) std::memset(stereo, 0, frames * 2 * sizeof(int16_t));
        if (!(reset & kResetRun)) return;  // held in reset: nothing moves
    }
    float* left = mixLeft.data();
    float* right = mixRight.data();
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    const int voiceCount = activeVoices.load(std::memory_order_relaxed);
    for (int n = 0; n < voiceCount; ++n) {
        Voice& v = voices[n];
        if (v.control & kVoice16Bit) {
            VoiceSamples<true>(v, dram.data(), heard.data(), frames, wideVectors);
        } else {
            VoiceSamples<false>(v, dram.data(), heard.data(), frames, wideVectors);
        }
        MixVoice(v, heard.data(), left, right, frames);
    }
    if (!stereo || !heardOut) return;
    LineOut(left, right, stereo, frames, lowPass, lowPassCoefficient, &filterLeft, &filterRight);
}

void Gf1Card::Impl::Render(int16_t* stereo, size_t frames) {
    while (frames > 0) {
        const size_t n = std::min(frames, kChunkFrames);
        RenderChunk(stereo, n);
        if (stereo) stereo += 2 * n;
        frames -= n;
    }
}

void Gf1Card::Render(int16_t* stereo, size_t frames) { impl_->Render(stereo, frames); }

}  // namespace platform::gf1
