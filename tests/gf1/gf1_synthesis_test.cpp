// What the card sounds like for what it receives: pitch, level, pan, loops, ramps,
// 16-bit addressing and the gating of the line out, measured on rendered frames.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/audio_measure.h"
#include "tests/support/gf1_driver.h"

namespace gf1test {
namespace {

using testsupport::Side;
using testsupport::SideOf;

// Without the analog stage the rendered samples are the plain product of data, volume and pan, so
// tests can compare them with exact levels.
CardSettings Unfiltered() {
    CardSettings s;
    s.analog = false;
    return s;
}

// Gain of a volume word: 2^(E - 16) (1 + M / 256).
double VolumeGain(uint16_t word) {
    // The low four bits of the word are dropped; of the remaining twelve, the upper four are E and
    // the lower eight M. 0xF000 gives E = 15 and M = 0, a gain of one half, which is why many
    // expected levels below are half of the data's.
    const int v = word >> 4;
    // Zero is true silence, where the formula would still give 2^-16.
    if (v == 0) return 0;
    return std::ldexp(1.0 + (v & 0xFF) / 256.0, (v >> 8) - 16);
}

// One cycle of a sine, `length` samples, 8-bit or 16-bit, at `address` (a byte
// address for 8-bit data, a word address for 16-bit data).
void WriteSineCycle(CardDriver& d, uint32_t address, int length, bool wide, double amplitude) {
    // The amplitude is a fraction of full scale; above 1 the rounded value would no longer fit the
    // sample type.
    for (int i = 0; i < length; ++i) {
        const double s = amplitude * std::sin(2.0 * std::numbers::pi * i / length);
        if (wide) {
            const uint32_t a = address + uint32_t(i);
            // The two bank bits stay in place and the 17 bits below them are doubled: word 0x41000
            // lies at byte 0x42000.
            d.PokeWord((a & 0xC0000) | ((a & 0x1FFFF) << 1), int16_t(std::lround(s * 32767)));
        } else {
            d.Poke(address + uint32_t(i), uint8_t(int8_t(std::lround(s * 127))));
        }
    }
}

void Fill(CardDriver& d, uint32_t address, int count, uint8_t value) {
    for (int i = 0; i < count; ++i) d.Poke(address + uint32_t(i), value);
}

// The step is FC / 1024 samples a frame with bit 0 cleared, at 617400 / voices frames a second.
// With 20 voices and 0x0B01, that is 2.75 samples at 30870 Hz, so a 64-sample cycle sounds at
// about 1326 Hz.
TEST(Gf1Synthesis, PitchFollowsFrequencyControlAndActiveVoices) {
    struct Case {
        int voices;
        uint16_t frequency;
        bool wide;
    };
    const Case cases[] = {
        {14, 0x0400, false}, {32, 0x0400, false},
        {14, 0x01BA, false}, {20, 0x0B01, false},  // bit 0 is ignored
        {14, 0x0400, true},  {26, 0x0733, true},
    };
    constexpr int kLength = 64;
    for (const Case& c : cases) {
        CardDriver d;
        d.PowerUp(c.voices);
        const uint32_t address = c.wide ? 0x41000 : 0x1000;
        WriteSineCycle(d, address, kLength, c.wide, 0.9);
        // A loop wraps as soon as it reaches its end, so an end at address + 64 makes the period
        // exactly 64 samples. Pan 7 leaves both sides audible, and each is measured by a different
        // method below.
        d.Program(0, address, address, address + kLength, c.frequency, 0xF000, 7,
                  uint8_t(0x08 | (c.wide ? 0x04 : 0)));
        const double rate = 617400.0 / c.voices;
        const auto out = d.Render(size_t(rate / 2));
        const double expected = rate * (c.frequency & 0xFFFE) / 1024.0 / kLength;
        EXPECT_NEAR(testsupport::ZeroCrossingHz(SideOf(out, Side::Left), rate), expected, expected * 1e-3)
            << c.voices << " voices, FC " << c.frequency;
        EXPECT_NEAR(testsupport::PeakHz(SideOf(out, Side::Right), rate, expected * 0.8, expected * 1.2),
                    expected, expected * 2e-3);
    }
}

TEST(Gf1Synthesis, LevelFollowsTheLogarithmicVolumeWord) {
    for (uint16_t word : {0xFFF0, 0xF000, 0xE800, 0xE000, 0xC3F0, 0x8000, 0x7000, 0x0010, 0x0000}) {
        CardDriver d(Unfiltered());
        d.PowerUp();
        Fill(d, 0x100, 4, 0x40);  // a constant 16384
        // Control 0x03 parks the voice on its byte, which it keeps sounding, so the mean is the
        // level itself. Pan 0 sends all of it to the left. For 0xC3F0 the gain is 2^-4 (1 + 63 /
        // 256), which makes 1276 out of 16384.
        d.Program(0, 0x100, 0x100, 0x103, 0, word, 0, 0x03);
        const auto out = d.Render(32);
        EXPECT_NEAR(testsupport::Mean(SideOf(out, Side::Left)), 16384 * VolumeGain(word), 1.0)
            << std::hex << word;
        EXPECT_EQ(testsupport::Rms(SideOf(out, Side::Right)), 0);
    }
}

// The squares of the two sides add up to the same power at each position: at pan 7 the left is
// 8192 * sqrt(8 / 15), about 5983, and the right 8192 * sqrt(7 / 15), about 5596.
TEST(Gf1Synthesis, PanIsConstantPower) {
    for (uint8_t pan : {0, 3, 7, 8, 12, 15}) {
        CardDriver d(Unfiltered());
        d.PowerUp();
        Fill(d, 0x100, 4, 0x40);
        d.Program(0, 0x100, 0x100, 0x103, 0, 0xF000, pan, 0x03);
        const auto out = d.Render(16);
        const double left = testsupport::Mean(SideOf(out, Side::Left));
        const double right = testsupport::Mean(SideOf(out, Side::Right));
        EXPECT_NEAR(left, 8192 * std::sqrt((15.0 - pan) / 15.0), 1.0) << int(pan);
        EXPECT_NEAR(right, 8192 * std::sqrt(pan / 15.0), 1.0) << int(pan);
    }
}

// In the control byte 0x08 loops, 0x10 makes the loop bidirectional, 0x40 means backwards and 0x01
// reads as stopped. 0x0C00 is a step of 3: from 100 the fourth frame reaches 112, 2 past the end,
// which wraps to 102, turns back to 108 or stops at 110, depending on those bits.
TEST(Gf1Synthesis, LoopsTurnsAndStopsAtTheBoundaries) {
    struct Case {
        const char* what;
        uint8_t control;
        uint32_t from;
        uint16_t frequency;
        uint32_t endFraction;
        int frames;
        uint32_t position;  // in 1/512 of a sample
        uint8_t controlAfter;
    };
    // Loop 100 to 110 throughout.
    const Case cases[] = {
        {"forward loop wraps by the overshoot", 0x08, 100, 0x0C00, 0, 4, 102 * 512, 0x08},
        {"forward loop with a fractional step", 0x08, 100, 0x0601, 0, 7, 100 * 512 + 256, 0x08},
        {"bidirectional turns back at the end", 0x18, 100, 0x0C00, 0, 4, 108 * 512, 0x58},
        {"bidirectional then runs backwards", 0x18, 100, 0x0C00, 0, 5, 105 * 512, 0x58},
        {"backward loop wraps to the end", 0x48, 108, 0x0C00, 0, 3, 109 * 512, 0x48},
        {"bidirectional turns forward at the start", 0x58, 108, 0x0C00, 0, 3, 101 * 512, 0x18},
        {"no loop stops at the end", 0x00, 100, 0x0C00, 0, 4, 110 * 512, 0x01},
        {"a stopped voice stays put", 0x00, 100, 0x0C00, 0, 9, 110 * 512, 0x01},
        {"backwards without loop stops at the start", 0x40, 108, 0x0C00, 0, 3, 100 * 512, 0x41},
        {"the end keeps four fractional bits", 0x00, 100, 0x0400, 0x3F, 11, 110 * 512 + 0x20, 0x01},
        {"not yet past a fractional end", 0x00, 100, 0x0400, 0x3F, 10, 110 * 512, 0x00},
    };
    for (const Case& c : cases) {
        CardDriver d;
        d.PowerUp();
        // The voice is set up stopped and started by the control write last, so no frame runs
        // before the fractional end is in place.
        d.Program(0, c.from, 100, 110, c.frequency, 0, 0, 0x03);
        // Of the nine fraction bits the end keeps the upper four: 0x3F becomes 0x20, so position
        // 110 is still short of the end and only the next step stops the voice there.
        d.SetAddress(0x04, 110, c.endFraction);
        d.Write8(0x00, c.control);
        d.Render(size_t(c.frames));
        EXPECT_EQ(d.Position(), c.position) << c.what;
        EXPECT_EQ(d.Read8(0x80), c.controlAfter) << c.what;
    }
}

// The position advances before the sample is taken: frame 0 already plays byte 201, and byte 200
// is never heard. Each byte comes out times 256 and halved by the volume, hence the factor 128.
TEST(Gf1Synthesis, VoiceIsHeardAfterEachStepAndKeepsSoundingItsEndSample) {
    CardDriver d(Unfiltered());
    d.PowerUp();
    for (int i = 0; i < 12; ++i) d.Poke(200 + uint32_t(i), uint8_t(0x08 * i));
    d.Program(0, 200, 200, 210, 0x0400, 0xF000, 0, 0x00);
    const auto left = SideOf(d.Render(40), Side::Left);
    for (int i = 0; i < 40; ++i) {
        const int sample = 0x08 * std::min(i + 1, 10);  // bytes 201.. then 210 for ever
        EXPECT_EQ(left[size_t(i)], sample * 128) << "frame " << i;
    }
}

TEST(Gf1Synthesis, InterpolatesWithTheNextByteInMemoryEvenPastTheLoopEnd) {
    CardDriver d(Unfiltered());
    d.PowerUp();
    d.Poke(300, 0x00);
    d.Poke(301, 0x40);
    d.Poke(302, 0x7E);
    d.Program(0, 300, 300, 302, 0x0200, 0xF000, 0, 0x08);
    const auto left = SideOf(d.Render(8), Side::Left);
    // Half-sample steps play 300.5, 301, 301.5 and then 302, which wraps to 300. At 301.5 the
    // neighbour is byte 302, outside the loop: (8192 + 16128) / 2 = 12160. Taking the loop start
    // as neighbour would give 4096.
    const std::vector<double> expected = {4096, 8192, (8192 + 16128) / 2, 0, 4096, 8192, 12160, 0};
    EXPECT_EQ(left, expected);
}

TEST(Gf1Synthesis, SixteenBitVoicesTranslateWordAddressesWithinTheirBank) {
    struct Case {
        uint32_t word;      // position given to the voice
        uint32_t fraction;  // in 1/512
        uint32_t byte;      // where its word lies
        uint32_t nextByte;  // where the next word lies
    };
    const Case cases[] = {
        {0x01000, 0, 0x02000, 0x02002},
        {0x41000, 0, 0x42000, 0x42002},
        {0x5FFFF, 256, 0x7FFFE, 0x40000},  // the next word wraps inside bank 1
        {0xDFFFF, 256, 0xFFFFE, 0xC0000},
    };
    for (const Case& c : cases) {
        CardDriver d(Unfiltered());
        d.PowerUp();
        d.PokeWord(c.byte, 1000);
        d.PokeWord(c.nextByte, 3000);
        // Halfway between the right words the average is 2000, heard as 1000; running into this
        // word instead would give -1000. In the first two cases it overwrites the 3000, which does
        // not matter because at fraction 0 the neighbour has no weight.
        d.PokeWord((c.byte + 2) & 0xFFFFF, -5000);  // what crossing the bank would hear
        d.Program(0, c.word, c.word, c.word + 4, 0, 0xF000, 0, 0x07);
        // Written after Program to put the parked voice between two words.
        d.SetAddress(0x0A, c.word, c.fraction);
        const double expected = c.fraction ? 1000 : 500;  // half volume
        EXPECT_EQ(SideOf(d.Render(4), Side::Left)[3], expected) << std::hex << c.word;
    }
}

TEST(Gf1Synthesis, RampLengthDirectionAndTarget) {
    struct Case {
        const char* what;
        uint8_t rate;
        uint8_t volumeControl;
        uint16_t from;
        uint8_t rampStart, rampEnd;
        int frames;  // until the ramp stops itself
        uint16_t volumeAfter;
    };
    // The low six bits of the rate are the step in units of the 12-bit volume, the top two choose
    // a step every 1, 8, 64 or 512 frames. From 0 to 0xFF0 are 4080 units, so steps of 63 need 65
    // of them, the last cut short at the target. Going down (0x40) the target is the ramp start,
    // otherwise the ramp end.
    const Case cases[] = {
        {"whole range up every frame", 0x3F, 0x00, 0x0000, 0x00, 0xFF, 65, 0xFF00},
        {"whole range up every 8 frames", 0x7F, 0x00, 0x0000, 0x00, 0xFF, 65 * 8, 0xFF00},
        {"step 1 every 64 frames", 0x81, 0x00, 0x1000, 0x00, 0x12, 32 * 64, 0x1200},
        {"step 4 every 512 frames down", 0xC4, 0x40, 0x2000, 0x1F, 0xFF, 4 * 512, 0x1F00},
        {"down to the quietest volume", 0x3F, 0x40, 0xEF60, 0x70, 0xEF, 33, 0x7000},
        {"already past the target snaps", 0x3F, 0x00, 0xF000, 0x70, 0x80, 1, 0x8000},
        {"snaps at its first step only", 0x7F, 0x40, 0x1000, 0x70, 0x80, 8, 0x7000},
    };
    for (const Case& c : cases) {
        CardDriver d;
        d.PowerUp();
        d.Select(0);
        d.Write8(0x06, c.rate);
        d.Write16(0x09, c.from);
        d.Write8(0x07, c.rampStart);
        d.Write8(0x08, c.rampEnd);
        // This write sets the ramp going, so rate, volume and both limits must already be in
        // place.
        d.Write8(0x0D, c.volumeControl);
        int frames = 0;
        uint16_t previous = c.from;
        // A ramp that starts past its target jumps there; the others move one way.
        const bool snaps = c.frames == 1 || c.frames == 8;
        bool monotonic = true;
        // Bit 0 of the volume control reads as set once the ramp has stopped itself. The longest
        // cases take 2048 frames; the limit of 10000 makes a ramp that never ends fail the count
        // instead of hanging the test.
        while (!(d.Read8(0x8D) & 0x01) && frames < 10000) {
            d.Render(1);
            ++frames;
            const uint16_t now = d.Read16(0x89);
            monotonic = monotonic && (c.volumeControl & 0x40 ? now <= previous : now >= previous);
            previous = now;
        }
        EXPECT_EQ(frames, c.frames) << c.what;
        EXPECT_EQ(d.Read16(0x89), c.volumeAfter) << c.what;
        EXPECT_TRUE(monotonic || snaps) << c.what;
    }
}

TEST(Gf1Synthesis, VolumeControlThreeHoldsARampWhereItIs) {
    CardDriver d;
    d.PowerUp();
    d.Select(0);
    d.Write8(0x06, 0x3F);
    d.Write16(0x09, 0x0000);
    d.Write8(0x07, 0x00);
    d.Write8(0x08, 0xFF);
    d.Write8(0x0D, 0x00);
    d.Render(10);
    d.Write8(0x0D, 0x03);
    d.Render(10);
    // Ten steps of 63 give 630, shifted into the upper twelve bits of the register; the ten frames
    // after the hold must add nothing.
    EXPECT_EQ(d.Read16(0x89), 10 * 63 << 4);
}

TEST(Gf1Synthesis, LineOutIsSilentInResetWithDacsOffOrLineOutOff) {
    struct Case {
        uint8_t reset;
        uint8_t mixControl;
        bool heard;
        bool moves;
    };
    // Sound needs both low bits of the reset register: with 0x01 alone the voice moves unheard,
    // with 0x00 it stands still. Bit 1 of Mix Control set silences the line out, while the voice
    // goes on moving.
    const Case cases[] = {
        {0x03, 0x01, true, true},  {0x07, 0x00, true, true},  {0x00, 0x01, false, false},
        {0x01, 0x01, false, true}, {0x03, 0x03, false, true}, {0x03, 0x0B, false, true},
    };
    for (const Case& c : cases) {
        CardDriver d;
        d.PowerUp();
        WriteSineCycle(d, 0x1000, 64, false, 0.9);
        d.Program(0, 0x1000, 0x1000, 0x1040, 0x0400, 0xF000, 7, 0x08);
        d.Write8(0x4C, c.reset);
        d.card.WritePort8(0x000, c.mixControl);
        const uint32_t before = d.Position();  // a reset puts the voice back to power-on
        // At one sample a frame, 500 frames end 52 samples into the 64-sample loop. A multiple of
        // 64 would bring the voice back to its start and look like no movement.
        const auto out = d.Render(500);
        const bool heard = std::any_of(out.begin(), out.end(), [](int16_t s) { return s != 0; });
        EXPECT_EQ(heard, c.heard) << std::hex << int(c.reset) << " " << int(c.mixControl);
        EXPECT_EQ(d.Position() != before, c.moves) << std::hex << int(c.reset);
    }
}

TEST(Gf1Synthesis, OnlyActiveVoicesMoveAndSound) {
    for (int voices : {14, 15, 31, 32}) {
        CardDriver d(Unfiltered());
        d.PowerUp(voices);
        WriteSineCycle(d, 0x1000, 64, false, 0.9);
        // Numbers count from 0, so voice 14 needs 15 active voices and voice 31 needs all 32. Both
        // play the same wave in phase, so their levels add, and the peak of two, about 29261,
        // stays below clipping.
        for (int v : {14, 31}) d.Program(v, 0x1000, 0x1000, 0x1040, 0x0400, 0xF000, 0, 0x08);
        const double rms = testsupport::Rms(SideOf(d.Render(256), Side::Left));  // four whole cycles
        const int expectedVoices = (voices > 14) + (voices > 31);
        const double perVoice = 0.9 * 127 * 256 * 0.5 / std::sqrt(2.0);
        EXPECT_NEAR(rms, expectedVoices * perVoice, perVoice * 0.01) << voices;
        // After 256 frames a running voice is back at its start; one more frame moves it away, so
        // that the position tells it from an inactive one.
        d.Render(1);
        d.Select(14);
        EXPECT_EQ(d.Position() != 0x1000u * 512, voices > 14) << voices;
    }
}

// Four voices at nearly full gain add up to about four times the 16-bit range on the left, so the
// sum must stop at the limit for either sign. Wrapping around would give some other value.
TEST(Gf1Synthesis, StereoSumSaturatesAtSixteenBits) {
    for (uint8_t byte : {0x7F, 0x80}) {
        CardDriver d(Unfiltered());
        d.PowerUp();
        Fill(d, 0x100, 4, byte);
        for (int v = 0; v < 4; ++v) d.Program(v, 0x100, 0x100, 0x103, 0, 0xFFF0, 0, 0x03);
        const auto left = SideOf(d.Render(8), Side::Left);
        EXPECT_EQ(left[7], byte == 0x7F ? 32767 : -32768);
    }
}

TEST(Gf1Synthesis, LowPassRollsOffAroundEightKilohertz) {
    struct Case {
        double hz;
        double minDb, maxDb;  // filtered against unfiltered
    };
    // The limits apply to the ratio of two renders of the same tone, so volume and interpolation
    // losses cancel and what remains is the effect of the analog stage.
    for (const Case& c : {Case{1000, -0.3, 0.05}, Case{8000, -4.0, -1.5}}) {
        double amplitude[2];
        for (int filtered = 0; filtered < 2; ++filtered) {
            CardSettings settings;
            settings.analog = filtered == 1;
            CardDriver d(settings);
            d.PowerUp();
            WriteSineCycle(d, 0x41000, 64, true, 0.5);
            // Inverts the pitch formula and clears the ignored bit. For 8000 Hz this gives 11888,
            // really about 7999.8 Hz, so the tone is measured below at the frequency computed from
            // fc, not at the requested one.
            const uint16_t fc = uint16_t(std::lround(c.hz * 64 * 1024 / 44100.0)) & 0xFFFE;
            d.Program(0, 0x41000, 0x41000, 0x41040, fc, 0xF000, 0, 0x0C);
            const auto out = SideOf(d.Render(8820), Side::Left, 200);
            amplitude[filtered] = testsupport::ToneAmplitude(out, 44100.0 * fc / 1024 / 64, 44100.0);
        }
        const double db = 20 * std::log10(amplitude[1] / amplitude[0]);
        EXPECT_GE(db, c.minDb) << c.hz;
        EXPECT_LE(db, c.maxDb) << c.hz;
    }
}

// A voice parked on a byte leaves a DC that the DAC carries as it is; the line out's
// AC coupling takes it away with a time constant of 1 / (2 pi 5 Hz), and lets the
// step that starts it through.
TEST(Gf1Synthesis, LineOutIsAcCoupledAtFiveHertz) {
    std::vector<double> dc[2];
    for (int analog = 0; analog < 2; ++analog) {
        CardSettings settings;
        settings.analog = analog == 1;
        CardDriver d(settings);
        d.PowerUp();
        Fill(d, 0x100, 4, 0x40);
        d.Program(0, 0x100, 0x100, 0x103, 0, 0xF000, 0, 0x03);
        dc[analog] = SideOf(d.Render(44100), Side::Left);
    }
    EXPECT_EQ(dc[0][10], 8192);
    EXPECT_EQ(dc[0][44099], 8192);
    EXPECT_NEAR(dc[1][10], 8192, 8192 * 0.01) << "the step passes";
    // About 1404 frames at 44100 Hz. By then the decaying step must be down to 1 / e, about 0.37
    // of its start.
    const size_t timeConstant = size_t(std::lround(44100 / (2 * std::numbers::pi * 5)));
    EXPECT_NEAR(dc[1][timeConstant] / 8192, std::exp(-1.0), 0.02);
    EXPECT_LT(std::abs(dc[1][44099]), 8192 * 1e-3) << "a second later the DC is gone";
}

}  // namespace
}  // namespace gf1test

namespace gf1test {
namespace {

// The first render, plain loops one frame at a time, becomes the reference, and the eight others
// must match it sample for sample. A difference would mean that state is lost between calls or
// that a vector path rounds differently.
TEST(Gf1Synthesis, FramesDoNotDependOnChunkingOrVectorInstructions) {
    constexpr size_t kFrames = 6000;
    std::vector<int16_t> reference;
    // Plain loops, 128 bits, the widest.
    for (const auto& [wideVectors, narrowVectors] : {std::pair{false, false}, {false, true}, {true, true}}) {
        // 37 does not divide 6000: 162 pieces leave 6 frames, so the last call is shorter, and odd
        // lengths leave a remainder after whole vectors.
        for (size_t piece : {size_t(1), size_t(37), kFrames}) {
            CardSettings settings;
            settings.wideVectors = wideVectors;
            settings.narrowVectors = narrowVectors;
            CardDriver d(settings);
            ProgramEverything(d);
            std::vector<int16_t> out(2 * kFrames);
            for (size_t done = 0; done < kFrames; done += piece) {
                d.card.Render(out.data() + 2 * done, std::min(piece, kFrames - done));
            }
            if (reference.empty()) {
                reference = out;
                // Guards against a silent reference, which would let the comparisons succeed
                // without testing anything.
                EXPECT_GT(testsupport::Rms(SideOf(out, Side::Left)), 1000);
            } else {
                ASSERT_EQ(out, reference)
                    << "wide " << wideVectors << ", narrow " << narrowVectors << ", pieces of " << piece;
            }
        }
    }
}

}  // namespace
}  // namespace gf1test
