// Row work of both effect columns: what each effect changes at the row tick and
// what it leaves in its column's working bytes for the tick work.
#include "player/engine/effects.h"
#include "player/engine/engine.h"
#include "player/engine/sequencer.h"
#include "player/player.h"

namespace player {

namespace {

void Nothing(Player&, ChannelState&, EffectColumn&, uint8_t, uint8_t, const Cell&) {}

// ReadCell leaves a new note's period in pendingPeriod, and SongTick copies it to period only
// after both columns' row work, so effects that build on the row's note look there first; 0 means
// no note is waiting.
uint16_t PendingOrCurrent(const ChannelState& ch) { return ch.pendingPeriod ? ch.pendingPeriod : ch.period; }

// Column 1: pitch.

template <bool Up>
void PortamentoRow(Player&, ChannelState& ch, EffectColumn& col, uint8_t param, uint8_t, const Cell&) {
    param = Recall(param, ch.slideMemory);
    // Below 0xE0 the slide is left to the tick work, at eight period units per step: 0x10 moves
    // the period by 128 on each tick between rows.
    if (param < 0xE0) {
        col.setWord(0, uint16_t(param * 8));
        return;
    }
    // From 0xE0 up the period moves once, here; clearing the effect keeps the tick work from
    // sliding again with an old word 0.
    col.effect = EffectNone;
    uint16_t amount = FinePeriodAmount(param);
    // SongTick's commit would overwrite a change to period while a note is pending, so the slide
    // then goes to the pending value.
    uint16_t& target = ch.pendingPeriod ? ch.pendingPeriod : ch.period;
    if (target == 0) return;
    target = Up ? PeriodLess(target, amount) : PeriodMore(target, amount);
}

void TonePortaRow(Player&, ChannelState& ch, EffectColumn& col, uint8_t param, uint8_t, const Cell&) {
    param = Recall(param, ch.portaSpeedMemory);
    // ReadCell has already stored the note as portaTarget; dropping the pending copy makes the
    // channel glide there instead of jumping.
    ch.pendingPeriod = 0;
    int16_t step = int16_t(param * 8);
    col.setWord(0, uint16_t(ch.period < ch.portaTarget ? step : int16_t(-step)));
}

void VibratoRow(Player& p, ChannelState& ch, EffectColumn& col, uint8_t param, uint8_t channel, const Cell&) {
    param = NibbleRecall(param, ch.vibratoMemory);
    col.work[2] = param >> 4;
    col.work[3] = param & 0x0F;
    col.setWord(0, PendingOrCurrent(ch));
    VibratoTick(p, ch, col, channel);
    // VibratoTick wrote the swung period straight to period; copying it to pendingPeriod keeps
    // SongTick's commit from putting the plain note back.
    ch.pendingPeriod = ch.period;
}

void ArpeggioRow(Player&, ChannelState& ch, EffectColumn& col, uint8_t param, uint8_t, const Cell&) {
    param = Recall(param, ch.arpeggioMemory);
    uint16_t base = PendingOrCurrent(ch);
    col.setWord(0, base);
    col.setWord(2, ArpeggioPeriod(base, param >> 4));
    col.setWord(4, ArpeggioPeriod(base, param & 0x0F));
}

// Column 2: volume.

template <bool Up>
void VolumeSlideRow(Player&, ChannelState& ch, EffectColumn& col, uint8_t param, uint8_t, const Cell&) {
    param = Recall(param, ch.volSlideMemory);
    if (param < 0xE0) {
        col.work[0] = param;
        return;
    }
    col.effect = EffectNone;
    uint8_t amount = FineVolumeAmount(param);
    ch.volume = Up ? VolumeMore(ch.volume, amount) : VolumeLess(ch.volume, amount);
}

void TremoloRow(Player& p, ChannelState& ch, EffectColumn& col, uint8_t param, uint8_t channel, const Cell&) {
    param = NibbleRecall(param, ch.tremoloMemory);
    col.work[2] = param >> 4;
    col.work[3] = param & 0x0F;
    // Keeps the undisturbed volume, from which TremoloTick works out each swing and which SongTick
    // restores before the next row; it must be saved before the call below.
    col.work[0] = ch.volume;
    TremoloTick(p, ch, col, channel);
}

void TremorRow(Player&, ChannelState& ch, EffectColumn& col, uint8_t param, uint8_t, const Cell&) {
    param = Recall(param, ch.tremorMemory);
    col.work[0] = ch.volume;
    col.work[1] = 0;
    col.work[2] = param >> 4;
    col.work[3] = uint8_t((param >> 4) + (param & 0x0F));
}

// Both columns.

void BpmRow(Player& p, ChannelState&, EffectColumn&, uint8_t param, uint8_t, const Cell&) {
    p.module.songHeader.bpm() = param;
    SetTempo(p);
}

void PanRow(Player& p, ChannelState&, EffectColumn&, uint8_t param, uint8_t channel, const Cell&) {
    uint8_t& setting = p.module.songHeader.channelSetting(channel);
    setting = uint8_t((setting & 0x80) | (param & 0x7F));
}

void JumpRow(Player& p, ChannelState&, EffectColumn&, uint8_t param, uint8_t, const Cell&) {
    SequencerState& seq = p.engine.sequencer;
    seq.row = seq.lastRow;
    // FollowingOrder adds one at the end of the row, hence the minus one: 5 is stored as 4, and 0
    // as 255, which wraps back to 0. A parameter past the list leaves the position alone, so the
    // song moves on to the next order.
    if (param < p.module.songHeader.orderCount()) seq.orderPosition = uint8_t(param - 1);
}

void GlobalVolumeRow(Player& p, ChannelState&, EffectColumn&, uint8_t param, uint8_t, const Cell&) {
    p.module.songHeader.globalVolume() = param == 0 ? 1 : param;
}

void BreakRowWork(Player& p, ChannelState&, EffectColumn&, uint8_t param, uint8_t, const Cell&) {
    SequencerState& seq = p.engine.sequencer;
    // Pretending to be on the last row sends the end of SongTick into NextOrder, after which the
    // new pattern starts at breakRow.
    seq.row = seq.lastRow;
    seq.breakRow = BreakRow(param);
}

void ExtendedRow(Player& p, ChannelState& ch, EffectColumn& col, uint8_t param, uint8_t channel,
                 const Cell& cell) {
    // ExtendedTick finds the sub-command here on later ticks, so the row work called below must
    // leave work[0] alone.
    col.work[0] = param >> 4;
    ExtendedCommands[param >> 4].row(p, ch, col, param & 0x0F, channel, cell);
}

void SpeedRow(Player& p, ChannelState&, EffectColumn&, uint8_t param, uint8_t, const Cell&) {
    // Song ticks per row: 6 gives one row tick and five ticks of tick work, while 0 and 1 both
    // make each song tick a row tick.
    p.module.songHeader.speed() = param;
}

}  // namespace

// clang-format off
const std::array<RowWork, 16> RowWorkColumn1 = {
    Nothing,     PortamentoRow<true>, PortamentoRow<false>, TonePortaRow, VibratoRow,   ArpeggioRow,
    Nothing,     BpmRow,              PanRow,               Nothing,      Nothing,      JumpRow,
    GlobalVolumeRow, BreakRowWork,    ExtendedRow,          SpeedRow,
};
// clang-format on

// clang-format off
const std::array<RowWork, 16> RowWorkColumn2 = {
    Nothing,     VolumeSlideRow<true>, VolumeSlideRow<false>, Nothing,  TremoloRow,   TremorRow,
    Nothing,     BpmRow,               PanRow,                Nothing,  Nothing,      JumpRow,
    GlobalVolumeRow, BreakRowWork,     ExtendedRow,           SpeedRow,
};
// clang-format on

}  // namespace player
