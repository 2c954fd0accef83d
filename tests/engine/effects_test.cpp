// Row and tick work of the effects, seen through the channel record song tick by
// song tick: each case plays a few rows of channel 0 and lists one value after
// every song tick from the first row tick on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/engine_rig.h"

namespace enginetest {
namespace {

using Observe = int (*)(EngineRig&);
using Setup = void (*)(EngineRig&);

// Drives the engine through EngineRig and compares what one channel or the song header holds after
// each song tick. The table in Cases() feeds the parameterized EffectTest, which hands each entry
// to Play; Play builds a fresh rig, writes the cells, starts the song and samples the entry's
// observer once per tick. The tests at the end stand apart because they check several fields at
// once or need a sample of their own. No rig is shared, so effect memories never leak from one
// case to the next.
int Period(EngineRig& r) { return r.ch().period; }
int Volume(EngineRig& r) { return r.ch().volume; }
int Rate(EngineRig& r) { return int(r.ch().rate); }
int GlobalVolume(EngineRig& r) { return r.p.module.songHeader.globalVolume(); }
int Setting(EngineRig& r) { return r.p.module.songHeader.channelSetting(0); }
// Reads and acknowledges a restart request, as the voice update does.
int Restart(EngineRig& r) {
    int t = r.ch().trigger;
    // Clearing the flag makes a later 1 mean a new request, so this observer must run exactly once
    // per tick.
    r.ch().trigger = 0;
    return t;
}

// One row of the table. The length of expected also decides how many song ticks are played, so
// adding a value lengthens the run.
struct EffectCase {
    std::string name;
    uint8_t speed;
    std::vector<Cell> rows;
    Observe observe;
    std::vector<int> expected;
    // Optional; it changes the rig after the song has been started and before its first tick.
    Setup setup = nullptr;
};
// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.name; }

// Cells of channel 0: note, instrument, volume, effects, param1, param2.
constexpr Cell C(uint8_t note, uint8_t instrument, uint8_t volume, uint8_t effects, uint8_t p1,
                 uint8_t p2 = 0) {
    // The low nibble of effects works with p1 and the high nibble with p2. So 0x01 with p1 = 0x10
    // is a slide in the first column, and 0x10 with p2 = 0x30 is a volume slide in the second.
    // 0x4E uses both at once.
    return Cell{note, instrument, volume, effects, p1, p2};
}

// Row 0 is read by the first Tick, so seen[0] is the state after its row tick, and row n begins at
// index n * speed as long as the speed stays unchanged.
std::vector<int> Play(const EffectCase& c) {
    EngineRig rig(1, c.speed);
    // 64 rows, so the rows after the listed ones are empty and the short runs here stay inside the
    // pattern.
    uint8_t pattern = rig.AddPattern(63);
    for (size_t row = 0; row < c.rows.size(); ++row) rig.SetCell(pattern, uint8_t(row), 0, c.rows[row]);
    rig.Play();
    // Must follow rig.Play(), which clears the channels and would wipe channel values set earlier.
    if (c.setup) c.setup(rig);
    std::vector<int> seen;
    for (size_t i = 0; i < c.expected.size(); ++i) {
        rig.Tick();
        seen.push_back(c.observe(rig));
    }
    return seen;
}

// Periods of notes 37, 49, 61 and 120.
constexpr int N37 = 6841, N49 = 3421, N61 = 1710, N120 = 57;

// Continuous slides skip the row tick. SlideUpByParamTimesEightPerTick moves 0x10 * 8 = 128 on
// each of the five other ticks, 640 in all, and the next row starts from there. Fine slides act
// once, on the row tick. In the tone portamento case 0x20 * 8 = 256 per tick covers 1536 of the
// 1711 between N49 and N61 in six steps; the seventh would overshoot the remaining 175 and lands
// on N61. Parameter 0 in a following row shows the recalled memory. The vector is built on the
// first call and shared afterwards.
const std::vector<EffectCase>& Cases() {
    // clang-format off
    static const std::vector<EffectCase> cases = {
        // Column 1: pitch.
        {"SlideUpByParamTimesEightPerTick", 6, {C(49, 1, 0, 0x01, 0x10)}, Period,
         {N49, N49 - 128, N49 - 256, N49 - 384, N49 - 512, N49 - 640}},
        {"SlideDownSharesTheSlideMemory", 6, {C(49, 1, 0, 0x01, 0x10), C(0, 0, 0, 0x02, 0x00)}, Period,
         {N49, N49 - 128, N49 - 256, N49 - 384, N49 - 512, N49 - 640,
          N49 - 640, N49 - 512, N49 - 384, N49 - 256, N49 - 128, N49}},
        {"FineSlideUpOnceOnTheNote", 3, {C(49, 1, 0, 0x01, 0xE3)}, Period, {N49 - 6, N49 - 6, N49 - 6}},
        {"ExtraFineSlideUpOnceOnTheNote", 3, {C(49, 1, 0, 0x01, 0xF3)}, Period, {N49 - 24, N49 - 24, N49 - 24}},
        {"FineSlideDownOnce", 3, {C(49, 1, 0, 0x02, 0xF3)}, Period, {N49 + 24, N49 + 24, N49 + 24}},
        {"FineSlideTakesThePlayingPeriodWithoutANote", 4, {C(49, 1, 0, 0, 0), C(0, 0, 0, 0x02, 0xE4)}, Period,
         {N49, N49, N49, N49, N49 + 8, N49 + 8}},
        {"SlideLeavesAChannelWithoutNoteAlone", 3, {C(0, 0, 0, 0x01, 0x10)}, Period, {0, 0, 0}},
        {"SlideUpStopsAtOne", 3, {C(120, 1, 0, 0x01, 0x08)}, Period, {N120, 1, 1}},
        {"SlideDownStopsAtTheTop", 8, {C(1, 1, 0, 0x02, 0xDF)}, Period,
         {54730, 56514, 58298, 60082, 61866, 63650, 65434, 65535}},
        {"TonePortamentoSlidesToTheNoteAndStops", 6,
         {C(49, 1, 0, 0, 0), C(61, 0, 0, 0x03, 0x20), C(0, 0, 0, 0x03, 0x00)}, Period,
         {N49, N49, N49, N49, N49, N49,
          N49, N49 - 256, N49 - 512, N49 - 768, N49 - 1024, N49 - 1280,
          N49 - 1280, N49 - 1536, N61, N61, N61, N61}},
        {"VibratoMovesAtTheRowTickAndRestoresItsBase", 6, {C(49, 1, 0, 0x04, 0x8F), C(0, 0, 0, 0, 0)}, Period,
         {N49 + 168, N49 + 239, N49 + 168, N49, N49 - 168, N49 - 239, N49, N49}},
        {"VibratoRecallsSpeedAndDepth", 2, {C(49, 1, 0, 0x04, 0x8F), C(0, 0, 0, 0x04, 0x00)}, Period,
         {N49 + 168, N49 + 239, N49 + 168, N49}},
        // Square wave at depth 9 swings note 104 (period 143) by exactly its period; the
        // row tick still has the sine, the waveform comes from the column after it.
        {"VibratoSwingEqualToTheBaseReachesZero", 6, {C(104, 1, 0, 0xE4, 0x89, 0x42), C(0, 0, 0, 0, 0)}, Period,
         {244, 286, 286, 0, 0, 0, 143}},
        {"VibratoWaveformSetInTheOtherColumn", 4, {C(49, 1, 0, 0xE4, 0x8F, 0x41)}, Period,
         {N49 + 168, N49 + 120, N49 + 180, N49}},
        {"ArpeggioBaseThenBothRaises", 6, {C(49, 1, 0, 0x05, 0x47)}, Period, {N49, 2714, 2281, N49, 2714, 2281}},
        {"ArpeggioZeroRepeatsTheLast", 3, {C(49, 1, 0, 0x05, 0x47), C(0, 0, 0, 0x05, 0x00)}, Period,
         {N49, 2714, 2281, N49, 2714, 2281}},
        {"ArpeggioZeroWithoutMemoryKeepsThePeriod", 3, {C(49, 1, 0, 0x05, 0x00)}, Period, {N49, N49, N49}},

        // Column 2: volume.
        {"FineVolumeUpByFour", 3, {C(49, 1, 0, 0x10, 0, 0xF1)}, Volume, {68, 68, 68}},
        {"FineVolumeUpByOne", 3, {C(49, 1, 0, 0x10, 0, 0xE1)}, Volume, {65, 65, 65}},
        {"FineVolumeDownByFour", 3, {C(49, 1, 0, 0x20, 0, 0xF1)}, Volume, {60, 60, 60}},
        {"VolumeSlideUpStopsAt254", 6, {C(49, 1, 0, 0x10, 0, 0x30)}, Volume, {64, 112, 160, 208, 254, 254}},
        {"VolumeSlideDownStopsAtZero", 4, {C(49, 1, 0, 0x20, 0, 0x20), C(0, 0, 0, 0x10, 0, 0)}, Volume,
         {64, 32, 0, 0, 0, 32, 64, 96}},
        {"TremoloSquareAroundItsBase", 5, {C(0, 0, 201, 0x4E, 0x72, 0xFF), C(0, 0, 0, 0, 0, 0)}, Volume,
         {255, 255, 81, 81, 255, 200}},
        {"TremoloNeverCutsToZero", 5, {C(0, 0, 51, 0x4E, 0x72, 0xFF), C(0, 0, 0, 0, 0, 0)}, Volume,
         {169, 169, 1, 1, 169, 50}},
        {"TremorTwoOnThreeOff", 8, {C(49, 1, 0, 0x50, 0, 0x23), C(0, 0, 0, 0, 0, 0)}, Volume,
         {64, 64, 0, 0, 0, 64, 64, 0, 64}},

        // Either column.
        {"SetPanKeepsTheChannelOffBit", 2, {C(0, 0, 0, 0x08, 0xA0)}, Setting, {0x80 | 0x20, 0x80 | 0x20},
         [](EngineRig& r) { r.p.module.songHeader.channelSetting(0) = 0x80 | 64; }},
        {"GlobalVolumeZeroGivesOne", 2, {C(0, 0, 0, 0xC0, 0, 0x00)}, GlobalVolume, {1, 1}},
        {"GlobalVolumeSet", 2, {C(0, 0, 0, 0x0C, 0x80)}, GlobalVolume, {0x80, 0x80}},
        {"SpeedZeroPlaysLikeOne", 4, {C(0, 0, 0, 0x0F, 0x00)}, [](EngineRig& r) { return int(r.seq().row); },
         {1, 2, 3, 4}},

        // Extended sub-commands.
        {"PanSlideLeftThenRightSharesItsMemory", 3, {C(0, 0, 0, 0x0E, 0x14), C(0, 0, 0, 0xE0, 0, 0x20)}, Setting,
         {64, 60, 56, 56, 60, 64}},
        {"PanSlideRightStopsAt127", 3, {C(0, 0, 0, 0x0E, 0x2F)}, Setting, {120, 127, 127},
         [](EngineRig& r) { r.p.module.songHeader.channelSetting(0) = 120; }},
        {"FinetuneScalesTheRateUntilTheNextNote", 2, {C(49, 1, 0, 0x0E, 0x57), C(49, 1, 0, 0, 0)}, Rate,
         {8756, 8756, 8363, 8363}},
        {"FinetuneMinusEight", 1, {C(49, 1, 0, 0x0E, 0x58)}, Rate, {7894}},
        {"RetriggerEveryThreeTicks", 7, {C(0, 0, 0, 0x0E, 0x93)}, Restart, {1, 0, 0, 1, 0, 0, 1}},
        {"RetriggerWithoutMemoryOnlyAtTheRowTick", 6, {C(0, 0, 0, 0x0E, 0x90)}, Restart, {1, 0, 0, 0, 0, 0}},
        {"GlobalVolumeSlideUp", 6, {C(0, 0, 0, 0x0E, 0xA4)}, GlobalVolume, {64, 68, 72, 76, 80, 84}},
        {"GlobalVolumeSlideUpStopsAt255", 4, {C(0, 0, 0, 0x0E, 0xA4)}, GlobalVolume, {250, 254, 255, 255},
         [](EngineRig& r) { r.p.module.songHeader.globalVolume() = 250; }},
        {"GlobalVolumeSlideDownRecallsItsAmount", 3, {C(0, 0, 0, 0xE0, 0, 0xB4), C(0, 0, 0, 0xE0, 0, 0xB0)},
         GlobalVolume, {64, 60, 56, 56, 52, 48}},
        {"GlobalVolumeSlideDownStopsAtOne", 4, {C(0, 0, 0, 0xE0, 0, 0xB4)}, GlobalVolume, {10, 6, 2, 1},
         [](EngineRig& r) { r.p.module.songHeader.globalVolume() = 10; }},
        {"NoteCutAtTickThree", 6, {C(49, 1, 0, 0x0E, 0xC3)}, Volume, {64, 64, 64, 0, 0, 0}},
        {"NoteCutZeroCutsAtOnce", 3, {C(49, 1, 0, 0x0E, 0xC0)}, Volume, {0, 0, 0}},
        {"NoteCutPastTheRowCutsAtItsLastTick", 6, {C(49, 1, 0, 0x0E, 0xC9)}, Volume, {64, 64, 64, 64, 64, 0}},
        {"NoteDelayKeepsTheOldPeriodUntilItsTick", 6, {C(37, 1, 0, 0, 0), C(49, 1, 0, 0x0E, 0xD2)}, Period,
         {N37, N37, N37, N37, N37, N37, N37, N37, N49, N49, N49, N49}},
        {"NoteDelayStartsTheNoteAtItsTick", 6, {C(37, 1, 0, 0, 0), C(49, 1, 0, 0x0E, 0xD2)}, Restart,
         {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"NoteDelayZeroDoesNothing", 2, {C(49, 1, 0, 0x0E, 0xD0)}, Restart, {1, 0}},
    };
    // clang-format on
    return cases;
}

// The fixture holds nothing, since Play makes a rig of its own for each case.
class EffectTest : public ::testing::TestWithParam<EffectCase> {};

// Comparing whole vectors shows the full course of the value on a failure, not just the first tick
// that differs.
TEST_P(EffectTest, ValuesSongTickBySongTick) { EXPECT_EQ(Play(GetParam()), GetParam().expected); }

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Effects, EffectTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<EffectCase>& info) { return info.param.name; });

TEST(Effects, SetBpmRecomputesTheTempo) {
    EngineRig rig(1, 3);
    // Effect 7 stands in the high nibble, so the new tempo comes from the second parameter. 0x80
    // is 128 and differs from the 125 the rig starts with.
    rig.SetCell(rig.AddPattern(3), 0, 0, C(0, 0, 0, 0x70, 0, 0x80));
    rig.Play();
    rig.Tick();
    EXPECT_EQ(rig.p.module.songHeader.bpm(), 0x80);
    // The increment must follow on the same row tick; storing the new BPM alone would leave the
    // old increment in use.
    EXPECT_EQ(rig.p.engine.tempo.tempoIncrement.load(), 0x1A1CAC08u);
}

TEST(Effects, NoteDelayAtSpeedOneSilencesTheChannel) {
    EngineRig rig(1, 1);
    // A delay of 3 lies past the only tick of a row at speed 1. Unlike a note cut, which moves to
    // the last tick of the row, the note is not played at all.
    rig.SetCell(rig.AddPattern(3), 0, 0, C(49, 1, 0, 0x0E, 0xD3));
    rig.Play();
    rig.Tick();
    EXPECT_EQ(rig.ch().volume, 0);
    EXPECT_EQ(rig.ch().trigger, 0);
    // Play() cleared the channel, so a period of 0 shows that the note was not taken over either.
    EXPECT_EQ(rig.ch().period, 0);
}

TEST(Effects, SampleOffsetUsesBothParametersWhicheverColumnHoldsIt) {
    for (uint8_t effects : {0x0E, 0xE0}) {
        EngineRig rig(1, 3);
        // Longer than both offsets below, so the limit to the sample length plays no part here.
        rig.SetSample(1, {.length = 0x30000, .cardAddress = kSample1Address});
        uint8_t p1 = effects == 0x0E ? 0xF2 : 0x02;
        // The low nibble of p1 gives the 0x10000 steps and p2 the 0x100 steps, whichever column
        // holds the effect. In the second column p2 is both command and offset byte: 0x02 and 0xF0
        // give 0x20000 + 0xF000 = 0x2F000.
        uint8_t p2 = effects == 0x0E ? 0x80 : 0xF0;
        rig.SetCell(rig.AddPattern(3), 0, 0, C(49, 1, 0, effects, p1, p2));
        rig.Play();
        rig.Tick();
        EXPECT_EQ(rig.ch().startOffset, effects == 0x0E ? 0x28000u : 0x2F000u) << int(effects);
        EXPECT_EQ(rig.ch().trigger, 1);
    }
}

// Each case asks for offset 0x28000 and varies only the length. With 0x1000 the start ends up at
// 0x0FFE, one below the 0x0FFF that SampleOffset alone returns for that length. Lengths 0 and 1
// both start at 0, so the subtraction must not wrap below zero.
TEST(Effects, SampleOffsetStaysInsideTheSample) {
    struct Case {
        uint32_t length, offset;
    } cases[] = {{0x1000, 0x0FFE}, {0x30000, 0x28000}, {0, 0}, {1, 0}};
    for (const Case& c : cases) {
        EngineRig rig(1, 3);
        rig.SetSample(1, {.length = c.length, .cardAddress = kSample1Address});
        rig.SetCell(rig.AddPattern(3), 0, 0, C(49, 1, 0, 0x0E, 0xF2, 0x80));
        rig.Play();
        rig.Tick();
        EXPECT_EQ(rig.ch().startOffset, c.offset) << c.length;
    }
}

// The loop effect changes the mode of a voice that is already playing. Bit 0 of x adds 0x08 to
// voiceControl and moves the end to the loop end, 1000 + 3000 = 4000; bit 1 adds 0x10 and leaves
// the end alone. Sample flag 0x01 adds 0x04. So x = 3 with that flag gives 0x80 + 0x08 + 0x10 +
// 0x04 = 0x9C.
TEST(Effects, LoopModeReprogramsWithoutARestart) {
    struct Case {
        uint8_t x, flags, voiceControl;
        uint32_t sampleEnd;
    } cases[] = {
        {0, 0x00, 0x80, 10000}, {1, 0x00, 0x88, 4000},  {3, 0x01, 0x9C, 4000},
        {2, 0x01, 0x94, 10000}, {0, 0x01, 0x84, 10000},
    };
    for (const Case& c : cases) {
        EngineRig rig(1, 3);
        rig.SetSample(1, {.length = 10000,
                          .loopStart = 1000,
                          .loopLength = 3000,
                          .flags = c.flags,
                          .cardAddress = kSample1Address});
        uint8_t pattern = rig.AddPattern(3);
        rig.SetCell(pattern, 0, 0, C(49, 1, 0, 0, 0));
        rig.SetCell(pattern, 1, 0, C(0, 0, 0, 0x0E, uint8_t(0x80 | c.x)));
        rig.Play();
        // Three ticks at speed 3 finish row 0, so the Tick after the loop is the row tick of row
        // 1.
        for (int i = 0; i < 3; ++i) rig.Tick();
        // Drops the request left by the note in row 0; a 1 seen afterwards could only come from
        // the loop effect.
        rig.ch().trigger = 0;
        rig.Tick();
        EXPECT_EQ(rig.ch().voiceControl, c.voiceControl) << int(c.x);
        EXPECT_EQ(rig.ch().sampleEnd, c.sampleEnd) << int(c.x);
        EXPECT_EQ(rig.ch().trigger, 0) << int(c.x);
    }
}

}  // namespace
}  // namespace enginetest
