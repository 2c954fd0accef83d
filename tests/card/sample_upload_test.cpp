// Samples into card memory: first-fit placement in the banks, plain blocks of at
// most 65,528 bytes, the DRAM address registers at 64 KB boundaries, packed samples
// decoded in 32 KB blocks, and streams or files that end too soon.
#include <gtest/gtest.h>

#include <random>

#include "tests/support/loaded_module.h"
#include "tests/support/player_rig.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using modulewriter::ModuleBuilder;
using modulewriter::SampleSpec;

Bytes Noise(size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(length);
    uint8_t v = 0;
    for (uint8_t& x : b) x = v = uint8_t(rng() % 4 == 0 ? rng() : v + int(rng() % 9) - 4);
    return b;
}

SampleSpec Sample(uint8_t number, Bytes data, uint8_t flags = 0) {
    SampleSpec s;
    s.number = number;
    s.data = std::move(data);
    s.flags = flags;
    return s;
}

// Only the header says how long: no data follows (placement fails first, or the
// sample is placed and then its data is read).
SampleSpec HeaderOnly(uint8_t number, uint32_t length) {
    SampleSpec s;
    s.number = number;
    s.length = length;
    return s;
}

platform::MachineConfig CardOf(uint32_t dramBytes) {
    platform::MachineConfig config;
    config.card.dramBytes = dramBytes;
    return config;
}

TEST(SampleUpload, OddLengthIsRoundedUpAndItsPadByteUploaded) {
    testsupport::PlayerRig rig;
    Bytes data = Noise(1002, 1);
    SampleSpec odd = Sample(1, data);
    odd.length = 1001;
    // The file holds 1002 bytes; the last, after the 1001 the header counts, goes
    // to the card too.
    Bytes file = ModuleBuilder(1).Samples({odd, Sample(2, {7, 8})}).Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    EXPECT_EQ(rig.player.module.sampleTable[0].length(), 1002u);
    EXPECT_EQ(rig.player.card.SampleStartTable[1], 1002u);
    EXPECT_EQ(rig.player.card.BankFill[0], 1004u);
    EXPECT_EQ(testsupport::CardBytes(rig.machine, 0, 1002), data);
    EXPECT_EQ(testsupport::CardBytes(rig.machine, 1002, 2), (Bytes{7, 8}));
    EXPECT_EQ(rig.player.card.UploadBusy, 0);
}

TEST(SampleUpload, PlainSampleCrossing64KbGoesInBlocksAndRewritesTheHighAddress) {
    testsupport::PlayerRig rig;
    Bytes first = Noise(0x8000, 2);
    Bytes big = Noise(70000, 3);
    Bytes file = ModuleBuilder(1).Samples({Sample(1, first), Sample(2, big)}).Build();
    rig.ClearTrace();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    EXPECT_EQ(rig.player.card.SampleStartTable[1], 0x8000u);
    EXPECT_EQ(testsupport::CardBytes(rig.machine, 0x8000, 70000), big);
    EXPECT_EQ(testsupport::CardBytes(rig.machine, 0, 0x8000), first);

    // The DRAM address high register is written at each block's start and when the
    // low 16 bits wrap: blocks start at 0, 0x8000 and 0x8000 + 65,528. Each write is
    // shown with the address low writes around it.
    struct High {
        int value, lowBefore, lowAfter;
        bool operator==(const High&) const = default;
    };
    std::vector<High> high;
    const auto lines = testsupport::ParseTrace(rig.trace.str());
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (lines[i].voice != -1 || lines[i].reg != 0x44) continue;
        high.push_back({lines[i].value, lines[i - 1].reg == 0x43 ? lines[i - 1].value : -1,
                        lines[i + 1].reg == 0x43 ? lines[i + 1].value : -1});
    }
    ASSERT_GE(high.size(), 4u);  // the memory probe before the upload writes some too
    high.erase(high.begin(), high.end() - 4);
    const std::vector<High> expected = {
        {0, 0x0000, 0x0001},  // sample 1
        {0, 0x8000, 0x8001},  // sample 2, first block
        {1, 0xFFFF, 0x0000},  // the wrap to 0x10000
        {1, 0x7FF8, 0x7FF9},  // second block at 0x8000 + 0xFFF8
    };
    EXPECT_EQ(high, expected);
}

TEST(SampleUpload, PackedSamplesLongerThanOneBlockDecodeWhole) {
    for (uint8_t flags : {0x04, 0x08, 0x0D}) {  // delta; alternating; alternating 16-bit
        testsupport::PlayerRig rig;
        Bytes a = Noise(40001, flags);
        Bytes b = Noise(70000, flags + 1);
        Bytes c = Noise(10, flags + 2);
        Bytes file =
            ModuleBuilder(1).Samples({Sample(1, a, flags), Sample(2, b, flags), Sample(3, c, 0)}).Build();
        ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk) << int(flags);
        a.push_back(0);  // the encoder coded the pad byte as 0
        EXPECT_EQ(testsupport::CardBytes(rig.machine, 0, 40002), a);
        EXPECT_EQ(testsupport::CardBytes(rig.machine, 40002, 70000), b);
        // The plain sample behind them is read from where the streams end.
        EXPECT_EQ(testsupport::CardBytes(rig.machine, 110002, 10), c);
    }
}

TEST(SampleUpload, FirstFitPlacesSamplesAcrossBanks) {
    struct Case {
        uint32_t dramBytes;
        player::PlayerError expected;
    } cases[] = {{0x100000, player::PlayerOk}, {0x40000, player::PlayerMemory}};
    for (const Case& c : cases) {
        testsupport::PlayerRig rig(CardOf(c.dramBytes));
        Bytes file = ModuleBuilder(1)
                         .Samples({Sample(1, Bytes(0x3F000, 1)), Sample(2, Bytes(0x1000, 2)),
                                   Sample(3, Bytes(0x800, 3)), Sample(4, Bytes(0x3FFFE, 4))})
                         .Build();
        ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), c.expected);
        const player::SampleTable& table = rig.player.module.sampleTable;
        if (c.expected == player::PlayerOk) {
            // 0x3F000 + 0x1000 is not below 0x40000: bank 1; 0x800 fits in bank 0 again;
            // 0x3FFFE fills no bank that already holds something, so bank 2.
            EXPECT_EQ(rig.player.card.SampleStartTable[1], 0x40000u);
            EXPECT_EQ(rig.player.card.SampleStartTable[2], 0x3F000u);
            EXPECT_EQ(rig.player.card.SampleStartTable[3], 0x80000u);
            EXPECT_EQ(rig.player.card.BankFill, (std::array<uint32_t, 4>{0x3F800, 0x1000, 0x3FFFE, 0}));
            EXPECT_EQ(testsupport::CardBytes(rig.machine, 0x3F000, 2), (Bytes{3, 3}));
            EXPECT_EQ(testsupport::CardBytes(rig.machine, 0x40000, 2), (Bytes{2, 2}));
        } else {
            // One bank: sample 2 does not fit; it keeps length 0, sample 1 stays placed.
            EXPECT_EQ(table[0].length(), 0x3F000u);
            EXPECT_EQ(table[1].length(), 0u);
            EXPECT_EQ(rig.player.card.BankFill[0], 0x3F000u);
            EXPECT_EQ(rig.machine.dos().BlocksOwned(), 0);
            EXPECT_EQ(rig.machine.ems().OpenHandles(), 0);
        }
    }
}

TEST(SampleUpload, LengthsNoBankCanHoldFailWithoutWrapping) {
    for (uint32_t length : {0x40000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFC0002u}) {
        testsupport::PlayerRig rig;
        Bytes file = ModuleBuilder(1).Samples({Sample(1, {1, 2}), HeaderOnly(2, length)}).Build();
        EXPECT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerMemory) << length;
        EXPECT_EQ(rig.player.module.sampleTable[1].length(), 0u);
        EXPECT_EQ(rig.player.card.BankFill[0], 2u);
    }
}

Bytes PackedEntry(uint32_t packedSize, const Bytes& stream) {
    Bytes out{uint8_t(packedSize), uint8_t(packedSize >> 8), uint8_t(packedSize >> 16),
              uint8_t(packedSize >> 24)};
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SampleUpload, StreamsOrFilesEndingTooSoon) {
    Bytes sample = Noise(5000, 9);
    Bytes stream = modulewriter::EncodePacked(sample, 1);
    SampleSpec packed = Sample(1, sample, 0x04);
    struct Case {
        const char* name;
        SampleSpec header;
        Bytes sa;
        player::PlayerError expected;
    } cases[] = {
        {"packedSize 0", packed, PackedEntry(0, stream), player::PlayerLoadError},
        {"packedSize too small", packed, PackedEntry(uint32_t(stream.size() - 8), stream),
         player::PlayerLoadError},
        {"file ends inside the stream", packed,
         PackedEntry(uint32_t(stream.size()), Bytes(stream.begin(), stream.end() - 8)),
         player::PlayerLoadError},
        {"file ends inside packedSize", packed, {0x10, 0}, player::PlayerLoadError},
        {"unary count running to the end", packed, PackedEntry(0x10000, Bytes(0x10000, 0)),
         player::PlayerLoadError},
        {"stream with words to spare", packed,
         PackedEntry(uint32_t(stream.size() + 12), Concat(stream, Bytes(12, 0xFF))), player::PlayerOk},
        {"plain data cut by the end of the file", Sample(1, sample),
         Bytes(sample.begin(), sample.begin() + 3000), player::PlayerOk},
    };
    for (const Case& c : cases) {
        testsupport::PlayerRig rig;
        Bytes file = ModuleBuilder(1).SampleHeaders({c.header}).Chunk("SA", c.sa).Build();
        EXPECT_EQ(testsupport::LoadModuleBytes(rig.player, file), c.expected) << c.name;
        EXPECT_EQ(rig.player.card.UploadBusy, 0) << c.name;
        if (c.expected == player::PlayerOk && (c.header.flags & 0x0C) != 0) {
            EXPECT_EQ(testsupport::CardBytes(rig.machine, 0, 5000), sample) << c.name;
        }
    }
    // What a short plain read does not deliver reaches the card as silence.
    testsupport::PlayerRig rig;
    Bytes file = ModuleBuilder(1).SampleHeaders({Sample(1, sample)}).Chunk("SA", Bytes(3000, 0x55)).Build();
    ASSERT_EQ(testsupport::LoadModuleBytes(rig.player, file), player::PlayerOk);
    EXPECT_EQ(testsupport::CardBytes(rig.machine, 2998, 4), (Bytes{0x55, 0x55, 0, 0}));
}

}  // namespace
