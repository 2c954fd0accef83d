// The song sequencer: row timing and pattern delay, the way through rows, patterns
// and the order list (breaks, jumps, loops and their interplay), zone selection and
// what a cell's note, instrument and volume do to a channel.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "player/engine/sequencer.h"
#include "tests/engine/engine_rig.h"

namespace enginetest {
namespace {

using player::EnvReleased;
using player::EnvRunning;

// The effects byte serves both columns: its low nibble is the effect of column 1, which takes p1,
// and its high nibble that of column 2, which takes p2. So 0x0D with p1 = 0x11 and 0xD0 with p2 =
// 0x11 are the same command in different columns.
constexpr Cell C(uint8_t note, uint8_t instrument, uint8_t volume, uint8_t effects, uint8_t p1,
                 uint8_t p2 = 0) {
    return Cell{note, instrument, volume, effects, p1, p2};
}

// The sequencer's row is the one to be read next, not the one sounding. The first tick reads row 0
// and leaves 1 there; at speed 6 the seventh tick reads row 1 and the thirteenth row 2.
TEST(Sequencer, RowIsReadAtTickZeroAndTheNextAfterSpeedTicks) {
    EngineRig rig(1, 6);
    rig.AddPattern(3);
    rig.Play();
    std::vector<int> rows, ticks;
    for (int i = 0; i < 13; ++i) {
        rig.Tick();
        rows.push_back(rig.seq().row);
        ticks.push_back(rig.seq().tick);
    }
    EXPECT_EQ(rows, (std::vector<int>{1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3}));
    EXPECT_EQ(ticks, (std::vector<int>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0}));
}

TEST(Sequencer, StoppedSongTickOnlyResetsTheCount) {
    EngineRig rig(1, 1);
    rig.SetCell(rig.AddPattern(3), 0, 0, C(49, 1, 0, 0, 0));
    rig.Play();
    rig.seq().playMode = player::PlayStopped;
    // A planted count, so that the reset shows. The cell in row 0 would set the trigger if a
    // stopped song still read rows.
    rig.p.engine.tempo.sinceTick = 7;
    rig.Tick();
    EXPECT_EQ(rig.p.engine.tempo.sinceTick, 0);
    EXPECT_EQ(rig.seq().row, 0);
    EXPECT_EQ(rig.ch().trigger, 0);
}

// EE2 plays the row's 6 ticks three times over, 18 in all. The first tick of each pass does no
// slide, which leaves 3 * 5 = 15 slides of 8 and a period of 3421 - 120 = 3301. Only the
// nineteenth tick reads row 1.
TEST(Sequencer, PatternDelaySkipsRowTicksButNotTickWork) {
    EngineRig rig(1, 6);
    uint8_t pattern = rig.AddPattern(3);
    rig.SetCell(pattern, 0, 0, C(49, 1, 0, 0xE1, 0x01, 0xE2));  // slide up 8 per tick, EE2
    rig.Play();
    for (int i = 0; i < 18; ++i) rig.Tick();
    EXPECT_EQ(rig.seq().row, 1);
    EXPECT_EQ(rig.ch().period, 3421 - 15 * 8);  // tick work on 15 of the 18 ticks
    rig.Tick();
    EXPECT_EQ(rig.seq().row, 2);
    EXPECT_EQ(rig.ch().period, 3421 - 15 * 8);
}

TEST(Sequencer, ArpeggioStepKeepsCountingThroughDelayedRowTicks) {
    // Speed 5 is no multiple of 3, so the delayed row tick after five ticks falls on step 2. A
    // reset there would show as a 0 in its place.
    EngineRig rig(1, 5);
    rig.SetCell(rig.AddPattern(3), 0, 0, C(0, 0, 0, 0xE0, 0, 0xE2));
    rig.Play();
    std::vector<int> steps;
    for (int i = 0; i < 12; ++i) {
        rig.Tick();
        steps.push_back(rig.seq().arpeggioStep);
    }
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}));
    rig.Tick();
    rig.Tick();
    rig.Tick();
    rig.Tick();
    EXPECT_EQ(rig.seq().row, 2);
    EXPECT_EQ(rig.seq().arpeggioStep, 0);  // the row tick that reads resets it
}

// The way through the song at speed 1: (order position, row) read at each tick.
using Path = std::vector<std::pair<int, int>>;

// The position is noted before each tick because the sequencer already holds the row that the tick
// will read. At speed 1 each tick reads a row, so an entry of the path is a row played; a slower
// speed shows as a repeated entry.
Path Walk(EngineRig& rig, int ticks) {
    Path path;
    rig.Play();
    for (int i = 0; i < ticks; ++i) {
        path.push_back({rig.seq().orderPosition, rig.seq().row});
        rig.Tick();
    }
    return path;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The build function fills a rig that has the given number of channels and runs at
// speed 1.
struct WayCase {
    std::string name;
    uint8_t channels;
    std::function<void(EngineRig&)> build;
    Path expected;
};
// GoogleTest finds this function by argument-dependent lookup and prints the name for a failing
// parameter instead of its raw bytes.
void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

// Two patterns: 0 with rows 0..11, 1 with rows 0..11, played in the given order.
void TwoPatterns(EngineRig& rig, std::vector<uint8_t> orders, uint8_t restart = 0) {
    rig.AddPattern(11);
    rig.AddPattern(11);
    rig.Orders(orders, restart);
}

// The list is a static inside a function, so it is built on first use. The suite's registration
// can then ask for it during static initialisation without depending on the order in which globals
// are set up.
const std::vector<WayCase>& WayCases() {
    // clang-format off
    static const std::vector<WayCase> cases = {
        {"LastRowGoesToTheNextOrderAndTheEndToRestart", 1,
         [](EngineRig& r) {
             // The argument is the number of the last row, so 1 makes two rows. Patterns are
             // numbered in the order they are added. With restart 1 the song returns to position
             // 1, and pattern 0 is heard only once.
             r.AddPattern(1);
             r.AddPattern(2);
             r.Orders({0, 1}, 1);
         },
         {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {1, 0}, {1, 1}}},
        {"RestartPastTheEndGoesToTheFirstOrder", 1,
         [](EngineRig& r) {
             r.AddPattern(1);
             r.AddPattern(0);
             // Restart 5 lies outside a list of two orders, so the song goes on at position 0
             // instead of reading an entry that is not in the list.
             r.Orders({0, 1}, 5);
         },
         {{0, 0}, {0, 1}, {1, 0}, {0, 0}, {0, 1}}},
        {"EmptyOrderListPlaysTheFirstEntryAgain", 1,
         [](EngineRig& r) {
             r.AddPattern(1);
             r.Orders({});
         },
         {{0, 0}, {0, 1}, {0, 0}, {0, 1}}},
        {"BreakStartsTheNextPatternAtItsRow", 1,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 1});
             // The arguments are pattern, row and channel, then the cell. The break's parameter is
             // read as two decimal digits, so 0x11 is row 11 and not 17.
             r.SetCell(0, 1, 0, C(0, 0, 0, 0x0D, 0x11));
         },
         {{0, 0}, {0, 1}, {1, 11}, {0, 0}}},
        {"BreakNibblesAreTakenWhole", 1,
         [](EngineRig& r) {
             r.AddPattern(0);
             r.AddPattern(30);
             r.Orders({0, 1});
             // The low nibble is not held to 9: 0x1F gives 1 * 10 + 15 = row 25. Pattern 1 has
             // rows up to 30 so that this row exists.
             r.SetCell(0, 0, 0, C(0, 0, 0, 0x0D, 0x1F));
         },
         {{0, 0}, {1, 25}, {1, 26}}},
        {"JumpPastTheOrderCountOnlyEndsThePattern", 1,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 1});
             // Position 3 is outside the list of two orders, so the target is dropped. The pattern
             // still ends at this row, and the song moves to the following order, position 1.
             r.SetCell(0, 2, 0, C(0, 0, 0, 0x0B, 0x03));
         },
         {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}}},
        {"JumpGoesToItsOrderPosition", 1,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 0, 0, 1, 0});
             r.SetCell(0, 2, 0, C(0, 0, 0, 0x0B, 0x03));
         },
         {{0, 0}, {0, 1}, {0, 2}, {3, 0}, {3, 1}}},
        {"JumpToZeroWrapsToTheFirstOrder", 1,
         [](EngineRig& r) {
             TwoPatterns(r, {1, 0});
             // The jump targets the position it is played from, so the path shows (0, 0) over and
             // over; row 1 of the pattern is not reached.
             r.SetCell(1, 0, 0, C(0, 0, 0, 0x0B, 0x00));
         },
         {{0, 0}, {0, 0}, {0, 0}}},
        {"JumpAndBreakOnOneRowJumpFirst", 2,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 0, 0, 0, 0, 1});
             // The two commands share the work: the jump picks order position 5 and the break
             // picks row 10. The next case has them in the opposite channels and must end in the
             // same place, so neither may wipe out what the other has set.
             r.SetCell(0, 1, 0, C(0, 0, 0, 0x0B, 0x05));
             r.SetCell(0, 1, 1, C(0, 0, 0, 0xD0, 0, 0x10));
         },
         {{0, 0}, {0, 1}, {5, 10}, {5, 11}}},
        {"JumpAndBreakOnOneRowBreakFirst", 2,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 0, 0, 0, 0, 1});
             r.SetCell(0, 1, 0, C(0, 0, 0, 0x0D, 0x10));
             r.SetCell(0, 1, 1, C(0, 0, 0, 0xB0, 0, 0x05));
         },
         {{0, 0}, {0, 1}, {5, 10}, {5, 11}}},
        {"LoopPlaysItsSectionThreeTimes", 1,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 1});
             // E60 marks row 1 as the start and E62 asks for two repeats, so rows 1 to 3 are
             // played 1 + 2 = 3 times before row 4 follows.
             r.SetCell(0, 1, 0, C(0, 0, 0, 0x0E, 0x60));
             r.SetCell(0, 3, 0, C(0, 0, 0, 0xE0, 0, 0x62));
         },
         {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 1}, {0, 2}, {0, 3}, {0, 1}, {0, 2}, {0, 3}, {0, 4}}},
        {"LoopWithoutStartMarkGoesBackToRowZero", 1,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 1});
             r.SetCell(0, 1, 0, C(0, 0, 0, 0x0E, 0x61));
         },
         {{0, 0}, {0, 1}, {0, 0}, {0, 1}, {0, 2}}},
        {"BreakAfterLoopOnTheSameRowWins", 6,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 1});
             r.SetCell(0, 1, 0, C(0, 0, 0, 0x0E, 0x60));
             // Channels are worked through in ascending order, so channel 5's break comes after
             // channel 3's loop and replaces it. The song leaves for row 5 of the next order
             // without repeating anything.
             r.SetCell(0, 2, 3, C(0, 0, 0, 0x0E, 0x61));
             r.SetCell(0, 2, 5, C(0, 0, 0, 0xD0, 0, 0x05));
         },
         {{0, 0}, {0, 1}, {0, 2}, {1, 5}, {1, 6}}},
        {"LoopAfterBreakOnTheSameRowWinsAndKeepsTheBreakRow", 6,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 1});
             r.SetCell(0, 1, 0, C(0, 0, 0, 0x0E, 0x60));
             // Here the break comes first and the loop in channel 5 overrides it, back to row 1.
             // On the second pass the one repeat is used up, so the break takes effect and leads
             // to row 5 of the next order.
             r.SetCell(0, 2, 3, C(0, 0, 0, 0xD0, 0, 0x05));
             r.SetCell(0, 2, 5, C(0, 0, 0, 0x0E, 0x61));
         },
         {{0, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 2}, {1, 5}, {1, 6}}},
        {"LoopToRowZeroWinsOverABreakBefore", 6,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 1});
             r.SetCell(0, 2, 3, C(0, 0, 0, 0xD0, 0, 0x05));
             r.SetCell(0, 2, 5, C(0, 0, 0, 0x0E, 0x61));
         },
         {{0, 0}, {0, 1}, {0, 2}, {0, 0}, {0, 1}, {0, 2}, {1, 5}}},
        {"LoopToRowZeroWinsOverABreakAfter", 6,
         [](EngineRig& r) {
             TwoPatterns(r, {0, 1});
             // The loop comes before the break, as in BreakAfterLoopOnTheSameRowWins, but without
             // a start mark its target is row 0, and this time the loop wins. The break gets its
             // turn only on the second pass, when the repeat is used up.
             r.SetCell(0, 2, 3, C(0, 0, 0, 0x0E, 0x61));
             r.SetCell(0, 2, 5, C(0, 0, 0, 0xD0, 0, 0x05));
         },
         {{0, 0}, {0, 1}, {0, 2}, {0, 0}, {0, 1}, {0, 2}, {1, 5}}},
        {"LastOfTwoSpeedsOnARowWins", 2,
         [](EngineRig& r) {
             r.AddPattern(3);
             // Channel 1's speed of 2 replaces channel 0's 3 on the same row. Row 1 is therefore
             // seen as the next row on two ticks; speed 3 would show it on three.
             r.SetCell(0, 0, 0, C(0, 0, 0, 0xF0, 0, 3));
             r.SetCell(0, 0, 1, C(0, 0, 0, 0x0F, 2));
         },
         {{0, 0}, {0, 1}, {0, 1}, {0, 2}}},
    };
    // clang-format on
    return cases;
}

class WayTest : public ::testing::TestWithParam<WayCase> {};

TEST_P(WayTest, RowsReadInOrder) {
    const WayCase& c = GetParam();
    EngineRig rig(c.channels, 1);
    c.build(rig);
    // The length of the expected path sets how many ticks are run, so a case is made longer simply
    // by adding entries.
    EXPECT_EQ(Walk(rig, int(c.expected.size())), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sequencer, WayTest, ::testing::ValuesIn(WayCases()),
                         [](const ::testing::TestParamInfo<WayCase>& info) { return info.param.name; });

// A step past the last order goes to the restart position if that lies below the count, otherwise
// to 0. So 2 of 3 with restart 1 gives 1, while restart 3 is one too far and gives 0. An empty
// list gives 0 whatever the restart.
TEST(Sequencer, FollowingOrderStaysInsideTheOrderList) {
    struct Case {
        uint8_t pos, count, restart, next;
    } cases[] = {{0, 3, 0, 1}, {2, 3, 1, 1}, {2, 3, 3, 0},   {2, 3, 200, 0},
                 {0, 0, 0, 0}, {0, 0, 7, 0}, {255, 3, 0, 0}, {254, 255, 9, 9}};
    for (const Case& c : cases) {
        EXPECT_EQ(player::FollowingOrder(c.pos, c.count, c.restart), c.next)
            << int(c.pos) << " of " << int(c.count) << " restart " << int(c.restart);
    }
}

TEST(Sequencer, PatternTheModuleDoesNotHavePlaysAsEmptyRows) {
    // Number 9 gets a directory entry although the module has no such pattern, so the entry alone
    // must not make it playable. For 255 no entry is written.
    for (uint8_t missing : {9, 255}) {
        EngineRig rig(1, 1);
        rig.AddPattern(1);
        rig.SetCell(0, 0, 0, C(49, 1, 0, 0, 0));
        rig.Orders({0, missing});
        // A directory entry no pattern of this module wrote.
        if (missing < 255) rig.p.store.directory[missing] = {2, 0x7FFFC0};
        rig.Play();
        rig.Tick();
        rig.Tick();
        // Cleared by hand after pattern 0's two rows, so that a flag left over from its note
        // cannot be counted below.
        rig.ch().trigger = 0;
        int triggers = 0;
        for (int row = 0; row < 64; ++row) {
            EXPECT_EQ(rig.seq().currentPattern, missing);
            EXPECT_EQ(rig.seq().row, row);
            rig.Tick();
            EXPECT_EQ(rig.seq().lastRow, player::MissingPatternLastRow);
            triggers += rig.ch().trigger;
        }
        EXPECT_EQ(triggers, 0);
        // The order list has come round: 64 empty rows were played at position 1, and the tick
        // that read the last of them moved the song back to position 0.
        EXPECT_EQ(rig.seq().orderPosition, 0);
        rig.Tick();
        EXPECT_EQ(rig.ch().trigger, 1) << "pattern 0 plays again";
    }
}

TEST(Sequencer, MappingAPatternTheModuleDoesNotHaveTouchesNoPage) {
    EngineRig rig(1, 1);
    rig.AddPattern(1);
    rig.AddPattern(1);
    rig.p.store.directory[7] = {2, 0x7FFFC0};
    // The module has patterns 0 and 1. Number 2 is the first one past them, 7 has a directory
    // entry of its own and 255 is the largest a byte can hold.
    for (uint8_t missing : {2, 7, 255}) {
        // Pattern 0 is mapped first, so that the window and the four frame pages have a known
        // state to compare with. A missing pattern may change only the last row; the window must
        // go on pointing to what it showed.
        player::MapPattern(rig.p, 0, player::Window::Play);
        const platform::FarPtr window = rig.p.store.playWindow;
        uint8_t* pages[4];
        for (int i = 0; i < 4; ++i) pages[i] = rig.machine.memory().FramePage(i);
        rig.seq().currentPattern = missing;
        player::MapCurrentPattern(rig.p);
        EXPECT_EQ(rig.seq().lastRow, player::MissingPatternLastRow) << int(missing);
        EXPECT_EQ(rig.p.store.playWindow, window) << int(missing);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.machine.memory().FramePage(i), pages[i]) << int(missing);
    }
}

TEST(Sequencer, RowsBeyondTheLastRowAreEmpty) {
    EngineRig rig(1, 1);
    rig.AddPattern(0);
    rig.AddPattern(2);
    rig.AddPattern(0);
    rig.Orders({0, 1, 2});
    rig.SetCell(0, 0, 0, C(0, 0, 0, 0x0D, 0x03));  // to row 3 of a 3-row pattern
    rig.SetCell(2, 0, 0, C(49, 1, 0, 0, 0));       // pattern 2's first row lies right behind it
    rig.Play();
    rig.Tick();
    EXPECT_EQ(rig.seq().currentPattern, 1);
    EXPECT_EQ(rig.seq().row, 3);
    // Row 3 is past the last row, 2, so it is taken as empty and ends the pattern. Were its cell
    // read from memory, the note in pattern 2's first row would set the trigger here.
    rig.Tick();
    EXPECT_EQ(rig.ch().trigger, 0);
    EXPECT_EQ(rig.ch().period, 0);
    EXPECT_EQ(rig.seq().currentPattern, 2);
    EXPECT_EQ(rig.seq().row, 0);
    rig.Tick();
    EXPECT_EQ(rig.ch().trigger, 1);
}

// A row takes up 32 cells of 6 bytes whatever the number of channels in use: (2 * 32 + 5) * 6 =
// 414. Working with the rig's 6 channels instead would give (2 * 6 + 5) * 6 = 102.
TEST(Sequencer, CellOfRowTwoChannelFiveIsAtOffset414) {
    EngineRig rig(6, 1);
    rig.AddPattern(3);
    rig.Play();
    const platform::FarPtr w = rig.p.store.playWindow;
    const uint8_t bytes[6] = {61, 1, 11, 0x31, 0x22, 0x33};
    for (int i = 0; i < 6; ++i)
        rig.machine.memory().Write8(w.segment, uint16_t(w.offset + 414 + i), bytes[i]);
    rig.Tick();
    rig.Tick();
    Cell cell = player::CurrentPatternCell(rig.p, 2, 5);
    EXPECT_EQ((std::vector<int>{cell.note, cell.instrument, cell.volume, cell.effects, cell.param1,
                                cell.param2}),
              (std::vector<int>{61, 1, 11, 0x31, 0x22, 0x33}));
    rig.Tick();
    EXPECT_EQ(rig.ch(5).column1.effect, 1);
    EXPECT_EQ(rig.ch(5).column2.effect, 3);
    EXPECT_EQ(rig.ch(5).volume, 10);
}

// ---- cells ----------------------------------------------------------------------

struct ZoneCase {
    // Sample numbers in a zone count from 1, with 0 for none, while the channel's sample index
    // counts from 0. Sample 2 is therefore expected as index 1.
    uint8_t note;
    int sampleIndex;
};

TEST(ReadCell, ZoneSelectionByNote) {
    EngineRig rig;
    // Notes count from 1 but a zone's highest note counts from 0. Note 48 is key 47 and still
    // belongs to this zone; note 49 is key 48 and goes to the next one.
    rig.SetZone(2, 0, {.sample = 2, .highNote = 47});
    rig.SetZone(2, 1, {.sample = 3, .highNote = 71});
    rig.SetZone(2, 2, {.sample = 0, .highNote = 83});
    rig.SetZone(2, 3, {.sample = 4, .highNote = 95});
    // clang-format off
    const ZoneCase cases[] = {
        {1, 1}, {48, 1}, {49, 2}, {72, 2}, {73, player::NoSample}, {96, 3},
        {97, 3},    // above every zone: the sampled zone that reaches highest
        {0, 1},     // instrument alone: the first zone
        {255, 1},   // key off: the first zone
        {121, 1},   // past the highest note: as no note
        {254, 1},
    };
    // clang-format on
    for (const ZoneCase& c : cases) {
        // A planted value that is none of the expected indexes, so a cell that leaves the index
        // alone is noticed.
        rig.ch().sampleIndex = 77;
        player::ReadCell(rig.p, 0, C(c.note, 2, 0, 0, 0));
        EXPECT_EQ(rig.ch().sampleIndex, c.sampleIndex) << int(c.note);
    }
}

// By its key, note 50 would belong to the third zone. A first zone without a sample ends the
// search before the ranges are looked at.
TEST(ReadCell, FirstZoneWithoutSampleServesEveryNote) {
    player::ZoneKeys keys;
    keys.highNote = {10, 20, 119};
    keys.sample = {0, 5, 6};
    for (uint8_t note : {1, 50, 120}) EXPECT_EQ(player::SelectZone(keys, note), 0) << int(note);
}

// The note still triggers, but with an empty sample: end, loop start and voice control are 0, and
// the rate falls back to 8363. The zone's volume applies all the same, 41 less one.
TEST(ReadCell, ZoneWithoutSampleStartsAnEmptySample) {
    EngineRig rig;
    rig.SetZone(2, 0, {.sample = 0, .highNote = 119, .volume = 41});
    player::ReadCell(rig.p, 0, C(49, 2, 0, 0, 0));
    const ChannelState& ch = rig.ch();
    EXPECT_EQ(ch.sampleIndex, player::NoSample);
    EXPECT_EQ(ch.trigger, 1);
    EXPECT_EQ(ch.sampleEnd, 0u);
    EXPECT_EQ(ch.loopStart, 0u);
    EXPECT_EQ(ch.voiceControl, 0);
    EXPECT_EQ(ch.rate, 8363u);
    EXPECT_EQ(ch.volume, 40);
}

TEST(ReadCell, NotesPastTheHighestActAsNoNote) {
    EngineRig rig;
    for (uint8_t note : {121, 200, 254}) {
        rig.ch() = {};
        rig.ch().period = 1000;
        player::ReadCell(rig.p, 0, C(note, 1, 0, 0, 0));
        EXPECT_EQ(rig.ch().trigger, 0) << int(note);
        EXPECT_EQ(rig.ch().pendingPeriod, 0) << int(note);
        EXPECT_EQ(rig.ch().period, 1000) << int(note);
        EXPECT_EQ(rig.ch().fadeVolume, 0xFFFF) << int(note) << ": the instrument still applies";
    }
}

TEST(ReadCell, NoteSetsPeriodTargetAndStartsTheSample) {
    EngineRig rig;
    rig.SetSample(1, {.c4Rate = 22050, .length = 5000, .cardAddress = 0x40000});
    for (auto [note, period] : {std::pair{1, 54730}, {49, 3421}, {120, 57}}) {
        rig.ch() = {};
        player::ReadCell(rig.p, 0, C(uint8_t(note), 1, 0, 0, 0));
        EXPECT_EQ(rig.ch().pendingPeriod, period);
        EXPECT_EQ(rig.ch().portaTarget, period);
        EXPECT_EQ(rig.ch().trigger, 1);
        EXPECT_EQ(rig.ch().sampleStart, 0x40000u);
        EXPECT_EQ(rig.ch().rate, 22050u);
    }
}

// A volume byte of 0 means no volume in the cell, which is why the others are stored one too high:
// 1 sets volume 0 and 255 sets 254. The planted 123 must survive the 0.
TEST(ReadCell, VolumeByteSetsTheVolumeMinusOne) {
    EngineRig rig;
    for (auto [byte, volume] : {std::pair{1, 0}, {255, 254}, {65, 64}, {0, 123}}) {
        rig.ch().volume = 123;
        player::ReadCell(rig.p, 0, C(0, 0, uint8_t(byte), 0, 0));
        EXPECT_EQ(rig.ch().volume, volume) << byte;
    }
}

// The low nibble of the volume and pan flags picks the envelope, here 5 and 7. Only the high byte
// of a level is set, to 0x3F or 0x20, so 0x1280 becomes 0x3F80. In the channel setting bit 0x80 is
// kept and the pan below it replaced.
TEST(ReadCell, ZoneSetsVolumePanEnvelopesFadeAndVibrato) {
    EngineRig rig;
    rig.p.module.songHeader.channelSetting(0) = 0x80 | 10;
    rig.SetZone(3, 0,
                {.sample = 1,
                 .highNote = 119,
                 .volume = 0,
                 .volumeFlags = 0xC5,
                 .pan = 100,
                 .panFlags = 0xC7,
                 .fadeout = 0x1234,
                 .vibratoRate = 9,
                 .vibratoDepth = 50,
                 .vibratoSweep = 1,
                 .vibratoWaveform = 1});
    ChannelState& ch = rig.ch();
    ch.volumeEnvelope.level = 0x1280;
    ch.panEnvelope.level = 0x0140;
    ch.autoVibPosition = 33;
    ch.autoVibSweepLevel = 99;
    ch.fadeStep = 5;
    player::ReadCell(rig.p, 0, C(0, 3, 0, 0, 0));
    EXPECT_EQ(ch.volume, 255);  // zone volume 0, less one
    EXPECT_EQ(rig.p.module.songHeader.channelSetting(0), 0x80 | 100);
    EXPECT_EQ(ch.fadeRate, 0x1234);
    EXPECT_EQ(ch.fadeVolume, 0xFFFF);
    EXPECT_EQ(ch.fadeStep, 0);
    EXPECT_EQ(ch.volumeEnvelope.level, 0x3F80);
    EXPECT_EQ(ch.panEnvelope.level, 0x2040);
    EXPECT_EQ(ch.volumeEnvelope.envelope, 5);
    EXPECT_EQ(ch.panEnvelope.envelope, 7);
    for (const player::EnvelopeCursor* e : {&ch.volumeEnvelope, &ch.panEnvelope}) {
        EXPECT_EQ(e->state, EnvRunning);
        EXPECT_EQ(e->point, 0);
        EXPECT_EQ(e->ticksLeft, 1);
    }
    EXPECT_EQ(ch.autoVibRate, 9);
    EXPECT_EQ(ch.autoVibDepth, 50);
    EXPECT_EQ(ch.autoVibSweepStep, 127);
    EXPECT_EQ(ch.autoVibWaveform, 1);
    EXPECT_EQ(ch.autoVibPosition, 0);
    EXPECT_EQ(ch.autoVibSweepLevel, 0);
    EXPECT_EQ(ch.trigger, 0) << "an instrument alone does not restart";
}

TEST(ReadCell, ZoneWithoutEnvelopesLeavesThemOffAtTheirRestingLevels) {
    EngineRig rig;
    ChannelState& ch = rig.ch();
    ch.volumeEnvelope = {.envelope = 3, .state = EnvReleased, .point = 4, .ticksLeft = 9, .level = 0x1000};
    ch.volume = 7;
    player::ReadCell(rig.p, 0, C(0, 2, 0, 0, 0));  // default zone: volume flag only
    EXPECT_EQ(ch.volumeEnvelope.ticksLeft, 0);
    EXPECT_EQ(ch.volumeEnvelope.level >> 8, 63);
    EXPECT_EQ(ch.panEnvelope.level >> 8, 32);
    EXPECT_EQ(ch.volume, 254);
    EXPECT_EQ(rig.p.module.songHeader.channelSetting(0), 64);
}

// The step is 255 / (sweep + 1), rounded down: sweep 4 gives 51. Sweep 255 would give 0, and the
// vibrato would never grow, so the step is at least 1.
TEST(ReadCell, AutoVibratoSweepSteps) {
    for (auto [sweep, step] : {std::pair{0, 255}, {1, 127}, {254, 1}, {255, 1}, {4, 51}})
        EXPECT_EQ(player::AutoVibSweepStep(uint8_t(sweep)), step) << sweep;
}

// Note 80 is above the first zone's 40 and takes the second zone's fadeout. A key off has no note
// to choose by, so its instrument loads the first zone again: the fade restarts from 0xFFFF and
// now falls by 0x0300 a tick.
TEST(ReadCell, KeyOffWithInstrumentReleasesTheFirstZone) {
    EngineRig rig;
    rig.SetZone(2, 0, {.sample = 1, .highNote = 40, .fadeout = 0x0300});
    rig.SetZone(2, 1, {.sample = 1, .highNote = 119, .fadeout = 0x0900});
    player::ReadCell(rig.p, 0, C(80, 2, 0, 0, 0));
    EXPECT_EQ(rig.ch().fadeRate, 0x0900);
    player::ReadCell(rig.p, 0, C(player::KeyOff, 2, 0, 0, 0));
    EXPECT_EQ(rig.ch().fadeRate, 0x0300);
    EXPECT_EQ(rig.ch().fadeStep, 0x0300);
    EXPECT_EQ(rig.ch().fadeVolume, 0xFFFF);
    EXPECT_EQ(rig.ch().volumeEnvelope.state, EnvReleased);
    EXPECT_EQ(rig.ch().panEnvelope.state, EnvReleased);
}

// The fade starts on the very tick that reads the key off, so by the note in row 3 it has fallen
// three times. A note without an instrument sets the pitch and triggers, but leaves the fade and
// the released envelopes as they are.
TEST(ReadCell, NoteWithoutInstrumentAfterKeyOffStaysReleasedAndFading) {
    EngineRig rig(1, 1);
    uint8_t pattern = rig.AddPattern(7);
    rig.SetZone(1, 0, {.sample = 1, .highNote = 119, .volume = 65, .volumeFlags = 0xC0, .fadeout = 0x1000});
    rig.SetEnvelope(false, 0, {{0, 64}, {4, 32}, {4, 0}}, 0x10 | 1);
    rig.SetCell(pattern, 0, 0, C(49, 1, 0, 0, 0));
    rig.SetCell(pattern, 1, 0, C(player::KeyOff, 0, 0, 0, 0));
    rig.SetCell(pattern, 3, 0, C(61, 0, 0, 0, 0));
    rig.Play();
    rig.Tick();
    rig.Tick();
    EXPECT_EQ(rig.ch().fadeVolume, 0xFFFF - 0x1000);
    rig.Tick();
    rig.ch().trigger = 0;
    rig.Tick();
    EXPECT_EQ(rig.ch().trigger, 1);
    EXPECT_EQ(rig.ch().period, 1710);
    EXPECT_EQ(rig.ch().fadeStep, 0x1000);
    EXPECT_EQ(rig.ch().fadeVolume, 0xFFFF - 3 * 0x1000);
    EXPECT_EQ(rig.ch().volumeEnvelope.state, EnvReleased);
}

// It is the instrument that fills the fade volume and the envelope levels. Without one they keep
// their initial 0, so the voice is triggered but has no level.
TEST(ReadCell, NoteOnAChannelThatNeverHadAnInstrumentIsSilent) {
    EngineRig rig;
    player::ReadCell(rig.p, 0, C(49, 0, 0, 0, 0));
    EXPECT_EQ(rig.ch().trigger, 1);
    EXPECT_EQ(rig.ch().fadeVolume, 0);
    EXPECT_EQ(rig.ch().volumeEnvelope.level, 0);
}

TEST(ReadCell, ToneportamentoHoldsTheNoteBackOnlyInColumnOne) {
    EngineRig rig;
    player::ReadCell(rig.p, 0, C(49, 1, 0, 0x03, 0x10));
    EXPECT_EQ(rig.ch().trigger, 0);
    EXPECT_EQ(rig.ch().portaTarget, 3421);
    player::ReadCell(rig.p, 0, C(49, 1, 0, 0x30, 0x10));
    EXPECT_EQ(rig.ch().trigger, 1);
}

// Row 1 is read on the fourth tick, which does not slide yet. The fifth takes off 0x80 * 8 = 1024
// and leaves 2397; another 1024 would give 1373, past the target, so the period stops at 1710.
TEST(ReadCell, TonePortamentoKeepsTheVoicePlaying) {
    EngineRig rig(1, 3);
    uint8_t pattern = rig.AddPattern(3);
    rig.SetCell(pattern, 0, 0, C(49, 1, 0, 0, 0));
    rig.SetCell(pattern, 1, 0, C(61, 1, 0, 0x03, 0x80));
    rig.Play();
    for (int i = 0; i < 3; ++i) rig.Tick();
    rig.ch().trigger = 0;
    rig.ch().startOffset = 0;
    rig.Tick();
    EXPECT_EQ(rig.ch().trigger, 0);
    EXPECT_EQ(rig.ch().period, 3421);
    rig.Tick();
    EXPECT_EQ(rig.ch().period, 3421 - 0x80 * 8);
    rig.Tick();
    EXPECT_EQ(rig.ch().period, 1710);
    EXPECT_EQ(rig.ch().trigger, 0);
}

// Without a loop the end is the last sample, length - 1. With one it is loopStart + loopLength,
// held to that last sample: 200 + 300 = 500, but 200 + 900 becomes 999. In the voice control, 0x04
// follows flag bit 0, 0x08 marks a loop, and 0x10 follows flag bit 1 only where there is a loop.
TEST(TriggerNote, LoopAndWidthOfTheSample) {
    struct Case {
        uint32_t length, loopStart, loopLength;
        uint8_t flags;
        uint32_t sampleEnd;
        uint8_t voiceControl;
    } cases[] = {
        {1000, 0, 0, 0x00, 999, 0x00},     {1000, 200, 800, 0x00, 999, 0x08},
        {1000, 200, 300, 0x02, 500, 0x18}, {1000, 200, 300, 0x03, 500, 0x1C},
        {1000, 0, 0, 0x01, 999, 0x04},     {0, 0, 0, 0x00, 0, 0x00},
        {1000, 200, 900, 0x00, 999, 0x08}, {1000, 500, 0, 0x02, 999, 0x00},
    };
    for (const Case& c : cases) {
        EngineRig rig;
        rig.SetSample(1, {.c4Rate = 11025,
                          .length = c.length,
                          .loopStart = c.loopStart,
                          .loopLength = c.loopLength,
                          .flags = c.flags,
                          .cardAddress = 0x80000});
        ChannelState& ch = rig.ch();
        // Planted values: the voice control must be built afresh and the start offset cleared,
        // while volume and period have to come through unchanged, since a trigger sets up only the
        // sample.
        ch.voiceControl = 0x80;
        ch.startOffset = 77;
        ch.volume = 9;
        ch.period = 500;
        player::TriggerNote(rig.p, 0);
        EXPECT_EQ(ch.sampleEnd, c.sampleEnd) << c.loopLength;
        EXPECT_EQ(ch.voiceControl, c.voiceControl) << c.loopLength;
        EXPECT_EQ(ch.loopStart, c.loopStart);
        EXPECT_EQ(ch.sampleStart, 0x80000u);
        EXPECT_EQ(ch.startOffset, 0u);
        EXPECT_EQ(ch.trigger, 1);
        EXPECT_EQ(ch.rate, 11025u);
        EXPECT_EQ(ch.volume, 9);
        EXPECT_EQ(ch.period, 500);
    }
}

}  // namespace
}  // namespace enginetest
