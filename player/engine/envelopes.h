#pragma once
// The envelope pass: fadeout, volume and pan envelopes, the pan the card hears,
// and the automatic vibrato, each as a plain step on a channel's values.
#include <array>
#include <cstdint>

#include "player/engine/channel_state.h"
#include "player/module/module_state.h"

namespace player {

// Half a sine wave scaled to 255; no entry reaches 255.
inline constexpr std::array<uint8_t, 128> AutoVibSine = {
    0,   6,   12,  18,  24,  31,  37,  43,  49,  55,  61,  68,  74,  79,  85,  91,  97,  103, 109,
    114, 120, 125, 131, 136, 141, 146, 151, 156, 161, 166, 171, 175, 180, 184, 188, 193, 197, 201,
    204, 208, 212, 215, 218, 221, 224, 227, 230, 233, 235, 237, 240, 242, 244, 245, 247, 248, 250,
    251, 252, 253, 253, 254, 254, 254, 254, 254, 254, 254, 253, 253, 252, 251, 250, 248, 247, 245,
    244, 242, 240, 237, 235, 233, 230, 227, 224, 221, 218, 215, 212, 208, 204, 201, 197, 193, 188,
    184, 180, 175, 171, 166, 161, 156, 151, 146, 141, 136, 131, 125, 120, 114, 109, 103, 97,  91,
    85,  79,  74,  68,  61,  55,  49,  43,  37,  31,  24,  18,  12,  6};

// The fade volume after one more tick of fadeout.
constexpr uint16_t FadeOut(uint16_t fadeVolume, uint16_t fadeStep) {
    return fadeStep > fadeVolume ? uint16_t(0) : uint16_t(fadeVolume - fadeStep);
}

// Slope of a segment from value `from` to value `to` over `ticks` song ticks (8.8),
// truncated toward zero. The difference is taken whole, so points far apart still
// slope the right way.
constexpr int16_t SegmentStep(uint8_t from, uint8_t to, uint8_t ticks) {
    int32_t step = (int32_t(to) - int32_t(from)) * 256 / int32_t(ticks);
    return int16_t(step > 32767 ? 32767 : step < -32768 ? -32768 : step);
}

// Advances an envelope cursor by one song tick.
void StepEnvelope(EnvelopeCursor& cursor, const EnvelopeTable& table);

// The channel pan (a ChannelSetting's bits 0-6) moved by a pan envelope level
// (32 = centre, counted at most 64), kept within 0..127.
constexpr uint8_t CombinedPan(uint8_t setting, uint8_t envelopeLevel) {
    int32_t p = setting & 0x7F;
    int32_t b = 64 - (p > 64 ? p - 64 : 64 - p);
    int32_t e = (envelopeLevel > 64 ? 64 : envelopeLevel) - 32;
    int16_t q = int16_t(e * b);
    int32_t pan = p + (q >> 5);
    return uint8_t(pan < 0 ? 0 : pan > 127 ? 127 : pan);
}

// Period offset of the automatic vibrato at a position; negative in the first half.
constexpr int16_t AutoVibratoOffset(uint8_t position, uint8_t waveform, uint8_t depth, uint8_t sweepLevel) {
    uint8_t k = position & 0x7F;
    bool high = (position & 0x80) != 0;
    uint32_t w;
    if (waveform == 0) {
        w = AutoVibSine[k];
    } else if (waveform == 1) {
        w = high ? uint8_t(256 - 2 * k) : uint8_t(2 * k);
    } else {
        w = 255;
    }
    int16_t m = int16_t((depth * ((w * sweepLevel) >> 8)) >> 8);
    return high ? m : int16_t(-m);
}

// One tick of a channel's automatic vibrato: sweep, position and offset.
inline void StepAutoVibrato(ChannelState& ch) {
    uint32_t sweep = uint32_t(ch.autoVibSweepLevel) + ch.autoVibSweepStep;
    ch.autoVibSweepLevel = uint8_t(sweep > 255 ? 255 : sweep);
    ch.autoVibPosition = uint8_t(ch.autoVibPosition + ch.autoVibRate);
    ch.autoVibOffset =
        AutoVibratoOffset(ch.autoVibPosition, ch.autoVibWaveform, ch.autoVibDepth, ch.autoVibSweepLevel);
}

}  // namespace player
