// Tick work of both effect columns: the slides, vibrato, tremolo, arpeggio and
// tremor that move between row ticks.
#include "player/engine/effects.h"
#include "player/player.h"

namespace player {

namespace {

void Nothing(Player&, ChannelState&, EffectColumn&, uint8_t) {}

// Column 1.

void SlideUpTick(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    // A period of 0 means no note has played, and sliding must not turn it into one.
    if (ch.period != 0) ch.period = PeriodLess(ch.period, col.word(0));
}

void SlideDownTick(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    if (ch.period != 0) ch.period = PeriodMore(ch.period, col.word(0));
}

void TonePortaTick(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    // TonePortaRow stored the direction as the sign, so the word is read back as signed.
    int16_t step = int16_t(col.word(0));
    if (step == 0) return;
    TonePortaResult r = TonePortaStep(ch.period, step, ch.portaTarget);
    ch.period = r.period;
    // A zero step makes later ticks return early, holding the period on the target until another
    // row sets a new step.
    if (r.reached) col.setWord(0, 0);
}

void ArpeggioTick(Player& p, ChannelState& ch, EffectColumn& col, uint8_t) {
    // Steps 0, 1 and 2 pick words 0, 2 and 4: the base and the two raised notes. SongTick resets
    // the step at each row it reads, so the first tick after it plays word 2.
    ch.period = col.word(2 * (p.engine.sequencer.arpeggioStep % 3));
}

// Column 2.

void VolumeUpTick(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    ch.volume = VolumeMore(ch.volume, col.work[0]);
}

void VolumeDownTick(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    ch.volume = VolumeLess(ch.volume, col.work[0]);
}

void TremorTickWork(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    ch.volume = TremorTick(col.work);
}

// Either column.

void ExtendedTick(Player& p, ChannelState& ch, EffectColumn& col, uint8_t channel) {
    // ExtendedRow left the sub-command number in work[0].
    ExtendedCommands[col.work[0] & 0x0F].tick(p, ch, col, channel);
}

}  // namespace

// Also called by VibratoRow, so the row tick swings too. The period is computed from the base in
// word 0, not from the last result, so swings do not add up. The position wraps at 64: 60 plus a
// speed of 8 gives 4.
void VibratoTick(Player& p, ChannelState& ch, EffectColumn& col, uint8_t) {
    ch.vibratoPosition = uint8_t((ch.vibratoPosition + col.work[2]) & 63);
    ch.period =
        VibratoPeriod(col.word(0), ch.vibratoPosition, p.engine.sequencer.vibratoWaveform, col.work[3]);
}

// Works like VibratoTick, with the base volume in work[0].
void TremoloTick(Player& p, ChannelState& ch, EffectColumn& col, uint8_t) {
    ch.tremoloPosition = uint8_t((ch.tremoloPosition + col.work[2]) & 63);
    ch.volume =
        TremoloVolume(col.work[0], ch.tremoloPosition, p.engine.sequencer.tremoloWaveform, col.work[3]);
}

const std::array<TickWork, 16> TickWorkColumn1 = {
    Nothing, SlideUpTick, SlideDownTick, TonePortaTick, VibratoTick, ArpeggioTick, Nothing,      Nothing,
    Nothing, Nothing,     Nothing,       Nothing,       Nothing,     Nothing,      ExtendedTick, Nothing,
};

const std::array<TickWork, 16> TickWorkColumn2 = {
    Nothing, VolumeUpTick, VolumeDownTick, Nothing, TremoloTick, TremorTickWork, Nothing,      Nothing,
    Nothing, Nothing,      Nothing,        Nothing, Nothing,     Nothing,        ExtendedTick, Nothing,
};

}  // namespace player
