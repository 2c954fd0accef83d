// The modules the speed benchmarks measure are what they claim: the largest module
// loads whole and fills the card, the busy song keeps all 32 voices sounding; and
// a song renders to the same frames whatever the size of the runs that take them.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/large_modules.h"
#include "tests/support/load_harness.h"
#include "tests/support/player_rig.h"

namespace {

TEST(LargeModules, MaximalModuleLoadsEveryPatternAndFillsTheCard) {
    testsupport::PlayerRig rig;
    const testsupport::Holdings before = testsupport::HoldingsOf(rig.machine);
    testsupport::MemoryFile file;
    file.Fill(testsupport::MaximalModule());
    ASSERT_EQ(rig.player.PlayerLoadFile(file.path()), player::PlayerOk);
    EXPECT_EQ(rig.player.store.patternCount, 255);
    for (int bank = 0; bank < 4; ++bank)
        EXPECT_EQ(rig.player.card.BankFill[size_t(bank)], uint32_t(bank < 3 ? 64 : 63) * 4094)
            << "bank " << bank;
    for (int s = 0; s < 255; ++s)
        ASSERT_EQ(rig.player.module.sampleTable[size_t(s)].length(), 4094u) << "sample " << s + 1;
    ASSERT_TRUE(rig.player.PlayerShutdown());
    EXPECT_EQ(testsupport::Difference(before, testsupport::HoldingsOf(rig.machine)), "");
}

TEST(LargeModules, BusySongKeepsAll32VoicesSounding) {
    testsupport::PlayerRig rig;
    testsupport::MemoryFile file;
    file.Fill(testsupport::BusyModule());
    ASSERT_EQ(rig.player.PlayerLoadFile(file.path()), player::PlayerOk);
    ASSERT_TRUE(rig.player.PlayerStart());
    for (int second = 0; second < 4; ++second) {
        rig.machine.RunInterrupts(500);
        for (int v = 0; v < 32; ++v) {
            EXPECT_EQ(rig.machine.card()->VoiceRegister8(v, 0x00) & 0x03, 0) << "voice " << v << " stopped";
            EXPECT_GT(rig.machine.card()->VoiceRegister16(v, 0x09), 0x6000) << "voice " << v << " silent";
        }
    }
    EXPECT_EQ(rig.player.card.ChannelsUsed, 32);
}

// The machine renders the card's frames only when something reaches the card or a
// run ends; frames taken one at a time are rendered at once. Both must agree, also
// across a rewind and a stop from the foreground.
TEST(LargeModules, FramesAreTheSameWhateverTheRunSizes) {
    auto render = [](std::initializer_list<size_t> sizes) {
        testsupport::PlayerRig rig;
        testsupport::MemoryFile file;
        file.Fill(testsupport::BusyModule());
        EXPECT_EQ(rig.player.PlayerLoadFile(file.path()), player::PlayerOk);
        rig.player.PlayerStart();
        std::vector<int16_t> all;
        size_t runs = 0;
        for (int part = 0; part < 3; ++part) {
            for (size_t total = 0; total < 9000;) {
                const size_t n = std::min<size_t>(std::data(sizes)[runs++ % sizes.size()], 9000 - total);
                std::vector<int16_t> out(2 * n);
                rig.machine.Run(n, out.data());
                all.insert(all.end(), out.begin(), out.end());
                total += n;
            }
            if (part == 0) rig.player.PlayerRewind();
            if (part == 1) rig.player.PlayerStop();
        }
        return all;
    };
    const std::vector<int16_t> single = render({1});
    const std::vector<int16_t> mixed = render({4096, 3, 777, 64});
    ASSERT_EQ(single.size(), 2u * 27000);
    ASSERT_EQ(mixed.size(), single.size());
    size_t differ = 0;
    for (size_t i = 0; i < single.size(); ++i) differ += single[i] != mixed[i];
    EXPECT_EQ(differ, 0u);
    size_t loud = 0;
    for (int16_t s : single) loud += s > 1000 || s < -1000;
    EXPECT_GT(loud, single.size() / 4) << "the song is heard";
}

}  // namespace
