// The foreground against the audio thread: the machine runs from a second thread,
// taking frames as the audio callback does, while the foreground loads, starts,
// rewinds, stops and shuts down again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/audio/realtime_driver.h"
#include "tests/support/load_harness.h"
#include "tests/support/player_rig.h"
#include "tests/support/seed_modules.h"

namespace {

using namespace std::chrono_literals;

class AudioThread {
public:
    explicit AudioThread(platform::Machine& machine) : machine_(machine) {
        machine_.SetThreaded(true);
        thread_ = std::thread([this] {
            std::vector<int16_t> frames(2 * kFrames);
            while (!stop_.load()) {
                machine_.Run(kFrames, frames.data());
                // Every frame is read, as a device would.
                int32_t sum = 0;
                for (int16_t s : frames) sum += s;
                checksum_.fetch_add(uint32_t(sum), std::memory_order_relaxed);
            }
        });
    }
    ~AudioThread() {
        stop_.store(true);
        thread_.join();
        machine_.SetThreaded(false);
    }

private:
    static constexpr size_t kFrames = 128;
    platform::Machine& machine_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> checksum_{0};
    std::thread thread_;
};

// Waits until the machine, run from another thread, has delivered n more timer
// interrupts; false if it stalls.
bool WaitInterrupts(platform::Machine& machine, uint64_t n) {
    const uint64_t target = machine.InterruptsDelivered() + n;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (machine.InterruptsDelivered() < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Loads, starts, rewinds, stops and shuts down again and again while something
// else runs the machine; every other cycle shuts down while the song plays.
void Cycles(testsupport::PlayerRig& rig, int cycles) {
    const std::vector<testsupport::NamedBytes> seeds = testsupport::SeedModules();
    testsupport::MemoryFile full;
    full.Fill(seeds[0].bytes);
    testsupport::MemoryFile other;
    other.Fill(seeds[1].bytes);
    platform::Machine& m = rig.machine;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_EQ(rig.player.PlayerLoadFile(cycle % 2 ? other.path() : full.path()), player::PlayerOk)
            << "cycle " << cycle;
        ASSERT_TRUE(rig.player.PlayerStart());
        ASSERT_TRUE(WaitInterrupts(m, 40)) << "the audio thread stalled";
        ASSERT_TRUE(rig.player.PlayerRewind());
        ASSERT_TRUE(WaitInterrupts(m, 5));
        ASSERT_TRUE(rig.player.PlayerStop());
        ASSERT_TRUE(WaitInterrupts(m, 3));
        ASSERT_TRUE(rig.player.PlayerStart());
        ASSERT_TRUE(WaitInterrupts(m, 7));
        if (cycle % 2) {
            ASSERT_TRUE(rig.player.PlayerStop());
        }
        ASSERT_TRUE(rig.player.PlayerShutdown());
        ASSERT_TRUE(WaitInterrupts(m, 1));
    }
}

TEST(RealtimePath, LoadStartRewindStopShutdownWhileTheAudioThreadRuns) {
    testsupport::PlayerRig rig;
    const testsupport::Holdings start = testsupport::HoldingsOf(rig.machine);
    {
        AudioThread audio(rig.machine);
        Cycles(rig, 16);
    }
    EXPECT_EQ(testsupport::Difference(start, testsupport::HoldingsOf(rig.machine)), "");
    EXPECT_EQ(rig.machine.InterruptsMissed(), 0u);
}

// The same through the real-time driver and SDL's disk device, which asks for
// frames as fast as it can take them.
TEST(RealtimePath, LoadStartRewindStopShutdownThroughTheRealtimeDriver) {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    testsupport::PlayerRig rig;
    const testsupport::Holdings start = testsupport::HoldingsOf(rig.machine);
    {
        platform::audio::RealtimeDriver driver(rig.machine);
        driver.Start();
        ASSERT_TRUE(driver.HasSound());
        Cycles(rig, 8);
        driver.Stop();
    }
    EXPECT_EQ(testsupport::Difference(start, testsupport::HoldingsOf(rig.machine)), "");
}

// The render thread, the device's callback and the foreground: machines queued at
// end frames, jumps with fades, swaps, pause, and the heard position read, while SDL's
// disk device takes frames as fast as it can.
TEST(RealtimePath, QueueJumpSwapAndPauseWhileTheRenderThreadRuns) {
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    ::setenv("SDL_DISKAUDIODELAY", "0", 1);
    std::vector<std::unique_ptr<platform::Machine>> machines;
    for (int i = 0; i < 6; ++i) machines.push_back(std::make_unique<platform::Machine>());
    platform::audio::RealtimeDriver driver(*machines[0],
                                           platform::audio::RealtimeDriver::WithoutDevice::Wait);
    driver.SetEndFrame(20000);
    driver.QueueNext(*machines[1], 40000);
    driver.Start();
    ASSERT_TRUE(driver.HasSound());
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)driver.Playing();
            (void)driver.PlayingFrame();
            (void)driver.Drained();
            std::this_thread::sleep_for(100us);
        }
    });
    using Splice = platform::audio::RealtimeDriver::Splice;
    for (int i = 0; i < 30; ++i) {
        platform::Machine& m = *machines[size_t(2 + i % 4)];
        switch (i % 5) {
            case 0: driver.SwapMachine(m, Splice::Fade, m.FramesRun() + 30000); break;
            case 1: driver.Jump([] {}, Splice::Fade); break;
            case 2: driver.QueueNext(m, m.FramesRun() + 5000); break;
            case 3: driver.SetPaused(i % 2 == 0); break;
            default: driver.SwapMachine(m, Splice::Cut); break;
        }
        std::this_thread::sleep_for(5ms);
    }
    driver.SetPaused(false);
    driver.Stop();
    done.store(true);
    reader.join();
}

}  // namespace
