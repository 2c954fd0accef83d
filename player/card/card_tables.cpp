// The two tables that turn player values into card values.
#include "player/card/card_access.h"

namespace player {

namespace {

constexpr auto MakeOutputRateTable() {
    std::array<uint16_t, kVoiceCount - kMinActiveVoices + 1> table{};
    for (uint32_t voices = kMinActiveVoices; voices <= kVoiceCount; ++voices)
        table[voices - kMinActiveVoices] = uint16_t(kCardClockHz / voices);
    return table;
}

// A piecewise-linear logarithm of the level 1..255: each doubling adds one step of
// the exponent (0x1000); a power of two ends the segment below it, just short of
// the next exponent.
constexpr std::array<uint16_t, 255> MakeCardVolumeTable() {
    std::array<uint16_t, 255> table{};
    for (uint32_t level = 1; level <= 255; ++level) {
        uint32_t e = 0;
        while ((level >> (e + 1)) != 0) ++e;
        const uint32_t m = level - (1u << e);
        const uint32_t exponentBase = (7 + e) << 12;
        const bool powerOfTwoAboveOne = m == 0 && e > 0;
        table[level - 1] =
            uint16_t(powerOfTwoAboveOne ? exponentBase - 0x10 : exponentBase + m * (0x1000u >> e));
    }
    return table;
}

}  // namespace

const std::array<uint16_t, kVoiceCount - kMinActiveVoices + 1> OutputRateTable = MakeOutputRateTable();
const std::array<uint16_t, 255> CardVolumeTable = MakeCardVolumeTable();

}  // namespace player
