// The SampleTable from IS records of both versions, its reset, and the instruments
// a version-0 module gets for its samples.
#include <gtest/gtest.h>

#include "tests/support/loaded_module.h"
#include "tests/support/player_rig.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using modulewriter::ModuleBuilder;
using modulewriter::SampleSpec;

// The data is filled with the sample's own number, and a length of 0 gives a sample without data.
// The default rate equals the one an untouched table entry holds, so tests that look for a stored
// rate pass another.
SampleSpec Sample(uint8_t number, uint32_t length, uint32_t rate = 8363) {
    SampleSpec s;
    s.number = number;
    s.data = Bytes(length, uint8_t(number));
    s.c4Rate = rate;
    return s;
}

TEST(Samples, RecordsOfBothVersionsFillTheTable) {
    for (int version : {0, 1}) {
        testsupport::PlayerRig rig;
        // Version 0 stores the rate in 16 bits, which 22050 fits. 96000 is above 65535 and comes
        // back whole only if the loader reads the 32-bit field of version 1.
        SampleSpec s = Sample(4, 100, version == 0 ? 22050 : 96000);
        s.loopStart = 10;
        s.loopLength = 50;
        s.volume = 64;
        s.flags = 0x03;
        ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, ModuleBuilder(version).Samples({s}).Build()),
                  player::PlayerOk);
        // Sample numbers count from 1, so sample 4 is at index 3.
        const player::SampleInfo& info = rig.player.module.sampleTable[3];
        EXPECT_EQ(info.c4Rate(), version == 0 ? 22050u : 96000u);
        EXPECT_EQ(info.length(), 100u);
        EXPECT_EQ(info.loopStart(), 10u);
        EXPECT_EQ(info.loopLength(), 50u);
        EXPECT_EQ(info.volume(), 64);
        EXPECT_EQ(info.flags(), 0x03);
        // The entry just before it has no record in the module and must still hold the defaults.
        const player::SampleInfo& untouched = rig.player.module.sampleTable[2];
        EXPECT_EQ(untouched.c4Rate(), 8363u);
        EXPECT_EQ(untouched.length(), 0u);
        EXPECT_EQ(untouched.volume(), 255);
    }
}

TEST(Samples, FirstModuleWithoutSampleHeadersFindsTheDefaults) {
    testsupport::PlayerRig rig;
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, ModuleBuilder(1).Build()), player::PlayerOk);
    // The assertions stop at the first wrong entry, so one fault does not repeat for the whole
    // table.
    for (const player::SampleInfo& info : rig.player.module.sampleTable) {
        ASSERT_EQ(info.c4Rate(), 8363u);
        ASSERT_EQ(info.length(), 0u);
        ASSERT_EQ(info.loopStart(), 0u);
        ASSERT_EQ(info.loopLength(), 0u);
        ASSERT_EQ(info.volume(), 255);
        ASSERT_EQ(info.flags(), 0);
    }
}

// The table outlives PlayerShutdown, so what a module finds there depends on the one loaded before
// it. Each load here follows a shutdown of the last.
TEST(Samples, IsChunkResetsTheTableAndModulesWithoutOneKeepIt) {
    testsupport::PlayerRig rig;
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player,
                                           ModuleBuilder(1).Samples({Sample(1, 64, 11025)}).Build()),
              player::PlayerOk);
    ASSERT_TRUE(rig.player.PlayerShutdown());
    // No IS chunk: the table stays.
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, ModuleBuilder(1).Build()), player::PlayerOk);
    EXPECT_EQ(rig.player.module.sampleTable[0].c4Rate(), 11025u);
    EXPECT_EQ(rig.player.module.sampleTable[0].length(), 64u);
    ASSERT_TRUE(rig.player.PlayerShutdown());
    // An IS chunk of the count byte only: reset, no records, whatever the count says.
    for (uint8_t count : {0, 5}) {
        // Each round first loads a module with a sample. Without this the table would already hold
        // defaults from the round before, and the reset would go unnoticed.
        ASSERT_EQ(testsupport::LoadModuleBytes(rig.player,
                                               ModuleBuilder(1).Samples({Sample(1, 64, 11025)}).Build()),
                  player::PlayerOk);
        ASSERT_TRUE(rig.player.PlayerShutdown());
        ASSERT_EQ(testsupport::LoadModuleBytes(rig.player,
                                               ModuleBuilder(1).Chunk("IS", {count}).Chunk("SA", {}).Build()),
                  player::PlayerOk)
            << int(count);
        EXPECT_EQ(rig.player.module.sampleTable[0].c4Rate(), 8363u) << int(count);
        EXPECT_EQ(rig.player.module.sampleTable[0].length(), 0u) << int(count);
        // The 64 bytes of the module before must not count towards the bank either.
        EXPECT_EQ(rig.player.card.BankFill[0], 0u) << int(count);
        ASSERT_TRUE(rig.player.PlayerShutdown());
    }
}

TEST(Samples, Version0SamplesGetAnInstrumentEach) {
    testsupport::PlayerRig rig;
    SampleSpec one = Sample(1, 32);
    one.volume = 64;
    SampleSpec three = Sample(3, 32);
    three.volume = 200;
    Bytes file = ModuleBuilder(0).Samples({one, Sample(2, 0), three}).Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    // The expected zone is the default one with three bytes changed: the sample number, the top
    // note 119 and the sample's volume.
    auto expected = testsupport::DefaultZoneBytes();
    expected[0] = 1;
    expected[1] = 119;
    expected[2] = 64;
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 1, 0), expected);
    // Byte 1 keeps the 119 set for sample 1; only the number and volume differ.
    expected[0] = 3;
    expected[2] = 200;
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 3, 0), expected);
    // Sample 2 has length 0 and leaves its instrument at the default.
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 2, 0), testsupport::DefaultZoneBytes());
    // Only the first zone is filled, so the second one of instrument 1 stays as it was.
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 1, 1), testsupport::DefaultZoneBytes());

    // A version-1 module gets no such instruments.
    ASSERT_TRUE(rig.player.PlayerShutdown());
    // The same sample got an instrument under version 0, so only the version can make the
    // difference. The zone filled by the earlier load must be gone too.
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, ModuleBuilder(1).Samples({one}).Build()),
              player::PlayerOk);
    EXPECT_EQ(testsupport::ZoneBytesOf(rig.player, 1, 0), testsupport::DefaultZoneBytes());
}

// drop must be no larger than the size, or the subtraction wraps.
Bytes Truncated(Bytes b, size_t drop) {
    b.resize(b.size() - drop);
    return b;
}

TEST(Samples, DamagedSampleHeadersAreRefused) {
    // Two records of 59 bytes and the count make 119 bytes; one fewer leaves the second record
    // short. The version 0 record among the cases has 57 bytes and so ends 2 bytes early.
    Bytes two = modulewriter::SampleHeaderData(1, {Sample(1, 0), Sample(2, 0)});
    // Number n belongs at index n - 1, so 0 has no entry in the table.
    Bytes zero = modulewriter::SampleHeaderData(1, {Sample(0, 0)});
    Bytes countZero = modulewriter::SampleHeaderData(1, {Sample(1, 0)});
    // Only the count is overwritten and the record stays behind it. That is refused, whereas a
    // chunk of nothing but a count byte is accepted.
    countZero[0] = 0;
    struct Case {
        const char* name;
        Bytes is;
    } cases[] = {
        {"record past the data", Truncated(two, 1)},
        {"version-0 sized record in a version-1 module", modulewriter::SampleHeaderData(0, {Sample(1, 0)})},
        {"sample number 0", zero},
        {"count 0 with records behind it", countZero},
    };
    for (const Case& c : cases) {
        testsupport::PlayerRig rig;
        // The sample lengths are 0, so an empty SA chunk matches them and the refusal has to come
        // from the headers.
        Bytes file = ModuleBuilder(1).Chunk("IS", c.is).Chunk("SA", {}).Build();
        EXPECT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerLoadError) << c.name;
        EXPECT_EQ(rig.machine.dos().BlocksOwned(), 0) << c.name;
        EXPECT_EQ(rig.machine.ems().OpenHandles(), 0) << c.name;
    }
}

}  // namespace
