#pragma once
// The tools' test song: orders of a 16-row pattern each at speed 3, 125 BPM (a song
// tick every 10 interrupts), so that each order lasts 48 ticks. A looped sine plays
// on channel 0 from the first row of pattern 0 and from row 8 of pattern 1.
#include <cmath>
#include <numbers>
#include <vector>

#include "tools/modulewriter/module_builder.h"

namespace testsupport {

using modulewriter::Bytes;
using modulewriter::Cell;
using modulewriter::ModuleBuilder;
using modulewriter::PackTrack;
using modulewriter::SongSpec;

inline ModuleBuilder SmallSong(std::vector<uint8_t> orders = {0, 1}, uint8_t restart = 0) {
    Bytes sine;
    for (int i = 0; i < 64; ++i)
        sine.push_back(uint8_t(int8_t(std::lround(100 * std::sin(2 * std::numbers::pi * i / 64)))));
    ModuleBuilder m(1);
    SongSpec song;
    song.speed = 3;
    song.bpm = 125;
    song.orders = orders;
    song.restartPosition = restart;
    song.channelSettings = SongSpec::FirstOn(4);
    std::vector<Cell> first(16), second(16);
    first[0] = Cell{49, 1, 0, 0, 0, 0};
    second[8] = Cell{61, 1, 0, 0, 0, 0};
    m.Song(song)
        .Patterns({{15, {1}}, {15, {2}}})
        .Tracks({PackTrack(first), PackTrack(second)})
        .Instruments({{1, "sine", {{.sample = 1, .highNote = 119}}}})
        .Samples({{.number = 1, .data = sine, .loopStart = 0, .loopLength = 64}});
    return m;
}

// Song ticks fall on interrupts 11, 21, 31, ...; the first row is read at the third
// tick. A song that is back at `tick` has played this long.
inline double SecondsToTick(int tick) { return (11 + 10 * tick) * 2385 / 1193182.0; }

}  // namespace testsupport
