// The card layer as the card sees it: which ports the detection scan touches, the
// register sequences of reset, voice set-up, active voices and pans, the DRAM
// probe, and the two value tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "player/card/card_access.h"
#include "tests/support/player_rig.h"

namespace {

using testsupport::ParseTrace;
using testsupport::PlayerRig;
using testsupport::Write;
using testsupport::Writes;

// The default of 0x100000 bytes is four banks of 0x40000, which is why the detection tests expect
// DramBanks to be 4.
platform::MachineConfig CardAt(uint16_t port, uint32_t dramBytes = 0x100000) {
    platform::MachineConfig config;
    config.card.basePort = port;
    config.card.dramBytes = dramBytes;
    return config;
}

// Stands at the register ports of an empty slot and notes the writes it sees.
class SlotRecorder : public platform::PortDevice {
public:
    uint8_t In8(uint16_t) override { return 0xFF; }
    // Dropping the low four bits folds a slot's select and data ports into one entry: 0x313 and
    // 0x315 both become 0x310 for the slot at 0x210.
    void Out8(uint16_t port, uint8_t) override { touched.insert(uint16_t(port & ~0x00F)); }
    std::set<uint16_t> touched;  // base + 0x100 of each slot written to
};

TEST(CardTables, OutputRateForEveryVoiceCount) {
    // Entry i belongs to i + 14 voices and is 44100 * 14 / voices with the fraction cut off:
    // 617400 / 16 = 38587.5 gives 38587, and 617400 / 32 gives 19293.
    const uint16_t hz[19] = {44100, 41160, 38587, 36317, 34300, 32494, 30870, 29400, 28063, 26843,
                             25725, 24696, 23746, 22866, 22050, 21289, 20580, 19916, 19293};
    for (int i = 0; i < 19; ++i) EXPECT_EQ(player::OutputRateTable[i], hz[i]) << "voices " << i + 14;
}

TEST(CardTables, VolumeTableTellingRows) {
    // Row i holds level i + 1, so the rows are picked around powers of two: row 63 (level 64) ends
    // one exponent at 0xCFF0 and row 64 (level 65) opens the next at 0xD040.
    const std::pair<int, uint16_t> rows[] = {{0, 0x7000},   {1, 0x7FF0},  {2, 0x8800},  {3, 0x8FF0},
                                             {4, 0x9400},   {7, 0x9FF0},  {8, 0xA200},  {31, 0xBFF0},
                                             {32, 0xC080},  {63, 0xCFF0}, {64, 0xD040}, {127, 0xDFF0},
                                             {128, 0xE020}, {254, 0xEFE0}};
    for (auto [index, value] : rows) EXPECT_EQ(player::CardVolumeTable[index], value) << "index " << index;
}

TEST(CardTables, VolumeTableRisesWithTheLevel) {
    // A logarithm: never falls, and each doubling of the level adds one exponent step.
    for (int i = 1; i < 255; ++i) EXPECT_GT(player::CardVolumeTable[i], player::CardVolumeTable[i - 1]) << i;
    // Levels are one above their index, so level 3 is row 2 (0x8800) and its double, level 6, is
    // row 5. The loop starts at 3 because the step from level 1 to level 2 is 0x0FF0, not a full
    // 0x1000.
    for (int level = 3; level * 2 <= 255; level += 2)
        EXPECT_EQ(player::CardVolumeTable[2 * level - 1], player::CardVolumeTable[level - 1] + 0x1000)
            << level;
}

TEST(CardDetection, FindsTheCardAtEachCandidatePort) {
    for (uint16_t port : {0x210, 0x220, 0x230, 0x240, 0x250, 0x260}) {
        PlayerRig rig(CardAt(port));
        EXPECT_TRUE(player::InitCard(rig.player)) << std::hex << port;
        EXPECT_EQ(rig.player.card.CardBasePort, port);
        EXPECT_EQ(rig.player.card.DramBanks, 4);
    }
}

TEST(CardDetection, NeverFindsACardOutsideTheCandidates) {
    // These ports lie one step of 0x10 below and above the candidate range.
    for (uint16_t port : {0x200, 0x270}) {
        PlayerRig rig(CardAt(port));
        EXPECT_FALSE(player::InitCard(rig.player)) << std::hex << port;
        // The trace holds only what reaches the card, so it stays empty although the scan writes
        // to the candidate ports.
        EXPECT_TRUE(rig.trace.str().empty());
    }
}

TEST(CardDetection, ScanStopsAtTheFirstPortThatAnswers) {
    PlayerRig rig(CardAt(0x240));
    SlotRecorder empty;
    // Every candidate but the card's own gets the recorder, those after 0x240 too, so that a scan
    // running on past the card would show up in touched.
    for (uint16_t base : {0x210, 0x220, 0x230, 0x250, 0x260})
        for (uint16_t port : {0x103, 0x105}) rig.machine.bus().Attach(uint16_t(base + port), &empty);

    // DetectCard is called rather than InitCard, as the reset that follows in InitCard would add
    // its own writes to the trace.
    ASSERT_TRUE(player::DetectCard(rig.player));
    EXPECT_EQ(rig.player.card.CardBasePort, 0x240);
    // 0x350 and 0x360 must be missing: the scan goes upwards and ends at 0x240.
    EXPECT_EQ(empty.touched, (std::set<uint16_t>{0x310, 0x320, 0x330}));
    // The card itself was held in reset and released.
    EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), (std::vector<Write>{{-1, 0x4C, 0}, {-1, 0x4C, 1}}));
}

TEST(CardDetection, PortSetByTheCallerIsTrustedWithoutAProbe) {
    PlayerRig rig(CardAt(0x240));
    rig.player.PlayerSetPort(0x240);
    ASSERT_TRUE(player::InitCard(rig.player));
    const auto writes = Writes(ParseTrace(rig.trace.str()));
    ASSERT_FALSE(writes.empty());
    // Reset begins at once: no hold-and-release pulse before it.
    EXPECT_EQ(writes.front(), (Write{-1, 0x41, 0}));

    // A wrong port is not put right by falling back on the scan: init fails and the port stays as
    // the caller set it, even though a card sits at 0x240.
    PlayerRig wrong(CardAt(0x240));
    wrong.player.PlayerSetPort(0x250);
    EXPECT_FALSE(player::InitCard(wrong.player));
    EXPECT_EQ(wrong.player.card.CardBasePort, 0x250);
}

TEST(CardReset, WritesResetThenEveryVoiceInOrder) {
    PlayerRig rig;
    rig.player.PlayerSetPort(0x220);
    player::ResetCard(rig.player);

    // The first field of a Write is the voice, with -1 for a global register; a trailing 16 marks
    // a 16-bit write.
    std::vector<Write> expected = {{-1, 0x41, 0}, {-1, 0x45, 0}, {-1, 0x49, 0}};
    // Voices are stopped from 31 down, each with 3 in both control registers, and only then is
    // 0x4C written. The set-up after it goes upwards from voice 0, so the two loops cannot be
    // merged.
    for (int v = 31; v >= 0; --v) {
        expected.push_back({v, 0x00, 3});
        expected.push_back({v, 0x0D, 3});
    }
    expected.push_back({-1, 0x4C, 7});
    for (int v = 0; v < 32; ++v) {
        expected.push_back({v, 0x06, 0x3F});
        expected.push_back({v, 0x09, 0x7000, 16});
        expected.push_back({v, 0x01, 0, 16});
        expected.push_back({v, 0x0B, 0, 16});
        expected.push_back({v, 0x0A, 0, 16});
    }
    EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), expected);
    // The trace shows what was sent; these two look at what the card kept, down to the last voice
    // set up.
    EXPECT_EQ(rig.machine.card()->GlobalRegister(0x4C), 7);
    EXPECT_EQ(rig.machine.card()->VoiceRegister16(31, 0x09), 0x7000);
}

// Stands in front of the card's ports and notes every access in order, reads
// included, as "out 103 4c", "in 0", "out16 104 0" (port relative to the base).
class AccessRecorder : public platform::PortDevice {
public:
    AccessRecorder(platform::PortBus& bus, uint16_t base) : base_(base) {
        for (uint16_t offset : {0x000, 0x006, 0x102, 0x103, 0x104, 0x105, 0x107}) {
            // The device behind each port must be fetched before the recorder attaches itself
            // there. Asked for afterwards, the bus would hand back the recorder, and each access
            // would forward to itself without end.
            card_[offset] = bus.DeviceAt(uint16_t(base + offset));
            bus.Attach(uint16_t(base + offset), this);
        }
    }
    uint8_t In8(uint16_t port) override {
        // The -1 marks a read, so Note leaves out a value; the byte read is not part of the
        // record.
        Note("in", port, -1);
        return card_.at(port - base_)->In8(port);
    }
    void Out8(uint16_t port, uint8_t value) override {
        Note("out", port, value);
        card_.at(port - base_)->Out8(port, value);
    }
    void Out16(uint16_t port, uint16_t value) override {
        Note("out16", port, value);
        // Passed on as one 16-bit access, so that the card sees the same width as the player used.
        card_.at(port - base_)->Out16(port, value);
    }
    std::vector<std::string> accesses;

private:
    // Ports are noted relative to the base and in hex: with base 0x220, writing 0x4C to port 0x323
    // becomes "out 103 4c".
    void Note(const char* kind, uint16_t port, int value) {
        char text[32];
        if (value < 0)
            std::snprintf(text, sizeof text, "%s %x", kind, port - base_);
        else
            std::snprintf(text, sizeof text, "%s %x %x", kind, port - base_, value);
        accesses.push_back(text);
    }
    uint16_t base_;
    std::map<int, platform::PortDevice*> card_;
};

TEST(CardReset, ProbeAndResetMakeTheirDelaysAndClearingReads) {
    PlayerRig rig;
    rig.player.PlayerSetPort(0x220);
    AccessRecorder recorder(rig.machine.bus(), 0x220);
    ASSERT_TRUE(player::ProbePort(rig.player));
    // A delay is six reads of the base port. Their results do not matter, but their number and
    // place do, and a list of writes alone would not show one going missing.
    const std::vector<std::string> delay(6, "in 0");
    std::vector<std::string> expected = {"out 103 4c", "out 105 0"};
    expected.insert(expected.end(), delay.begin(), delay.end());
    expected.insert(expected.end(), {"out 103 4c", "out 105 1"});
    expected.insert(expected.end(), delay.begin(), delay.end());
    // The probe selects 0x4C again before reading it back, rather than counting on the selection
    // made before the delay.
    expected.insert(expected.end(), {"out 103 4c", "in 105"});
    EXPECT_EQ(recorder.accesses, expected);

    recorder.accesses.clear();
    player::ResetCard(rig.player);
    // The same three reads come twice in the reset, once before the voices are stopped and once
    // after, with the last of them ahead of the write of 7 to 0x4C.
    const std::vector<std::string> clear = {"out 103 41", "in 105",     "out 103 49",
                                            "in 105",     "out 103 8f", "in 105"};
    expected = {"out 103 41", "out 105 0", "out 103 45", "out 105 0", "out 103 49", "out 105 0", "in 6"};
    expected.insert(expected.end(), clear.begin(), clear.end());
    for (int v = 31; v >= 0; --v) {
        char select[16];
        // The voice is selected once for its two register writes; voice 31 gives "out 102 1f".
        std::snprintf(select, sizeof select, "out 102 %x", v);
        expected.insert(expected.end(), {select, "out 103 0", "out 105 3", "out 103 d", "out 105 3"});
    }
    expected.insert(expected.end(), clear.begin(), clear.end());
    expected.insert(expected.end(), {"out 103 4c", "out 105 7"});
    // Checked before the resize, which would otherwise fill up a list that is too short with empty
    // strings.
    ASSERT_GE(recorder.accesses.size(), expected.size());
    // InitVoices follows; its writes are pinned by the register trace.
    recorder.accesses.resize(expected.size());
    EXPECT_EQ(recorder.accesses, expected);
}

TEST(CardDram, CountsBanksOfTheCardsMemory) {
    const std::pair<uint32_t, int> cases[] = {
        {0, 0}, {0x40000, 1}, {0x80000, 2}, {0xC0000, 3}, {0x100000, 4}};
    // Sizes are multiples of the 0x40000-byte bank. With no bank at all InitCard must fail,
    // although the card itself answers at its port.
    for (auto [bytes, banks] : cases) {
        PlayerRig rig(CardAt(0x220, bytes));
        EXPECT_EQ(player::InitCard(rig.player), banks != 0) << bytes;
        EXPECT_EQ(rig.player.card.DramBanks, banks) << bytes;
        if (banks > 0) {
            // Looks at the first byte of the last bank counted, 0xC0000 for four banks, where init
            // leaves 0xFF.
            EXPECT_EQ(rig.machine.card()->DramByte(uint32_t(banks - 1) * 0x40000), 0xFF);
        }
    }
}

// Passes the DRAM port through to the card, except that one bank keeps nothing.
class DeadBank : public platform::PortDevice {
public:
    DeadBank(platform::gf1::Gf1Card& card, int bank) : card_(card), bank_(bank) {}
    // A dead bank reads 0xFF, the very value a good bank is left with after init, so the probe can
    // tell them apart only by also trying some other value.
    uint8_t In8(uint16_t) override { return Dead() ? 0xFF : card_.ReadPort8(platform::gf1::kDramPort); }
    void Out8(uint16_t, uint8_t value) override {
        if (!Dead()) card_.WritePort8(platform::gf1::kDramPort, value);
    }

private:
    // Register 0x44 holds the DRAM address from bit 16 up, and a bank spans 18 bits, hence the
    // shift by two: bank 2 is selected with 8, and 8 >> 2 = 2. It is read at each access, so the
    // answer follows the player's current address.
    bool Dead() const { return (card_.GlobalRegister(0x44) >> 2) == bank_; }
    platform::gf1::Gf1Card& card_;
    int bank_;
};

TEST(CardDram, CountStopsAtTheFirstFailingBank) {
    PlayerRig rig;
    DeadBank dead(*rig.machine.card(), 2);
    // Only the data port is taken over. The address writes still go straight to the card, which is
    // how they get into the trace.
    rig.machine.bus().Attach(0x220 + 0x107, &dead);
    rig.player.PlayerSetPort(0x220);
    EXPECT_EQ(player::ProbeDram(rig.player), 2);

    std::vector<Write> expected;
    // Three banks are addressed for a count of two: 0 and 1 pass, 2 is tried and fails, and bank 3
    // must not be touched.
    for (int bank = 0; bank < 3; ++bank) {
        expected.push_back({-1, 0x43, 0, 16});
        expected.push_back({-1, 0x44, 4 * bank});
    }
    EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), expected);
}

// The values expected for one highest channel: channelsUsed is that channel plus one and at least
// 1, activeVoices is the same but at least 14, and register0E is 0xC0 with voices - 1 in the low
// bits, so 21 voices give 0xC0 + 20 = 0xD4.
struct ChannelsCase {
    int highestOn;  // -1: every channel off
    int channelsUsed;
    int activeVoices;
    int outputRate;
    int register0E;
};

TEST(CardVoices, ActiveVoicesFollowTheHighestChannelOn) {
    // clang-format off
    const ChannelsCase cases[] = {
        {-1, 1, 14, 44100, 0xCD}, {0, 1, 14, 44100, 0xCD},  {13, 14, 14, 44100, 0xCD},
        {14, 15, 15, 41160, 0xCE}, {20, 21, 21, 29400, 0xD4}, {31, 32, 32, 19293, 0xDF},
    };
    // clang-format on
    for (const ChannelsCase& c : cases) {
        // Each case needs a fresh rig: a second count on the same player would first write the
        // stops for the voices of the count before.
        PlayerRig rig;
        rig.player.PlayerSetPort(0x220);
        for (int ch = 0; ch < 32; ++ch)
            rig.player.module.songHeader.channelSetting(ch) = uint8_t(ch == c.highestOn ? 0x40 : 0xC0);
        // Channels below the highest one on count even when they are off.
        player::CountChannelsUsed(rig.player);
        EXPECT_EQ(rig.player.card.ChannelsUsed, c.channelsUsed) << c.highestOn;
        EXPECT_EQ(rig.player.card.ActiveVoices, c.activeVoices) << c.highestOn;
        EXPECT_EQ(rig.player.card.OutputRate, c.outputRate) << c.highestOn;
        EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), (std::vector<Write>{{-1, 0x0E, c.register0E}}));
        EXPECT_EQ(rig.machine.card()->ActiveVoices(), c.activeVoices);
    }
}

TEST(CardVoices, NewVoiceCountFirstStopsTheVoicesOfTheOldOne) {
    PlayerRig rig;
    rig.player.PlayerSetPort(0x220);
    player::CountChannelsUsed(rig.player);  // all on: 32 voices
    rig.ClearTrace();
    // Only channel 0 stays on, which brings the count down to the minimum of 14 voices.
    for (int ch = 1; ch < 32; ++ch) rig.player.module.songHeader.channelSetting(ch) = 0xC0;
    player::CountChannelsUsed(rig.player);

    std::vector<Write> expected;
    // All 32 old voices are stopped, not just the 14 that remain. StopAllVoices reaches only
    // active voices, so once the count had dropped, voices 14 to 31 would be out of its reach.
    for (int v = 31; v >= 0; --v) {
        expected.push_back({v, 0x00, 3});
        expected.push_back({v, 0x0D, 3});
    }
    expected.push_back({-1, 0x0E, 0xCD});
    EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), expected);
}

TEST(CardVoices, PanRegisterTakesTheTopFiveBitsOfThePan) {
    // The register value is pan >> 3, so the low three bits are lost: 127 gives 15 and 128 gives
    // 16.
    const std::pair<uint8_t, int> cases[] = {{0, 0},    {7, 0},    {8, 1},   {64, 8},
                                             {127, 15}, {128, 16}, {255, 31}};
    for (auto [pan, reg] : cases) {
        PlayerRig rig;
        rig.player.PlayerSetPort(0x220);
        player::SetVoicePan(rig.player, 5, pan);
        EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), (std::vector<Write>{{5, 0x0C, reg}})) << int(pan);
    }
}

TEST(CardVoices, AllPansSetEveryVoiceFromItsChannelSetting) {
    PlayerRig rig;
    rig.player.PlayerSetPort(0x220);
    // Counted while every channel is still on. The settings below have the off bit 0x80 from
    // channel 16 up, and counting after them would give 16 voices instead of 32.
    player::CountChannelsUsed(rig.player);
    for (int ch = 0; ch < 32; ++ch) rig.player.module.songHeader.channelSetting(ch) = uint8_t(ch * 8);
    rig.ClearTrace();
    player::SetAllPans(rig.player);
    std::vector<Write> expected;
    // The off bit is not part of the pan.
    for (int v = 0; v < 32; ++v) expected.push_back({v, 0x0C, ((v * 8) & 0x7F) >> 3});
    EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), expected);
}

TEST(CardVoices, StopAllVoicesStopsOnlyTheActiveOnesFromTheTop) {
    PlayerRig rig;
    rig.player.PlayerSetPort(0x220);
    player::StopAllVoices(rig.player);  // nothing programmed yet
    EXPECT_TRUE(rig.trace.str().empty());

    // Channels 0 to 14 stay on, one more than the minimum of 14, so the voices stopped must follow
    // the count and not a fixed number.
    for (int ch = 15; ch < 32; ++ch) rig.player.module.songHeader.channelSetting(ch) = 0xC0;
    player::CountChannelsUsed(rig.player);  // 15 voices
    rig.ClearTrace();
    player::StopAllVoices(rig.player);
    std::vector<Write> expected;
    for (int v = 14; v >= 0; --v) {
        expected.push_back({v, 0x00, 3});
        expected.push_back({v, 0x0D, 3});
    }
    EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), expected);
}

}  // namespace
