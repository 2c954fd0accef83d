#pragma once
// The effects of the two columns: the handler tables that the sequencer dispatches
// through, and the arithmetic of each effect as plain functions over values.
#include <array>
#include <cstdint>

#include "player/engine/channel_state.h"

namespace player {

class Player;
struct Cell;

// Row work: the channel's record, the column holding the effect, the column's
// parameter byte (x alone for an extended sub-command), the channel, the whole cell.
using RowWork = void (*)(Player&, ChannelState&, EffectColumn&, uint8_t param, uint8_t channel, const Cell&);
// Tick work: the channel's record, the column holding the effect, the channel.
using TickWork = void (*)(Player&, ChannelState&, EffectColumn&, uint8_t channel);

struct ExtendedCommand {
    RowWork row;
    TickWork tick;
};

// Indexed by effect number.
extern const std::array<RowWork, 16> RowWorkColumn1;
extern const std::array<RowWork, 16> RowWorkColumn2;
extern const std::array<TickWork, 16> TickWorkColumn1;
extern const std::array<TickWork, 16> TickWorkColumn2;
// Indexed by the sub-command, the high nibble of effect 14's parameter.
extern const std::array<ExtendedCommand, 16> ExtendedCommands;

// The row work of vibrato and tremolo runs their tick work once at the row tick.
void VibratoTick(Player& p, ChannelState& ch, EffectColumn& col, uint8_t channel);
void TremoloTick(Player& p, ChannelState& ch, EffectColumn& col, uint8_t channel);

enum Effect : uint8_t {
    EffectNone = 0,
    EffectSlideUp = 1,
    EffectSlideDown = 2,
    EffectTonePorta = 3,
    EffectVibrato = 4,   // column 2: tremolo
    EffectArpeggio = 5,  // column 2: tremor
    EffectBpm = 7,
    EffectPan = 8,
    EffectJump = 11,
    EffectGlobalVolume = 12,
    EffectBreak = 13,
    EffectExtended = 14,
    EffectSpeed = 15,
};

// Factors that raise a period by 1 to 15 semitones: period * factor / 65536.
inline constexpr std::array<uint16_t, 15> ArpeggioRatios = {61852, 58375, 55094, 51997, 49074,
                                                            46315, 43712, 41255, 38936, 36747,
                                                            34682, 32732, 30892, 29156, 27517};
// Rate factors for finetune -8 to +7, 65536 = unchanged; index finetune + 8.
inline constexpr std::array<uint32_t, 16> FinetuneFactors = {61868, 62229, 62573, 63051, 63529, 64015,
                                                             64509, 64885, 65536, 65927, 66319, 66836,
                                                             67244, 67792, 68357, 68623};
// Half a sine period scaled to 255, for vibrato and tremolo.
inline constexpr std::array<uint8_t, 32> VibratoSine = {0,   24,  49,  74,  97,  120, 141, 161, 180, 197, 212,
                                                        224, 235, 244, 250, 253, 255, 253, 250, 244, 235, 224,
                                                        212, 197, 180, 161, 141, 120, 97,  74,  49,  24};

// A parameter of 0 takes the remembered one; any other is remembered.
constexpr uint8_t Recall(uint8_t param, uint8_t& memory) {
    if (param == 0) return memory;
    memory = param;
    return param;
}

// Each nibble of 0 takes the remembered nibble; the result is remembered.
constexpr uint8_t NibbleRecall(uint8_t param, uint8_t& memory) {
    uint8_t high = (param & 0xF0) ? (param & 0xF0) : (memory & 0xF0);
    uint8_t low = (param & 0x0F) ? (param & 0x0F) : (memory & 0x0F);
    memory = uint8_t(high | low);
    return memory;
}

// Periods slide within 1..0xFFFF; the callers leave a period of 0 (no note) alone.
constexpr uint16_t PeriodLess(uint16_t period, uint16_t amount) {
    int32_t r = int32_t(period) - int32_t(amount);
    return r <= 0 ? uint16_t(1) : uint16_t(r);
}
constexpr uint16_t PeriodMore(uint16_t period, uint16_t amount) {
    uint32_t r = uint32_t(period) + amount;
    return r > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(r);
}

// Channel volumes slide within 0..254.
constexpr uint8_t VolumeMore(uint8_t volume, uint8_t amount) {
    uint32_t r = uint32_t(volume) + amount;
    return r >= 255 ? uint8_t(254) : uint8_t(r);
}
constexpr uint8_t VolumeLess(uint8_t volume, uint8_t amount) {
    return amount > volume ? uint8_t(0) : uint8_t(volume - amount);
}

// Fine slides, parameters 0xE0 to 0xFF.
constexpr uint16_t FinePeriodAmount(uint8_t param) {
    return uint16_t((param & 0x0F) * (param >= 0xF0 ? 8 : 2));
}
constexpr uint8_t FineVolumeAmount(uint8_t param) {
    return uint8_t((param & 0x0F) * (param >= 0xF0 ? 4 : 1));
}

// Wave value of vibrato and tremolo at position 0..63.
struct WaveValue {
    uint8_t w;
    bool negative;
};
constexpr WaveValue Wave(uint8_t position, uint8_t waveform) {
    bool negative = (position & 63) >= 32;
    uint8_t w;
    if (waveform == 0) {
        w = VibratoSine[position & 31];
    } else if (waveform == 1) {
        w = uint8_t((position & 31) * 8);
        if (negative) w = uint8_t(256 - w);
    } else {
        w = 255;
    }
    return {w, negative};
}

// Vibrato around a base period. A base of 0 (no note) stays 0, and a swing past
// either end of the period range stops at 1 or 0xFFFF. A swing down by exactly
// the base reaches 0, unlike a slide.
constexpr uint16_t VibratoPeriod(uint16_t base, uint8_t position, uint8_t waveform, uint8_t depth) {
    if (base == 0) return 0;
    WaveValue v = Wave(position, waveform);
    uint16_t d = uint16_t((v.w * depth) >> 4);
    if (v.negative && d == base) return 0;
    return v.negative ? PeriodLess(base, d) : PeriodMore(base, d);
}

// Tremolo around a base volume: at most 255 above, at least 1 below.
constexpr uint8_t TremoloVolume(uint8_t base, uint8_t position, uint8_t waveform, uint8_t depth) {
    WaveValue v = Wave(position, waveform);
    int32_t d = (v.w * depth) >> 5;
    if (!v.negative) return base + d > 255 ? uint8_t(255) : uint8_t(base + d);
    return base - d <= 0 ? uint8_t(1) : uint8_t(base - d);
}

// A period raised by 0..15 semitones.
constexpr uint16_t ArpeggioPeriod(uint16_t base, uint8_t semitones) {
    if (semitones == 0) return base;
    return uint16_t((uint32_t(base) * ArpeggioRatios[semitones - 1]) >> 16);
}

// The rate under finetune x, a signed nibble (8..15 are -8..-1).
constexpr uint32_t FinetuneRate(uint32_t c4Rate, uint8_t x) {
    return uint32_t((uint64_t(c4Rate) * FinetuneFactors[(x & 0x0F) ^ 8]) >> 16);
}

// One tick of tone portamento: the new period, and whether the target is reached
// (which lands exactly on it).
struct TonePortaResult {
    uint16_t period;
    bool reached;
};
constexpr TonePortaResult TonePortaStep(uint16_t period, int16_t step, uint16_t target) {
    int32_t next = int32_t(period) + step;
    if (step > 0 && next < target) return {uint16_t(next), false};
    if (step < 0 && int32_t(period) >= -int32_t(step) && next > target) return {uint16_t(next), false};
    return {target, true};
}

// Pattern break target: both nibbles taken whole.
constexpr uint8_t BreakRow(uint8_t param) { return uint8_t(10 * (param >> 4) + (param & 0x0F)); }

// Sample offset from both parameter bytes, kept inside the sample; a sample of
// length 0 starts at its start.
constexpr uint32_t SampleOffset(uint8_t param1, uint8_t param2, uint32_t sampleEnd) {
    uint32_t offset = (uint32_t(param1 & 0x0F) << 16) | (uint32_t(param2) << 8);
    if (offset >= sampleEnd) offset = sampleEnd == 0 ? 0 : sampleEnd - 1;
    return offset;
}

// The tick of a note cut or note delay: at most the row's last tick (8 bits).
constexpr uint8_t LimitToRow(uint8_t x, uint8_t speed) { return x >= speed ? uint8_t(speed - 1) : x; }

// Pan slides on a ChannelSetting byte; bit 7 (channel off) is kept.
constexpr uint8_t PanSlideLeft(uint8_t setting, uint8_t amount) {
    int32_t pan = int32_t(setting & 0x7F) - amount;
    return uint8_t((setting & 0x80) | (pan < 0 ? 0 : pan));
}
constexpr uint8_t PanSlideRight(uint8_t setting, uint8_t amount) {
    int32_t pan = int32_t(setting & 0x7F) + amount;
    return uint8_t((setting & 0x80) | (pan >= 128 ? 127 : pan));
}

// Global volume slides: up to 255, down to 1.
constexpr uint8_t GlobalVolumeMore(uint8_t volume, uint8_t amount) {
    uint32_t r = uint32_t(volume) + amount;
    return r > 255 ? uint8_t(255) : uint8_t(r);
}
constexpr uint8_t GlobalVolumeLess(uint8_t volume, uint8_t amount) {
    int32_t r = int32_t(volume) - amount;
    return r <= 0 ? uint8_t(1) : uint8_t(r);
}

// One tick of tremor on its working bytes; gives the channel volume.
constexpr uint8_t TremorTick(std::array<uint8_t, 6>& work) {
    uint8_t count = uint8_t(work[1] + 1);
    uint8_t volume = work[0];
    if (count < work[2]) {
        volume = work[0];
    } else if (count < work[3]) {
        volume = 0;
    } else {
        count = 0;
    }
    work[1] = count;
    return volume;
}

}  // namespace player
