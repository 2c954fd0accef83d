// The card's register file as the player reaches it through the ports.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/gf1_driver.h"

namespace gf1test {
namespace {

using platform::gf1::RegisterWrite;

// A register written at number n reads back at n + 0x80, so 0x01 returns at 0x81 and 0x0C at 0x8C.
// Voice 6 gets its own value in 0x01 before voice 5 is read, so registers shared between voices
// would show up as 0x0400 instead of 0x1234.
TEST(Gf1Registers, VoiceRegistersReadBackAtTheirReadNumbers) {
    CardDriver d;
    d.PowerUp();
    d.Select(5);
    d.Write16(0x01, 0x1234);
    d.Write16(0x03, 0xABC0);
    d.Write16(0x07, 0x9F70);  // an 8-bit register takes the upper byte of a 16-bit write
    d.Write8(0x0C, 9);
    d.Select(6);
    d.Write16(0x01, 0x0400);
    d.Select(5);
    EXPECT_EQ(d.Read16(0x81), 0x1234);
    EXPECT_EQ(d.Read8(0x81), 0x12);  // Data High gives the upper byte of a 16-bit register
    EXPECT_EQ(d.Read16(0x83), 0xABC0);
    EXPECT_EQ(d.Read8(0x87), 0x9F);
    EXPECT_EQ(d.Read8(0x8C), 9);
    d.Select(6);
    EXPECT_EQ(d.Read16(0x81), 0x0400);
}

// Port 0x103 picks the register, 0x104 takes the low byte and 0x105 the high byte. The register
// must still be 0 after the low byte alone; the card's own accessor checks this, since reading
// through the ports would disturb the sequence under test.
TEST(Gf1Registers, EightBitDataLowLatchesUntilDataHighCompletesTheRegister) {
    CardDriver d;
    d.PowerUp();
    d.Select(0);
    d.card.WritePort8(0x103, 0x01);
    d.card.WritePort8(0x104, 0x34);
    EXPECT_EQ(d.card.VoiceRegister16(0, 0x01), 0);
    d.card.WritePort8(0x105, 0x12);
    EXPECT_EQ(d.card.VoiceRegister16(0, 0x01), 0x1234);
}

TEST(Gf1Registers, GlobalsStatusAndMixControl) {
    CardDriver d;
    EXPECT_EQ(d.card.ReadPort8(0x000), 0x0B);  // Mix Control power-on value
    // With the read above this makes seven reads of the port, none of which may change the value
    // held.
    for (int i = 0; i < 6; ++i) d.card.ReadPort8(0x000);
    EXPECT_EQ(d.card.MixControl(), 0x0B);
    EXPECT_EQ(d.card.ReadPort8(6), 0);  // nothing pending
    d.Write8(0x4C, 0x07);
    d.Write8(0x41, 0x21);
    d.Write8(0x45, 0x04);
    d.Write8(0x49, 0x08);
    EXPECT_EQ(d.Read8(0x4C), 0x07);
    EXPECT_EQ(d.Read8(0x41), 0x21);
    EXPECT_EQ(d.Read8(0x45), 0x04);
    EXPECT_EQ(d.Read8(0x49), 0x08);
    d.Select(3);
    EXPECT_EQ(d.Read8(0x8F), 0xE3);
    // Nothing has written 0x0E here, so this is its power-on value, the one that gives 14 voices
    // in the next test.
    EXPECT_EQ(d.Read8(0x8E), 0xCD);
}

TEST(Gf1Registers, ActiveVoicesFromRegister0E) {
    struct Case {
        uint8_t value;
        int voices;
    };
    // The count is the low five bits plus one, but at least 14: 0xC0 would give 1 and is raised to
    // 14, 0xD3 gives 19 + 1 = 20. The register itself still reads back as written, without that
    // limit.
    const Case cases[] = {{0xCD, 14}, {0xC0, 14}, {0xCC, 14}, {0xCE, 15}, {0xD3, 20}, {0xDF, 32}};
    for (const Case& c : cases) {
        CardDriver d;
        EXPECT_EQ(d.card.ActiveVoices(), 14);
        d.Write8(0x0E, c.value);
        EXPECT_EQ(d.card.ActiveVoices(), c.voices) << std::hex << int(c.value);
        EXPECT_DOUBLE_EQ(d.card.OutputRateHz(), 617400.0 / c.voices);
        EXPECT_EQ(d.Read8(0x8E), c.value);
    }
}

// Writes to 0x01 and 0x0C are lost during reset, not postponed, so the frequency has to be written
// again after 0x4C is set to 1. That second write lands in voice 2 without a new Select: the
// selection made during reset holds.
TEST(Gf1Registers, VoiceWritesAreIgnoredWhileHeldInReset) {
    CardDriver d;
    d.Write8(0x4C, 0x00);
    d.Select(2);
    d.Write16(0x01, 0x0400);
    d.Write8(0x0C, 12);
    EXPECT_EQ(d.card.VoiceRegister16(2, 0x01), 0);
    EXPECT_EQ(d.card.VoiceRegister8(2, 0x0C), 0);
    d.Write8(0x0E, 0xDF);  // globals still reach the card
    EXPECT_EQ(d.card.ActiveVoices(), 32);
    d.Write8(0x4C, 0x01);
    d.Write16(0x01, 0x0400);
    EXPECT_EQ(d.card.VoiceRegister16(2, 0x01), 0x0400);
}

TEST(Gf1Registers, DramIoAtTheAddressRegistersWithoutIncrementOrMirroring) {
    CardDriver d;
    // Each bank gets a different byte at the same offset, so a write mirrored into another bank
    // would be noticed there.
    for (uint8_t bank = 0; bank < 4; ++bank) d.Poke(bank * 0x40000u + 0x12345, uint8_t(0x50 + bank));
    d.Poke(0x12346, 0x11);
    // 0x43 holds the lower 16 address bits and 0x44 the bits above them: 0x01 and 0x2345 address
    // byte 0x12345.
    d.Write16(0x43, 0x2345);
    d.Write8(0x44, 0x01);
    d.card.WritePort8(0x107, 0x5A);
    EXPECT_EQ(d.card.ReadPort8(0x107), 0x5A);  // the same byte: no increment
    EXPECT_EQ(d.card.ReadPort8(0x107), 0x5A);
    EXPECT_EQ(d.Peek(0x12346), 0x11);
    for (uint8_t bank = 1; bank < 4; ++bank) EXPECT_EQ(d.Peek(bank * 0x40000u + 0x12345), 0x50 + bank);
    EXPECT_EQ(d.card.DramByte(0x12345), 0x5A);
}

TEST(Gf1Registers, AbsentBanksDropWritesAndReadFF) {
    struct Case {
        uint32_t dramBytes;
        int banks;
    };
    for (const Case& c : {Case{0x40000, 1}, Case{0x80000, 2}, Case{0xC0000, 3}, Case{0x100000, 4}}) {
        CardSettings settings;
        settings.dramBytes = c.dramBytes;
        CardDriver d(settings);
        for (int bank = 0; bank < 4; ++bank) {
            const uint32_t address = uint32_t(bank) * 0x40000 + 0x10;
            // Zero differs from the 0xFF of an absent bank, so the read shows whether the write
            // was kept.
            d.Poke(address, 0x00);
            const bool present = bank < c.banks;
            EXPECT_EQ(d.Peek(address), present ? 0x00 : 0xFF) << c.dramBytes << " bank " << bank;
        }
    }
}

TEST(Gf1Registers, ObserverSeesEveryCompletedWriteWithVoiceAndWidth) {
    CardDriver d;
    std::vector<RegisterWrite> seen;
    // Attached after the driver is built, so the list starts with the writes below.
    d.card.SetWriteObserver([&](const RegisterWrite& w) { seen.push_back(w); });
    d.Write8(0x4C, 0x07);
    d.Select(7);
    d.Write16(0x09, 0x7000);
    d.Write8(0x0C, 4);
    d.card.WritePort8(0x103, 0x01);
    d.card.WritePort8(0x104, 0xCD);  // latched only
    d.card.WritePort8(0x105, 0xAB);
    d.Write16(0x43, 0x1234);
    d.Write8(0x0E, 0xDF);
    d.Read8(0x8F);  // reads are not writes
    const std::vector<RegisterWrite> expected = {
        {-1, 0x4C, 0x07, 8},   {7, 0x09, 0x7000, 16},  {7, 0x0C, 4, 8},
        {7, 0x01, 0xABCD, 16}, {-1, 0x43, 0x1234, 16}, {-1, 0x0E, 0xDF, 8},
    };
    // Selecting a voice, latching a low byte and reading leave no entry, which makes six. The
    // assertion ends the test on a different count, before the loop can index past the shorter
    // list.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].voice, expected[i].voice) << i;
        EXPECT_EQ(seen[i].reg, expected[i].reg) << i;
        EXPECT_EQ(seen[i].value, expected[i].value) << i;
        EXPECT_EQ(seen[i].width, expected[i].width) << i;
    }
}

}  // namespace
}  // namespace gf1test
