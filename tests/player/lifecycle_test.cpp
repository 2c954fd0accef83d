// The entry points and the lifecycle: what each load failure returns and gives
// back, what a successful load holds, and what start, stop, rewind and shutdown
// change.
#include <gtest/gtest.h>

#include <functional>

#include "player/engine/engine.h"
#include "tests/support/player_rig.h"
#include "tests/support/temp_file.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using modulewriter::ModuleBuilder;
using testsupport::ParseTrace;
using testsupport::PlayerRig;
using testsupport::TempFile;
using testsupport::Write;
using testsupport::Writes;

// What the machine shows of the player while nothing is loaded.
void ExpectNothingHeld(PlayerRig& rig, const std::string& what) {
    EXPECT_EQ(rig.machine.dos().BlocksOwned(), 0) << what;
    EXPECT_EQ(rig.machine.ems().OpenHandles(), 0) << what;
    EXPECT_EQ(rig.machine.ems().AllocatedPages(), 0u) << what;
    EXPECT_EQ(rig.machine.dos().OpenFiles(), 0) << what;
    EXPECT_EQ(rig.machine.memory().ReadVector(8), rig.machine.BiosTimerHandler()) << what;
    // The PC timer takes a divisor of 0 as 65536, the BIOS rate of about 18.2 interrupts a second.
    EXPECT_EQ(rig.machine.timer().RawDivisor(), 0) << what;
    // Must be clear between loads, or a later load by name would be taken for one from a handle.
    EXPECT_EQ(rig.player.handleGiven, 0) << what;
}

TEST(PlayerLifecycle, EntriesBeforeAnyLoadFailAndTouchNothing) {
    PlayerRig rig;
    // Values other than zero, so that an entry which reset the sequencer in spite of failing would
    // show.
    rig.player.engine.sequencer.row = 9;
    rig.player.engine.sequencer.orderPosition = 3;
    EXPECT_FALSE(rig.player.PlayerRewind());
    EXPECT_FALSE(rig.player.PlayerStart());
    EXPECT_FALSE(rig.player.PlayerStop());
    EXPECT_FALSE(rig.player.PlayerShutdown());
    EXPECT_TRUE(rig.trace.str().empty());
    EXPECT_EQ(rig.player.engine.sequencer.row, 9);
    EXPECT_EQ(rig.player.engine.sequencer.orderPosition, 3);
    EXPECT_EQ(rig.player.engine.sequencer.playMode, player::PlayStopped);
    ExpectNothingHeld(rig, "before any load");
    EXPECT_EQ(rig.player.initialised, 0);
}

struct FailureCase {
    const char* what;
    // Changes the configuration before the rig is built from it; cases where only the file is at
    // fault leave it alone.
    std::function<void(platform::MachineConfig&)> configure;
    Bytes file;
    player::PlayerError code;
    bool missing = false;  // the name given is not that of the file
};

// A version 1 module without chunks. It loads with PlayerOk on a default machine, so in the cases
// below that use it the failure comes from the configuration or the file name.
Bytes SignatureOnly() { return ModuleBuilder(1).Build(); }

TEST(PlayerLifecycle, EveryLoadFailureGivesItsCodeAndGivesBackEverything) {
    // clang-format off
    const FailureCase cases[] = {
        {"no card", [](platform::MachineConfig& c) { c.cardPresent = false; }, SignatureOnly(),
         player::PlayerSoundDevice},
        {"card without memory", [](platform::MachineConfig& c) { c.card.dramBytes = 0; }, SignatureOnly(),
         player::PlayerSoundDevice},
        {"card outside the scan", [](platform::MachineConfig& c) { c.card.basePort = 0x280; }, SignatureOnly(),
         player::PlayerSoundDevice},
        {"no EMS driver", [](platform::MachineConfig& c) { c.emsPresent = false; }, SignatureOnly(),
         player::PlayerMemory},
        {"EMS 3.2", [](platform::MachineConfig& c) { c.emsVersion = 0x32; }, SignatureOnly(), player::PlayerMemory},
        {"too little memory", [](platform::MachineConfig& c) { c.conventionalKb = 160; }, SignatureOnly(),
         player::PlayerMemory},
        {"no EMS pages", [](platform::MachineConfig& c) { c.emsPages = 0; }, SignatureOnly(), player::PlayerMemory},
        {"EMS allocation fails", [](platform::MachineConfig& c) { c.faults.emsFunctions = 1u << 3; },
         SignatureOnly(), player::PlayerMemory},
        {"missing file", [](platform::MachineConfig&) {}, SignatureOnly(), player::PlayerLoadError, true},
        {"open fails", [](platform::MachineConfig& c) { c.faults.dosOpen = 0; }, SignatureOnly(),
         player::PlayerLoadError},
        {"short file", [](platform::MachineConfig&) {}, {'D', 'M', 'D', 'L'}, player::PlayerLoadError},
        {"wrong signature", [](platform::MachineConfig&) {}, ModuleBuilder(1).Signature("DMDM").Build(),
         player::PlayerLoadError},
        {"version 2", [](platform::MachineConfig&) {}, ModuleBuilder(2).Build(), player::PlayerLoadError},
        {"read fails", [](platform::MachineConfig& c) { c.faults.dosRead = 0; }, SignatureOnly(),
         player::PlayerLoadError},
        {"PA without TR", [](platform::MachineConfig&) {}, ModuleBuilder(1).Chunk("PA", {0}).Build(),
         player::PlayerLoadError},
        {"IS without SA", [](platform::MachineConfig&) {}, ModuleBuilder(1).Chunk("IS", {0}).Build(),
         player::PlayerLoadError},
    };
    // clang-format on
    for (const FailureCase& c : cases) {
        // Each case gets its own machine and player, so nothing held after one failure can hide in
        // the next.
        platform::MachineConfig config;
        c.configure(config);
        PlayerRig rig(config);
        // Taken once the rig stands and before the load, so the comparison below covers just what
        // the load took and gave back.
        const uint32_t freeBefore = rig.machine.dos().LargestFreeParagraphs();
        TempFile file(c.file);
        // The file exists in each case; the missing one is asked for under a name that differs
        // from it.
        const std::string name = c.missing ? file.path() + ".missing" : file.path();
        EXPECT_EQ(rig.player.PlayerLoadFile(name.c_str()), c.code) << c.what;
        ExpectNothingHeld(rig, c.what);
        EXPECT_EQ(rig.player.initialised, 0) << c.what;
        EXPECT_EQ(rig.machine.dos().LargestFreeParagraphs(), freeBefore) << c.what;
        // A failed load leaves the player as if none had been tried, so start still refuses.
        EXPECT_FALSE(rig.player.PlayerStart()) << c.what;
    }
}

TEST(PlayerLifecycle, LoadHoldsTheInstrumentHalfAndTheTimerUntilShutdown) {
    PlayerRig rig;
    // Counted in paragraphs of 16 bytes: 64 KB are 0x1000 of them, and the arena header is one
    // more, which makes the 0x1001 expected after the load.
    const uint32_t freeBefore = rig.machine.dos().LargestFreeParagraphs();
    TempFile file(SignatureOnly());
    ASSERT_EQ(rig.player.PlayerLoadFile(file.c_str()), player::PlayerOk);
    EXPECT_EQ(rig.player.initialised, 1);
    EXPECT_EQ(rig.machine.dos().BlocksOwned(), 1);
    EXPECT_EQ(rig.machine.dos().OpenFiles(), 0);
    // Only the 64 KB of the InstrumentTable stay, with one arena header.
    EXPECT_EQ(rig.machine.dos().LargestFreeParagraphs(), freeBefore - 0x1001);
    EXPECT_EQ(rig.machine.memory().ReadVector(8), rig.player.timerHandler);
    // The timer's 1193182 Hz clock divided by 2385 gives about 500.3 interrupts a second.
    EXPECT_EQ(rig.machine.timer().RawDivisor(), 2385);
    // Bit 1 of Mix Control turns the line out off: 1 after the load leaves it on, and 3 after the
    // shutdown has it off.
    EXPECT_EQ(rig.machine.card()->MixControl(), 1);
    // The loader dropped the probe pattern; this module has none.
    EXPECT_EQ(rig.player.store.patternCount, 0);
    // With no patterns to keep, no EMS handle stays open, although the load needs a working EMS
    // driver.
    EXPECT_EQ(rig.machine.ems().OpenHandles(), 0);

    // The player's handler is on the vector from the load on, before any start. Running it here
    // shows that shutdown still puts back the BIOS handler, the divisor and the memory afterwards.
    rig.machine.RunInterrupts(100);
    EXPECT_TRUE(rig.player.PlayerShutdown());
    ExpectNothingHeld(rig, "after shutdown");
    EXPECT_EQ(rig.machine.card()->MixControl(), 3);
    EXPECT_EQ(rig.machine.dos().LargestFreeParagraphs(), freeBefore);

    // A new load works again after the shutdown, at the port the first one found.
    ASSERT_EQ(rig.player.PlayerLoadFile(file.c_str()), player::PlayerOk);
    EXPECT_EQ(rig.player.card.CardBasePort, 0x220);
    EXPECT_TRUE(rig.player.PlayerShutdown());
}

TEST(PlayerLifecycle, LoadFromAHandleLeavesTheHandleOpen) {
    PlayerRig rig;
    // Filler ahead of the module: the load has to begin at the handle's current position, since at
    // offset 0 it would meet 0xAB bytes in place of the signature.
    Bytes contents(1000, 0xAB);
    Bytes module = SignatureOnly();
    contents.insert(contents.end(), module.begin(), module.end());
    TempFile file(contents);
    uint16_t handle = 0;
    ASSERT_TRUE(rig.machine.dos().Open(file.c_str(), &handle));
    uint32_t at = 0;
    // Origin 0 counts from the start of the file, so the handle stands on the module's first byte.
    ASSERT_TRUE(rig.machine.dos().Seek(handle, 0, 1000, &at));
    EXPECT_EQ(rig.player.PlayerLoadHandle(handle), player::PlayerOk);
    EXPECT_EQ(rig.machine.dos().OpenFiles(), 1);
    EXPECT_EQ(rig.player.handleGiven, 0);
    // A seek that succeeds shows the handle still works after the load; the open file count alone
    // would not tell which file is open.
    EXPECT_TRUE(rig.machine.dos().Seek(handle, 0, 0, &at));
    EXPECT_TRUE(rig.player.PlayerShutdown());
    // The caller opened the file, so shutdown leaves it open too, and the close below is the
    // caller's.
    EXPECT_EQ(rig.machine.dos().OpenFiles(), 1);
    EXPECT_TRUE(rig.machine.dos().Close(handle));
}

TEST(PlayerLifecycle, FailedHandleLoadLetsTheNextLoadOpenByName) {
    PlayerRig rig;
    TempFile file(SignatureOnly());
    uint16_t handle = 0;
    ASSERT_TRUE(rig.machine.dos().Open(file.c_str(), &handle));
    rig.player.PlayerSetPort(0x300);  // nothing answers there
    EXPECT_EQ(rig.player.PlayerLoadHandle(handle), player::PlayerSoundDevice);
    // The failure path has to clear the flag as well, so that the next PlayerLoadFile opens the
    // name it is given.
    EXPECT_EQ(rig.player.handleGiven, 0);
    EXPECT_EQ(rig.machine.dos().OpenFiles(), 1);

    // The port set above stays in force until it is changed, so the card's real one has to be set
    // before the second load.
    rig.player.PlayerSetPort(0x220);
    EXPECT_EQ(rig.player.PlayerLoadFile(file.c_str()), player::PlayerOk);
    // Opened and closed its own file; the caller's handle is untouched.
    EXPECT_EQ(rig.machine.dos().OpenFiles(), 1);
    EXPECT_TRUE(rig.player.PlayerShutdown());
    EXPECT_TRUE(rig.machine.dos().Close(handle));
}

// The card's view of a whole run with a key already waiting: load, start, stop,
// shutdown.
TEST(PlayerLifecycle, TraceShowsResetVoiceSetUpAndActiveVoicesInOrder) {
    // No interrupts are run here, so the writes come from the four entry points alone and their
    // order is fixed.
    PlayerRig rig;
    TempFile file(SignatureOnly());
    ASSERT_EQ(rig.player.PlayerLoadFile(file.c_str()), player::PlayerOk);
    ASSERT_TRUE(rig.player.PlayerStart());
    ASSERT_TRUE(rig.player.PlayerStop());
    ASSERT_TRUE(rig.player.PlayerShutdown());

    // Five writes a voice, 160 in all, from voice 0 up: ramp rate, volume 0x7000, frequency 0,
    // then the low and high halves of the position. The order counts, because the whole list is
    // compared.
    std::vector<Write> initVoices;
    for (int v = 0; v < 32; ++v) {
        initVoices.push_back({v, 0x06, 0x3F});
        initVoices.push_back({v, 0x09, 0x7000, 16});
        initVoices.push_back({v, 0x01, 0, 16});
        initVoices.push_back({v, 0x0B, 0, 16});
        initVoices.push_back({v, 0x0A, 0, 16});
    }
    // Sets the two stop bits of the voice control and the ramp control, from voice 31 down, the
    // other way round from the set-up.
    std::vector<Write> stopVoices;
    for (int v = 31; v >= 0; --v) {
        stopVoices.push_back({v, 0x00, 3});
        stopVoices.push_back({v, 0x0D, 3});
    }
    auto append = [](std::vector<Write>& to, const std::vector<Write>& more) {
        to.insert(to.end(), more.begin(), more.end());
    };

    // Detection at 0x220 (0x210 is empty), then the reset.
    std::vector<Write> expected = {{-1, 0x4C, 0}, {-1, 0x4C, 1}, {-1, 0x41, 0}, {-1, 0x45, 0}, {-1, 0x49, 0}};
    append(expected, stopVoices);
    // Reset released, DACs on and the card's interrupts enabled. The voices are stopped before
    // this and set up after it.
    expected.push_back({-1, 0x4C, 7});
    append(expected, initVoices);
    // Register 0x43 takes the low 16 bits of a memory address and 0x44 the bits above them, so 4 *
    // bank stands for 0x00000, 0x40000, 0x80000 and 0xC0000: steps of 256 KB.
    for (int bank = 0; bank < 4; ++bank) {
        expected.push_back({-1, 0x43, 0, 16});
        expected.push_back({-1, 0x44, 4 * bank});
    }
    // The song header of program start: every channel on, 32 voices.
    expected.push_back({-1, 0x0E, 0xDF});
    // Start and stop each write the same pair, set-up and then stopping; shutdown only stops the
    // voices.
    append(expected, initVoices);  // start
    append(expected, stopVoices);
    append(expected, initVoices);  // stop
    append(expected, stopVoices);
    append(expected, stopVoices);  // shutdown

    const auto lines = ParseTrace(rig.trace.str());
    EXPECT_EQ(Writes(lines), expected);
    // The count moves only with interrupts, and none ran.
    for (const auto& line : lines) EXPECT_EQ(line.interrupt, 0u);
}

class LoadedPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        modulewriter::SongSpec song;
        // Three entries, so that the tests can put the song at order positions 1 and 2.
        song.orders = {0, 0, 0};
        song.bpm = 150;
        file_ = std::make_unique<TempFile>(ModuleBuilder(1).Song(song).Build());
        ASSERT_EQ(rig.player.PlayerLoadFile(file_->c_str()), player::PlayerOk);
    }
    // Expects the shutdown to succeed, so a test in this class has to end with the player loaded.
    void TearDown() override { EXPECT_TRUE(rig.player.PlayerShutdown()); }

    PlayerRig rig;
    std::unique_ptr<TempFile> file_;
};

TEST_F(LoadedPlayerTest, StartClearsTheChannelsAndPlaysFromRowZero) {
    player::SequencerState& seq = rig.player.engine.sequencer;
    // The second pass starts a player that is already playing; it has to give the same result as
    // starting a stopped one.
    for (int pass = 0; pass < 2; ++pass) {
        seq.orderPosition = 2;
        seq.row = 17;
        seq.tick = 2;
        // Channel 31 is the last one, so a clear that ended early would leave its value standing.
        rig.player.engine.channels[4].sampleStart = 0x1234;
        rig.player.engine.channels[31].fadeVolume = 0x8000;
        // Start takes the pattern from the order entry it stands on, here entry 2, which is why
        // currentPattern is expected to be 0.
        rig.player.module.songHeader.order(2) = 0;
        ASSERT_TRUE(rig.player.PlayerStart()) << pass;
        EXPECT_EQ(seq.playMode, player::PlaySong);
        EXPECT_EQ(seq.row, 0);
        EXPECT_EQ(seq.orderPosition, 2);
        EXPECT_EQ(seq.tick, 2);  // the running tick count goes on
        EXPECT_EQ(seq.currentPattern, 0);
        EXPECT_EQ(rig.player.engine.channels[4].sampleStart, 0u);
        EXPECT_EQ(rig.player.engine.channels[31].fadeVolume, 0);
    }
}

TEST_F(LoadedPlayerTest, StopKeepsTheSongPosition) {
    ASSERT_TRUE(rig.player.PlayerStart());
    player::SequencerState& seq = rig.player.engine.sequencer;
    seq.orderPosition = 1;
    seq.row = 30;
    rig.player.engine.channels[0].period = 428;
    rig.player.engine.channels[0].volume = 200;
    // A field that stop leaves as it is, set beside two that it clears.
    rig.player.engine.channels[0].rate = 8363;
    ASSERT_TRUE(rig.player.PlayerStop());
    EXPECT_EQ(seq.playMode, player::PlayStopped);
    EXPECT_EQ(seq.orderPosition, 1);
    EXPECT_EQ(seq.row, 30);
    EXPECT_EQ(rig.player.engine.channels[0].period, 0);
    EXPECT_EQ(rig.player.engine.channels[0].volume, 0);
    // Stop clears the period and the volume but not the whole channel record, so the rate is still
    // there.
    EXPECT_EQ(rig.player.engine.channels[0].rate, 8363u);
}

TEST_F(LoadedPlayerTest, RewindGoesBackToTheSongStartAndReprogramsTheCard) {
    // Each field gets a value that differs from its reset value, except rowAdvance, which is 0
    // before and after.
    player::SequencerState& seq = rig.player.engine.sequencer;
    seq.orderPosition = 2;
    seq.row = 12;
    seq.tick = 3;
    seq.arpeggioStep = 2;
    seq.loopCount = 1;
    seq.loopRow = 5;
    seq.patternDelay = 4;
    seq.vibratoWaveform = 2;
    seq.tremoloWaveform = 1;
    seq.rowAdvance = 0;
    seq.breakRow = 7;
    rig.player.engine.channels[2].period = 999;
    rig.player.module.songHeader.bpm() = 125;  // as an effect would have set it
    // The 0x80 bit switches a channel off, which leaves channels 0 to 14 on. The 16 in the low
    // bits comes out as pan 2 in the writes expected below.
    for (int ch = 15; ch < 32; ++ch) rig.player.module.songHeader.channelSetting(ch) = 0x80 | 16;
    // Drops the writes of the load, so the comparison at the end sees the rewind's alone.
    rig.ClearTrace();

    ASSERT_TRUE(rig.player.PlayerRewind());
    EXPECT_EQ(seq.orderPosition, 0);
    EXPECT_EQ(seq.row, 0);
    EXPECT_EQ(seq.tick, 0);
    EXPECT_EQ(seq.arpeggioStep, 0);
    EXPECT_EQ(seq.loopCount, 0);
    // The loop row goes to 0xFFFF and not to 0, because 0 is itself a row of the pattern.
    EXPECT_EQ(seq.loopRow, 0xFFFF);
    EXPECT_EQ(seq.patternDelay, 0);
    EXPECT_EQ(seq.vibratoWaveform, 0);
    EXPECT_EQ(seq.tremoloWaveform, 0);
    EXPECT_EQ(seq.rowAdvance, 0);
    // Rewind does not touch the break row, nor the channel's period checked next.
    EXPECT_EQ(seq.breakRow, 7);
    EXPECT_EQ(rig.player.engine.channels[2].period, 999);
    EXPECT_EQ(seq.playMode, player::PlayStopped);
    // A tenth of 2^32: 125 BPM means 50 ticks a second, against about 500 timer interrupts. The
    // rewind thus goes by the tempo now in the header, not by the 150 the file was built with.
    EXPECT_EQ(rig.player.engine.tempo.tempoIncrement.load(), 0x19999999u);

    std::vector<Write> expected;
    // Pans are written from voice 0 up, then the voices are stopped from 31 down, and the voice
    // count comes last.
    for (int v = 0; v < 32; ++v) expected.push_back({v, 0x0C, v < 15 ? 8 : 2});
    for (int v = 31; v >= 0; --v) {
        expected.push_back({v, 0x00, 3});
        expected.push_back({v, 0x0D, 3});
    }
    // The register holds the voice count less one, with the top two bits set: 15 voices give 0xC0
    // | 14 = 0xCE.
    expected.push_back({-1, 0x0E, 0xCE});
    EXPECT_EQ(Writes(ParseTrace(rig.trace.str())), expected);
    // The GF1 shares 617400 voice steps a second among its active voices, and 617400 / 15 = 41160.
    EXPECT_EQ(rig.player.card.OutputRate, 41160);
}

TEST_F(LoadedPlayerTest, ShutdownWhilePlayingLeavesThePlayModeForTheNextLoad) {
    ASSERT_TRUE(rig.player.PlayerStart());
    ASSERT_TRUE(rig.player.PlayerShutdown());
    // Neither the shutdown nor the load that follows resets the play mode, so after the second
    // load the player is in PlaySong without a call to start.
    EXPECT_EQ(rig.player.engine.sequencer.playMode, player::PlaySong);
    // This load also gives TearDown a loaded player to shut down.
    ASSERT_EQ(rig.player.PlayerLoadFile(file_->c_str()), player::PlayerOk);
    EXPECT_EQ(rig.player.engine.sequencer.playMode, player::PlaySong);
}

}  // namespace
