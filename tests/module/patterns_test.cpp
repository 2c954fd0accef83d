// Patterns as the loader builds them from PA and TR: both layouts, tracks shared by
// many channels, short and long tracks, and damaged chunks.
#include <gtest/gtest.h>

#include "tests/support/loaded_module.h"
#include "tests/support/player_rig.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using modulewriter::Cell;
using modulewriter::ModuleBuilder;
using modulewriter::PatternSpec;
using modulewriter::TrackCodes;
using testsupport::PatternCell;

// The low two bits of a control byte choose the code and the upper six carry its value. 0x0F is a
// literal with mask 3, so the note 0x31 and the instrument 0x01 follow it; 0x04 is an empty run
// stored as its length minus one; 0x02 copies row 0. The note therefore stands in rows 0 and 3.
const Bytes kExampleTrack = {0x0F, 0x31, 0x01, 0x04, 0x02};  // C-4 instrument 1, two empty, copy of row 0
const Cell kNote{49, 1};

// A track of n rows, each with a literal note 1..n.
Bytes CountingTrack(int rows, uint8_t instrument = 1) {
    std::vector<Cell> cells;
    // The modulo keeps notes within 1..120, so a track of more than 120 rows would start again at
    // note 1.
    for (int r = 0; r < rows; ++r) cells.push_back({uint8_t(r % 120 + 1), instrument});
    return modulewriter::PackTrack(cells);
}

// Track numbers count from 1, and 0 stands for a channel without a track. The row field holds the
// last row, so 63 means 64 rows and 15 means 16.
TEST(Patterns, TrackSharedByChannelsOfTwoPatternsIsCopiedToEach) {
    testsupport::PlayerRig rig;
    // Track 1 in three places; tracks 2 and 3 named in no particular order around it.
    Bytes file = ModuleBuilder(1)
                     .Patterns({{63, {1, 3, 1, 2}}, {15, {2, 0, 0, 1, 3}}})
                     .Tracks({kExampleTrack, TrackCodes().LiteralCell({2, 2}).bytes,
                              TrackCodes().EmptyRun(1).LiteralCell({3, 3}).bytes})
                     .Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    ASSERT_EQ(rig.player.store.patternCount, 2);
    EXPECT_EQ(testsupport::PatternRows(rig.player, 0), 64);
    EXPECT_EQ(testsupport::PatternRows(rig.player, 1), 16);
    struct Place {
        int pattern, channel;
    };
    // Pattern 1 has just 16 rows, so that bound fits all three places. Past row 3 the track has no
    // codes and the rows must be empty.
    for (Place at : {Place{0, 0}, Place{0, 2}, Place{1, 3}}) {
        for (int row = 0; row < 16; ++row) {
            const Cell expected = row == 0 || row == 3 ? kNote : Cell{};
            EXPECT_EQ(PatternCell(rig.player, at.pattern, row, at.channel), expected)
                << at.pattern << "/" << at.channel << " row " << row;
        }
    }
    for (Place at : {Place{0, 3}, Place{1, 0}}) {
        EXPECT_EQ(PatternCell(rig.player, at.pattern, 0, at.channel), (Cell{2, 2}));
        EXPECT_EQ(PatternCell(rig.player, at.pattern, 1, at.channel), Cell{});
    }
    // Track 3 begins with an empty run of one row, so its note belongs in row 1, not row 0.
    for (Place at : {Place{0, 1}, Place{1, 4}}) {
        EXPECT_EQ(PatternCell(rig.player, at.pattern, 0, at.channel), Cell{});
        EXPECT_EQ(PatternCell(rig.player, at.pattern, 1, at.channel), (Cell{3, 3}));
    }
    // Channels 1 and 2 name track 0, while channel 5 lies past the five channels the record lists.
    // Both kinds must read as empty.
    for (int row = 0; row < 4; ++row) {
        EXPECT_EQ(PatternCell(rig.player, 1, row, 1), Cell{});
        EXPECT_EQ(PatternCell(rig.player, 1, row, 2), Cell{});
        EXPECT_EQ(PatternCell(rig.player, 1, row, 5), Cell{});
    }
}

TEST(Patterns, Version1ChannelCountsZeroAndThirtyTwo) {
    testsupport::PlayerRig rig;
    std::vector<uint16_t> all(32);
    std::vector<Bytes> tracks;
    for (int c = 0; c < 32; ++c) {
        // Channel c names track c + 1, whose cell is note c + 1 with instrument c + 2. Since no
        // two channels share a cell, a swapped or shifted channel fails the test.
        all[c] = uint16_t(c + 1);
        tracks.push_back(TrackCodes().LiteralCell({uint8_t(c + 1), uint8_t(c + 2)}).bytes);
    }
    Bytes file = ModuleBuilder(1).Patterns({{7, {}}, {7, all}}).Tracks(tracks).Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    for (int c = 0; c < 32; ++c) {
        // A pattern stored with no channels still has to read as empty in all 32.
        EXPECT_EQ(PatternCell(rig.player, 0, 0, c), Cell{}) << c;
        EXPECT_EQ(PatternCell(rig.player, 1, 0, c), (Cell{uint8_t(c + 1), uint8_t(c + 2)})) << c;
    }
}

TEST(Patterns, TrackShorterOrLongerThanItsPattern) {
    testsupport::PlayerRig rig;
    // Pattern 0: 256 rows and a 10-row track; pattern 1: 64 rows and a 100-row track;
    // pattern 2 follows pattern 1 in the store and must not get the rest.
    Bytes file = ModuleBuilder(1)
                     .Patterns({{255, {1}}, {63, {2}}, {0, {}}})
                     .Tracks({CountingTrack(10), CountingTrack(100, 2)})
                     .Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    EXPECT_EQ(PatternCell(rig.player, 0, 9, 0), (Cell{10, 1}));
    // Row 10 is the first one after the track's end and row 255 the last of the pattern.
    for (int row : {10, 11, 128, 255}) EXPECT_EQ(PatternCell(rig.player, 0, row, 0), Cell{}) << row;
    EXPECT_EQ(PatternCell(rig.player, 1, 63, 0), (Cell{64, 2}));
    // Track rows 64 to 99 do not fit pattern 1. If they spilled over, the single row of this
    // pattern would show a note.
    EXPECT_EQ(PatternCell(rig.player, 2, 0, 0), Cell{});
}

TEST(Patterns, Version0PatternsHave64RowsAndWordTrackNumbers) {
    testsupport::PlayerRig rig;
    // The list needs all 32 entries so that the last one, channel 31, can name a track.
    std::vector<uint16_t> lastChannel(32, 0);
    lastChannel[31] = 2;
    // Version 0 ignores the record's row count: every pattern has 64 rows.
    Bytes file = ModuleBuilder(0)
                     .Patterns({{0, {1}}, {0, {}}, {0, lastChannel}})
                     .Tracks({kExampleTrack, CountingTrack(64)})
                     .Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    ASSERT_EQ(rig.player.store.patternCount, 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(testsupport::PatternRows(rig.player, k), 64);
    EXPECT_EQ(PatternCell(rig.player, 0, 3, 0), kNote);
    // Row 63 of the counting track holds note 64. Finding it shows that the rows are filled to the
    // end, although the spec's row field is 0.
    EXPECT_EQ(PatternCell(rig.player, 2, 63, 31), (Cell{64, 1}));
    EXPECT_EQ(PatternCell(rig.player, 2, 63, 30), Cell{});
}

// Channel 0 names track 0 and channel 1 names track 2, which is absent or has no codes in each
// case. The load must succeed all the same.
TEST(Patterns, MissingTracksLeaveChannelsEmpty) {
    struct Case {
        const char* name;
        std::vector<Bytes> tracks;
    } cases[] = {
        {"no tracks at all", {}},
        {"track number above the count", {kExampleTrack}},
        {"tracks of length 0", {{}, {}}},
    };
    for (const Case& c : cases) {
        testsupport::PlayerRig rig;
        Bytes file = ModuleBuilder(1).Patterns({{3, {0, 2}}}).Tracks(c.tracks).Build();
        ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk) << c.name;
        for (int row = 0; row < 4; ++row)
            for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(PatternCell(rig.player, 0, row, ch), Cell{}) << c.name;
    }
}

struct BadCase {
    const char* name;
    Bytes file;
    // The last case expects PlayerOk, so the table also pins the longest track that is accepted.
    player::PlayerError expected;
};

// The pattern data goes in as raw bytes, so damage done to it beforehand reaches the loader
// unchanged.
Bytes WithPatternData(int version, const Bytes& pa, const std::vector<Bytes>& tracks) {
    return ModuleBuilder(version).Chunk("PA", pa).Tracks(tracks).Build();
}

// drop must not exceed the size: the unsigned subtraction would wrap and ask resize for an
// enormous length.
Bytes Truncated(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

TEST(Patterns, DamagedPatternsAndTracksAreRefusedAndReleased) {
    Bytes pa33 = modulewriter::PatternData(1, {{63, std::vector<uint16_t>(33, 1)}});
    // Two version 0 records of 32 track words take 1 + 2 * 64 = 129 bytes, so dropping one byte
    // cuts the last word.
    Bytes twoV0 = modulewriter::PatternData(0, {{}, {}});
    // A version 1 record is 18 bytes plus 2 per channel, here 1 + 22 + 20 = 43 bytes. Dropping 1
    // splits the last track number; dropping 3 removes that number and the final byte of the
    // second record's header.
    Bytes oneV1 = modulewriter::PatternData(1, {{63, {1, 1}}, {63, {1}}});
    // A zero byte is a valid empty run of one row, so the contents give no reason to refuse the
    // track. Only the length differs between this one and the next.
    Bytes longTrack(16385, 0x00);
    Bytes fullTrack(16384, 0x00);
    // clang-format off
    const BadCase cases[] = {
        {"channel count 33", WithPatternData(1, pa33, {kExampleTrack}), player::PlayerLoadError},
        {"version 0 data shorter than its records", WithPatternData(0, Truncated(twoV0, 1), {}),
         player::PlayerLoadError},
        {"version 1 record header cut", WithPatternData(1, Truncated(oneV1, 3), {}), player::PlayerLoadError},
        {"version 1 track numbers cut", WithPatternData(1, Truncated(oneV1, 1), {}), player::PlayerLoadError},
        {"pattern count 0", WithPatternData(1, {0}, {}), player::PlayerMemory},
        {"track longer than 16,384 bytes", WithPatternData(1, oneV1, {longTrack}), player::PlayerLoadError},
        {"code needing bytes past its track", WithPatternData(1, oneV1, {{0x0F, 0x31}}), player::PlayerLoadError},
        {"track data cut by the end of the file",
         Truncated(WithPatternData(1, oneV1, {kExampleTrack}), 1), player::PlayerLoadError},
        {"fewer tracks than the count", Truncated(WithPatternData(1, oneV1, {kExampleTrack, {}}), 2),
         player::PlayerLoadError},
        {"track of 16,384 bytes loads", WithPatternData(1, oneV1, {fullTrack}), player::PlayerOk},
    };
    // clang-format on
    for (const BadCase& c : cases) {
        testsupport::PlayerRig rig;
        EXPECT_EQ(testsupport::LoadModuleBytes(rig.player, c.file), c.expected) << c.name;
        // A loaded module keeps its memory, so the check for released blocks and handles applies
        // only to refused files.
        if (c.expected != player::PlayerOk) {
            EXPECT_EQ(rig.machine.dos().BlocksOwned(), 0) << c.name;
            EXPECT_EQ(rig.machine.ems().OpenHandles(), 0) << c.name;
        }
    }
}

}  // namespace
