// The front-ends' snapshot: filled by the timer interrupt while the audio thread
// runs the machine, read by the foreground under the interrupt lock.
#include "player/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/realtime_driver.h"
#include "tests/support/load_harness.h"
#include "tests/support/player_rig.h"
#include "tests/support/seed_modules.h"

namespace {

using namespace std::chrono_literals;

// The test's own thread runs the machine, one interrupt at a time, so each snapshot can be
// compared exactly with the engine state that the same interrupt left behind.
TEST(Snapshot, FollowsTheRowsTheSequencerReadsFrameByFrame) {
    testsupport::MemoryFile file;
    file.Fill(testsupport::SeedModules()[0].bytes);
    testsupport::PlayerRig rig;
    player::SnapshotRing ring;
    // The player gets only a pointer, so the ring has to stay alive for as long as the machine
    // runs interrupts.
    rig.player.snapshots = &ring;
    ASSERT_EQ(rig.player.PlayerLoadFile(file.path()), player::PlayerOk);
    ASSERT_TRUE(rig.player.PlayerStart());
    std::set<int> rows;
    for (int i = 0; i < 600; ++i) {
        rig.machine.RunInterrupts(1);
        player::PlayerSnapshot s;
        ASSERT_TRUE(player::ReadPlayerSnapshot(rig.player, rig.machine.FramesRun(), 0, &s));
        // The engine is read directly, without a lock, because no other thread runs the machine
        // here.
        const player::EngineState& e = rig.player.engine;
        ASSERT_EQ(s.frame, rig.machine.FramesRun());
        ASSERT_EQ(s.row, e.rowRead);
        ASSERT_EQ(s.orderPosition, e.orderRead);
        ASSERT_EQ(s.bpm, rig.player.module.songHeader.bpm());
        for (int c = 0; c < 32; ++c) ASSERT_EQ(s.channels[size_t(c)].volume, e.channels[size_t(c)].volume);
        // Order and row make one key, distinct while rows stay below 256: order 1, row 5 is 261.
        rows.insert(s.orderPosition * 256 + s.row);
        // An older frame finds the snapshot of its own interrupt.
        if (i > 10) {
            player::PlayerSnapshot old;
            // One frame before the newest snapshot can only be answered by an earlier one, hence
            // the strict comparison. By now at least eleven earlier interrupts have left theirs.
            ASSERT_TRUE(player::ReadPlayerSnapshot(rig.player, s.frame - 1, 0, &old));
            EXPECT_LT(old.frame, s.frame);
        }
    }
    // Without this, a song that stood still on one row would pass all the comparisons above.
    EXPECT_GT(rows.size(), 3u);
    player::PlayerSnapshot none;
    EXPECT_FALSE(player::ReadPlayerSnapshot(rig.player, 0, 0, &none)) << "nothing was taken before frame 0";
    rig.player.PlayerShutdown();
}

TEST(Snapshot, ReadWhileTheRealtimeDriverRunsTheMachine) {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    // The demo: a row every 120 ms of song all through.
    testsupport::PlayerRig rig;
    player::SnapshotRing ring;
    rig.player.snapshots = &ring;
    ASSERT_EQ(rig.player.PlayerLoadFile(DMDL_SOURCE_DIR "/demo/kobalund.mdl"), player::PlayerOk);
    ASSERT_TRUE(rig.player.PlayerStart());
    // Declared after the rig and the ring, so it is destroyed before both, also when an ASSERT
    // leaves the test early.
    platform::audio::RealtimeDriver driver(rig.machine);
    driver.Start();
    ASSERT_TRUE(driver.HasSound());
    uint64_t lastFrame = 0;
    std::set<int> rows;
    // Eight different rows span only 7 * 120 = 840 ms of song. The deadline turns a stalled song
    // into a failed check after the loop instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rows.size() < 8 && std::chrono::steady_clock::now() < deadline) {
        // The foreground writes to the ring while the interrupt fills it. The mask follows the
        // rows seen, so it changes as the song moves on: after three rows it is 3, bits 0 and 1.
        ring.SetMuteMask(uint32_t(rows.size()));
        player::PlayerSnapshot s;
        // No snapshot is not a failure here, since the first reads can come before the driver has
        // run an interrupt.
        if (!player::ReadPlayerSnapshot(rig.player, rig.machine.FramesRun(), lastFrame, &s)) continue;
        // The same frame may come back twice, but time must not run backwards.
        ASSERT_GE(s.frame, lastFrame);
        lastFrame = s.frame;
        rows.insert(s.orderPosition * 256 + s.row);
        // Far more often than a display looks, and not so often that the lock
        // leaves the audio thread no turn.
        std::this_thread::sleep_for(200us);
    }
    EXPECT_GE(rows.size(), 8u) << "the song did not move";
    driver.Stop();
    rig.player.PlayerShutdown();
}

// The driver's own threads against the foreground: machines swapped in and out,
// pause and resume, the position and the snapshots read, the card's frames tapped.
TEST(Snapshot, SwapPauseAndPositionWhileTheDeviceRuns) {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    ::setenv("SDL_DISKAUDIODELAY", "1", 1);
    const std::vector<testsupport::NamedBytes> seeds = testsupport::SeedModules();
    testsupport::MemoryFile fileA, fileB;
    fileA.Fill(seeds[0].bytes);
    fileB.Fill(seeds[1].bytes);
    testsupport::PlayerRig a, b;
    player::SnapshotRing ringA, ringB;
    a.player.snapshots = &ringA;
    b.player.snapshots = &ringB;
    ASSERT_EQ(a.player.PlayerLoadFile(fileA.path()), player::PlayerOk);
    ASSERT_EQ(b.player.PlayerLoadFile(fileB.path()), player::PlayerOk);
    // Both songs are started before the driver exists, so that either machine has something to
    // play when it is swapped in.
    ASSERT_TRUE(a.player.PlayerStart());
    ASSERT_TRUE(b.player.PlayerStart());
    const std::string tap = std::string(::testing::TempDir()) + "snapshot_tap.raw";
    {
        platform::audio::RealtimeDriver driver(a.machine);
        ASSERT_TRUE(driver.TapCardFrames(tap));
        driver.Start();
        ASSERT_TRUE(driver.HasSound());
        for (int i = 0; i < 24; ++i) {
            // The driver begins with a, and even turns take b, so every swap changes the machine,
            // the first one included.
            testsupport::PlayerRig& now = i % 2 ? a : b;
            driver.SwapMachine(now.machine);
            // Pausing goes by threes and swapping by twos, so six turns meet both machines paused
            // and running: b is paused at 0, a at 3. The last turn, 23, leaves the driver unpaused
            // for Stop.
            driver.SetPaused(i % 3 == 0);
            const auto until = std::chrono::steady_clock::now() + 15ms;
            while (std::chrono::steady_clock::now() < until) {
                player::PlayerSnapshot s;
                const double frame = driver.PlayingFrame();
                // Checked before the cast below, as converting a negative double to an unsigned
                // integer is undefined.
                ASSERT_GE(frame, 0);
                (void)player::ReadPlayerSnapshot(now.player, uint64_t(frame), 0, &s);
                std::this_thread::sleep_for(200us);
            }
        }
        driver.Stop();
    }
    // The driver has gone out of scope by now, so the tap is opened only after its writer is gone.
    std::FILE* f = std::fopen(tap.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    EXPECT_GT(std::ftell(f), 0) << "nothing was tapped";
    std::fclose(f);
    std::remove(tap.c_str());
    a.player.PlayerShutdown();
    b.player.PlayerShutdown();
}

}  // namespace
