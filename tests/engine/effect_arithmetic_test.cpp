// The arithmetic of the effects, as plain values: parameter memories, slides and
// their limits, wave values, arpeggio and finetune factors, offsets and targets.
#include <gtest/gtest.h>

#include <vector>

#include "player/engine/effects.h"

namespace player {
namespace {

// Checks the pure functions behind the effects one call at a time, without building a player or a
// card. Tables of cases give the inputs and the expected result, chosen around limits, ties and
// zero. The recall functions and TremorTick also change what they are given, so their tests check
// the stored memory as well or call again with the same state.
TEST(EffectArithmetic, RecallTakesMemoryOnlyForZero) {
    struct Case {
        uint8_t param, memory, used, remembered;
    } cases[] = {{0x00, 0x37, 0x37, 0x37}, {0x12, 0x37, 0x12, 0x12}, {0x00, 0x00, 0x00, 0x00}};
    for (const Case& c : cases) {
        uint8_t memory = c.memory;
        // The int casts in the messages are needed because a uint8_t streams as a character.
        EXPECT_EQ(Recall(c.param, memory), c.used) << int(c.param);
        EXPECT_EQ(memory, c.remembered) << int(c.param);
    }
}

// The two nibbles are remembered separately: 0x40 over memory 0x8F takes 4 from the parameter and
// F from memory, giving 0x4F, which also becomes the new memory.
TEST(EffectArithmetic, NibbleRecallReplacesEachZeroNibble) {
    struct Case {
        uint8_t param, memory, result;
    } cases[] = {{0x00, 0x8F, 0x8F}, {0x40, 0x8F, 0x4F}, {0x03, 0x8F, 0x83}, {0x21, 0x8F, 0x21}};
    for (const Case& c : cases) {
        uint8_t memory = c.memory;
        EXPECT_EQ(NibbleRecall(c.param, memory), c.result) << int(c.param);
        EXPECT_EQ(memory, c.result) << int(c.param);
    }
}

TEST(EffectArithmetic, SlidesStayInTheirRanges) {
    EXPECT_EQ(PeriodLess(428, 6), 422);
    // A slide to 0 or below ends at 1, because period 0 stands for no note.
    EXPECT_EQ(PeriodLess(10, 10), 1);
    EXPECT_EQ(PeriodLess(10, 2000), 1);
    // 0xFFF0 + 0x10 would wrap to 0 in 16 bits; + 0x0F meets the limit exactly.
    EXPECT_EQ(PeriodMore(0xFFF0, 0x10), 0xFFFF);
    EXPECT_EQ(PeriodMore(0xFFF0, 0x0F), 0xFFFF);
    EXPECT_EQ(PeriodMore(1000, 24), 1024);
    EXPECT_EQ(VolumeMore(200, 48), 248);
    // Channel volume slides stop at 254, while the global volume reaches 255.
    EXPECT_EQ(VolumeMore(210, 48), 254);
    EXPECT_EQ(VolumeMore(254, 1), 254);
    EXPECT_EQ(VolumeLess(5, 6), 0);
    EXPECT_EQ(VolumeLess(64, 4), 60);
    EXPECT_EQ(GlobalVolumeMore(250, 20), 255);
    // The global volume never slides below 1, unlike the channel volume, which may reach 0.
    EXPECT_EQ(GlobalVolumeLess(4, 4), 1);
    EXPECT_EQ(GlobalVolumeLess(64, 4), 60);
    // Only the low seven bits slide and bit 7 is kept: 3 - 5 stops at 0, leaving 0x80. To the
    // right, 0x7C + 5 would carry into bit 7, so it stops at 0x7F.
    EXPECT_EQ(PanSlideLeft(0x83, 5), 0x80);
    EXPECT_EQ(PanSlideRight(0x7C, 5), 0x7F);
    EXPECT_EQ(PanSlideRight(0x40, 5), 0x45);
}

TEST(EffectArithmetic, FineSlideAmounts) {
    struct Case {
        uint8_t param;
        uint16_t period;
        uint8_t volume;
    } cases[] = {{0xE3, 6, 3}, {0xF3, 24, 12}, {0xE1, 2, 1}, {0xF1, 8, 4}, {0xE0, 0, 0}, {0xFF, 120, 60}};
    for (const Case& c : cases) {
        // The low nibble counts double after E and eightfold after F: 0xE3 gives 6, 0xF3 gives 24.
        // Volume amounts are half of that.
        EXPECT_EQ(FinePeriodAmount(c.param), c.period) << int(c.param);
        EXPECT_EQ(FineVolumeAmount(c.param), c.volume) << int(c.param);
    }
}

TEST(EffectArithmetic, WaveValuesOfTheThreeWaveforms) {
    struct Case {
        uint8_t position, waveform, w;
        bool negative;
    } cases[] = {
        {0, 0, 0, false},   {16, 0, 255, false}, {31, 0, 24, false},  {32, 0, 0, true},
        {48, 0, 255, true}, {0, 1, 0, false},    {31, 1, 248, false}, {32, 1, 0, true},
        {33, 1, 248, true}, {63, 1, 8, true},    {5, 2, 255, false},  {40, 3, 255, true},
    };
    for (const Case& c : cases) {
        // Positions 32 to 63 are the negative half. The ramp is 8 per position, 31 * 8 = 248, and
        // mirrors afterwards: (64 - 33) * 8 = 248. Waveform 3 acts as the square wave.
        WaveValue v = Wave(c.position, c.waveform);
        EXPECT_EQ(v.w, c.w) << int(c.position) << " wave " << int(c.waveform);
        EXPECT_EQ(v.negative, c.negative) << int(c.position) << " wave " << int(c.waveform);
    }
}

TEST(EffectArithmetic, VibratoAndTremoloSwings) {
    // The swing is w * depth / 16, rounded down: 255 * 15 / 16 = 239.
    EXPECT_EQ(VibratoPeriod(1000, 16, 0, 15), 1000 + 239);
    EXPECT_EQ(VibratoPeriod(1000, 48, 0, 15), 1000 - 239);
    EXPECT_EQ(VibratoPeriod(1000, 32, 1, 15), 1000);
    // A swing past either end of the period range stops there; no note stays no note.
    EXPECT_EQ(VibratoPeriod(100, 48, 2, 15), 1);
    EXPECT_EQ(VibratoPeriod(0xFF80, 16, 2, 15), 0xFFFF);
    EXPECT_EQ(VibratoPeriod(0, 16, 2, 15), 0);

    // Tremolo divides by 32, so the swing is 255 * 15 / 32 = 119. Its range is 1 to 255, not the 0
    // to 254 of the slides.
    EXPECT_EQ(TremoloVolume(200, 1, 2, 15), 255);
    EXPECT_EQ(TremoloVolume(200, 33, 2, 15), 81);
    EXPECT_EQ(TremoloVolume(50, 33, 2, 15), 1);
    EXPECT_EQ(TremoloVolume(100, 16, 0, 8), 100 + 63);
}

TEST(EffectArithmetic, ArpeggioAndFinetuneFactors) {
    EXPECT_EQ(ArpeggioPeriod(3421, 0), 3421);
    EXPECT_EQ(ArpeggioPeriod(3421, 12), 3421 * 32732 / 65536);
    EXPECT_EQ(ArpeggioPeriod(3421, 15), 3421 * 27517 / 65536);
    // The product passes the signed 32-bit range, hence the unsigned constant.
    EXPECT_EQ(ArpeggioPeriod(0xFFFF, 1), 0xFFFFu * 61852 / 65536);

    EXPECT_EQ(FinetuneRate(8363, 0), 8363u);
    EXPECT_EQ(FinetuneRate(8363, 7), 8363u * 68623 / 65536);
    EXPECT_EQ(FinetuneRate(8363, 8), 8363u * 61868 / 65536);   // -8
    EXPECT_EQ(FinetuneRate(8363, 15), 8363u * 64885 / 65536);  // -1
    EXPECT_EQ(FinetuneRate(4000000, 7), uint32_t(4000000ull * 68623 / 65536));
}

TEST(EffectArithmetic, TonePortamentoLandsExactlyOnItsTarget) {
    struct Case {
        uint16_t period;
        int16_t step;
        uint16_t target, next;
        bool reached;
    } cases[] = {
        {1000, 80, 1200, 1080, false}, {1150, 80, 1200, 1200, true}, {1120, 80, 1200, 1200, true},
        {1000, -80, 800, 920, false},  {850, -80, 800, 800, true},   {880, -80, 800, 800, true},
        {50, -80, 10, 10, true},  // the step would pass 0
    };
    for (const Case& c : cases) {
        // The sign of the step gives the direction. Meeting the target exactly counts as reached,
        // as 1120 + 80 shows, and 1150 + 80 is cut back to 1200.
        TonePortaResult r = TonePortaStep(c.period, c.step, c.target);
        EXPECT_EQ(r.period, c.next) << c.period << " " << c.step;
        EXPECT_EQ(r.reached, c.reached) << c.period << " " << c.step;
    }
}

TEST(EffectArithmetic, BreakRowsOffsetsAndCutTicks) {
    EXPECT_EQ(BreakRow(0x15), 15);
    // The high nibble counts tens and the low one units, even above 9: 0x1F is 10 + 15.
    EXPECT_EQ(BreakRow(0x1F), 25);
    EXPECT_EQ(BreakRow(0x00), 0);
    EXPECT_EQ(BreakRow(0xFF), 165);

    // The low nibble of the first byte gives 0x20000 and the second byte 0x8000; the nibble E is
    // ignored.
    EXPECT_EQ(SampleOffset(0xE2, 0x80, 0x30000), 0x28000u);
    EXPECT_EQ(SampleOffset(0x0F, 0xFF, 0x1000), 0x0FFFu);
    EXPECT_EQ(SampleOffset(0x00, 0x10, 0x1000), 0x0FFFu);
    EXPECT_EQ(SampleOffset(0x00, 0x00, 0x1000), 0u);
    // A sample of length 0 starts at its start.
    EXPECT_EQ(SampleOffset(0x01, 0x00, 0), 0u);

    EXPECT_EQ(LimitToRow(9, 6), 5);
    EXPECT_EQ(LimitToRow(3, 6), 3);
    EXPECT_EQ(LimitToRow(3, 1), 0);
    EXPECT_EQ(LimitToRow(0, 0), 255);
}

TEST(EffectArithmetic, TremorCountsOnAndOffTicks) {
    std::array<uint8_t, 6> work{200, 0, 2, 5, 0, 0};  // two on, three off
    std::vector<int> volumes;
    // The state in work carries over between calls. Counting starts at tick 1 of the five-tick
    // cycle, so the first on phase shows one tick instead of two.
    for (int tick = 1; tick <= 10; ++tick) volumes.push_back(TremorTick(work));
    EXPECT_EQ(volumes, (std::vector<int>{200, 0, 0, 0, 200, 200, 0, 0, 0, 200}));

    // With a cycle of length 0 the volume stays on.
    std::array<uint8_t, 6> never{90, 0, 0, 0, 0, 0};
    EXPECT_EQ(TremorTick(never), 90);
    EXPECT_EQ(TremorTick(never), 90);
}

}  // namespace
}  // namespace player
