// Save and restore of every record a copy of the song holds: the machine's
// snapshot (with the card's state) and the player's records. Run, save, run on,
// restore, run on: the frames are the same, so a field that one list forgets is
// seen here. And the snapshot ring's read, which sums the levels in between.
#include <gtest/gtest.h>

#include <vector>

#include "lib/rig.h"
#include "player/snapshot.h"
#include "tests/support/large_modules.h"

namespace {

using libdmdl::Rig;

std::vector<int16_t> Render(Rig& rig, size_t frames) {
    std::vector<int16_t> out(2 * frames);
    rig.Machine().Run(frames, out.data());
    return out;
}

TEST(RoundTrip, RunSaveRunOnRestoreRunOnGivesTheSameFrames) {
    const auto module = std::make_shared<const std::vector<uint8_t>>(testsupport::BusyModule());
    Rig rig(module, {});
    ASSERT_TRUE(rig.Loaded());
    rig.Start();
    // Into the song and off any tick or row boundary: the tempo clock, the
    // sequencer and the card's ramps are all under way.
    Render(rig, 57321);
    const platform::MachineSnapshot machine = rig.Machine().SaveSnapshot();
    player::PlayerRecords records;
    player::SavePlayerRecords(rig.Player(), &records);
    const player::SnapshotRing::Carry carry = rig.Ring().SaveCarry();

    const std::vector<int16_t> first = Render(rig, 30000);
    rig.Machine().RestoreSnapshot(machine);
    player::RestorePlayerRecords(rig.Player(), records);
    rig.Ring().RestoreCarry(carry);
    const std::vector<int16_t> second = Render(rig, 30000);
    EXPECT_EQ(first, second);

    // Restored into a second load of the module, the copy plays on the same way.
    Rig other(module, {});
    ASSERT_TRUE(other.Loaded());
    other.Start();
    other.Machine().RestoreSnapshot(machine);
    player::RestorePlayerRecords(other.Player(), records);
    EXPECT_EQ(Render(other, 30000), first);
}

TEST(SnapshotRing, ReadTakesTheNewestAtOrBeforeTheFrameWithTheLevelsSinceTheLastShown) {
    const auto module = std::make_shared<const std::vector<uint8_t>>(testsupport::BusyModule());
    Rig rig(module, {});
    ASSERT_TRUE(rig.Loaded());
    rig.Machine().card()->SetVoiceLevelsEnabled(true);
    rig.Start();
    rig.Machine().Run(20000, nullptr);
    const player::SnapshotRing& ring = rig.Ring();
    ASSERT_GT(ring.Taken(), 10u);
    // Each interrupt's snapshot holds the levels since the one before it.
    auto entry = [&](uint64_t back) { return *ring.Entry(ring.Taken() - back); };
    struct Case {
        uint64_t frame;   // asked about
        uint64_t since;   // the last frame shown
        uint64_t newest;  // which snapshot (from the newest, 1) comes back
        uint64_t summed;  // how many snapshots' levels it sums
    };
    const uint64_t f1 = entry(1).frame, f2 = entry(2).frame, f3 = entry(3).frame, f5 = entry(5).frame;
    const Case cases[] = {
        {f1, f2, 1, 1},                            // one interrupt since the last shown
        {f1, f5, 1, 4},                            // four since
        {f1 - 1, f5, 2, 3},                        // a frame before the newest: the one before it
        {f2, f3, 2, 1},     {f1 + 100, f1, 1, 1},  // nothing new since: its own levels only
    };
    for (const Case& c : cases) {
        player::PlayerSnapshot got;
        ASSERT_TRUE(ring.Read(c.frame, c.since, &got));
        const player::PlayerSnapshot want = entry(c.newest);
        EXPECT_EQ(got.frame, want.frame);
        for (size_t ch = 0; ch < 32; ++ch) {
            uint64_t sum = 0;
            for (uint64_t k = 0; k < c.summed; ++k) sum += entry(c.newest + k).channels[ch].level;
            EXPECT_EQ(got.channels[ch].level, sum) << "channel " << ch << " frame " << c.frame;
        }
    }
    player::PlayerSnapshot none;
    EXPECT_FALSE(ring.Read(0, 0, &none));
}

}  // namespace
