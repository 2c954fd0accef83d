// A small module built here, loaded and played on the virtual PC: the pitch of its
// notes and the time between them are measured from the card's line out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "tests/support/audio_measure.h"
#include "tests/support/player_rig.h"
#include "tests/support/temp_file.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using testsupport::Side;

constexpr int kCycle = 100;                                  // samples per cycle of the sine
constexpr double kRowSeconds = 6 * 10 / (1193182.0 / 2385);  // speed 6 at 125 BPM: 10 interrupts a tick

modulewriter::Bytes SineCycles(int cycles) {
    modulewriter::Bytes data;
    for (int i = 0; i < cycles * kCycle; ++i)
        data.push_back(uint8_t(int8_t(std::lround(100 * std::sin(2 * std::numbers::pi * i / kCycle)))));
    return data;
}

// Channel 0 of one 16-row pattern: a note at row 0, key off at row 4, a note an
// octave up at row 8, key off at row 12.
modulewriter::Bytes TwoNoteModule(uint8_t firstNote, uint8_t secondNote) {
    std::vector<modulewriter::Cell> rows(16);
    rows[0] = {.note = firstNote, .instrument = 1};
    rows[4] = {.note = 255};
    rows[8] = {.note = secondNote, .instrument = 1};
    rows[12] = {.note = 255};
    modulewriter::SongSpec song;
    song.speed = 6;
    song.bpm = 125;
    song.globalVolume = 255;
    song.channelSettings = modulewriter::SongSpec::FirstOn(1);
    song.orders = {0};
    // A loop that ends before the sample's end is exactly its length long.
    modulewriter::Bytes sine = SineCycles(21);
    return modulewriter::ModuleBuilder(1)
        .Song(song)
        .Patterns({{15, {1}}})
        .Tracks({modulewriter::PackTrack(rows)})
        .Instruments({{1, "sine", {{.sample = 1, .highNote = 119, .fadeout = 0xFFFF}}}})
        .Samples({{.number = 1, .data = sine, .c4Rate = 44100, .loopStart = 0, .loopLength = 20 * kCycle}})
        .Build();
}

struct Render {
    std::vector<double> left;
    double rateHz = 0;
};

Render Play(const modulewriter::Bytes& module, double seconds) {
    testsupport::TempFile file(module);
    testsupport::PlayerRig rig;
    EXPECT_EQ(rig.player.PlayerLoadFile(file.c_str()), player::PlayerOk);
    EXPECT_TRUE(rig.player.PlayerStart());
    Render r;
    r.rateHz = rig.machine.OutputRateHz();
    std::vector<int16_t> stereo(size_t(seconds * r.rateHz) * 2);
    rig.machine.Run(stereo.size() / 2, stereo.data());
    r.left = testsupport::SideOf(stereo, Side::Left);
    return r;
}

// First frame at or after `from` whose level passes the threshold.
size_t Onset(const std::vector<double>& x, size_t from, double threshold = 2000) {
    for (size_t i = from; i < x.size(); ++i)
        if (std::fabs(x[i]) > threshold) return i;
    return x.size();
}

std::vector<double> Window(const std::vector<double>& x, size_t from, size_t frames) {
    return {x.begin() + long(from), x.begin() + long(std::min(x.size(), from + frames))};
}

TEST(Render, NotesSoundAtTheirPitchAndRowsKeepTheTempo) {
    Render r = Play(TwoNoteModule(49, 61), 2.4);
    ASSERT_EQ(r.rateHz, 44100.0);
    const size_t first = Onset(r.left, 0);
    ASSERT_LT(first, size_t(0.5 * r.rateHz)) << "the first note is heard";
    const size_t second = Onset(r.left, first + size_t(6 * kRowSeconds * r.rateHz));
    ASSERT_LT(second, r.left.size());

    const double rows = double(second - first) / r.rateHz / kRowSeconds;
    EXPECT_NEAR(rows, 8.0, 0.01);

    const size_t window = size_t(0.3 * r.rateHz);
    // Note 49 plays the sample at its own rate: 44100 / 100; note 61 an octave up.
    EXPECT_NEAR(testsupport::ZeroCrossingHz(Window(r.left, first + 2000, window), r.rateHz), 441.0, 0.3);
    EXPECT_NEAR(testsupport::ZeroCrossingHz(Window(r.left, second + 2000, window), r.rateHz), 882.0, 0.3);

    // Key off with a full fadeout: quiet until the next note.
    const size_t offAt = first + size_t(4 * kRowSeconds * r.rateHz) + 1500;
    EXPECT_GT(testsupport::Rms(Window(r.left, first + 2000, window)), 3000);
    EXPECT_LT(testsupport::Rms(Window(r.left, offAt, size_t(2.5 * kRowSeconds * r.rateHz))), 200);
}

TEST(Render, LowerNotePlaysAnOctaveDown) {
    Render r = Play(TwoNoteModule(37, 25), 2.4);
    const size_t first = Onset(r.left, 0);
    const size_t second = Onset(r.left, first + size_t(6 * kRowSeconds * r.rateHz));
    const size_t window = size_t(0.3 * r.rateHz);
    const double f37 = 441.0 * 3421 / 6841;
    const double f25 = 441.0 * 3421 / 13682;
    EXPECT_NEAR(testsupport::ZeroCrossingHz(Window(r.left, first + 2000, window), r.rateHz), f37, 0.5);
    EXPECT_NEAR(testsupport::ZeroCrossingHz(Window(r.left, second + 2000, window), r.rateHz), f25, 0.5);
}

}  // namespace
