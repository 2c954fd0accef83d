// Envelope stepping, fadeout, the combined pan and the automatic vibrato, as plain
// steps on a cursor or a channel record.
#include <gtest/gtest.h>

#include <vector>

#include "player/engine/envelopes.h"

namespace player {
namespace {

struct Point {
    uint8_t ticks, value;
};

// Ticks and value alternate from byte 0, and the flags and the loop points sit at bytes 30 and 31.
// Fifteen points fill bytes 0 to 29, so a list must not be longer. Points not given stay zero.
EnvelopeTable TableWith(uint8_t slot, std::vector<Point> points, uint8_t flags = 0, uint8_t loops = 0) {
    EnvelopeTable table{};
    for (size_t i = 0; i < points.size(); ++i) {
        table[slot].bytes[2 * i] = points[i].ticks;
        table[slot].bytes[2 * i + 1] = points[i].value;
    }
    table[slot].bytes[30] = flags;
    table[slot].bytes[31] = loops;
    return table;
}

// One tick is left, so the first step uses it up and lands on point 0: the first level seen is the
// first point's own value.
EnvelopeCursor Started(uint8_t slot) {
    EnvelopeCursor c;
    c.envelope = slot;
    c.state = EnvRunning;
    c.point = 0;
    c.ticksLeft = 1;
    return c;
}

// Levels (high byte) seen after each of n steps; key off before step releaseAt.
std::vector<int> Levels(EnvelopeCursor& c, const EnvelopeTable& t, int n, int releaseAt = -1) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
        if (i == releaseAt) c.state = EnvReleased;
        StepEnvelope(c, t);
        out.push_back(c.level >> 8);
    }
    return out;
}

// A point's ticks are the time taken to reach it from the point before, so 64 to 0 in 4 ticks
// falls by 16 a tick.
TEST(EnvelopeStep, FallsInAStraightLineAndEnds) {
    EnvelopeTable t = TableWith(3, {{0, 64}, {4, 0}});
    EnvelopeCursor c = Started(3);
    EXPECT_EQ(Levels(c, t, 7), (std::vector<int>{64, 48, 32, 16, 0, 0, 0}));
    EXPECT_EQ(c.ticksLeft, 0);
}

TEST(EnvelopeStep, HoldsAtSustainUntilReleased) {
    // Flag bit 0x10 turns sustain on and the low nibble names the point, here 1. After the release
    // the way to point 2 takes its 2 ticks: 48, then 32.
    EnvelopeTable t = TableWith(0, {{0, 0}, {2, 64}, {2, 32}}, 0x10 | 1);
    EnvelopeCursor c = Started(0);
    EXPECT_EQ(Levels(c, t, 6), (std::vector<int>{0, 32, 64, 64, 64, 64}));
    EXPECT_EQ(c.state, EnvSustained);
    c.state = EnvReleased;
    EXPECT_EQ(Levels(c, t, 4), (std::vector<int>{48, 32, 32, 32}));
}

TEST(EnvelopeStep, LoopsBackWithoutShowingTheLoopEnd) {
    // Flag bit 0x20 turns the loop on. The loop byte has the end point in its high nibble and the
    // start in its low one, so 0x10 goes from point 1 back to point 0.
    EnvelopeTable t = TableWith(0, {{0, 0}, {2, 64}}, 0x20, 0x10);
    EnvelopeCursor c = Started(0);
    EXPECT_EQ(Levels(c, t, 8), (std::vector<int>{0, 32, 0, 32, 0, 32, 0, 32}));
    // The loop keeps running after key off.
    EXPECT_EQ(Levels(c, t, 4, 0), (std::vector<int>{0, 32, 0, 32}));
}

TEST(EnvelopeStep, SustainOnTheLoopEndHoldsAtTheLoopStart) {
    // Point 2 is both sustain point and loop end, and 0x21 leads back to point 1. The level held
    // is therefore 40 and not 20.
    EnvelopeTable t = TableWith(0, {{0, 10}, {2, 40}, {2, 20}}, 0x30 | 2, 0x21);
    EnvelopeCursor c = Started(0);
    EXPECT_EQ(Levels(c, t, 7), (std::vector<int>{10, 25, 40, 30, 40, 40, 40}));
    EXPECT_EQ(c.state, EnvSustained);
}

TEST(EnvelopeStep, FifteenPointsEndOnTheLastValue) {
    std::vector<Point> points;
    // With one tick a point, step 14 shows point 14, worth 14 * 4 = 56. The bytes right behind
    // that point are the flags and loops, which must not be read as a sixteenth point.
    for (int i = 0; i < 15; ++i) points.push_back({1, uint8_t(i * 4)});
    EnvelopeTable t = TableWith(0, points);
    EnvelopeCursor c = Started(0);
    std::vector<int> levels = Levels(c, t, 17);
    EXPECT_EQ(levels[14], 56);
    EXPECT_EQ(levels[16], 56);
    EXPECT_EQ(c.ticksLeft, 0);
}

TEST(EnvelopeStep, FarApartPointsSlopeTheRightWay) {
    EnvelopeTable t = TableWith(0, {{0, 0}, {4, 200}, {4, 8}});
    EnvelopeCursor c = Started(0);
    EXPECT_EQ(Levels(c, t, 9), (std::vector<int>{0, 50, 100, 150, 200, 152, 104, 56, 8}));
    // The level has 8 fraction bits, so the step is the difference times 256 over the ticks: 200 *
    // 256 / 4 = 200 * 64. Differences such as 200 and -192 do not fit a signed byte.
    EXPECT_EQ(SegmentStep(0, 200, 4), 200 * 64);
    EXPECT_EQ(SegmentStep(200, 8, 4), -192 * 64);
    EXPECT_EQ(SegmentStep(64, 0, 3), -5461);  // truncated toward zero
}

TEST(EnvelopeStep, OffAndSustainedCursorsDoNotMove) {
    EnvelopeTable t = TableWith(0, {{0, 10}, {2, 40}});
    EnvelopeCursor off;
    off.level = 0x3F00;
    StepEnvelope(off, t);
    EXPECT_EQ(off.level, 0x3F00);
    EnvelopeCursor held = Started(0);
    held.state = EnvSustained;
    StepEnvelope(held, t);
    EXPECT_EQ(held.ticksLeft, 1);
    EXPECT_EQ(held.level, 0);
}

TEST(Fadeout, FallsByItsStepToZero) {
    uint16_t v = 0xFFFF;
    // Fifteen steps leave 0x0FFF, less than one step more. The next result must stop at 0, as
    // plain 16-bit subtraction would wrap to 0xFFFF.
    for (int i = 0; i < 15; ++i) v = FadeOut(v, 0x1000);
    EXPECT_EQ(v, 0x0FFF);
    v = FadeOut(v, 0x1000);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(FadeOut(v, 0x1000), 0);
    EXPECT_EQ(FadeOut(0x1234, 0), 0x1234);
}

TEST(CombinedPan, PanAndEnvelopeLevelGiveTheCardsPan) {
    struct Case {
        uint8_t setting, level, pan, reg;
    } cases[] = {
        {64, 32, 64, 8},
        {64, 0, 0, 0},
        {100, 48, 114, 14},
        {10, 16, 5, 0},
        {10, 20, 6, 0},
        {127, 0, 126, 15},
        {0, 64, 0, 0},
        {0x80 | 64, 32, 64, 8},
        {0, 0, 0, 0},
        {100, 0, 72, 9},  // no pan envelope yet: level 0 pulls left
        // Levels above 64 count as 64; past the top of the range the card gets 15.
        {64, 64, 127, 15},
        {127, 64, 127, 15},
        {100, 200, 127, 15},
        {20, 255, 40, 5},
    };
    // The level shifts the pan by (level - 32) / 32 of the distance to the nearer edge: setting
    // 100 is 28 away from 128, so level 48 adds 14 and gives 114. The card gets 114 >> 3 = 14.
    for (const Case& c : cases) {
        uint8_t pan = CombinedPan(c.setting, c.level);
        EXPECT_EQ(pan, c.pan) << int(c.setting) << " " << int(c.level);
        EXPECT_EQ(pan >> 3, c.reg) << int(c.setting) << " " << int(c.level);
    }
}

TEST(AutoVibrato, OffsetsOfTheThreeWaveforms) {
    struct Case {
        uint8_t position, waveform, depth, sweep;
        int16_t offset;
    } cases[] = {
        {64, 2, 128, 255, -127}, {128, 2, 128, 255, 127}, {192, 2, 128, 255, 127}, {0, 2, 128, 255, -127},
        {32, 0, 64, 255, -44},   {0, 1, 255, 255, 0},     {64, 1, 255, 255, -126}, {127, 1, 255, 255, -252},
        {128, 1, 255, 255, 0},   {129, 1, 255, 255, 252}, {192, 1, 255, 255, 126}, {255, 1, 255, 255, 0},
        {32, 0, 0, 255, 0},      {64, 2, 128, 0, 0},
    };
    // For the sine, the table entry is multiplied by depth and sweep and divided by 65536: 180 *
    // 64 * 255 / 65536 gives 44, negative in the first half of the cycle.
    for (const Case& c : cases) {
        EXPECT_EQ(AutoVibratoOffset(c.position, c.waveform, c.depth, c.sweep), c.offset)
            << int(c.position) << " wave " << int(c.waveform);
    }
    EXPECT_EQ(AutoVibSine[0], 0);
    EXPECT_EQ(AutoVibSine[1], 6);
    EXPECT_EQ(AutoVibSine[16], 97);
    EXPECT_EQ(AutoVibSine[32], 180);
    EXPECT_EQ(AutoVibSine[48], 235);
    EXPECT_EQ(AutoVibSine[63], 254);
    EXPECT_EQ(AutoVibSine[64], 254);
    EXPECT_EQ(AutoVibSine[65], 254);
    EXPECT_EQ(AutoVibSine[96], 180);
    EXPECT_EQ(AutoVibSine[127], 6);
}

TEST(AutoVibrato, SquareWaveOnFourTicks) {
    ChannelState ch;
    ch.autoVibWaveform = 2;
    ch.autoVibDepth = 128;
    ch.autoVibSweepStep = 255;
    ch.autoVibRate = 64;
    std::vector<int> offsets;
    for (int i = 0; i < 4; ++i) {
        // The position moves before the offset is taken, so rate 64 visits 64, 128, 192 and, after
        // the byte wraps, 0. The sweep step of 255 gives full size from the first tick.
        StepAutoVibrato(ch);
        offsets.push_back(ch.autoVibOffset);
    }
    EXPECT_EQ(offsets, (std::vector<int>{-127, 127, 127, -127}));
}

TEST(AutoVibrato, SweepGrowsToFullAmplitude) {
    ChannelState slow;
    slow.autoVibSweepStep = 1;
    for (int i = 0; i < 254; ++i) StepAutoVibrato(slow);
    EXPECT_EQ(slow.autoVibSweepLevel, 254);
    // Two more steps from 254 would make 256, which a byte would wrap to 0; the level stops at
    // 255.
    StepAutoVibrato(slow);
    StepAutoVibrato(slow);
    EXPECT_EQ(slow.autoVibSweepLevel, 255);

    ChannelState fast;
    fast.autoVibSweepStep = 255;
    StepAutoVibrato(fast);
    EXPECT_EQ(fast.autoVibSweepLevel, 255);
}

}  // namespace
}  // namespace player
