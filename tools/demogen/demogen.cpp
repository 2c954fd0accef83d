// Composes "Kobalund", the project's demo song, and writes it as a version-1 module.
//
//   demogen demo/kobalund.mdl
//
// Every sound is synthesised here; the song is written cell by cell below. The
// output is the same on every run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/modulewriter/module_builder.h"

using modulewriter::Bytes;
using modulewriter::Cell;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kC4 = 261.6255653;  // the pitch a sample has at note 49
constexpr int kChannels = 10;
constexpr int kRows = 64;

// ---- sounds --------------------------------------------------------------------

// A small deterministic noise source, so the drums are the same on every run.
struct Noise {
    uint32_t state = 0x2545F491;
    double Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return double(state) / 2147483648.0 - 1.0;
    }
};

Bytes To8Bit(const std::vector<double>& wave, double peak) {
    Bytes out;
    for (double v : wave) out.push_back(uint8_t(int8_t(std::lround(std::clamp(v, -1.0, 1.0) * peak))));
    return out;
}

Bytes To16Bit(const std::vector<double>& wave, double peak) {
    Bytes out;
    for (double v : wave) {
        auto s = int16_t(std::lround(std::clamp(v, -1.0, 1.0) * peak));
        out.push_back(uint8_t(uint16_t(s)));
        out.push_back(uint8_t(uint16_t(s) >> 8));
    }
    return out;
}

// A loop that reaches the end of its sample ends on the sample's last byte, so a
// single cycle carries its first value once more at the end: the loop then turns
// exactly one cycle long.
std::vector<double> Closed(std::vector<double> cycle) {
    cycle.push_back(cycle.front());
    return cycle;
}

// One cycle of a band-limited sawtooth with `harmonics` partials, rolled off.
std::vector<double> SawCycle(int length, int harmonics, double rolloff) {
    std::vector<double> w(length);
    for (int i = 0; i < length; ++i) {
        double v = 0;
        for (int h = 1; h <= harmonics; ++h)
            v += std::sin(2 * kPi * h * i / length) / h * std::pow(rolloff, h - 1);
        w[i] = v * 0.6;
    }
    return w;
}

std::vector<double> PulseCycle(int length, double duty, int harmonics) {
    std::vector<double> w(length);
    for (int i = 0; i < length; ++i) {
        double v = 0;
        for (int h = 1; h <= harmonics; ++h)
            v += 2.0 / (h * kPi) * std::sin(h * kPi * duty) *
                 std::cos(2 * kPi * h * (double(i) / length - duty / 2));
        w[i] = v * 0.9;
    }
    return w;
}

std::vector<double> Kick(int rate) {
    std::vector<double> w(rate * 3 / 10);
    double phase = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        double t = double(i) / rate;
        double f = 45 + 110 * std::exp(-t * 28);
        phase += 2 * kPi * f / rate;
        w[i] = std::sin(phase) * std::exp(-t * 9) + (t < 0.004 ? 0.4 * std::sin(phase * 7) : 0);
    }
    return w;
}

std::vector<double> Snare(int rate) {
    Noise noise;
    std::vector<double> w(rate / 4);
    double low = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        double t = double(i) / rate;
        low += (noise.Next() - low) * 0.45;
        w[i] = 0.75 * low * std::exp(-t * 16) + 0.5 * std::sin(2 * kPi * 190 * t) * std::exp(-t * 30);
    }
    return w;
}

std::vector<double> Hat(int rate, double seconds, double decay) {
    Noise noise;
    noise.state = 0x9E3779B9;
    std::vector<double> w(size_t(rate * seconds));
    double previous = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        double t = double(i) / rate;
        double n = noise.Next();
        w[i] = (n - previous) * 0.5 * std::exp(-t * decay);  // first difference: bright
        previous = n;
    }
    return w;
}

// A long loop of two slightly detuned sawtooths: both complete whole cycles within
// the loop, so it repeats without a seam.
std::vector<double> PadLoop(int length, int cycles) {
    std::vector<double> w(length);
    for (int i = 0; i < length; ++i) {
        double v = 0;
        for (int h = 1; h <= 10; ++h) {
            double a = std::pow(0.72, h - 1) / h;
            v += a * std::sin(2 * kPi * h * cycles * double(i) / length);
            v += a * std::sin(2 * kPi * h * (cycles + 1) * double(i) / length + h * 0.7);
            v += 0.6 * a * std::sin(2 * kPi * h * (cycles - 1) * double(i) / length + h * 1.9);
        }
        w[i] = v * 0.3;
    }
    return w;
}

// A bell: inharmonic partials that decay at their own rates.
std::vector<double> Bell(int rate, int length, double pitch) {
    const double ratios[] = {1.0, 2.0, 2.76, 5.40, 8.93};
    const double amps[] = {0.55, 0.25, 0.18, 0.09, 0.05};
    const double decays[] = {1.6, 2.2, 3.1, 5.0, 7.0};
    std::vector<double> w(length);
    for (int i = 0; i < length; ++i) {
        double t = double(i) / rate, v = 0;
        for (int k = 0; k < 5; ++k)
            v += amps[k] * std::exp(-t * decays[k]) * std::sin(2 * kPi * pitch * ratios[k] * t);
        w[i] = v;
    }
    return w;
}

// ---- notes ---------------------------------------------------------------------

// "A-4" -> the note number (note 49 is C-4).
uint8_t N(const char* name) {
    static const std::map<std::string, int> semitones = {{"C-", 0}, {"C#", 1}, {"D-", 2},  {"D#", 3},
                                                         {"E-", 4}, {"F-", 5}, {"F#", 6},  {"G-", 7},
                                                         {"G#", 8}, {"A-", 9}, {"A#", 10}, {"B-", 11}};
    return uint8_t((name[2] - '0') * 12 + semitones.at(std::string(name, 2)) + 1);
}
constexpr uint8_t KeyOff = 255;

// Effects: column 1 in the low nibble, column 2 in the high nibble.
Cell Fx(Cell c, int effect1, int param1, int effect2 = 0, int param2 = 0) {
    c.effects = uint8_t(effect1 | (effect2 << 4));
    c.param1 = uint8_t(param1);
    c.param2 = uint8_t(param2);
    return c;
}

struct Pattern {
    Cell cells[kRows][kChannels] = {};
    Cell& at(int row, int ch) { return cells[row][ch]; }
};

enum Instrument : uint8_t { Drums = 1, Bass, Pad, Pluck, Lead, Bell_, Flute };
enum Channel { ChKick, ChHat, ChBass, ChPad1, ChPad2, ChPad3, ChArp, ChLead, ChEcho, ChBell };

struct Chord {
    const char* bass;
    const char* tones[3];
    int arpeggio;  // the 5xy parameter for the chord's shape
};
const Chord kAm = {"A-2", {"A-3", "C-4", "E-4"}, 0x37};
const Chord kF = {"F-2", {"F-3", "A-3", "C-4"}, 0x47};
const Chord kC = {"C-3", {"G-3", "C-4", "E-4"}, 0x47};
const Chord kG = {"G-2", {"G-3", "B-3", "D-4"}, 0x47};
const Chord kEm = {"E-2", {"G-3", "B-3", "E-4"}, 0x37};
const Chord kDm = {"D-3", {"F-3", "A-3", "D-4"}, 0x37};

void PadBar(Pattern& p, int bar, const Chord& chord, uint8_t volume = 0) {
    for (int v = 0; v < 3; ++v) {
        p.at(bar * 16, ChPad1 + v) = {N(chord.tones[v]), Pad, volume};
        p.at(bar * 16 + 15, ChPad1 + v) = {KeyOff};
    }
}

void BassBar(Pattern& p, int bar, const Chord& chord, bool busy) {
    const int rows[] = {0, 3, 6, 8, 10, 12, 14};
    uint8_t root = N(chord.bass);
    for (int i = 0; i < (busy ? 7 : 3); ++i) {
        int r = busy ? rows[i] : i * 6;
        uint8_t note = (busy && (i == 2 || i == 6)) ? uint8_t(root + 12) : root;
        // staccato: the short notes are cut two ticks in
        p.at(bar * 16 + r, ChBass) = Fx({note, Bass, uint8_t(i % 2 ? 200 : 240)}, 0, 0, 14, busy ? 0xC4 : 0);
    }
}

void DrumBar(Pattern& p, int bar, bool fill) {
    int b = bar * 16;
    p.at(b + 0, ChKick) = {N("C-4"), Drums, 250};
    p.at(b + 4, ChKick) = {N("D-4"), Drums, 200};
    p.at(b + 8, ChKick) = {N("C-4"), Drums, 240};
    if (fill) p.at(b + 10, ChKick) = {N("C-4"), Drums, 170};
    p.at(b + 12, ChKick) = {N("D-4"), Drums, 210};
    if (fill) {
        p.at(b + 14, ChKick) = Fx({N("D-4"), Drums, 120}, 14, 0x93);  // roll
        p.at(b + 15, ChKick) = Fx({N("D-4"), Drums, 150}, 14, 0x92);
    }
}

void HatBar(Pattern& p, int bar, bool swing) {
    for (int r = 0; r < 16; r += 2) {
        int row = bar * 16 + r;
        bool open = (r == 14);
        Cell c = {N(open ? "G-4" : "F-4"), Drums, uint8_t(r % 4 ? 110 : 170)};
        if (swing && r % 4 == 2)
            c = Fx(c, 0, 0, 14, 0xD2);  // the off-beats lag a little
        else if (!open)
            c = Fx(c, 14, 0xC3);  // closed: cut short
        p.at(row, ChHat) = c;
    }
}

void ArpBar(Pattern& p, int bar, const Chord& chord, uint8_t volume) {
    for (int r = 0; r < 16; r += 4)
        p.at(bar * 16 + r, ChArp) = Fx({uint8_t(N(chord.tones[0]) + 12), Pluck, volume}, 5, chord.arpeggio);
}

struct MelodyNote {
    int row;
    const char* note;  // nullptr: key off
    int effect = 0, param = 0;
};

void Melody(Pattern& p, const std::vector<MelodyNote>& notes, uint8_t volume, bool echo) {
    for (const auto& m : notes) {
        Cell c = m.note ? Cell{N(m.note), Lead, volume} : Cell{KeyOff};
        p.at(m.row, ChLead) = Fx(c, m.effect, m.param);
        if (echo && m.row + 3 < kRows) {
            Cell e = m.note ? Cell{uint8_t(N(m.note) - 12), Flute, uint8_t(volume * 2 / 3)} : Cell{KeyOff};
            p.at(m.row + 3, ChEcho) = e;
        }
    }
}

// clang-format off
const std::vector<MelodyNote> kMelodyA = {
    {0, "E-5"},  {6, "D-5"},  {8, "C-5"},  {12, "B-4"}, {14, "C-5"},
    {16, "A-4", 4, 0x42}, {24, "C-5"}, {28, "F-5"},
    {32, "E-5"}, {38, "G-5"}, {40, "E-5"}, {44, "D-5"}, {46, "C-5"},
    {48, "D-5", 4, 0x43}, {56, "B-4"}, {60, "G-4", 3, 0x20}, {63, nullptr},
};
// clang-format on
// clang-format off
const std::vector<MelodyNote> kMelodyB = {
    {0, "A-4"},  {4, "C-5"},  {8, "F-5", 4, 0x42}, {14, "E-5"},
    {16, "D-5"}, {20, "B-4"}, {24, "G-5", 3, 0x18},
    {32, "E-5"}, {36, "G-5"}, {40, "B-5", 4, 0x43},
    {48, "A-5", 4, 0x33}, {56, "A-5", 0, 0}, {62, nullptr},
};
// clang-format on

std::vector<Pattern> Compose() {
    std::vector<Pattern> song(8);
    const Chord* partA[] = {&kAm, &kF, &kC, &kG};
    const Chord* partB[] = {&kF, &kG, &kEm, &kAm};

    // 0: intro. The global volume swells in; the pads breathe in from the sides.
    {
        Pattern& p = song[0];
        p.at(0, ChKick) = Fx({}, 15, 6, 12, 0x30);  // speed 6, global volume from low
        for (int r = 0; r < 19; ++r) p.at(r, ChHat) = Fx({}, 0, 0, 14, 0xA2);  // the swell
        p.at(0, ChHat) = Fx({}, 7, 125, 14, 0xA2);
        for (int bar = 0; bar < 4; ++bar) {
            PadBar(p, bar, *partA[bar]);
            BassBar(p, bar, *partA[bar], false);
        }
        p.at(0, ChPad1) = Fx(p.at(0, ChPad1), 8, 0x20);
        p.at(0, ChPad3) = Fx(p.at(0, ChPad3), 8, 0x60);
        p.at(48, ChBell) = {N("E-5"), Bell_, 150};
        p.at(56, ChBell) = Fx({N("A-5"), Bell_, 120}, 0, 0, 14, 0x21);  // drifts right
    }
    // 1: the groove comes in.
    {
        Pattern& p = song[1];
        for (int bar = 0; bar < 4; ++bar) {
            DrumBar(p, bar, bar == 3);
            HatBar(p, bar, false);
            PadBar(p, bar, *partA[bar], 160);
            BassBar(p, bar, *partA[bar], true);
            ArpBar(p, bar, *partA[bar], 120);
        }
        p.at(0, ChKick) = Fx(p.at(0, ChKick), 0, 0, 12, 0xF0);
    }
    // 2: melody A, with its echo an octave down.
    {
        Pattern& p = song[2];
        for (int bar = 0; bar < 4; ++bar) {
            DrumBar(p, bar, bar == 3);
            HatBar(p, bar, true);
            PadBar(p, bar, *partA[bar], 140);
            BassBar(p, bar, *partA[bar], true);
        }
        Melody(p, kMelodyA, 220, true);
        p.at(3, ChEcho) = Fx(p.at(3, ChEcho), 14, 0x51);  // a touch sharp: chorus against the lead
    }
    // 3: melody B over the turn-around; tone portamento up into the high G.
    {
        Pattern& p = song[3];
        for (int bar = 0; bar < 4; ++bar) {
            DrumBar(p, bar, bar == 3);
            HatBar(p, bar, true);
            PadBar(p, bar, *partB[bar], 140);
            BassBar(p, bar, *partB[bar], true);
            ArpBar(p, bar, *partB[bar], 90);
        }
        Melody(p, kMelodyB, 220, true);
        p.at(56, ChLead) = Fx(p.at(56, ChLead), 0, 0, 2, 0x06);  // the long note dies away
        p.at(28, ChLead) = Fx({}, 1, 0xF2);                      // a fine bend up at the top
    }
    // 4: breakdown, a little slower. Bells over the pads, the bell phrase loops twice.
    {
        Pattern& p = song[4];
        p.at(0, ChKick) = Fx({}, 7, 118);
        const Chord* chords[] = {&kDm, &kAm, &kF, &kG};
        for (int bar = 0; bar < 4; ++bar) PadBar(p, bar, *chords[bar], 150);
        p.at(0, ChPad2) =
            Fx(p.at(0, ChPad2), 14, 0x83, 4, 0x24);              // the middle pad turns both ways, trembling
        p.at(0, ChBell) = Fx({N("A-4"), Bell_, 170}, 14, 0x60);  // loop start
        p.at(4, ChBell) = Fx({N("D-5"), Bell_, 140}, 0, 0, 14, 0x12);
        p.at(8, ChBell) = Fx({N("F-5"), Bell_, 150}, 0, 0, 14, 0x22);
        p.at(12, ChBell) = Fx({N("E-5"), Bell_, 130}, 14, 0x61);           // play it twice
        p.at(32, ChBell) = Fx({N("C-5"), Bell_, 150}, 14, 0xF0, 0, 0x10);  // start into the ring
        p.at(40, ChBell) = {N("A-4"), Bell_, 150};
        p.at(48, ChBell) = {N("B-4"), Bell_, 150};
        p.at(56, ChBell) = {N("D-5"), Bell_, 130};
        for (int r = 32; r < 64; r += 8) p.at(r, ChBass) = {N(r < 48 ? "F-2" : "G-2"), Bass, 180};
        p.at(60, ChBass) = Fx(p.at(60, ChBass), 2, 0x08);  // the bass sags into the build
    }
    // 5: build. Snare rolls, the hats stutter, the last bar runs at double time.
    {
        Pattern& p = song[5];
        for (int bar = 0; bar < 4; ++bar) {
            PadBar(p, bar, *partB[bar], 130);
            BassBar(p, bar, *partB[bar], true);
            for (int r = 0; r < 16; r += 4) p.at(bar * 16 + r, ChKick) = {N("C-4"), Drums, 230};
            p.at(bar * 16 + 8, ChHat) =
                Fx({N("D-4"), Drums, uint8_t(120 + bar * 30)}, 14, uint8_t(0x94 - bar / 2));
        }
        p.at(0, ChKick) = Fx(p.at(0, ChKick), 7, 125);
        p.at(32, ChPad3) = Fx(p.at(32, ChPad3), 0, 0, 5, 0x21);  // tremor
        p.at(48, ChArp) = Fx({}, 15, 3);
        for (int r = 48; r < 64; r += 2)
            p.at(r, ChArp) = Fx({N("A-4"), Pluck, uint8_t(100 + (r - 48) * 8)}, 5, 0x37);
        p.at(48, ChArp) = Fx(p.at(48, ChArp), 5, 0x37, 15, 3);
        p.at(63, ChKick) = Fx({N("D-4"), Drums, 250}, 14, 0xE1, 14, 0x92);  // hold the last row
    }
    // 6: everything: melody A again over the full groove.
    {
        Pattern& p = song[6];
        for (int bar = 0; bar < 4; ++bar) {
            DrumBar(p, bar, true);
            HatBar(p, bar, true);
            PadBar(p, bar, *partA[bar], 130);
            BassBar(p, bar, *partA[bar], true);
            ArpBar(p, bar, *partA[bar], 80);
        }
        p.at(0, ChKick) = Fx(p.at(0, ChKick), 15, 6);
        Melody(p, kMelodyA, 235, true);
        p.at(40, ChLead) = Fx(p.at(40, ChLead), 0, 0, 4, 0x63);  // tremolo on the return
    }
    // 7: outro. The groove thins out and the global volume falls; then the song
    // starts over.
    {
        Pattern& p = song[7];
        const Chord* chords[] = {&kAm, &kF, &kG, &kAm};
        for (int bar = 0; bar < 4; ++bar) {
            if (bar < 2) DrumBar(p, bar, false);
            PadBar(p, bar, *chords[bar], 140);
            BassBar(p, bar, *chords[bar], bar < 2);
        }
        for (int r = 36; r < 63; ++r) p.at(r, ChHat) = Fx({}, 14, 0xB2);  // the fade
        p.at(48, ChBell) = {N("A-5"), Bell_, 140};
        p.at(52, ChBell) = Fx({N("E-5"), Bell_, 120}, 0, 0, 14, 0x13);
        p.at(58, ChLead) = Fx({N("A-4"), Lead, 150}, 0, 0, 2, 0x04);
        p.at(63, ChKick) = Fx({}, 11, 0, 12, 0x30);  // back to the top, quiet for the swell
    }
    return song;
}

// ---- instruments and samples -----------------------------------------------------

enum Sample : uint8_t {
    SKick = 1,
    SSnare,
    SHat,
    SOpenHat,
    SBassLow,
    SBassHigh,
    SPad,
    SFlute,
    SPluck,
    SLead,
    SBell
};

std::vector<modulewriter::SampleSpec> MakeSamples() {
    std::vector<modulewriter::SampleSpec> s;
    const int drumRate = 22050;
    // Drums play at the notes of their zones: the rates undo the step from note 49.
    auto at = [](double rate, int note) {
        return uint32_t(std::lround(rate / std::pow(2.0, (note - 49) / 12.0)));
    };

    s.push_back(
        {.number = SKick, .data = To8Bit(Kick(drumRate), 118), .c4Rate = at(drumRate, 49), .name = "kick"});
    s.push_back({.number = SSnare,
                 .data = To8Bit(Snare(drumRate), 110),
                 .c4Rate = at(drumRate, 51),
                 .flags = 0x04,
                 .name = "snare"});
    s.push_back({.number = SHat,
                 .data = To8Bit(Hat(drumRate, 0.06, 60), 100),
                 .c4Rate = at(drumRate, 54),
                 .flags = 0x0C,
                 .name = "hat"});
    s.push_back({.number = SOpenHat,
                 .data = To8Bit(Hat(drumRate, 0.3, 9), 90),
                 .c4Rate = at(drumRate, 56),
                 .flags = 0x08,
                 .name = "open hat"});

    auto bassLow = To16Bit(Closed(SawCycle(256, 24, 0.86)), 20000);
    s.push_back({.number = SBassLow,
                 .data = bassLow,
                 .c4Rate = uint32_t(std::lround(kC4 * 256)),
                 .loopStart = 0,
                 .loopLength = 2 * 256,
                 .flags = 0x01,
                 .name = "bass low"});
    auto bassHigh = To8Bit(Closed(SawCycle(64, 12, 0.8)), 80);
    s.push_back({.number = SBassHigh,
                 .data = bassHigh,
                 .c4Rate = uint32_t(std::lround(kC4 * 64)),
                 .loopStart = 0,
                 .loopLength = 64,
                 .flags = 0x04,
                 .name = "bass high"});

    // 32768 frames holding 128 cycles of the pad's middle voice: period 256 frames.
    auto pad = To16Bit(Closed(PadLoop(32768, 128)), 12000);
    s.push_back({.number = SPad,
                 .data = pad,
                 .c4Rate = uint32_t(std::lround(kC4 * 256)),
                 .loopStart = 0,
                 .loopLength = 2 * 32768,
                 .flags = 0x01 | 0x08,
                 .name = "pad"});

    // Half a triangle, looped both ways: the loop turns it into the whole wave, two
    // times 31 steps long.
    std::vector<double> ramp(32);
    for (int i = 0; i < 32; ++i) ramp[i] = -1.0 + 2.0 * i / 31;
    s.push_back({.number = SFlute,
                 .data = To8Bit(ramp, 70),
                 .c4Rate = uint32_t(std::lround(kC4 * 62)),
                 .loopStart = 0,
                 .loopLength = 32,
                 .flags = 0x02,
                 .name = "flute"});

    s.push_back({.number = SPluck,
                 .data = To8Bit(Closed(PulseCycle(64, 0.25, 14)), 60),
                 .c4Rate = uint32_t(std::lround(kC4 * 64)),
                 .loopStart = 0,
                 .loopLength = 64,
                 .flags = 0x0C,
                 .name = "pluck"});

    std::vector<double> lead = SawCycle(128, 20, 0.9);
    auto pulse = PulseCycle(128, 0.4, 20);
    for (int i = 0; i < 128; ++i) lead[i] = 0.55 * lead[i] + 0.45 * pulse[i];
    auto leadBytes = To16Bit(Closed(lead), 16000);
    s.push_back({.number = SLead,
                 .data = leadBytes,
                 .c4Rate = uint32_t(std::lround(kC4 * 128)),
                 .loopStart = 0,
                 .loopLength = 2 * 128,
                 .flags = 0x01,
                 .name = "lead"});

    // 40000 frames of bell at C-5 recorded at 44100 Hz, the ring's tail looped both ways.
    auto bell = To16Bit(Bell(44100, 40000, 523.2511), 20000);
    s.push_back({.number = SBell,
                 .data = bell,
                 .c4Rate = 22050,
                 .loopStart = uint32_t(bell.size() - 8000),
                 .loopLength = 8000,
                 .flags = 0x01 | 0x02,
                 .name = "bell"});
    return s;
}

std::vector<modulewriter::InstrumentSpec> MakeInstruments() {
    using modulewriter::ZoneSpec;
    std::vector<modulewriter::InstrumentSpec> ins;
    // One kit: kick up to C-4, snare to D-4, closed hat to F-4, open hat above.
    ins.push_back({Drums,
                   "kit",
                   {{.sample = SKick, .highNote = 48, .pan = 64, .panFlags = 0x40},
                    {.sample = SSnare, .highNote = 50, .pan = 70, .panFlags = 0x40},
                    {.sample = SHat, .highNote = 53, .pan = 84, .panFlags = 0x40},
                    {.sample = SOpenHat, .highNote = 119, .pan = 90, .panFlags = 0x40, .fadeout = 0x0800}}});
    ins.push_back({Bass,
                   "bass",
                   {{.sample = SBassLow, .highNote = 35, .volumeFlags = 0x40 | 0x80 | 1, .fadeout = 0x1000},
                    {.sample = SBassHigh,
                     .highNote = 119,
                     .volume = 200,
                     .volumeFlags = 0x40 | 0x80 | 1,
                     .fadeout = 0x1000}}});
    ins.push_back({Pad,
                   "pad",
                   {{.sample = SPad,
                     .highNote = 52,
                     .volume = 190,
                     .volumeFlags = 0x40 | 0x80 | 2,
                     .panFlags = 0x80 | 1,
                     .fadeout = 0x0300},
                    {.sample = SFlute,
                     .highNote = 119,
                     .volume = 150,
                     .volumeFlags = 0x40 | 0x80 | 2,
                     .panFlags = 0x80 | 1,
                     .fadeout = 0x0300}}});
    ins.push_back({Pluck,
                   "pluck",
                   {{.sample = SPluck,
                     .highNote = 119,
                     .volumeFlags = 0x40 | 0x80 | 3,
                     .pan = 30,
                     .panFlags = 0x40,
                     .fadeout = 0x2000}}});
    ins.push_back({Lead,
                   "lead",
                   {{.sample = SLead,
                     .highNote = 119,
                     .volumeFlags = 0x40 | 0x80 | 4,
                     .pan = 50,
                     .panFlags = 0x40,
                     .fadeout = 0x0600,
                     .vibratoRate = 5,
                     .vibratoDepth = 20,
                     .vibratoSweep = 60,
                     .vibratoWaveform = 0}}});
    ins.push_back({Bell_,
                   "bell",
                   {{.sample = SBell,
                     .highNote = 119,
                     .volumeFlags = 0x40 | 0x80 | 5,
                     .pan = 80,
                     .panFlags = 0x40 | 0x80 | 2,
                     .fadeout = 0x0200}}});
    ins.push_back({Flute,
                   "flute",
                   {{.sample = SFlute,
                     .highNote = 119,
                     .volumeFlags = 0x40 | 0x80 | 4,
                     .pan = 96,
                     .panFlags = 0x40,
                     .fadeout = 0x0800,
                     .vibratoRate = 7,
                     .vibratoDepth = 12,
                     .vibratoSweep = 20,
                     .vibratoWaveform = 1}}});
    return ins;
}

std::vector<modulewriter::EnvelopeSpec> VolumeEnvelopes() {
    return {
        // 1 bass: a pluck that settles, held until the next note
        {1, {{0, 64}, {3, 50}, {10, 40}, {30, 28}}, 0x10 | 2},
        // 2 pad: slow swell to a held level, released by the fadeout
        {2, {{0, 0}, {24, 48}, {16, 40}}, 0x10 | 2},
        // 3 pluck: fast decay to a low ring
        {3, {{0, 64}, {4, 30}, {12, 12}, {30, 0}}},
        // 4 lead: attack, then a gentle swell that loops while held and after release
        {4, {{0, 20}, {3, 64}, {6, 50}, {12, 56}, {12, 50}}, 0x20, 0x42},
        // 5 bell: long decay
        {5, {{0, 64}, {40, 36}, {120, 10}, {100, 0}}},
    };
}

std::vector<modulewriter::EnvelopeSpec> PanEnvelopes() {
    // 1 pad: drifts from side to side; 2 bell: swings right and back
    return {{1, {{0, 32}, {60, 14}, {120, 50}, {60, 32}}, 0x20, 0x30},
            {2, {{0, 32}, {50, 52}, {80, 20}, {50, 32}}}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fprintf(stderr, "usage: demogen OUT.mdl\n");
        return argc == 2 ? 0 : 2;
    }
    std::vector<Pattern> song = Compose();

    // One track per pattern channel; identical tracks are stored once.
    std::map<Bytes, uint16_t> trackNumbers;
    std::vector<Bytes> tracks;
    std::vector<modulewriter::PatternSpec> patterns;
    for (Pattern& p : song) {
        modulewriter::PatternSpec spec{.lastRow = kRows - 1};
        for (int ch = 0; ch < kChannels; ++ch) {
            std::vector<Cell> cells;
            for (int r = 0; r < kRows; ++r) cells.push_back(p.cells[r][ch]);
            while (!cells.empty() && cells.back().Empty()) cells.pop_back();
            if (cells.empty()) {
                spec.tracks.push_back(0);
                continue;
            }
            Bytes packed = modulewriter::PackTrack(cells);
            auto [it, added] = trackNumbers.try_emplace(packed, uint16_t(tracks.size() + 1));
            if (added) tracks.push_back(packed);
            spec.tracks.push_back(it->second);
        }
        patterns.push_back(spec);
    }

    modulewriter::SongSpec head;
    head.name = "Kobalund";
    head.speed = 6;
    head.bpm = 125;
    head.globalVolume = 0x30;
    head.channelSettings = modulewriter::SongSpec::FirstOn(kChannels);
    const uint8_t pans[kChannels] = {64, 72, 60, 36, 64, 92, 28, 50, 96, 80};
    for (int ch = 0; ch < kChannels; ++ch) head.channelSettings[ch] = pans[ch];
    head.orders = {0, 1, 2, 3, 4, 5, 6, 7};
    head.restartPosition = 0;

    modulewriter::ModuleBuilder module(1);
    module.Song(head)
        .Patterns(patterns)
        .Tracks(tracks)
        .Instruments(MakeInstruments())
        .VolumeEnvelopes(VolumeEnvelopes())
        .PanEnvelopes(PanEnvelopes())
        .Samples(MakeSamples());
    if (!module.WriteFile(argv[1])) {
        std::fprintf(stderr, "demogen: cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%s: %zu patterns, %zu tracks\n", argv[1], patterns.size(), tracks.size());
    return 0;
}
