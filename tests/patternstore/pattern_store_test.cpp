// The pattern store against the machine's expanded memory: detection, the growth
// of the one allocation, where each pattern lies and what a mapping shows.
#include <gtest/gtest.h>

#include "player/patternstore/pattern_store.h"
#include "tests/support/player_rig.h"

namespace {

using testsupport::PlayerRig;

// Bit n of failing makes EMS function 40h + n fail, so 1u << 6 hits 46h and 1u << 1 hits 41h. The
// defaults give 1024 pages and no planned failure.
platform::MachineConfig Ems(bool present, uint8_t version, uint16_t pages = 1024, uint32_t failing = 0) {
    platform::MachineConfig config;
    config.emsPresent = present;
    config.emsVersion = version;
    config.emsPages = pages;
    config.faults.emsFunctions = failing;
    return config;
}

uint32_t WindowLinear(platform::FarPtr window) { return platform::Linear(window.segment, window.offset); }

TEST(PatternStoreDetect, NeedsTheDriverNameVersionFourAndAPageFrame) {
    struct Case {
        const char* what;
        platform::MachineConfig config;
        bool found;
    };
    // Each refused row differs from the accepted 4.0 row in one respect, so a wrong answer points
    // at the condition that was not honoured.
    const Case cases[] = {
        {"4.0", Ems(true, 0x40), true},
        {"3.2", Ems(true, 0x32), false},
        {"4.2", Ems(true, 0x42), true},
        {"no driver", Ems(false, 0x40), false},
        {"get version fails", Ems(true, 0x40, 1024, 1u << 6), false},
        {"page frame fails", Ems(true, 0x40, 1024, 1u << 1), false},
    };
    for (const Case& c : cases) {
        PlayerRig rig(c.config);
        // A leftover count, so the zero expected below can only come from a successful detection.
        rig.player.store.patternCount = 7;
        EXPECT_EQ(player::DetectEms(rig.player), c.found) << c.what;
        if (c.found) {
            EXPECT_EQ(rig.player.store.pageFrame, rig.machine.ems().FrameSegment()) << c.what;
            EXPECT_EQ(rig.player.store.patternCount, 0) << c.what;
        }
    }
}

// Detection runs before every test body because the windows of added and mapped patterns are
// worked out from the page frame it stores.
class PatternStoreTest : public ::testing::Test {
protected:
    explicit PatternStoreTest(platform::MachineConfig config = {}) : rig(config) {
        EXPECT_TRUE(player::DetectEms(rig.player));
    }
    player::PatternStore& store() { return rig.player.store; }
    platform::ExpandedMemory& ems() { return rig.machine.ems(); }
    platform::Memory& memory() { return rig.machine.memory(); }

    PlayerRig rig;
};

TEST_F(PatternStoreTest, GrowsOnePatternAtATimeInOneAllocation) {
    // Store size in bytes, then 16,384-byte pages. A pattern of 64 rows takes 64 * 192 = 12,288
    // bytes; four of them end exactly at 49,152, the end of the third page, so only the fifth asks
    // for a fourth page.
    const std::pair<uint32_t, uint32_t> growth[] = {
        {12288, 1}, {24576, 2}, {36864, 3}, {49152, 3}, {61440, 4}};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(player::AddPattern(rig.player, 63));
        EXPECT_EQ(store().storeSize, growth[i].first) << "pattern " << i;
        EXPECT_EQ(ems().AllocatedPages(), growth[i].second) << "pattern " << i;
        // Still a single handle after each step: the allocation is resized, not joined by another.
        EXPECT_EQ(ems().OpenHandles(), 1);
        EXPECT_EQ(store().patternCount, i + 1);
        EXPECT_EQ(store().directory[i].baseOffset, uint32_t(i) * 12288);
        EXPECT_EQ(rig.player.engine.sequencer.currentPattern, i);
    }
    player::ResetStore(rig.player);
    EXPECT_EQ(store().storeSize, 0u);
    EXPECT_EQ(store().patternCount, 0);
    EXPECT_EQ(ems().OpenHandles(), 0);
    EXPECT_EQ(ems().AllocatedPages(), 0u);
}

TEST_F(PatternStoreTest, SecondPatternStartsInsideTheFirstPage) {
    ASSERT_TRUE(player::AddPattern(rig.player, 63));
    ASSERT_TRUE(player::AddPattern(rig.player, 63));
    EXPECT_EQ(store().directory[1].baseOffset, 12288u);
    // 12,288 / 16 = 768 paragraphs. A row is 192 bytes, a multiple of 16, so a pattern's start can
    // be written as a segment with offset 0.
    EXPECT_EQ(store().playWindow, (platform::FarPtr{0, uint16_t(store().pageFrame + 12288 / 16)}));
    // Row 30 lies 5,760 bytes into the pattern, 18,048 into the store and so 1,664 bytes past the
    // page boundary.
    memory().Write8(WindowLinear(store().playWindow) + 30 * 192, 0x5A);  // in logical page 1
    player::MapPattern(rig.player, 0, player::Window::Play);
    EXPECT_EQ(store().playWindow, (platform::FarPtr{0, store().pageFrame}));
    player::MapPattern(rig.player, 1, player::Window::Play);
    EXPECT_EQ(memory().Read8(WindowLinear(store().playWindow) + 30 * 192), 0x5A);
}

TEST_F(PatternStoreTest, PatternIsShownFromTheLogicalPageItBeginsIn) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(player::AddPattern(rig.player, 63));
    // Pattern 2 begins 8192 bytes into logical page 1, which now sits in physical page 0.
    EXPECT_EQ(store().playWindow, (platform::FarPtr{0, uint16_t(store().pageFrame + 8192 / 16)}));
    memory().Write8(WindowLinear(store().playWindow), 0x77);
    EXPECT_EQ(memory().Read8(platform::Linear(store().pageFrame, 8192)), 0x77);
    // Pattern 0 maps logical pages 0 to 3: the same byte is then 24,576 bytes in.
    player::MapPattern(rig.player, 0, player::Window::Play);
    EXPECT_EQ(memory().Read8(platform::Linear(store().pageFrame, 24576)), 0x77);
    // With logical page 0 back in front, the same address falls in row 42 of pattern 0, which is
    // still clear.
    EXPECT_EQ(memory().Read8(platform::Linear(store().pageFrame, 8192)), 0);
}

TEST_F(PatternStoreTest, LongPatternAtTheEndOfAPageIsShownWhole) {
    ASSERT_TRUE(player::AddPattern(rig.player, 84));  // 85 rows: 16,320 bytes
    // Only 64 bytes of page 0 remain, so this pattern needs all four physical pages: 16,320 +
    // 49,152 = 65,472 of the frame's 65,536 bytes.
    ASSERT_TRUE(player::AddPattern(rig.player, 255));
    EXPECT_EQ(store().directory[1].baseOffset, 16320u);
    EXPECT_EQ(store().storeSize, 16320u + 49152u);
    EXPECT_EQ(store().mappedRows, 256);
    const uint32_t window = WindowLinear(store().playWindow);
    EXPECT_EQ(window, platform::Linear(store().pageFrame, 16320));
    // Every row of the new pattern is empty and keeps what is written into it.
    for (uint32_t row = 0; row < 256; ++row) {
        ASSERT_EQ(memory().Read8(window + row * 192 + 191), 0) << row;
        memory().Write8(window + row * 192 + 191, uint8_t(row));
    }
    // Mapping away and back has to bring the pattern to the same address again, since window is
    // not worked out anew.
    player::MapPattern(rig.player, 0, player::Window::Play);
    player::MapPattern(rig.player, 1, player::Window::Play);
    for (uint32_t row = 0; row < 256; ++row) ASSERT_EQ(memory().Read8(window + row * 192 + 191), row) << row;
}

TEST_F(PatternStoreTest, NewPatternIsClearedOverOldBytesOfItsPages) {
    ASSERT_TRUE(player::AddPattern(rig.player, 63));
    // The rest of page 0 belongs to the allocation; fill it with stale bytes.
    memory().Fill(platform::Linear(store().pageFrame, 12288), 0xEE, 16384 - 12288);
    ASSERT_TRUE(player::AddPattern(rig.player, 63));
    const uint32_t window = WindowLinear(store().playWindow);
    // The first 4,096 bytes lie over the stale fill in page 0, the other 8,192 in the newly added
    // page.
    for (uint32_t i = 0; i < 12288; ++i) ASSERT_EQ(memory().Read8(window + i), 0) << i;
}

TEST_F(PatternStoreTest, StoreHoldsAtMost255Patterns) {
    // One row each makes 255 * 192 = 48,960 bytes, within three pages, so the refusal that follows
    // comes from the count and not from memory.
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(player::AddPattern(rig.player, 0)) << i;
    EXPECT_FALSE(player::AddPattern(rig.player, 0));
    EXPECT_EQ(store().patternCount, 255);
    EXPECT_EQ(store().storeSize, 255u * 192);
    EXPECT_EQ(rig.player.engine.sequencer.currentPattern, 254);
}

TEST_F(PatternStoreTest, StoreReachesNoFurtherThan256Pages) {
    // 85 patterns of 256 rows take 255 pages; the next would need 258.
    for (int i = 0; i < 85; ++i) ASSERT_TRUE(player::AddPattern(rig.player, 255)) << i;
    EXPECT_FALSE(player::AddPattern(rig.player, 255));
    EXPECT_EQ(store().patternCount, 85);
    EXPECT_EQ(store().storeSize, 85u * 49152);
    EXPECT_EQ(ems().AllocatedPages(), 255u);
    // A smaller pattern still fits in the last page.
    EXPECT_TRUE(player::AddPattern(rig.player, 0));
}

// The two windows keep separate pointers but share mappedRows and lastRow, which describe the
// pattern mapped last. The 30 expected for channel 5 is 5 * 6, a 192-byte row being split among 32
// channels.
TEST_F(PatternStoreTest, MappingFollowsTheLastPatternWhicheverWindow) {
    ASSERT_TRUE(player::AddPattern(rig.player, 63));
    ASSERT_TRUE(player::AddPattern(rig.player, 15));
    ASSERT_TRUE(player::AddPattern(rig.player, 127));
    // Pattern 2 was added last, so this is its window; mapping another pattern for loading must
    // leave the pointer alone.
    const platform::FarPtr play = store().playWindow;

    // TrackTable index 1 * 32 + 5: pattern 1, channel 5.
    EXPECT_EQ(player::MapTrackSlot(rig.player, 1 * 32 + 5), 30);
    EXPECT_EQ(store().loadWindow, (platform::FarPtr{0, uint16_t(store().pageFrame + 12288 / 16)}));
    EXPECT_EQ(store().playWindow, play);
    EXPECT_EQ(store().mappedRows, 16);
    EXPECT_EQ(rig.player.engine.sequencer.lastRow, 15);

    rig.player.engine.sequencer.currentPattern = 2;
    player::MapCurrentPattern(rig.player);
    EXPECT_EQ(store().mappedRows, 128);
    EXPECT_EQ(rig.player.engine.sequencer.lastRow, 127);
    // 12,288 + 3,072 = 15,360: patterns follow each other directly, without rounding up to a page.
    EXPECT_EQ(store().directory[2].baseOffset, 12288u + 16 * 192);
}

TEST_F(PatternStoreTest, PatternsNotAddedKeepTheirDirectoryEntries) {
    ASSERT_TRUE(player::AddPattern(rig.player, 15));
    // An order list may name any pattern number, 255 included.
    player::MapPattern(rig.player, 255, player::Window::Play);
    // An entry that no AddPattern filled gives 64 rows from offset 0, so mapping it shows the
    // start of the store.
    EXPECT_EQ(rig.player.engine.sequencer.lastRow, 63);
    EXPECT_EQ(store().playWindow, (platform::FarPtr{0, store().pageFrame}));
    player::MapPattern(rig.player, 1, player::Window::Play);
    EXPECT_EQ(store().mappedRows, 64);
}

// Two pages hold 32,768 bytes: enough for two 64-row patterns at 24,576, not for a third that
// would end at 36,864.
class PatternStoreFaultTest : public PatternStoreTest {
protected:
    PatternStoreFaultTest() : PatternStoreTest(Ems(true, 0x40, 2)) {}
};

TEST_F(PatternStoreFaultTest, FailedGrowthKeepsTheStoreAsItWas) {
    ASSERT_TRUE(player::AddPattern(rig.player, 63));
    ASSERT_TRUE(player::AddPattern(rig.player, 63));
    EXPECT_FALSE(player::AddPattern(rig.player, 63));  // needs a third page
    EXPECT_EQ(store().patternCount, 2);
    EXPECT_EQ(store().storeSize, 24576u);
    EXPECT_EQ(ems().AllocatedPages(), 2u);
    EXPECT_EQ(rig.player.engine.sequencer.currentPattern, 1);
}

TEST(PatternStoreFaults, FailedFirstAllocationHoldsNothing) {
    // The driver and its frame answer, so detection succeeds although there is no page to
    // allocate.
    PlayerRig rig(Ems(true, 0x40, 0));
    ASSERT_TRUE(player::DetectEms(rig.player));
    EXPECT_FALSE(player::AddPattern(rig.player, 63));
    EXPECT_EQ(rig.player.store.storeSize, 0u);
    EXPECT_EQ(rig.player.store.patternCount, 0);
    EXPECT_EQ(rig.machine.ems().OpenHandles(), 0);
    // An empty store is reset without any call that could fail.
    player::ResetStore(rig.player);
    EXPECT_EQ(rig.player.store.storeSize, 0u);
}

}  // namespace
