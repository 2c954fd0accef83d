/*
 * Builds two synthetic modules in memory from fixed arithmetic, so the same arguments give the
 * same bytes on each run. Both functions gather specs in local vectors, hand them to a
 * ModuleBuilder and return what Build gives. The parts refer to each other only by number:
 * patterns name tracks, counted from 1 in the order they were pushed, cells name instruments, and
 * zones name samples and envelope slots. A change to one loop's order or range therefore has to be
 * followed in the loops that use its numbers.
 */
#include "tests/support/large_modules.h"

namespace testsupport {

using modulewriter::Cell;
using modulewriter::InstrumentSpec;
using modulewriter::ModuleBuilder;
using modulewriter::PackTrack;
using modulewriter::PatternSpec;
using modulewriter::SampleSpec;
using modulewriter::SongSpec;

using modulewriter::Bytes;
using modulewriter::EnvelopeSpec;

namespace {

constexpr int kPatterns = 255;
constexpr int kInstruments = 255;
constexpr int kSamples = 255;
// What fits in the II chunk's 65,535 bytes after the count: 236 x (34 + 16 x 14) +
// 19 x (34 + 15 x 14) = 65,524.
constexpr int kFullInstruments = 236;

// Adds a pseudo-random step of -10 to 10 to a running value for each byte. The seed comes from n
// alone, and its unsigned arithmetic may wrap freely.
Bytes SampleBody(int n, int bytes) {
    Bytes b(static_cast<size_t>(bytes));
    uint32_t seed = uint32_t(n) * 2654435761u;
    int value = 0;
    for (int i = 0; i < bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        // A wandering wave: mostly short deltas, now and then long ones.
        value += int((seed >> 16) % 21) - 10;
        if ((seed >> 8) % 64 == 0) value = -value;
        // The clamp keeps the value within a signed byte, so the cast below cannot wrap: -128 with
        // a step of -10 and a flip gives 138, stored as 127.
        value = value > 127 ? 127 : value < -128 ? -128 : value;
        b[size_t(i)] = uint8_t(int8_t(value));
    }
    return b;
}

// The loop nibbles hold the end point above the start point: 0x41 loops from point 4, the last of
// five, back to point 1, and 0x20 runs over all three pan points.
std::array<EnvelopeSpec, 2> Envelope(uint8_t slot) {
    EnvelopeSpec volume{.slot = slot,
                        .points = {{0, 64}, {3, 40}, {5, 64}, {7, 20}, {9, 50}},
                        .envelopeFlags = 0x20,
                        .loopPoints = 0x41};
    EnvelopeSpec pan{
        .slot = slot, .points = {{0, 32}, {6, 0}, {6, 64}}, .envelopeFlags = 0x20, .loopPoints = 0x20};
    return {volume, pan};
}

}  // namespace

Bytes MaximalModule(MaximalParts parts) {
    SongSpec song;
    song.orders.clear();
    for (int k = 0; k < kPatterns; ++k) song.orders.push_back(uint8_t(k));
    ModuleBuilder m(1);
    m.Song(song);

    if (parts.patterns) {
        std::vector<PatternSpec> patterns;
        std::vector<Bytes> tracks;
        for (int k = 0; k < kPatterns; ++k) {
            PatternSpec p{63, std::vector<uint16_t>(32)};
            for (int c = 0; c < 32; ++c) {
                // Read before this channel's track is pushed, size() + 1 is the number that track
                // will get: pattern 1, channel 0 gets 33. The highest, 8,160, fits in 16 bits.
                p.tracks[size_t(c)] = uint16_t(tracks.size() + 1);
                std::vector<Cell> cells(64);
                for (int r = 0; r < 64; ++r) {
                    // The added 1 keeps note, instrument and volume above zero, so no cell is
                    // empty. Pattern 1, channel 2, row 3 gives x = 186: note 67, instrument 187,
                    // volume 187, parameters 186 and 23.
                    const int x = k * 131 + c * 17 + r * 7;
                    cells[size_t(r)] = Cell{uint8_t(1 + x % 120), uint8_t(1 + x % kInstruments),
                                            uint8_t(1 + x % 255), uint8_t(0x41),
                                            uint8_t(x),           uint8_t(x >> 3)};
                }
                tracks.push_back(PackTrack(cells));
            }
            patterns.push_back(p);
        }
        m.Patterns(patterns).Tracks(tracks);
    }

    if (parts.instruments) {
        std::vector<InstrumentSpec> instruments;
        for (int i = 0; i < kInstruments; ++i) {
            InstrumentSpec ins{uint8_t(i + 1), "instrument", {}};
            // A 237th instrument with 16 zones would add 14 bytes and make 65,538, too many for
            // the chunk. The last zone ends at 119 either way, after 105 or 98, so highNote keeps
            // rising.
            const int zones = i < kFullInstruments ? 16 : 15;
            for (int z = 0; z < zones; ++z)
                ins.zones.push_back({.sample = uint8_t(1 + (i + z) % kSamples),
                                     .highNote = uint8_t(z == zones - 1 ? 119 : 7 * (z + 1)),
                                     .volumeFlags = uint8_t(0xC0 | (z % 64)),
                                     .panFlags = uint8_t(0x80 | (i % 64)),
                                     .fadeout = 0x0400,
                                     .vibratoRate = 6,
                                     .vibratoDepth = 12});
            instruments.push_back(ins);
        }
        std::vector<EnvelopeSpec> volume, pan;
        for (uint8_t slot = 0; slot < 64; ++slot) {
            auto [v, p] = Envelope(slot);
            volume.push_back(v);
            pan.push_back(p);
        }
        m.Instruments(instruments).VolumeEnvelopes(volume).PanEnvelopes(pan);
    }

    if (parts.samples) {
        std::vector<SampleSpec> samples;
        // n has to stay wider than a byte: a uint8_t would wrap from 255 to 0 and the loop would
        // not end.
        for (int n = 1; n <= kSamples; ++n) {
            const bool wide = n % 2 == 0;
            samples.push_back({.number = uint8_t(n),
                               .data = SampleBody(n, kMaximalSampleBytes),
                               .loopStart = 0,
                               .loopLength = uint32_t(kMaximalSampleBytes),
                               .flags = uint8_t(wide ? 0x01 | 0x08 : 0x04)});
        }
        m.Samples(samples);
    }
    return m.Build();
}

Bytes BusyModule() {
    SongSpec song;
    song.speed = 3;
    song.bpm = 125;
    song.globalVolume = 255;
    song.orders = {0, 1, 0, 1};
    for (int c = 0; c < 32; ++c) song.channelSettings[size_t(c)] = uint8_t(c * 4);

    // Pattern 0 starts a note on every channel; both patterns slide, vibrate and
    // tremble on every row without stopping the voices.
    std::vector<Bytes> tracks;
    for (int c = 0; c < 32; ++c) {
        for (int k = 0; k < 2; ++k) {
            std::vector<Cell> cells(64);
            for (int r = 0; r < 64; ++r) {
                // Rows 8, 24, 40 and 56 restart the note in both patterns. The highest note is 96,
                // on channel 31 at row 24.
                const bool note = (k == 0 && r == 0) || r % 16 == 8;
                cells[size_t(r)] =
                    Cell{uint8_t(note ? 30 + c * 2 + r % 5 : 0), uint8_t(note ? 1 + c % 4 : 0), 0,
                         uint8_t(r % 2 ? 0x44 : 0x41),           uint8_t(r % 2 ? 0x36 : 0x02),  0x24};
            }
            tracks.push_back(PackTrack(cells));
        }
    }
    std::vector<PatternSpec> patterns(2);
    for (int k = 0; k < 2; ++k) {
        patterns[size_t(k)].lastRow = 63;
        // Follows the nesting above, where each channel pushes its two tracks together: channel 3
        // of pattern 1 uses track 1 + 6 + 1 = 8.
        for (int c = 0; c < 32; ++c) patterns[size_t(k)].tracks.push_back(uint16_t(1 + c * 2 + k));
    }

    std::vector<InstrumentSpec> instruments;
    std::vector<SampleSpec> samples;
    for (int i = 0; i < 4; ++i) {
        instruments.push_back({uint8_t(i + 1),
                               "busy",
                               {{.sample = uint8_t(i + 1),
                                 .highNote = 119,
                                 .volumeFlags = 0xC0,
                                 .panFlags = 0x80,
                                 .vibratoRate = 5,
                                 .vibratoDepth = 20,
                                 .vibratoSweep = 10}}});
        const bool wide = i % 2 == 1;
        // The loop ends at byte 18,000 of 20,000. Start and length are even, so in the 16-bit
        // samples they fall on whole values.
        samples.push_back({.number = uint8_t(i + 1),
                           .data = SampleBody(i + 1, 20000),
                           .loopStart = 2000,
                           .loopLength = 16000,
                           .flags = uint8_t((wide ? 0x01 : 0) | (i == 3 ? 0x02 : 0))});
    }
    auto [volume, pan] = Envelope(0);
    return ModuleBuilder(1)
        .Song(song)
        .Patterns(patterns)
        .Tracks(tracks)
        .Instruments(instruments)
        .VolumeEnvelopes({volume})
        .PanEnvelopes({pan})
        .Samples(samples)
        .Build();
}

}  // namespace testsupport
