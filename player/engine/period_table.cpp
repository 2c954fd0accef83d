// Note periods: twelve notes to the octave, note 49 at 3421 so that it plays a
// sample at its own C4 rate.
#include <cmath>

#include "player/engine/engine.h"

namespace player {

namespace {

std::array<uint16_t, 120> MakePeriodTable() {
    std::array<uint16_t, 120> table{};
    for (int note = 1; note <= 120; ++note)
        table[note - 1] = uint16_t(std::lround(54729.6 * std::exp2(-(note - 1) / 12.0)));
    return table;
}

}  // namespace

const std::array<uint16_t, 120> PeriodTable = MakePeriodTable();

}  // namespace player
