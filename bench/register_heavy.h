/*
 * Describes a fixed song by formula alone, so each call describes the same module. Cells become 64
 * packed tracks, the two patterns refer to those tracks by number, and the cells name four
 * instruments that each play the sample with their own number. These numbers start at 1 and must
 * stay in step with the loops that create the parts.
 */
#pragma once
// The register-heavy module of the render benchmarks: 32 channels, a new note on
// every channel on every row at speed 3 and 150 BPM, 16-bit looped samples. The
// native render benchmark and the web binding's benchmark (bench/web) play it.
#include <cmath>
#include <vector>

#include "tools/modulewriter/module_builder.h"

namespace benchmodules {

using modulewriter::Cell;

inline modulewriter::ModuleBuilder RegisterHeavyModule() {
    modulewriter::SongSpec song;
    song.speed = 3;
    song.bpm = 150;
    song.globalVolume = 128;
    song.orders = {0, 1};
    for (int c = 0; c < 32; ++c) song.channelSettings[size_t(c)] = uint8_t((c * 4) & 0x7F);
    std::vector<modulewriter::Bytes> tracks;
    for (int k = 0; k < 2; ++k) {
        for (int c = 0; c < 32; ++c) {
            std::vector<Cell> cells(64);
            for (int r = 0; r < 64; ++r) {
                // Notes stay within 25 to 84 and instruments within 1 to 4: k = 1, c = 2, r = 3
                // gives note 57 and instrument 2.
                cells[size_t(r)] =
                    Cell{uint8_t(25 + (c * 7 + r * 5 + k * 3) % 60), uint8_t(1 + (c + r) % 4), 0, 0, 0, 0};
            }
            tracks.push_back(modulewriter::PackTrack(cells));
        }
    }
    std::vector<modulewriter::PatternSpec> patterns(2);
    for (int k = 0; k < 2; ++k) {
        // Numbers follow the order in which the tracks were pushed: k = 1, c = 0 is track 33, the
        // entry at index 32.
        for (int c = 0; c < 32; ++c) patterns[size_t(k)].tracks.push_back(uint16_t(1 + k * 32 + c));
    }
    std::vector<modulewriter::InstrumentSpec> instruments;
    std::vector<modulewriter::SampleSpec> samples;
    for (int i = 0; i < 4; ++i) {
        instruments.push_back({uint8_t(i + 1), "heavy", {{.sample = uint8_t(i + 1), .highNote = 119}}});
        modulewriter::Bytes data;
        const int period = 40 + 13 * i;
        for (int n = 0; n < 8000; ++n) {
            const auto v = int16_t(std::lround(9000 * std::sin(2 * 3.14159265358979 * n / period)));
            // Low byte first: -2 is stored as FE, FF.
            data.push_back(uint8_t(v));
            data.push_back(uint8_t(uint16_t(v) >> 8));
        }
        samples.push_back(
            {.number = uint8_t(i + 1), .data = data, .loopStart = 1000, .loopLength = 6000, .flags = 0x01});
    }
    modulewriter::ModuleBuilder m(1);
    m.Song(song).Patterns(patterns).Tracks(tracks).Instruments(instruments).Samples(samples);
    return m;
}

}  // namespace benchmodules
