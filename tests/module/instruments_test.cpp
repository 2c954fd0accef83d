// The InstrumentTable's defaults and the II records over them; the VE and PE
// envelope slots; damaged records.
#include <gtest/gtest.h>

#include "tests/support/loaded_module.h"
#include "tests/support/player_rig.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using modulewriter::InstrumentSpec;
using modulewriter::ModuleBuilder;
using modulewriter::ZoneSpec;

// Copies the written zone into the fixed array type that ZoneBytesOf is compared with. std::copy
// has no bound of its own here, so ZoneBytes must give at most 14 bytes; fewer would leave zeros
// at the end.
std::array<uint8_t, 14> Zone14(const ZoneSpec& z) {
    Bytes b = modulewriter::ZoneBytes(z);
    std::array<uint8_t, 14> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// The fixed fields are all non-zero and mostly differ, so a skipped or shifted field shows in the
// byte comparison. The sample and high note tell one zone from another within a test.
ZoneSpec SomeZone(uint8_t sample, uint8_t highNote) {
    ZoneSpec z;
    z.sample = sample;
    z.highNote = highNote;
    z.volume = 65;
    z.volumeFlags = 0x80 | 0x40 | 3;
    z.pan = 10;
    z.panFlags = 0x40;
    z.fadeout = 0x0102;
    z.vibratoRate = 4;
    z.vibratoDepth = 5;
    z.vibratoSweep = 6;
    z.vibratoWaveform = 1;
    z.reserved = 0xBEEF;
    return z;
}

// Both loads go through one player, so anything left from the first would still stand in the
// instrument table.
TEST(Instruments, EveryLoadWritesTheDefaults) {
    testsupport::PlayerRig rig;
    // A first module fills instrument 7; the second has no II chunk.
    Bytes first = ModuleBuilder(1).Instruments({{7, "lead", {SomeZone(1, 119)}}}).Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, first), player::PlayerOk);
    // The first module has to be shut down before the same player takes another.
    ASSERT_TRUE(rig.player.PlayerShutdown());
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, ModuleBuilder(1).Build()), player::PlayerOk);
    // Number 7 was filled by the first module; 1 and 255 are the ends of the range, since a record
    // numbered 0 is refused.
    for (int n : {1, 7, 255}) {
        const auto record = testsupport::InstrumentBytes(rig.player, n);
        // The first 32 bytes of the record are the name, and its default is dashes, not zeros.
        for (int b = 0; b < 32; ++b) ASSERT_EQ(record[b], '-') << n;
        for (int z = 0; z < 16; ++z)
            ASSERT_EQ(testsupport::ZoneBytesOf(rig.player, n, z), testsupport::DefaultZoneBytes());
    }
}

// A record replaces the name and as many zones as it carries, counted from zone 0. Whatever lies
// beyond keeps what was there before, be it the default or an earlier record for the same number.
TEST(Instruments, RecordsOverwriteNameAndTheZonesTheyCarry) {
    testsupport::PlayerRig rig;
    Bytes file = ModuleBuilder(1)
                     .Instruments({
                         {5, "five", {SomeZone(1, 40), SomeZone(2, 119)}},
                         {9, "nine", {SomeZone(3, 10), SomeZone(3, 20), SomeZone(3, 30)}},
                         {9, "again", {SomeZone(4, 99)}},  // later record, fewer zones
                         {12, "none", {}},
                     })
                     .Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    const auto five = testsupport::InstrumentBytes(rig.player, 5);
    // The explicit length of 5 takes the terminating zero into the comparison; a plain literal
    // would stop after "five".
    EXPECT_EQ(std::string(five.begin(), five.begin() + 5), std::string("five\0", 5));
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 5, 0), Zone14(SomeZone(1, 40)));
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 5, 1), Zone14(SomeZone(2, 119)));
    for (int z = 2; z < 16; ++z)
        EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 5, z), testsupport::DefaultZoneBytes());

    // The later record for 9 has one zone, so it replaces zone 0 only. Zones 1 and 2 still hold
    // the high notes 20 and 30 from the earlier record, while the name is the later one.
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 9, 0), Zone14(SomeZone(4, 99)));
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 9, 1), Zone14(SomeZone(3, 20)));
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 9, 2), Zone14(SomeZone(3, 30)));
    const auto nine = testsupport::InstrumentBytes(rig.player, 9);
    EXPECT_EQ(std::string(nine.begin(), nine.begin() + 6), std::string("again\0", 6));

    const auto twelve = testsupport::InstrumentBytes(rig.player, 12);
    EXPECT_EQ(twelve[0], 'n');
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 12, 0), testsupport::DefaultZoneBytes());
    // Number 4 has no record. As the neighbour of 5 it would show an index that is off by one.
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 4, 0), testsupport::DefaultZoneBytes());
}

// Unlike the instruments, the envelope tables are not put back to defaults by a load, so a slot
// keeps its envelope until a later module writes that same slot.
TEST(Instruments, EnvelopeRecordsFillOnlyTheirSlotsAndOutliveTheLoad) {
    testsupport::PlayerRig rig;
    const modulewriter::EnvelopeSpec five{5, {{0, 64}, {10, 0}}, 0x10, 0x10};
    // Slot 63 is the highest one accepted; 64 is refused.
    const modulewriter::EnvelopeSpec pan{63, {{0, 32}, {4, 60}, {4, 0}}, 0x21, 0x20};
    Bytes first = ModuleBuilder(1).VolumeEnvelopes({five}).PanEnvelopes({pan}).Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, first), player::PlayerOk);
    EXPECT_EQ(rig.player.module.volumeEnvelopes[5].bytes, modulewriter::EnvelopeBytes(five));
    EXPECT_EQ(rig.player.module.panEnvelopes[63].bytes, modulewriter::EnvelopeBytes(pan));
    for (int s : {0, 4, 6, 63})
        EXPECT_EQ(rig.player.module.volumeEnvelopes[s].bytes, player::Envelope{}.bytes) << s;
    // Volume slot 5 and pan slot 63 were filled, so pan slot 5 and volume slot 63 at their
    // defaults show that the two tables are kept apart.
    EXPECT_EQ(rig.player.module.panEnvelopes[5].bytes, player::Envelope{}.bytes);

    // A later module writes slot 6 only; slot 5 keeps the first module's envelope.
    ASSERT_TRUE(rig.player.PlayerShutdown());
    const modulewriter::EnvelopeSpec six{6, {{0, 1}}, 0, 0};
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, ModuleBuilder(1).VolumeEnvelopes({six}).Build()),
              player::PlayerOk);
    EXPECT_EQ(rig.player.module.volumeEnvelopes[5].bytes, modulewriter::EnvelopeBytes(five));
    EXPECT_EQ(rig.player.module.volumeEnvelopes[6].bytes, modulewriter::EnvelopeBytes(six));
}

// Takes its bytes by value, so one source can be cut in several ways. The drop must not exceed the
// size, or the unsigned subtraction wraps to a huge length.
Bytes Truncated(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

TEST(Instruments, DamagedRecordsAreRefused) {
    InstrumentSpec tooMany{3, "x", std::vector<ZoneSpec>(17)};
    InstrumentSpec numberZero{0, "x", {SomeZone(1, 1)}};
    // Two records of one zone each: dropping 1 byte ends the data inside the second record's zone,
    // dropping 48 reaches back to its header.
    Bytes two = modulewriter::InstrumentData({{1, "a", {SomeZone(1, 1)}}, {2, "b", {SomeZone(1, 1)}}});
    Bytes envelopes = modulewriter::EnvelopeData({{1, {{0, 1}}, 0, 0}, {2, {{0, 2}}, 0, 0}});
    // The bad slot comes second, behind a valid record for slot 1, so a loader that copied records
    // as it checked them would leave slot 1 changed.
    Bytes slot64 = modulewriter::EnvelopeData({{1, {{0, 1}}, 0, 0}, {64, {{0, 2}}, 0, 0}});
    // One record of one zone, behind a length field 65,536 too large: only the low
    // 16 bits would reach the ChunkBuffer.
    Bytes oneRecord = modulewriter::InstrumentData({{1, "a", {SomeZone(1, 1)}}});
    // One damaged file per row, with a single row that loads: a count of 0 leaves the three bytes
    // after it unread as records, and that is not an error.
    struct Case {
        const char* name;
        Bytes file;
        player::PlayerError expected;
    } cases[] = {
        {"more than 16 zones", ModuleBuilder(1).Instruments({tooMany}).Build(), player::PlayerLoadError},
        {"instrument number 0", ModuleBuilder(1).Instruments({numberZero}).Build(), player::PlayerLoadError},
        {"II record past the data", ModuleBuilder(1).Chunk("II", Truncated(two, 1)).Build(),
         player::PlayerLoadError},
        {"II record header past the data", ModuleBuilder(1).Chunk("II", Truncated(two, 48)).Build(),
         player::PlayerLoadError},
        {"II chunk longer than 65,536 bytes",
         ModuleBuilder(1).Chunk("II", uint32_t(0x10000 + oneRecord.size()), oneRecord).Build(),
         player::PlayerLoadError},
        {"II count 0 copies nothing", ModuleBuilder(1).Chunk("II", {0, 1, 2, 3}).Build(), player::PlayerOk},
        {"VE record past the data", ModuleBuilder(1).Chunk("VE", Truncated(envelopes, 1)).Build(),
         player::PlayerLoadError},
        {"PE record past the data", ModuleBuilder(1).Chunk("PE", Truncated(envelopes, 30)).Build(),
         player::PlayerLoadError},
        {"envelope slot 64", ModuleBuilder(1).Chunk("VE", slot64).Build(), player::PlayerLoadError},
        {"pan envelope slot 64", ModuleBuilder(1).Chunk("PE", slot64).Build(), player::PlayerLoadError},
    };
    // A new rig for each row is needed because envelopes outlive a load and would reach the next
    // row's checks.
    for (const Case& c : cases) {
        testsupport::PlayerRig rig;
        EXPECT_EQ(testsupport::LoadModuleBytes(rig.player, c.file), c.expected) << c.name;
        // A refused envelope chunk leaves the tables as they were.
        EXPECT_EQ(rig.player.module.volumeEnvelopes[1].bytes, player::Envelope{}.bytes) << c.name;
        EXPECT_EQ(rig.player.module.panEnvelopes[1].bytes, player::Envelope{}.bytes) << c.name;
        // A failed load must give back its DOS memory and EMS handles by itself, as no shutdown
        // follows. The row that succeeds is left out.
        if (c.expected != player::PlayerOk) {
            EXPECT_EQ(rig.machine.dos().BlocksOwned(), 0) << c.name;
            EXPECT_EQ(rig.machine.ems().OpenHandles(), 0) << c.name;
        }
    }
}

}  // namespace
