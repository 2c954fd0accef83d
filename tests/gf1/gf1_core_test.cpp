// The chip core's own paths: the reset rule, fast-forward against rendering, and the
// front-ends' hooks (output gain and saturation count, voice mutes, voice levels).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "tests/support/audio_measure.h"
#include "tests/support/gf1_driver.h"

namespace gf1test {
namespace {

using platform::gf1::CardState;
using testsupport::Side;
using testsupport::SideOf;

// Tests the emulated GF1 largely by running cards side by side: they get the same registers, one
// takes the path under test and another renders plainly, and then frames or whole saved states are
// compared. Where expected numbers are worked out by hand, voices stand still on constant sample
// bytes, so that each sends a known value. The helper here switches the analogue stage off for
// tests in which its state or its effect on the frames would blur the comparison. Register writes
// go to the voice selected last, so the order of programming matters.
CardSettings Dac() {
    CardSettings s;
    s.analog = false;
    return s;
}

TEST(Gf1Reset, HoldingTheChipInResetReturnsEveryVoiceToPowerOn) {
    CardDriver d;
    d.PowerUp(20);
    // Voice 31 lies beyond the 20 active ones, so the reset has to reach voices that are not being
    // played. The running ramp moves the volume away from what was written, as the frequency does
    // the position.
    for (int v : {0, 5, 31}) {
        d.Program(v, 0x1000, 0x1000, 0x1040, 0x0400, 0xF000, 9, 0x08);
        d.Write8(0x06, 0x3F);
        d.Write8(0x0D, 0x00);
    }
    d.Render(10);
    // Bit 0 clear holds the chip in reset. 0x03 then releases it with the DACs on, so the silence
    // checked at the end comes from the voices and not from a closed output.
    d.Write8(0x4C, 0x00);
    d.Write8(0x4C, 0x03);
    for (int v = 0; v < 32; ++v) {
        for (uint8_t reg = 0; reg < 0x0E; ++reg) {
            const uint16_t powerOn = reg == 0x00 || reg == 0x0D ? 0x03 : 0x00;
            EXPECT_EQ(d.card.VoiceRegister16(v, reg), powerOn) << "voice " << v << " register " << int(reg);
        }
    }
    EXPECT_EQ(d.card.ActiveVoices(), 20) << "global registers stay";
    const auto out = d.Render(100);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }))
        << "every voice silent";
}

// One voice of each kind, each case on voice 0 of its own card.
struct VoiceCase {
    const char* what;
    // The two lowest bits stop the voice, 0x04 means 16-bit, 0x08 loop, 0x10 bidirectional and
    // 0x40 backward. volumeControl uses the stop, loop and direction bits in the same way for the
    // ramp.
    uint8_t control;
    uint16_t frequency;
    // The upper two bits choose a step every 1, 8, 64 or 512 frames and the lower six its size:
    // 0x45 is a step of 5 every 8 frames.
    uint8_t rampRate;
    uint8_t volumeControl;
    uint16_t volume;
};
// The ramps run between 0x2000 and 0xE000. Counted in the volume's 12-bit units, 0x1000 to 0xE000
// is 3328: step 16 lands on the target after exactly 208 steps, while step 63 passes over it.
const VoiceCase kVoiceCases[] = {
    {"forward loop", 0x08, 0x0C31, 0x00, 0x03, 0xE000},
    {"bidirectional loop", 0x18, 0x0A07, 0x00, 0x03, 0xE000},
    {"backward loop", 0x48, 0x0613, 0x00, 0x03, 0xE000},
    {"backward bidirectional", 0x58, 0x1FFF, 0x00, 0x03, 0xE000},
    {"forward until it stops", 0x00, 0x0400, 0x00, 0x03, 0xE000},
    {"backward until it stops", 0x40, 0x0777, 0x00, 0x03, 0xE000},
    {"16-bit bidirectional", 0x1C, 0x0933, 0x00, 0x03, 0xE000},
    {"16-bit backward", 0x4C, 0x0401, 0x00, 0x03, 0xE000},
    {"frequency 0", 0x08, 0x0000, 0x00, 0x03, 0xE000},
    {"stopped", 0x03, 0x0400, 0x00, 0x03, 0xE000},
    {"ramp up every frame", 0x08, 0x0400, 0x3F, 0x00, 0x1000},
    {"ramp down every 8 frames", 0x08, 0x0400, 0x45, 0x40, 0xE000},
    {"looping ramp every 64 frames", 0x08, 0x0400, 0x9F, 0x08, 0x3000},
    {"bidirectional ramp every 512 frames", 0x08, 0x0400, 0xFF, 0x18, 0x3000},
    {"bidirectional ramp every frame", 0x08, 0x0400, 0x21, 0x18, 0x3000},
    {"ramp of step 0", 0x08, 0x0400, 0x40, 0x00, 0x3000},
    {"ramp past its target", 0x08, 0x0400, 0x3F, 0x00, 0xF800},
    {"ramp that lands on its target", 0x08, 0x0400, 0x10, 0x00, 0x1000},
    {"ramp every 8 frames that lands on its target", 0x08, 0x0400, 0x50, 0x40, 0xE000},
};

void ProgramCase(CardDriver& d, const VoiceCase& c) {
    d.PowerUp();
    for (uint32_t a = 0; a < 0x400; ++a) d.Poke(0x40000 + a, uint8_t(a * 37));
    const bool wide = c.control & 0x04;
    const uint32_t start = wide ? 0x40100 : 0x40100, loop = start + 0x10, end = start + 0x90;
    // The voice is set up stopped and gets its real control value last, once the ramp registers
    // are in place. It begins at 0x40, inside the loop from 0x10 to 0x90, so it has room in either
    // direction.
    d.Program(0, start + 0x40, loop, end, c.frequency, c.volume, 5, 0x03);
    d.Write8(0x06, c.rampRate);
    d.Write8(0x07, 0x20);
    d.Write8(0x08, 0xE0);
    d.Write8(0x0D, c.volumeControl);
    d.Write8(0x00, c.control);
}

// In pieces, so that runs start and end at every kind of place.
void InPieces(size_t frames, size_t piece, const std::function<void(size_t)>& run) {
    // The last piece is cut to what remains: 5000 frames in pieces of 77 are 64 full pieces and
    // one of 72. The piece must not be 0, or the loop would never end.
    for (size_t done = 0; done < frames; done += piece) run(std::min(piece, frames - done));
}

TEST(Gf1FastForward, MovesEveryVoiceAsRenderingDoes) {
    constexpr size_t kFrames = 5000;
    for (const VoiceCase& c : kVoiceCases) {
        for (size_t piece : {size_t(1), size_t(77), kFrames}) {
            // The analogue stage is off because its saved state depends on the sound, which
            // fast-forward does not work out.
            CardDriver rendered(Dac()), skipped(Dac());
            ProgramCase(rendered, c);
            ProgramCase(skipped, c);
            size_t done = 0;
            bool apart = false;
            InPieces(kFrames, piece, [&](size_t n) {
                rendered.Render(n);
                skipped.card.FastForward(n);
                done += n;
                // Comparing after each piece shows where the two cards part; the flag keeps the
                // pieces that follow from reporting the same failure again.
                if (!apart && skipped.card.SaveState() != rendered.card.SaveState()) {
                    ADD_FAILURE() << c.what << ", pieces of " << piece << ", after " << done << " frames";
                    apart = true;
                }
            });
        }
    }
}

TEST(Gf1FastForward, MovesThirtyTwoVoicesOfEveryKindAndKeepsARampsFrameCount) {
    CardDriver rendered(Dac()), skipped(Dac());
    ProgramEverything(rendered);
    ProgramEverything(skipped);
    InPieces(20000, 300, [&](size_t n) { rendered.Render(n); });
    InPieces(20000, 1999, [&](size_t n) { skipped.card.FastForward(n); });
    EXPECT_EQ(skipped.card.SaveState(), rendered.card.SaveState());
    // A ramp whose rate changes part way keeps the frames it had counted.
    for (CardDriver* d : {&rendered, &skipped}) {
        d->Select(3);
        d->Write8(0x0D, 0x00);
        // 0x7F steps every 8 frames. After 5 frames the ramp is between two steps when the rate
        // changes to every frame, so a frame count lost by fast-forward would show in the state.
        d->Write8(0x06, 0x7F);
    }
    rendered.Render(5);
    skipped.card.FastForward(5);
    for (CardDriver* d : {&rendered, &skipped}) d->Write8(0x06, 0x3F);
    rendered.Render(3);
    skipped.card.FastForward(3);
    EXPECT_EQ(skipped.card.SaveState(), rendered.card.SaveState());
}

TEST(Gf1FastForward, EmptiesTheAnalogueStageWhereTheOutputIsCutOff) {
    CardDriver rendered, skipped;
    ProgramEverything(rendered);
    ProgramEverything(skipped);
    rendered.Render(1000);
    skipped.Render(1000);
    ASSERT_NE(skipped.card.SaveState().lineOut, platform::gf1::LineOutState{});
    // Bit 1 off cuts the output while bit 0 keeps the voices running. The stage then receives
    // silence, so its state after 700 frames can be reached without rendering the voices.
    for (CardDriver* d : {&rendered, &skipped}) d->Write8(0x4C, 0x01);  // DACs off
    rendered.Render(700);
    skipped.card.FastForward(700);
    EXPECT_EQ(skipped.card.SaveState(), rendered.card.SaveState());
}

TEST(Gf1State, RestoringAStateRendersTheSameFramesAgain) {
    CardDriver d;
    ProgramEverything(d);
    d.Render(3000);
    const CardState saved = d.card.SaveState();
    const auto first = d.Render(4000);
    d.Select(9);
    d.Write16(0x01, 0x0123);  // changes that the state takes back
    // 0xCD asks for 14 active voices, 13 + 1 in its lower bits, so a state that left out this
    // global register would render other frames.
    d.Write8(0x0E, 0xCD);
    d.card.RestoreState(saved);
    EXPECT_EQ(d.card.SaveState(), saved);
    EXPECT_EQ(d.Render(4000), first);
}

TEST(Gf1Hooks, OutputGainOfOneLeavesTheFramesAsTheyAre) {
    for (bool analog : {false, true}) {
        CardSettings settings;
        settings.analog = analog;
        CardDriver plain(settings), gained(settings);
        ProgramEverything(plain);
        ProgramEverything(gained);
        // Starting at another gain shows that it leaves nothing behind: the analogue stage's state
        // must not depend on it.
        gained.card.SetOutputGain(0.25);
        gained.Render(100);
        plain.Render(100);
        gained.card.SetOutputGain(1.0);
        EXPECT_EQ(gained.Render(3000), plain.Render(3000)) << "analog " << analog;
    }
}

TEST(Gf1Hooks, OutputGainScalesBeforeTheSaturationThatItCounts) {
    struct Case {
        uint8_t byte;  // a constant sample on one voice at full volume, panned left
        int voices;
        double gain;
        int16_t left;
        uint64_t saturated;  // of 8 frames
    };
    // clang-format off
    const Case cases[] = {
        {0x40, 1, 1.0, 16352, 0},  // 16384 x 2^-1 x (1 + 255/256) at volume 0xFFF0
        {0x40, 1, 0.5, 8176, 0},    {0x40, 1, 2.5, 32767, 8},
        {0x7F, 4, 1.0, 32767, 8},   // the DAC saturates the sum
        {0x7F, 4, 0.5, 16384, 8},   // and the gain comes after it
        {0x80, 4, 1.0, -32768, 8},
    };
    // clang-format on
    for (const Case& c : cases) {
        CardDriver d(Dac());
        d.PowerUp();
        for (uint32_t a = 0x100; a < 0x104; ++a) d.Poke(a, c.byte);
        // Frequency 0 and the stop bits keep each voice on one byte, and a stopped voice still
        // sends its sample.
        for (int v = 0; v < c.voices; ++v) d.Program(v, 0x100, 0x100, 0x103, 0, 0xFFF0, 0, 0x03);
        d.card.SetOutputGain(c.gain);
        const auto out = d.Render(8);
        // Frames are pairs of left and right, so index 14 is the left sample of the eighth frame.
        // The right side is silent at this pan, so 8 frames give at most 8 counts.
        EXPECT_EQ(out[14], c.left) << int(c.byte) << " x" << c.voices << " gain " << c.gain;
        EXPECT_EQ(d.card.SaturatedSamples(), c.saturated)
            << int(c.byte) << " x" << c.voices << " gain " << c.gain;
        d.card.ResetSaturatedSamples();
        EXPECT_EQ(d.card.SaturatedSamples(), 0u);
    }
}

TEST(Gf1Hooks, AMutedVoiceIsSilentAndStillMoves) {
    constexpr uint32_t kMuted = (1u << 3) | (1u << 17) | (1u << 30);
    CardDriver muted, silent, heard;
    for (CardDriver* d : {&muted, &silent, &heard}) ProgramEverything(*d);
    muted.card.SetVoiceMuteMask(kMuted);
    for (int v = 0; v < 32; ++v) {
        if (!((kMuted >> v) & 1)) continue;
        silent.Select(v);
        // The ramp is stopped before the volume goes to 0, as a running one would move it away
        // again.
        silent.Write8(0x0D, 0x03);
        silent.Write16(0x09, 0x0000);
    }
    const auto out = muted.Render(6000);
    EXPECT_EQ(out, silent.Render(6000));
    EXPECT_NE(out, heard.Render(6000));
    // The reference is the card with all voices heard, since the silenced one has other volume
    // registers. The line-out state is excluded because the two cards fed it different sound.
    CardState state = muted.card.SaveState(), reference = heard.card.SaveState();
    state.lineOut = reference.lineOut = {};
    EXPECT_EQ(state, reference) << "muted voices move as heard ones";
}

// Plain loops, 128 bits, the widest: the levels come from each path's own mix.
constexpr std::pair<bool, bool> kVectorPaths[] = {{false, false}, {false, true}, {true, true}};

CardSettings OnPath(CardSettings settings, std::pair<bool, bool> path) {
    settings.wideVectors = path.first;
    settings.narrowVectors = path.second;
    return settings;
}

TEST(Gf1Hooks, VoiceLevelsAddUpToWhatTheVoicesSent) {
    std::array<uint64_t, 32> firstPath{};
    for (const auto& path : kVectorPaths) {
        SCOPED_TRACE(testing::Message() << "wide " << path.first << ", narrow " << path.second);
        CardDriver d(OnPath(Dac(), path));
        d.PowerUp();
        // Constant positive samples, so that the line out's sum is the sum of the shares.
        for (uint32_t a = 0x100; a < 0x104; ++a) d.Poke(a, 0x30);
        for (uint32_t a = 0x200; a < 0x204; ++a) d.Poke(a, 0x18);
        // The volume's upper four bits are an exponent and the next eight a fraction: 0xE800 is
        // 2^-2 x 1.5 = 0.375 and 0xF000 is 2^-1 = 0.5. The bytes 0x30 and 0x18 stand for 12288 and
        // 6144, so voice 0 sends 4608 per frame to the left and voice 1 sends 3072 to the right.
        d.Program(0, 0x100, 0x100, 0x103, 0, 0xE800, 0, 0x03);   // left only
        d.Program(1, 0x200, 0x200, 0x203, 0, 0xF000, 15, 0x03);  // right only
        d.Program(2, 0x100, 0x100, 0x103, 0, 0x4000, 7, 0x03);   // both sides, ramping up
        d.Write8(0x06, 0x05);
        d.Write8(0x07, 0x40);
        d.Write8(0x08, 0xF0);
        d.Write8(0x0D, 0x00);
        d.card.SetVoiceLevelsEnabled(true);
        std::array<uint64_t, 32> levels{}, later{};
        const auto out = d.Render(3000);
        d.card.TakeVoiceLevels(levels);
        const auto more = d.Render(1000);
        d.card.TakeVoiceLevels(later);
        double sum = 0;
        for (int16_t s : out) sum += std::abs(s);
        const uint64_t total = std::accumulate(levels.begin(), levels.end(), uint64_t(0));
        // Rounding can shift each of the 2 x 3000 output samples by a half, and the three sounding
        // voices' levels are whole numbers themselves.
        EXPECT_NEAR(double(total), sum, 2 * 3000 * 0.5 + 3);
        EXPECT_NEAR(double(levels[0]), 3000 * 12288 * 0.375, 1) << "voice 0 alone on the left";
        EXPECT_NEAR(double(levels[1]), 3000 * 6144 * 0.5, 1) << "voice 1 alone on the right";
        EXPECT_GT(levels[2], 0u);
        for (size_t v = 3; v < 32; ++v) EXPECT_EQ(levels[v], 0u) << v;
        EXPECT_NEAR(double(later[1]), 1000 * 6144 * 0.5, 1) << "a take starts the sums again";
        // The plain loops are first in the list, so their levels are stored before the vector
        // paths are compared with them.
        if (path == kVectorPaths[0]) firstPath = levels;
        for (size_t v = 0; v < 3; ++v) EXPECT_NEAR(double(levels[v]), double(firstPath[v]), 3) << v;
    }
}

TEST(Gf1Hooks, MeteringChangesNoFrameAndUnheardFramesAreNotMetered) {
    for (const auto& path : kVectorPaths) {
        SCOPED_TRACE(testing::Message() << "wide " << path.first << ", narrow " << path.second);
        CardDriver measured(OnPath({}, path)), plain(OnPath({}, path));
        ProgramEverything(measured);
        ProgramEverything(plain);
        measured.card.SetVoiceLevelsEnabled(true);
        EXPECT_EQ(measured.Render(4000), plain.Render(4000));
        std::array<uint64_t, 32> levels{};
        measured.card.TakeVoiceLevels(levels);
        EXPECT_GT(std::accumulate(levels.begin(), levels.end(), uint64_t(0)), 0u);

        // A run-up nobody hears moves the card as rendering does, and meters nothing.
        measured.card.RenderUnheard(3000);
        (void)plain.Render(3000);
        // The take before the run-up emptied the sums, so anything found here would come from the
        // unheard frames.
        measured.card.TakeVoiceLevels(levels);
        EXPECT_EQ(std::accumulate(levels.begin(), levels.end(), uint64_t(0)), 0u);
        EXPECT_EQ(measured.card.SaveState(), plain.card.SaveState());
        EXPECT_EQ(measured.Render(2000), plain.Render(2000));
    }
}

// Keeps what each voice handed over, end to end.
struct KeptVoices : platform::gf1::Gf1Card::VoiceListener {
    std::array<std::vector<float>, 32> left, right;
    void VoiceOutput(int voice, const float* l, const float* r, size_t frames) override {
        // Appending gives the same result however a render is split into blocks.
        left[size_t(voice)].insert(left[size_t(voice)].end(), l, l + frames);
        right[size_t(voice)].insert(right[size_t(voice)].end(), r, r + frames);
    }
};

TEST(Gf1Hooks, VoiceListenerHearsEachUnmutedVoiceAndChangesNoFrame) {
    CardDriver listened, plain;
    ProgramEverything(listened);
    ProgramEverything(plain);
    KeptVoices kept;
    listened.card.SetVoiceMuteMask(1u << 1);
    plain.card.SetVoiceMuteMask(1u << 1);
    listened.card.SetVoiceListener(&kept);
    const auto out = listened.Render(3000);
    EXPECT_EQ(out, plain.Render(3000));
    // The sizes checked below stay at 3000 only if the 500 frames after this removal are not
    // handed over.
    listened.card.SetVoiceListener(nullptr);
    listened.Render(500);
    const size_t voices = size_t(listened.card.ActiveVoices());
    size_t sounding = 0;
    for (size_t v = 0; v < 32; ++v) {
        const bool heard = v < voices && v != 1;
        EXPECT_EQ(kept.left[v].size(), heard ? 3000u : 0u) << "voice " << v;
        double sum = 0;
        for (size_t i = 0; i < kept.left[v].size(); ++i)
            sum += std::fabs(kept.left[v][i]) + std::fabs(kept.right[v][i]);
        sounding += sum > 0;
    }
    EXPECT_GT(sounding, 1u) << "the shares are the voices' sound, not silence";
}

}  // namespace
}  // namespace gf1test
