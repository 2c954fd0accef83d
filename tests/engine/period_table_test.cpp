// Note periods: the telling rows, and the octave that halves the period.
#include <gtest/gtest.h>

#include "player/engine/engine.h"

namespace {

TEST(PeriodTable, TellingNotes) {
    const std::pair<int, uint16_t> notes[] = {{1, 54730}, {2, 51658}, {12, 28992}, {13, 27365}, {49, 3421},
                                              {61, 1710}, {85, 428},  {97, 214},   {120, 57}};
    for (auto [note, period] : notes) EXPECT_EQ(player::PeriodTable[note - 1], period) << "note " << note;
    EXPECT_EQ(player::PeriodTable[0], 0xD5CA);
}

TEST(PeriodTable, FallsWithEveryNoteAndHalvesWithEveryOctave) {
    for (int i = 1; i < 120; ++i) EXPECT_LT(player::PeriodTable[i], player::PeriodTable[i - 1]) << i;
    // Rounding moves a period by at most one from half the period an octave below.
    for (int i = 12; i < 120; ++i)
        EXPECT_NEAR(2 * player::PeriodTable[i], player::PeriodTable[i - 12], 1.01) << "note " << i + 1;
}

}  // namespace
