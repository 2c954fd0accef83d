// Cost of the playback engine's interrupt work with all 32 channels busy: one song
// tick (sequencer and envelope pass, row ticks and tick work mixed as a song has
// them) and one voice update writing every voice.
#include <benchmark/benchmark.h>

#include "player/engine/engine.h"
#include "tests/engine/engine_rig.h"

namespace {

using enginetest::Cell;
using enginetest::EngineRig;

// Every cell of a 64-row pattern holds a note with an effect in each column; the
// zone has both envelopes, a fadeout and the automatic vibrato.
void Busy(EngineRig& rig) {
    rig.SetZone(1, 0,
                {.sample = 1,
                 .highNote = 119,
                 .volume = 65,
                 .volumeFlags = 0xC0,
                 .panFlags = 0x80,
                 .fadeout = 0x0100,
                 .vibratoRate = 7,
                 .vibratoDepth = 40,
                 .vibratoSweep = 10});
    rig.SetEnvelope(false, 0, {{0, 0}, {5, 64}, {20, 40}, {30, 10}}, 0x20, 0x31);
    rig.SetEnvelope(true, 0, {{0, 16}, {9, 48}, {9, 16}}, 0x20, 0x20);
    rig.SetSample(1, {.length = 20000, .loopStart = 1000, .loopLength = 5000, .cardAddress = 0x1000});
    uint8_t pattern = rig.AddPattern(63);
    const uint8_t effects[] = {0x14, 0x25, 0x43, 0xE4, 0x51, 0xE5, 0x12, 0x4E};
    for (uint8_t row = 0; row < 64; ++row)
        for (uint8_t c = 0; c < 32; ++c)
            rig.SetCell(pattern, row, c,
                        Cell{uint8_t(row % 4 == 0 ? 25 + (row + c) % 60 : (row % 4 == 2 ? 255 : 0)), 1, 0,
                             effects[(row + c) % 8], uint8_t(0x10 + c), uint8_t(c % 2 ? 0xA2 : 0x34)});
    rig.Play();
}

void SongTickWithEnvelopes(benchmark::State& state) {
    EngineRig rig(32, 6, false);
    Busy(rig);
    for (auto _ : state) {
        player::SongTick(rig.p);
        player::EnvelopePass(rig.p);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(SongTickWithEnvelopes);

void VoiceUpdateOfAllVoices(benchmark::State& state) {
    EngineRig rig(32, 6, false);
    Busy(rig);
    player::SongTick(rig.p);
    player::EnvelopePass(rig.p);
    for (auto _ : state) {
        for (auto& ch : rig.p.engine.channels) ch.trigger = 1;
        player::RampDownPhase(rig.p);
        player::VoiceUpdatePhase(rig.p);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(VoiceUpdateOfAllVoices);

}  // namespace

BENCHMARK_MAIN();
