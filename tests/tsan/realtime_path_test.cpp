// The foreground against the audio thread: the machine runs from a second thread,
// taking frames as the audio callback does, while the foreground loads, starts,
// rewinds, stops and shuts down again and again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

    // Waits until the audio thread has delivered n more timer interrupts.
    bool WaitInterrupts(uint64_t n) {
        const uint64_t target = machine_.InterruptsDelivered() + n;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (machine_.InterruptsDelivered() < target) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    static constexpr size_t kFrames = 128;
    platform::Machine& machine_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> checksum_{0};
    std::thread thread_;
};

TEST(RealtimePath, LoadStartRewindStopShutdownWhileTheAudioThreadRuns) {
    testsupport::PlayerRig rig;
    const testsupport::Holdings start = testsupport::HoldingsOf(rig.machine);
    const std::vector<testsupport::NamedBytes> seeds = testsupport::SeedModules();
    testsupport::MemoryFile full;
    full.Fill(seeds[0].bytes);
    testsupport::MemoryFile other;
    other.Fill(seeds[1].bytes);
    {
        AudioThread audio(rig.machine);
        for (int cycle = 0; cycle < 16; ++cycle) {
            ASSERT_EQ(rig.player.PlayerLoadFile(cycle % 2 ? other.path() : full.path()), player::PlayerOk)
                << "cycle " << cycle;
            ASSERT_TRUE(rig.player.PlayerStart());
            ASSERT_TRUE(audio.WaitInterrupts(40)) << "the audio thread stalled";
            ASSERT_TRUE(rig.player.PlayerRewind());
            ASSERT_TRUE(audio.WaitInterrupts(5));
            ASSERT_TRUE(rig.player.PlayerStop());
            ASSERT_TRUE(audio.WaitInterrupts(3));
            ASSERT_TRUE(rig.player.PlayerStart());
            ASSERT_TRUE(audio.WaitInterrupts(7));
            // Every other cycle shuts down while the song plays.
            if (cycle % 2) {
                ASSERT_TRUE(rig.player.PlayerStop());
            }
            ASSERT_TRUE(rig.player.PlayerShutdown());
            ASSERT_TRUE(audio.WaitInterrupts(1));
        }
    }
    EXPECT_EQ(testsupport::Difference(start, testsupport::HoldingsOf(rig.machine)), "");
    EXPECT_EQ(rig.machine.InterruptsMissed(), 0u);
}

}  // namespace
