/*
 * Makes the starting inputs for fuzzing: whole modules, packed sample inputs and track inputs,
 * each with a name. Small generators produce waves, effect tracks, envelopes and instruments,
 * which FullModule combines for format versions 0 and 1. The packed inputs have a four-byte head
 * that ParsePackedInput takes apart again, so SeedPackedInputs and that parser must agree on its
 * layout. The generators use no outside state, so the seeds are the same on each run.
 */
#include "tests/support/seed_modules.h"

#include <algorithm>
#include <cstdlib>

namespace testsupport {

using modulewriter::EncodePacked;
using modulewriter::PatternSpec;
using modulewriter::SongSpec;

using modulewriter::Bytes;
using modulewriter::Cell;
using modulewriter::EnvelopeSpec;
using modulewriter::InstrumentSpec;
using modulewriter::ModuleBuilder;
using modulewriter::PackTrack;
using modulewriter::SampleSpec;
using modulewriter::TrackCodes;
using modulewriter::ZoneSpec;

namespace {

// A parameter for each effect number that keeps the song moving: jumps and breaks
// go forward, tempo effects stay in a playable range.
constexpr uint8_t kParams[16] = {0x00, 0x08, 0x06, 0x20, 0x48, 0x37, 0x12, 0x90,
                                 0x30, 0x44, 0x0A, 0x02, 0x28, 0x04, 0x00, 0x04};

// A wave with some structure, so packed samples use short and long deltas.
Bytes Wave(size_t bytes, int period, int amplitude, bool wide) {
    // The ramp climbs from 0 towards +amplitude, jumps to -amplitude at half the period and climbs
    // back to 0. With period 40 and amplitude 90, phase 10 gives 45, phase 20 gives -90 and phase
    // 30 gives -45, before noise of -4 to 4 is added. The period must be at least 2, or period / 2
    // is zero and the division fails.
    Bytes out;
    uint32_t noise = 0x1234567u;
    for (size_t i = 0; out.size() < bytes; ++i) {
        const int phase = int(i % size_t(period));
        int value = phase < period / 2 ? amplitude : -amplitude;
        value = value * (period / 2 - std::abs(phase - period / 2)) / (period / 2);
        noise = noise * 1103515245u + 12345u;
        value += int((noise >> 16) % 9) - 4;
        if (wide) {
            // Amplitudes up to 159 fit: with 4 of noise, 163 x 200 = 32,600 is still within 16
            // bits.
            const int16_t v = int16_t(value * 200);
            out.push_back(uint8_t(v));
            // The second size check keeps the length exact: an odd byte count ends on the low byte
            // of a value.
            if (out.size() < bytes) out.push_back(uint8_t(uint16_t(v) >> 8));
        } else {
            out.push_back(uint8_t(int8_t(std::clamp(value, -128, 127))));
        }
    }
    return out;
}

Cell Note(uint8_t note, uint8_t instrument, uint8_t volume = 0, uint8_t effects = 0, uint8_t p1 = 0,
          uint8_t p2 = 0) {
    return Cell{note, instrument, volume, effects, p1, p2};
}

// Rows of a 64-row track that runs every effect of one column at every fourth row,
// with a note on each, and jump or break only on the last row.
std::vector<Cell> EffectColumnTrack(int column, uint8_t instrument) {
    std::vector<Cell> cells(64);
    // Fifteen steps, rows 0 to 56, take effects 1 to 15 in turn. Row 12 gets effect 4 with
    // parameter 0x48, note 46 and volume 112.
    for (int r = 0; r < 60; r += 4) {
        uint8_t effect = uint8_t((r / 4 + 1) % 16);
        // Effect 10 takes the place of 11 at row 40 and of 13 at row 48, so neither of those two
        // occurs in the track.
        if (effect == 11 || effect == 13) effect = 10;
        const uint8_t param = kParams[effect];
        Cell c = Note(uint8_t(37 + (r / 4) * 3), instrument, uint8_t(100 + r));
        // The two columns share one effects byte, column 1 in the low nibble and column 2 in the
        // high one: effect 4 is stored as 0x04 or 0x40. Each column has its own parameter byte.
        if (column == 1) {
            c.effects = effect;
            c.param1 = param;
        } else {
            c.effects = uint8_t(effect << 4);
            c.param2 = param;
        }
        cells[size_t(r)] = c;
        // The effect without a note on the row after, so the tick work runs on.
        Cell more{};
        more.effects = c.effects;
        more.param1 = c.param1;
        more.param2 = c.param2;
        cells[size_t(r + 1)] = more;
    }
    cells[62] = Note(255, 0);  // key off
    return cells;
}

// Every extended sub-command, E0x to EFx, with notes between them.
std::vector<Cell> ExtendedTrack(uint8_t instrument) {
    std::vector<Cell> cells(64);
    for (int x = 0; x < 16; ++x) {
        // The sub-command goes in the high nibble and its argument in the low one, so x = 14 gives
        // 0xE2. The same command comes again two rows later without a note.
        const uint8_t y = x == 6 ? 1 : x == 14 ? 2 : 3;  // loop once, delay two rows
        Cell c = Note(uint8_t(49 + x), instrument, 0, 14, uint8_t((x << 4) | y));
        cells[size_t(4 * x)] = c;
        cells[size_t(4 * x + 2)] = Cell{0, 0, 0, 14, uint8_t((x << 4) | y), 0};
    }
    // Must come after the loop, which has already put E61 on this row. The E61 at row 26 remains
    // and closes the loop that starts here.
    cells[24] = Cell{49, instrument, 0, 14, 0x60, 0};  // loop start for E61 at row 24
    return cells;
}

// A track that uses each of the four codes by hand.
Bytes HandPackedTrack(uint8_t instrument) {
    // Two of the literal cells give their first argument explicitly: 0x3F, six set bits, goes with
    // a cell whose last three bytes are zero, and 0x00 with an empty cell. The second EmptyRun
    // alone is as long as a 64-row pattern, so the codes go on past its end.
    TrackCodes t;
    t.LiteralCell(Note(61, instrument, 150, 0x31, 0x02, 0x10))
        .RepeatRun(2)
        .EmptyRun(5)
        .CopyRow(0)
        .LiteralCell(0x3F, Note(73, instrument, 255, 0x00, 0x00, 0x00))
        .LiteralCell(0x00, Cell{})
        .EmptyRun(64)
        .LiteralCell(Note(255, 0));
    return t.bytes;
}

// Number 5 is left out, so the sample numbers have a gap. The lengths 1,001 and 513 are odd, and
// sample 4 loops over its whole body while samples 1 and 2 loop over an inner part.
std::vector<SampleSpec> Samples() {
    std::vector<SampleSpec> s;
    s.push_back({.number = 1, .data = Wave(1001, 40, 90, false), .loopStart = 200, .loopLength = 600});
    s.push_back({.number = 2,
                 .data = Wave(800, 64, 100, true),
                 .c4Rate = 16726,
                 .loopStart = 100,
                 .loopLength = 500,
                 .flags = 0x03});  // 16-bit, bidirectional
    s.push_back({.number = 3, .data = Wave(600, 25, 120, false), .volume = 200, .flags = 0x04});
    s.push_back({.number = 4,
                 .data = Wave(1000, 50, 110, true),
                 .loopStart = 0,
                 .loopLength = 1000,
                 .flags = 0x09});                                                  // 16-bit, alternating
    s.push_back({.number = 6, .data = Wave(513, 17, 127, false), .flags = 0x0C});  // alternating, form 3
    return s;
}

// Slots 0 and 5 here and slot 2 of the pan envelopes are the ones that the low bits of the zone
// flags in Instruments name; renumber them together.
std::vector<EnvelopeSpec> VolumeEnvelopes() {
    return {
        {.slot = 0,
         .points = {{0, 64}, {4, 48}, {8, 32}, {8, 16}, {16, 0}},
         .envelopeFlags = 0x10 | 1},  // sustain at point 1
        {.slot = 5,
         .points = {{0, 0}, {2, 64}, {6, 20}, {6, 60}},
         .envelopeFlags = 0x20,
         .loopPoints = 0x31},  // loop from point 3 back to 1
    };
}

std::vector<EnvelopeSpec> PanEnvelopes() {
    return {{.slot = 2, .points = {{0, 0}, {10, 64}, {10, 32}}, .envelopeFlags = 0x20, .loopPoints = 0x20}};
}

std::vector<InstrumentSpec> Instruments() {
    ZoneSpec low{
        .sample = 1, .highNote = 47, .volume = 0xC1, .volumeFlags = 0xC0 | 0, .pan = 20, .panFlags = 0x40};
    ZoneSpec mid{.sample = 2,
                 .highNote = 71,
                 .volumeFlags = 0x80 | 5,
                 .panFlags = 0x80 | 2,
                 .fadeout = 0x0800,
                 .vibratoRate = 8,
                 .vibratoDepth = 16,
                 .vibratoSweep = 4,
                 .vibratoWaveform = 1};
    ZoneSpec high{.sample = 3, .highNote = 119, .fadeout = 0x2000, .vibratoRate = 4, .vibratoDepth = 40};
    std::vector<ZoneSpec> many;
    // highNote rises by sevens to 105 and then ends at 119. Even zones play sample 4 and odd ones
    // sample 6, and only the even ones have 0x80 in their volume flags.
    for (int z = 0; z < 16; ++z)
        many.push_back({.sample = uint8_t(z % 2 == 0 ? 4 : 6),
                        .highNote = uint8_t(z == 15 ? 119 : 7 * (z + 1)),
                        .volumeFlags = uint8_t(0x40 | (z % 2 == 0 ? 0x80 : 0)),
                        .pan = uint8_t(8 * z),
                        .panFlags = 0x40,
                        .vibratoRate = uint8_t(z),
                        .vibratoDepth = uint8_t(z),
                        .vibratoWaveform = uint8_t(z % 3)});
    // Instrument 9 has no zones, and the last track of FullModule plays a note on it.
    return {{1, "three zones", {low, mid, high}}, {2, "sixteen zones", many}, {9, "empty", {}}};
}

Bytes FullModule(int version) {
    SongSpec song;
    song.speed = 3;
    song.bpm = 150;
    song.globalVolume = 200;
    song.restartPosition = 1;
    song.orders = {0, 1, 2, 1, 0};
    // The modulo keeps the settings below 0x80, so that bit is set only on the last two channels,
    // by the lines below.
    for (int c = 0; c < 32; ++c) song.channelSettings[size_t(c)] = uint8_t((c * 17) % 128);
    song.channelSettings[30] |= 0x80;
    song.channelSettings[31] |= 0x80;

    // Version 0 makes instrument n for sample n; version 1 has instruments 1, 2 and 9.
    const bool v0 = version == 0;
    // clang-format off
    std::vector<Bytes> tracks = {
        PackTrack(EffectColumnTrack(1, 1)),                              // 1
        PackTrack(EffectColumnTrack(2, 2)),                              // 2
        PackTrack(ExtendedTrack(v0 ? 3 : 2)),                            // 3
        HandPackedTrack(v0 ? 4 : 1),                                     // 4
        PackTrack({Note(25, 1, 60), Note(97, 2), Cell{}, Note(1, 9)}),  // 5
    };
    // clang-format on
    std::vector<PatternSpec> patterns;
    if (v0) {
        patterns = {{63, {1, 2, 3, 4, 5, 0, 1, 1}}, {63, {4, 3, 2, 1}}, {63, {}}};
    } else {
        // The second pattern has 256 rows, far more than its 64-row tracks were written for, and
        // the third has 16 rows and no tracks at all.
        patterns = {{63, std::vector<uint16_t>(32, 1)}, {255, {4, 3, 2, 5}}, {15, {}}};
        for (int c = 1; c < 32; c += 3) patterns[0].tracks[size_t(c)] = uint16_t(2 + c % 4);
        // Has to follow the loop, which also visits channel 7 and would put track 5 there.
        patterns[0].tracks[7] = 99;  // past the last track: stays empty
    }

    ModuleBuilder m(version);
    m.Chunk("ME", Bytes{'h', 'i'});
    m.Song(song).Patterns(patterns).Tracks(tracks);
    if (!v0) m.Instruments(Instruments());
    m.VolumeEnvelopes(VolumeEnvelopes()).PanEnvelopes(PanEnvelopes());
    m.Samples(Samples());
    if (!v0) m.Chunk("PN", Bytes{1, 2, 3});
    return m.Build();
}

// Channels 0 and 1 share track 1, whose notes name an instrument that this module does not define.
// Track 2 opens with a copy of row 40, beyond the pattern's last row, 31, and then repeats for
// longer than the pattern lasts.
Bytes SongWithoutSamples() {
    SongSpec song;
    song.speed = 2;
    song.orders = {0, 0};
    song.channelSettings = SongSpec::FirstOn(4);
    return ModuleBuilder(1)
        .Song(song)
        .Patterns({{31, {1, 1, 2}}})
        .Tracks({PackTrack({Note(49, 1, 0, 0x0F, 0x02), Cell{}, Note(50, 1)}),
                 TrackCodes().CopyRow(40).RepeatRun(64).bytes})
        .Chunk("XY", Bytes{0, 0, 0})
        .Build();
}

// Low byte first, as ParsePackedInput reads it: 700 becomes 0xBC, 0x02. Only the low 16 bits are
// kept, so a length must stay below 65,536.
void PutLength(Bytes& out, uint32_t length) {
    out.push_back(uint8_t(length));
    out.push_back(uint8_t(length >> 8));
}

}  // namespace

std::vector<NamedBytes> SeedModules() {
    std::vector<NamedBytes> seeds;
    seeds.push_back({"full-v1", FullModule(1)});
    seeds.push_back({"full-v0", FullModule(0)});
    seeds.push_back({"song-without-samples", SongWithoutSamples()});
    seeds.push_back({"signature-only", ModuleBuilder(1).Build()});
    seeds.push_back(
        {"samples-only-v0",
         ModuleBuilder(0).Samples({{.number = 2, .data = Wave(300, 30, 50, false), .flags = 0x04}}).Build()});
    return seeds;
}

// Accepts input of any length: missing head bytes fall back to a block of 1 and a length of 0, and
// the min keeps subspan within the data. rest is a view, so the caller's bytes must outlive the
// result.
PackedInput ParsePackedInput(std::span<const uint8_t> data) {
    PackedInput in;
    if (data.empty()) return in;
    const uint8_t mode = data[0];
    // Maps the four values of the low two bits onto packings 1 to 3, with both 0 and 3 giving 1.
    in.packing = 1 + (mode & 3) % 3;
    in.roundTrip = (mode & 4) != 0;
    in.blockBytes = data.size() > 1 ? 1 + data[1] : 1;
    in.length = data.size() > 3 ? uint32_t(data[2] | (data[3] << 8)) : 0;
    in.rest = data.subspan(std::min<size_t>(data.size(), 4));
    return in;
}

std::vector<NamedBytes> SeedPackedInputs() {
    std::vector<NamedBytes> seeds;
    auto add = [&](const std::string& name, uint8_t mode, uint8_t block, const Bytes& sample) {
        Bytes in{mode, block};
        const bool roundTrip = (mode & 4) != 0;
        const int packing = 1 + (mode & 3) % 3;
        // A round-trip input carries the plain sample, the others its packed form. The length
        // written is the unpacked size in both cases.
        const Bytes body = roundTrip ? sample : EncodePacked(sample, packing);
        PutLength(in, uint32_t(sample.size()));
        in.insert(in.end(), body.begin(), body.end());
        seeds.push_back({name, in});
    };
    add("deltas", 0, 31, Wave(700, 40, 120, false));
    // Mode 1 selects packing 2, block byte 255 means blocks of 256, and the length 900 is written
    // as 0x84, 0x03.
    add("alternating-16bit", 1, 255, Wave(900, 64, 120, true));
    add("alternating-form3", 2, 7, Wave(301, 9, 127, false));
    add("round-trip-deltas", 4, 100, Wave(500, 11, 127, false));
    add("round-trip-alternating", 5, 3, Wave(400, 50, 100, true));
    return seeds;
}

// The first byte tells the two kinds apart: 0 is followed by packed track codes, 1 by plain cells
// of six bytes each, so 64 rows make 385 bytes.
std::vector<NamedBytes> SeedTrackInputs() {
    std::vector<NamedBytes> seeds;
    auto codes = [&](const std::string& name, const Bytes& track) {
        Bytes in{0};
        in.insert(in.end(), track.begin(), track.end());
        seeds.push_back({name, in});
    };
    auto cells = [&](const std::string& name, const std::vector<Cell>& rows) {
        Bytes in{1};
        for (const Cell& c : rows)
            for (int i = 0; i < 6; ++i) in.push_back(c[i]);
        seeds.push_back({name, in});
    };
    codes("column1-effects", PackTrack(EffectColumnTrack(1, 1)));
    codes("extended", PackTrack(ExtendedTrack(2)));
    codes("hand-packed", HandPackedTrack(3));
    // One cell and four runs of 64 come to 257 rows, one more than the 256 of the longest pattern
    // in these seeds.
    codes("long",
          TrackCodes().LiteralCell(Note(1, 1)).RepeatRun(64).RepeatRun(64).RepeatRun(64).RepeatRun(64).bytes);
    cells("column2-effects", EffectColumnTrack(2, 1));
    cells("extended-cells", ExtendedTrack(1));
    return seeds;
}

}  // namespace testsupport
