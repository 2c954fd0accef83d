// The song's length as the tools compute it, against songs whose length is known by
// construction.
#include "tools/common/song_length.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/tools/small_song.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SecondsToTick;
using testsupport::SmallSong;

// The process id in the name keeps test processes that run at the same time off each other's
// files. Within one process the same name gives the same path, and the caller removes the file. A
// failed write is recorded but does not stop the test.
std::string WriteSong(const testsupport::ModuleBuilder& m, const std::string& name) {
    const fs::path path =
        fs::temp_directory_path() / ("dmdl_length_" + std::to_string(::getpid()) + "_" + name);
    EXPECT_TRUE(m.WriteFile(path.string()));
    return path.string();
}

TEST(SongLength, OnePassEndsWhereTheSongIsBackWithTheLeadingRowPlayedOut) {
    struct Case {
        std::vector<uint8_t> orders;
        uint8_t restart;
        // The first row is read at tick 2 and each order lasts 48 ticks, so two orders are back at
        // tick 98: (11 + 980) * 2385 / 1193182, about 1.981 seconds.
        int backAtTick;
        uint8_t loopOrder;
    };
    const Case cases[] = {
        {{0, 1}, 0, 2 + 96, 0},
        {{0}, 0, 2 + 48, 0},
        {{1, 0, 1}, 0, 2 + 144, 0},  // a pattern played again at another position is no return
        {{0, 1}, 1, 2 + 96, 1},      // the order list restarts at position 1
    };
    for (const Case& c : cases) {
        const std::string path = WriteSong(SmallSong(c.orders, c.restart), "song.mdl");
        player::PlayerError load{};
        const auto length = tools::ComputeSongLength(path, {}, &load);
        // Removed before the ASSERT, so that a song that fails to load leaves no file behind.
        fs::remove(path);
        ASSERT_TRUE(length) << int(load);
        EXPECT_TRUE(length->loops);
        EXPECT_EQ(length->loopOrder, c.loopOrder);
        // 44100 frames a second; both tolerances below come to one frame.
        const double rate = 617400.0 / 14;
        EXPECT_NEAR(length->seconds, SecondsToTick(c.backAtTick), 1 / rate) << c.orders.size();
        EXPECT_NEAR(double(length->frames), SecondsToTick(c.backAtTick) * rate, 1.0);
        EXPECT_EQ(tools::DescribeLength(*length), "plays " + tools::FormatLength(length->seconds) +
                                                      ", then loops to order " + std::to_string(c.loopOrder));
    }
}

TEST(SongLength, PassesStartAndTheTenMinuteCap) {
    const std::string path = WriteSong(SmallSong({0, 1, 0}), "passes.mdl");
    tools::SongMachine two(path, {});
    ASSERT_TRUE(two.Loaded());
    const tools::SongPlan plan = two.Loaded() ? tools::PlanSong(two, 2, -1) : tools::SongPlan{};
    ASSERT_EQ(plan.passes.size(), 2u);
    // Three positions each pass; the second starts with position 0's first row.
    const double threeOrders = 144 * 10 * 2385 / 1193182.0;
    EXPECT_EQ(plan.passes[0].loopOrder, 0);
    // Only the first pass holds the 31 interrupts before the first row: 1471 interrupts against
    // 1440 for the second, about 2.940 and 2.878 seconds.
    EXPECT_NEAR(plan.passes[0].seconds, SecondsToTick(2 + 144), 1e-4);
    EXPECT_NEAR(plan.passes[1].seconds, threeOrders, 1e-4);
    EXPECT_EQ(plan.endFrame, plan.passes[0].frames + plan.passes[1].frames);

    tools::SongMachine later(path, {});
    const tools::SongPlan started = tools::PlanSong(later, 1, 1);
    ASSERT_TRUE(started.startFound);
    // The start counts from the song's beginning, so position 1 lies at tick 50, interrupt 511,
    // about 1.021 seconds. The pass counts from that start and is three whole orders.
    EXPECT_NEAR(double(started.startFrame) / (617400.0 / 14), SecondsToTick(2 + 48), 1e-4);
    EXPECT_NEAR(started.passes[0].seconds, threeOrders, 1e-4) << "positions 1, 2 and 0, then 1 again";
    EXPECT_EQ(started.passes[0].loopOrder, 1);

    tools::SongMachine missing(path, {});
    EXPECT_FALSE(tools::PlanSong(missing, 1, 7).startFound);
    fs::remove(path);

    // One 64-row pattern at speed 255 and 32 BPM lasts over 21 minutes.
    testsupport::SongSpec slow;
    slow.speed = 255;
    slow.bpm = 32;
    // A pattern is given by its last row, so 63 means 64 rows: 64 * 255 = 16320 ticks of about 78
    // ms, or 1275 seconds.
    const std::string slowPath = WriteSong(SmallSong().Song(slow).Patterns({{63, {1}}}), "slow.mdl");
    player::PlayerError load{};
    const auto length = tools::ComputeSongLength(slowPath, {}, &load);
    fs::remove(slowPath);
    ASSERT_TRUE(length) << int(load);
    EXPECT_FALSE(length->loops);
    EXPECT_DOUBLE_EQ(length->seconds, 600);
    EXPECT_EQ(tools::DescribeLength(*length), "does not loop within 10:00");
}

}  // namespace
