// The tempo clock and the timer interrupt's schedule: which interrupts are song
// ticks, which run the two voice-output phases, and when the previous handler runs.
#include <gtest/gtest.h>

#include <string>

#include "player/card/card_access.h"
#include "player/engine/engine.h"
#include "tests/support/player_rig.h"

namespace {

using testsupport::PlayerRig;

// Compares the tempo arithmetic with exact fixed-point values, then runs the installed handler one
// simulated interrupt at a time and notes what each did as a letter. The arithmetic gives a
// fraction of a tick per interrupt, scaled by 2^32; a song tick happens whenever adding it to the
// accumulator carries. Install has to come before Step or Schedule, because it brings up the card
// and sets the clock to known counts. The schedule tests then read the letters, or the counters
// directly, to see how ticks, voice output and chaining share the interrupts.
uint32_t TempoFor(PlayerRig& rig, uint8_t bpm) {
    rig.player.module.songHeader.bpm() = bpm;
    player::SetTempo(rig.player);
    return rig.player.engine.tempo.tempoIncrement.load();
}

TEST(TempoClock, IncrementForTellingTempos) {
    // clang-format off
    const std::pair<uint8_t, uint32_t> cases[] = {
        {0, 0},           {1, 0},           {2, 0},           {3, 0x0083126E},  {125, 0x19999999},
        {126, 0x19999999}, {127, 0x19999999}, {128, 0x1A1CAC08}, {255, 0x34395810},
    };
    // clang-format on
    PlayerRig rig;
    for (auto [bpm, increment] : cases) EXPECT_EQ(TempoFor(rig, bpm), increment) << int(bpm);
}

TEST(TempoClock, IncrementIsWholeTicksPer500InterruptsForEveryTempo) {
    PlayerRig rig;
    for (int bpm = 0; bpm < 256; ++bpm) {
        // The inner division drops its remainder before scaling, so neighbouring tempos share an
        // increment: 125, 126 and 127 give 50 ticks per 500 interrupts, and 50 x 2^32 / 500 is
        // 0x19999999. At 2 the quotient is 4 / 5 = 0, at 3 it is 1.
        const uint64_t ticksPer500 = uint64_t(2 * bpm / 5);
        EXPECT_EQ(TempoFor(rig, uint8_t(bpm)), uint32_t((ticksPer500 << 32) / 500)) << bpm;
    }
}

TEST(TempoClock, TempoChangeKeepsTheTickPhase) {
    PlayerRig rig;
    rig.player.engine.tempo.tempoAccumulator = 0x12345678;
    TempoFor(rig, 200);
    EXPECT_EQ(rig.player.engine.tempo.tempoAccumulator, 0x12345678u);
}

// Installs the timer on its own and classifies each interrupt after it by what
// the records show: T a song tick (the accumulator carried), U the voice update
// (the count was set back outside a song tick), R the ramp-down (the count at 4).
class TimerScheduleTest : public ::testing::Test {
protected:
    void Install(uint8_t bpm) {
        rig.player.PlayerSetPort(0x220);
        ASSERT_TRUE(player::InitCard(rig.player));
        player::CountChannelsUsed(rig.player);  // the voice output divides by the output rate
        rig.player.module.songHeader.bpm() = bpm;
        player::InstallTimer(rig.player);
    }
    char Step() {
        const player::TempoClock& clock = rig.player.engine.tempo;
        const uint32_t before = clock.tempoAccumulator;
        rig.machine.RunInterrupts(1);
        // One addition is less than 2^32, so a smaller value afterwards can only mean a carry.
        // This check has to come first: a song tick sets sinceTick to 0 as well and would
        // otherwise read as U.
        if (clock.tempoAccumulator < before) return 'T';
        if (clock.sinceTick == 0) return 'U';
        if (clock.sinceTick == 4) return 'R';
        return '.';
    }
    std::string Schedule(int interrupts) {
        std::string out;
        for (int i = 0; i < interrupts; ++i) out += Step();
        return out;
    }

    PlayerRig rig;
};

TEST_F(TimerScheduleTest, InstallProgramsTheTimerVectorAndOutput) {
    const platform::FarPtr bios = rig.machine.memory().ReadVector(8);
    rig.player.engine.channels[3].period = 500;
    rig.player.engine.channels[3].volume = 60;
    rig.player.engine.channels[3].rate = 8363;
    Install(125);
    EXPECT_EQ(rig.machine.memory().ReadVector(8), rig.player.timerHandler);
    EXPECT_EQ(rig.player.engine.tempo.oldTimerVector, bios);
    EXPECT_EQ(rig.machine.timer().RawDivisor(), 2385);
    EXPECT_EQ(rig.machine.card()->MixControl(), 1);
    // Twenty is past the counts at which the voice phases run, so neither runs before the first
    // song tick.
    EXPECT_EQ(rig.player.engine.tempo.sinceTick, 20);
    EXPECT_EQ(rig.player.engine.tempo.chainCountdown, 55);
    EXPECT_EQ(rig.player.engine.tempo.tempoAccumulator, 0u);
    EXPECT_EQ(rig.player.engine.channels[3].period, 0);
    EXPECT_EQ(rig.player.engine.channels[3].volume, 0);
    EXPECT_EQ(rig.player.engine.channels[3].rate, 8363u);

    rig.machine.RunInterrupts(3);
    player::RemoveTimer(rig.player);
    EXPECT_EQ(rig.machine.memory().ReadVector(8), bios);
    EXPECT_EQ(rig.machine.timer().RawDivisor(), 0);
    EXPECT_EQ(rig.machine.card()->MixControl(), 3);
}

TEST_F(TimerScheduleTest, SongTickEveryTenthInterruptAt125Bpm) {
    Install(125);
    // Ten additions of 0x19999999 stay below 2^32: the 11th interrupt is the first tick.
    EXPECT_EQ(Schedule(41), "..........T"
                            "...RU...RT"
                            "...RU...RT"
                            "...RU...RT");
}

TEST_F(TimerScheduleTest, SongTickTakesPrecedenceOverTheVoiceOutput) {
    Install(255);  // a tick every fifth interrupt or sooner
    const std::string schedule = Schedule(2000);
    // 0x34395810 is 0.204 of a tick: four additions reach 0.816 and the fifth carries. Ticks are
    // four or five interrupts apart, so the update due at the fifth never gets its turn.
    EXPECT_EQ(schedule.substr(0, 5), "....T");
    EXPECT_EQ(schedule.find('U'), std::string::npos);
    EXPECT_NE(schedule.find("T...RT"), std::string::npos);
}

// Looks at the stretch from each T to the next and counts those without a U. Interrupts before the
// first T are ignored, and the last T is left out because its stretch is cut off.
int TicksWithoutVoiceUpdate(const std::string& schedule, int* ticks) {
    int missed = 0;
    *ticks = 0;
    for (size_t at = schedule.find('T'); at != std::string::npos;) {
        const size_t next = schedule.find('T', at + 1);
        if (next == std::string::npos) break;
        ++*ticks;
        if (schedule.substr(at, next - at).find('U') == std::string::npos) ++missed;
        at = next;
    }
    return missed;
}

TEST_F(TimerScheduleTest, EveryTickIsFollowedByItsVoiceUpdateUpTo209Bpm) {
    // 2 x 209 / 5 = 83 ticks per 500 interrupts is one every 6.02, never fewer than six apart, so
    // the update five after a tick fits.
    Install(209);
    int ticks = 0;
    EXPECT_EQ(TicksWithoutVoiceUpdate(Schedule(5000), &ticks), 0);
    EXPECT_GT(ticks, 800);
}

TEST_F(TimerScheduleTest, SomeTicksLoseTheirVoiceUpdateFrom210Bpm) {
    // 84 ticks per 500 interrupts is one every 5.95, so now and then a tick falls on the fifth
    // interrupt and replaces the update.
    Install(210);
    int ticks = 0;
    const int missed = TicksWithoutVoiceUpdate(Schedule(5000), &ticks);
    // About one tick in twenty comes five interrupts after the one before.
    EXPECT_GT(missed, ticks / 30);
    EXPECT_LT(missed, ticks / 10);
}

TEST_F(TimerScheduleTest, NoSongTickBelow3Bpm) {
    Install(2);
    const std::string schedule = Schedule(600);
    EXPECT_EQ(schedule.find('T'), std::string::npos);
    EXPECT_EQ(rig.player.engine.tempo.sinceTick, 620);
}

TEST_F(TimerScheduleTest, UploadHoldsTheClockButNotTheChain) {
    Install(125);
    Schedule(5);
    rig.player.card.UploadBusy = 1;
    rig.machine.RunInterrupts(100);
    EXPECT_EQ(rig.player.engine.tempo.sinceTick, 25);
    EXPECT_EQ(rig.player.engine.tempo.tempoAccumulator, 5u * 0x19999999);
    // The chain runs at interrupts 55 and 82 and is next due at 109, so 4 remain after 105.
    EXPECT_EQ(rig.player.engine.tempo.chainCountdown, 55 + 27 + 27 - 105);
    rig.player.card.UploadBusy = 0;
    // Five additions came before the hold; the sixth from here is the eleventh in all, the one
    // that carries.
    EXPECT_EQ(Schedule(6), ".....T");
}

TEST_F(TimerScheduleTest, PreviousHandlerRunsAfter55ThenEvery27Interrupts) {
    Install(125);
    platform::Memory& memory = rig.machine.memory();
    const uint32_t start = memory.Read32(platform::Memory::kBiosTickCounter);
    // Interrupts since the install -> BIOS ticks counted.
    const std::pair<int, uint32_t> cases[] = {{54, 0},  {55, 1},  {81, 1},   {82, 2},
                                              {108, 2}, {109, 3}, {1000, 36}};
    int run = 0;
    for (auto [interrupts, ticks] : cases) {
        // The cases are running totals, so only the difference is run. 1000 is itself a chaining
        // interrupt: 55 + 35 x 27, the 36th.
        rig.machine.RunInterrupts(uint64_t(interrupts - run));
        run = interrupts;
        EXPECT_EQ(memory.Read32(platform::Memory::kBiosTickCounter) - start, ticks) << interrupts;
    }
}

}  // namespace
