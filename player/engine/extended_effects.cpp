// The sixteen extended sub-commands of effect 14, in either column: their row work
// (given the low nibble x) and their tick work (chosen by the column's work[0]).
#include "player/card/gf1_registers.h"
#include "player/engine/effects.h"
#include "player/engine/sequencer.h"
#include "player/player.h"

namespace player {

namespace {

void NoRow(Player&, ChannelState&, EffectColumn&, uint8_t, uint8_t, const Cell&) {}
void NoTick(Player&, ChannelState&, EffectColumn&, uint8_t) {}

// E1x, E2x pan slides: one memory for both directions.
void PanSlideRow(Player&, ChannelState& ch, EffectColumn& col, uint8_t x, uint8_t, const Cell&) {
    col.work[1] = Recall(x, ch.panSlideMemory);
}
void PanLeftTick(Player& p, ChannelState&, EffectColumn& col, uint8_t channel) {
    uint8_t& setting = p.module.songHeader.channelSetting(channel);
    setting = PanSlideLeft(setting, col.work[1]);
}
void PanRightTick(Player& p, ChannelState&, EffectColumn& col, uint8_t channel) {
    uint8_t& setting = p.module.songHeader.channelSetting(channel);
    setting = PanSlideRight(setting, col.work[1]);
}

// E4x, E7x waveforms, one setting for all channels.
void VibratoWaveformRow(Player& p, ChannelState&, EffectColumn&, uint8_t x, uint8_t, const Cell&) {
    p.engine.sequencer.vibratoWaveform = x & 3;
}
void TremoloWaveformRow(Player& p, ChannelState&, EffectColumn&, uint8_t x, uint8_t, const Cell&) {
    p.engine.sequencer.tremoloWaveform = x & 3;
}

// E5x finetune of the channel's current sample.
void FinetuneRow(Player& p, ChannelState& ch, EffectColumn&, uint8_t x, uint8_t, const Cell&) {
    ch.rate = FinetuneRate(ChannelSample(p, ch.sampleIndex).c4Rate(), x);
}

// E6x pattern loop: one loop for the whole song.
void PatternLoopRow(Player& p, ChannelState&, EffectColumn&, uint8_t x, uint8_t, const Cell&) {
    SequencerState& seq = p.engine.sequencer;
    if (x == 0) {
        seq.loopRow = uint16_t(seq.row - 1);
        return;
    }
    if (seq.loopCount == 0) seq.loopCount = uint8_t(x + 1);
    seq.loopCount = uint8_t(seq.loopCount - 1);
    if (seq.loopCount == 0) return;
    seq.row = uint8_t(seq.loopRow);
    seq.rowAdvance = uint8_t(~(seq.loopRow >> 8));
}

// E8x loop mode: reprogrammed by the voice output without a restart.
void LoopModeRow(Player& p, ChannelState& ch, EffectColumn&, uint8_t x, uint8_t, const Cell&) {
    ch.voiceControl = uint8_t((ch.voiceControl & kVoice16Bit) | ((x & 1) ? kVoiceLoop : 0) |
                              ((x & 2) ? kVoiceBidirectional : 0) | kVoiceLoopChanged);
    if ((x & 1) == 0) ch.sampleEnd = ChannelSample(p, ch.sampleIndex).length();
}

// E9x retrigger every x ticks.
void RetrigRow(Player&, ChannelState& ch, EffectColumn& col, uint8_t x, uint8_t, const Cell&) {
    x = Recall(x, ch.retrigMemory);
    col.work[1] = x;
    col.work[2] = x;
    ch.trigger = 1;
}
void RetrigTick(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    col.work[2] = uint8_t(col.work[2] - 1);
    if (col.work[2] == 0) {
        col.work[2] = col.work[1];
        ch.trigger = 1;
    }
}

// EAx, EBx global volume slides: one memory for both directions.
void GlobalSlideRow(Player&, ChannelState& ch, EffectColumn& col, uint8_t x, uint8_t, const Cell&) {
    col.work[1] = Recall(x, ch.globalVolSlideMemory);
}
void GlobalUpTick(Player& p, ChannelState&, EffectColumn& col, uint8_t) {
    uint8_t& volume = p.module.songHeader.globalVolume();
    volume = GlobalVolumeMore(volume, col.work[1]);
}
void GlobalDownTick(Player& p, ChannelState&, EffectColumn& col, uint8_t) {
    uint8_t& volume = p.module.songHeader.globalVolume();
    volume = GlobalVolumeLess(volume, col.work[1]);
}

// ECx note cut at tick x.
void NoteCutRow(Player& p, ChannelState& ch, EffectColumn& col, uint8_t x, uint8_t, const Cell&) {
    x = LimitToRow(x, p.module.songHeader.speed());
    if (x == 0) {
        ch.volume = 0;
        return;
    }
    col.work[1] = x;
}
void NoteCutTick(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    col.work[1] = uint8_t(col.work[1] - 1);
    if (col.work[1] == 0) ch.volume = 0;
}

// EDx note delay: the note's restart and period wait until tick x.
void NoteDelayRow(Player& p, ChannelState& ch, EffectColumn& col, uint8_t x, uint8_t, const Cell&) {
    if (x == 0) return;
    col.setWord(2, ch.pendingPeriod ? ch.pendingPeriod : ch.period);
    ch.pendingPeriod = 0;
    ch.trigger = 0;
    x = LimitToRow(x, p.module.songHeader.speed());
    if (x == 0) {
        ch.volume = 0;
        return;
    }
    col.work[1] = x;
}
void NoteDelayTick(Player&, ChannelState& ch, EffectColumn& col, uint8_t) {
    col.work[1] = uint8_t(col.work[1] - 1);
    if (col.work[1] == 0) {
        ch.period = col.word(2);
        ch.trigger = 1;
    }
}

// EEx pattern delay.
void PatternDelayRow(Player& p, ChannelState&, EffectColumn&, uint8_t x, uint8_t, const Cell&) {
    p.engine.sequencer.patternDelay = x;
}

// EFx sample offset, from both parameter bytes whichever column holds it.
void SampleOffsetRow(Player&, ChannelState& ch, EffectColumn&, uint8_t, uint8_t, const Cell& cell) {
    ch.startOffset = SampleOffset(cell.param1, cell.param2, ch.sampleEnd);
    ch.trigger = 1;
}

}  // namespace

const std::array<ExtendedCommand, 16> ExtendedCommands = {{
    {NoRow, NoTick},                   // E0x
    {PanSlideRow, PanLeftTick},        // E1x
    {PanSlideRow, PanRightTick},       // E2x
    {NoRow, NoTick},                   // E3x
    {VibratoWaveformRow, NoTick},      // E4x
    {FinetuneRow, NoTick},             // E5x
    {PatternLoopRow, NoTick},          // E6x
    {TremoloWaveformRow, NoTick},      // E7x
    {LoopModeRow, NoTick},             // E8x
    {RetrigRow, RetrigTick},           // E9x
    {GlobalSlideRow, GlobalUpTick},    // EAx
    {GlobalSlideRow, GlobalDownTick},  // EBx
    {NoteCutRow, NoteCutTick},         // ECx
    {NoteDelayRow, NoteDelayTick},     // EDx
    {PatternDelayRow, NoTick},         // EEx
    {SampleOffsetRow, NoTick},         // EFx
}};

}  // namespace player
