// The envelope pass over the channels after each song tick: envelopes started by
// a note, fadeout after key off, pans written to the card only when they change,
// the automatic vibrato of a zone, and channels past the used ones left alone.
#include <gtest/gtest.h>

#include <vector>

#include "tests/engine/engine_rig.h"

namespace enginetest {
namespace {

using testsupport::ParseTrace;

// Follows envelopes, fades, pans and automatic vibrato through successive ticks. rig.Tick() runs
// SongTick first and EnvelopePass second, so a note or key off read from a row already affects the
// pass of that same tick. The tests write a zone and its envelope before the note that uses them,
// then collect one value per tick. The last test calls EnvelopePass directly, without starting a
// song.
TEST(EnvelopePass, NoteShowsPointZeroOnItsOwnTickThenFollowsTheEnvelope) {
    EngineRig rig(1, 4);
    rig.SetZone(1, 0, {.sample = 1, .highNote = 119, .volume = 65, .volumeFlags = 0xC0 | 2});
    rig.SetEnvelope(false, 2, {{0, 64}, {4, 0}});
    rig.SetCell(rig.AddPattern(3), 0, 0, Cell{49, 1});
    rig.Play();
    std::vector<int> levels;
    for (int i = 0; i < 6; ++i) {
        rig.Tick();
        // The level keeps a fraction in its low eight bits. From 64 to 0 over four ticks it falls
        // by 16 per tick.
        levels.push_back(rig.ch().volumeEnvelope.level >> 8);
    }
    EXPECT_EQ(levels, (std::vector<int>{64, 48, 32, 16, 0, 0}));
}

TEST(EnvelopePass, KeyOffReleasesTheSustainAndStartsTheFade) {
    EngineRig rig(1, 3);
    rig.SetZone(1, 0, {.sample = 1, .highNote = 119, .volume = 65, .volumeFlags = 0xC0, .fadeout = 0x4000});
    // Each point's first number counts ticks from the point before it, so the last point comes
    // four ticks after the start. The flags hold the envelope at point 1, level 64, until key off.
    rig.SetEnvelope(false, 0, {{0, 0}, {2, 64}, {2, 32}}, 0x10 | 1);
    uint8_t pattern = rig.AddPattern(3);
    rig.SetCell(pattern, 0, 0, Cell{49, 1});
    // At speed 3 row 2 begins with the seventh tick, where both lists change.
    rig.SetCell(pattern, 2, 0, Cell{player::KeyOff});
    rig.Play();
    std::vector<int> levels, fades;
    for (int i = 0; i < 11; ++i) {
        rig.Tick();
        levels.push_back(rig.ch().volumeEnvelope.level >> 8);
        fades.push_back(rig.ch().fadeVolume);
    }
    // After the release the level falls by (64 - 32) / 2 = 16 per tick and rests on the last
    // point.
    EXPECT_EQ(levels, (std::vector<int>{0, 32, 64, 64, 64, 64, 48, 32, 32, 32, 32}));
    // The fade loses 0x4000 per tick. 0x3FFF is less than one step, so it ends at 0 and does not
    // wrap.
    EXPECT_EQ(fades, (std::vector<int>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xBFFF, 0x7FFF, 0x3FFF,
                                       0, 0}));
}

TEST(EnvelopePass, PanIsWrittenOnlyWhenItChanges) {
    EngineRig rig(1, 8);
    rig.SetZone(1, 0, {.sample = 1, .highNote = 119, .volume = 65, .panFlags = 0x80 | 1});
    rig.SetEnvelope(true, 1, {{0, 32}, {2, 48}});
    rig.SetCell(rig.AddPattern(3), 0, 0, Cell{49, 1});
    rig.Play();
    std::vector<std::vector<int>> writes;
    for (int i = 0; i < 5; ++i) {
        // Emptying the trace first leaves only this tick's writes to parse.
        rig.ClearTrace();
        rig.Tick();
        std::vector<int> tick;
        for (const auto& line : ParseTrace(rig.trace.str())) {
            EXPECT_EQ(line.reg, 0x0C);
            EXPECT_EQ(line.voice, 0);
            tick.push_back(line.value);
        }
        writes.push_back(tick);
    }
    // The card gets the pan divided by 8: 64, 80 and 96 become 8, 10 and 12. Once the envelope
    // rests, nothing is written.
    EXPECT_EQ(writes, (std::vector<std::vector<int>>{{8}, {10}, {12}, {}, {}}));
    EXPECT_EQ(rig.ch().cardPan, 96);
}

TEST(EnvelopePass, PanSlideReachesTheCardOnTheSameTick) {
    EngineRig rig(2, 3);
    rig.SetCell(rig.AddPattern(3), 0, 1, Cell{49, 1, 0, 0x0E, 0x28});
    rig.Play();
    std::vector<int> pans;
    for (int i = 0; i < 3; ++i) {
        rig.Tick();
        pans.push_back(rig.ch(1).cardPan);
    }
    // The row tick does not slide; the two ticks after it add 8 each.
    EXPECT_EQ(pans, (std::vector<int>{64, 72, 80}));
    // Channel 0 had no instrument: its pan level 0 pulls it to the left.
    EXPECT_EQ(rig.ch(0).cardPan, 0);
}

TEST(EnvelopePass, AutomaticVibratoOfTheZone) {
    EngineRig rig(1, 8);
    rig.SetZone(1, 0,
                {.sample = 1,
                 .highNote = 119,
                 .volume = 65,
                 .vibratoRate = 64,
                 .vibratoDepth = 128,
                 .vibratoSweep = 0,
                 .vibratoWaveform = 2});
    rig.SetCell(rig.AddPattern(3), 0, 0, Cell{49, 1});
    rig.Play();
    std::vector<int> offsets;
    for (int i = 0; i < 4; ++i) {
        rig.Tick();
        offsets.push_back(rig.ch().autoVibOffset);
    }
    // Sweep 0 gives the full swing from the first tick. Four steps of 64 make one round of 256,
    // with two ticks on each side.
    EXPECT_EQ(offsets, (std::vector<int>{-127, 127, 127, -127}));
}

TEST(EnvelopePass, RunsWhileStoppedAndOnlyOverUsedChannels) {
    EngineRig rig(2, 3);
    // Channel 2 lies just past the two used ones and gets the same values, so its unchanged fields
    // prove that the pass stops in time.
    for (int c : {1, 2}) {
        rig.ch(c).fadeVolume = 100;
        rig.ch(c).fadeStep = 30;
        rig.ch(c).autoVibRate = 10;
    }
    player::EnvelopePass(rig.p);
    EXPECT_EQ(rig.ch(1).fadeVolume, 70);
    EXPECT_EQ(rig.ch(1).autoVibPosition, 10);
    EXPECT_EQ(rig.ch(2).fadeVolume, 100);
    EXPECT_EQ(rig.ch(2).autoVibPosition, 0);
}

}  // namespace
}  // namespace enginetest
