#pragma once
// The voice output: the channel records turned into the card's voice registers.
// The value arithmetic is kept as plain functions.
#include <cstdint>

namespace player {

constexpr uint32_t FrequencyNumerator = 0x357400;  // 3421 * 1024

// CardVolumeTable index of a channel: volume (0 when the channel is off) times the
// global volume, the fade and the volume envelope level, which counts at most 64.
constexpr uint8_t CardVolumeIndex(uint8_t volume, uint8_t setting, uint8_t globalVolume, uint16_t fadeVolume,
                                  uint8_t envelopeLevel) {
    uint32_t v = (setting & 0x80) ? 0 : volume;
    uint32_t product = v * globalVolume;
    product = product * fadeVolume;
    uint32_t q = product >> 22;
    uint32_t e = envelopeLevel > 64 ? 64 : envelopeLevel;
    return uint8_t(((e * q) & 0xFFFF) >> 8);
}

// The period the card plays: period plus the automatic vibrato's offset, 16-bit.
constexpr uint16_t SoundingPeriod(uint16_t period, int16_t autoVibOffset) {
    return uint16_t(period + autoVibOffset);
}

// Frequency Control value for a rate at a sounding period; bit 0 always clear.
constexpr uint16_t FrequencyValue(uint32_t rate, uint16_t soundingPeriod, uint16_t outputRate) {
    uint32_t m = uint32_t(soundingPeriod) * outputRate;
    if (m == 0) return 0;
    uint64_t value = uint64_t(rate) * FrequencyNumerator / m;
    return uint16_t(value & 0xFFFE);
}

// A DRAM address as the card takes it: a 16-bit voice's offset within its 256 KB
// bank is halved.
constexpr uint32_t CardAddress(uint32_t address, bool sixteenBit) {
    if (!sixteenBit) return address;
    return (address & 0xC0000) | ((address & 0x3FFFF) >> 1);
}
constexpr uint16_t AddressHigh(uint32_t cardAddress) { return uint16_t(cardAddress >> 7); }
constexpr uint16_t AddressLow(uint32_t cardAddress) { return uint16_t((cardAddress << 9) & 0xFFFF); }

}  // namespace player
