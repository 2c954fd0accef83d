// The song sequencer: SongTick, the cells of the current pattern, zone selection,
// note starts and the order list.
#include "player/engine/sequencer.h"

#include "player/card/gf1_registers.h"
#include "player/engine/effects.h"
#include "player/engine/engine.h"
#include "player/patternstore/pattern_store.h"
#include "player/player.h"

namespace player {

namespace {

// Gives channels without a sample a usable C4 rate.
const SampleInfo kEmptySample = [] {
    SampleInfo s;
    s.setC4Rate(8363);
    return s;
}();

bool CurrentPatternPresent(const Player& p) {
    return p.engine.sequencer.currentPattern < p.store.patternCount;
}

// Instrument n's sixteen zones as they stand in the InstrumentTable. An instrument's
// 256 bytes never cross the end of the work block's segment, so one read takes them.
using ZoneBytes = std::array<uint8_t, InstrumentLayout::kZoneCount * InstrumentZoneLayout::kBytes>;

ZoneBytes ReadZones(const Player& p, uint8_t instrument) {
    // Instruments count from 1, so the caller must rule out 0; ReadCell does.
    const auto offset = uint16_t((instrument - 1) * InstrumentLayout::kBytes + InstrumentLayout::kZones);
    ZoneBytes zones;
    p.machine.memory().ReadBlock(platform::Linear(p.WorkBlock, offset), zones.data(), zones.size());
    return zones;
}

void StartEnvelope(EnvelopeCursor& cursor, uint8_t flags) {
    cursor.envelope = flags & 0x3F;
    cursor.state = EnvRunning;
    cursor.point = 0;
    cursor.ticksLeft = 1;
}

// Loads the zone that plays the note into the channel. ReadCell calls it before handling the note,
// so that TriggerNote sees the new sampleIndex and a key off or cell volume on the same row
// overrides what is set here. Without a note, zone 0 is used.
void ApplyZone(Player& p, ChannelState& ch, uint8_t channel, uint8_t instrument, uint8_t note) {
    using Z = InstrumentZoneLayout;
    const ZoneBytes zones = ReadZones(p, instrument);
    ZoneKeys keys;
    for (int z = 0; z < 16; ++z) {
        keys.sample[z] = zones[size_t(z * Z::kBytes + Z::kSample)];
        keys.highNote[z] = zones[size_t(z * Z::kBytes + Z::kHighNote)];
    }
    const int zone = SelectZone(keys, note);
    auto byte = [&](int field) { return zones[size_t(zone * Z::kBytes + field)]; };

    ch.fadeRate = uint16_t(byte(Z::kFadeout) | (byte(Z::kFadeout + 1) << 8));
    ch.fadeVolume = 0xFFFF;
    // With a step of 0 the full fade volume holds; the fade begins when a key off copies fadeRate
    // into fadeStep.
    ch.fadeStep = 0;

    ch.autoVibRate = byte(Z::kVibratoRate);
    ch.autoVibDepth = byte(Z::kVibratoDepth);
    ch.autoVibSweepStep = AutoVibSweepStep(byte(Z::kVibratoSweep));
    ch.autoVibWaveform = byte(Z::kVibratoWaveform);
    ch.autoVibPosition = 0;
    // The vibrato grows from nothing: a sweep of 50 gives a step of 255 / 51 = 5, reaching the
    // full 255 after 51 ticks.
    ch.autoVibSweepLevel = 0;

    // Neutral levels for a zone that starts no envelope; the high byte is the whole part, and a
    // pan level of 32 leaves the channel pan unmoved in CombinedPan. This must come before
    // StartEnvelope, which sets ticksLeft to 1.
    ch.volumeEnvelope.level = uint16_t((ch.volumeEnvelope.level & 0x00FF) | (63 << 8));
    ch.volumeEnvelope.ticksLeft = 0;
    ch.panEnvelope.level = uint16_t((ch.panEnvelope.level & 0x00FF) | (32 << 8));
    ch.panEnvelope.ticksLeft = 0;

    uint8_t volumeFlags = byte(Z::kVolumeFlags);
    if (volumeFlags & 0x40) ch.volume = uint8_t(byte(Z::kVolume) - 1);
    if (volumeFlags & 0x80) StartEnvelope(ch.volumeEnvelope, volumeFlags);

    uint8_t panFlags = byte(Z::kPanFlags);
    if (panFlags & 0x40) {
        uint8_t& setting = p.module.songHeader.channelSetting(channel);
        setting = uint8_t((setting & 0x80) | (byte(Z::kPan) & 0x7F));
    }
    if (panFlags & 0x80) StartEnvelope(ch.panEnvelope, panFlags);

    // Zones count samples from 1, so 0 wraps to 255, which is NoSample.
    ch.sampleIndex = uint8_t(byte(Z::kSample) - 1);
}

}  // namespace

const SampleInfo& ChannelSample(const Player& p, uint8_t sampleIndex) {
    if (sampleIndex == NoSample) return kEmptySample;
    return p.module.sampleTable[sampleIndex];
}

// Reads through the play window, so MapCurrentPattern must have run for the current pattern, as
// SongTick sees to. An empty cell has all fields 0, which means no note, instrument, volume or
// effect.
Cell CurrentPatternCell(Player& p, uint8_t row, uint8_t channel) {
    Cell cell;
    if (!CurrentPatternPresent(p) || row > p.engine.sequencer.lastRow) return cell;
    const platform::FarPtr window = p.store.playWindow;
    uint16_t offset = uint16_t(window.offset + row * PatternStore::kRowBytes + channel * kCellBytes);
    const platform::Memory& memory = p.machine.memory();
    cell.note = memory.Read8(window.segment, offset);
    cell.instrument = memory.Read8(window.segment, uint16_t(offset + 1));
    cell.volume = memory.Read8(window.segment, uint16_t(offset + 2));
    cell.effects = memory.Read8(window.segment, uint16_t(offset + 3));
    cell.param1 = memory.Read8(window.segment, uint16_t(offset + 4));
    cell.param2 = memory.Read8(window.segment, uint16_t(offset + 5));
    return cell;
}

// Fills in everything a fresh start of the channel's current sample needs. It runs before the row
// effects, which may then change the result: finetune replaces the rate, sample offset the start,
// and note delay withdraws the trigger.
void TriggerNote(Player& p, uint8_t channel) {
    ChannelState& ch = p.engine.channels[channel];
    const SampleInfo& s = ChannelSample(p, ch.sampleIndex);
    ch.sampleStart = p.card.SampleStartTable[ch.sampleIndex];
    ch.startOffset = 0;
    ch.trigger = 1;
    ch.voiceControl = (s.flags() & 0x01) ? kVoice16Bit : 0;
    ch.rate = s.c4Rate();
    // The end is the last sample's index, 999 for a length of 1000; an empty sample stays at 0
    // instead of wrapping around.
    ch.sampleEnd = s.length() == 0 ? 0 : s.length() - 1;
    ch.loopStart = s.loopStart();
    if (s.loopLength() != 0) {
        ch.voiceControl |= kVoiceLoop;
        if (s.flags() & 0x02) ch.voiceControl |= kVoiceBidirectional;
        uint32_t loopEnd = s.loopStart() + s.loopLength();
        // A loop pulls the end in but never pushes it out: start 200 and length 300 end at 500,
        // while a loop running past the data keeps the sample's own end.
        if (loopEnd < ch.sampleEnd) ch.sampleEnd = loopEnd;
    }
}

void ReadCell(Player& p, uint8_t channel, const Cell& cell) {
    ChannelState& ch = p.engine.channels[channel];
    // Notes past the highest have no period: they act as no note at all.
    uint8_t note = (cell.note > HighestNote && cell.note != KeyOff) ? 0 : cell.note;

    if (cell.instrument != 0) ApplyZone(p, ch, channel, cell.instrument, note);

    if (note == KeyOff) {
        ch.volumeEnvelope.state = EnvReleased;
        ch.panEnvelope.state = EnvReleased;
        // ApplyZone clears fadeStep, so this has to follow it when the row also names an
        // instrument.
        ch.fadeStep = ch.fadeRate;
    } else if (note != 0) {
        ch.pendingPeriod = PeriodTable[note - 1];
        // Set for each note, so a later tone portamento without a note still has a target. With
        // tone portamento on this row the sample plays on without a restart.
        ch.portaTarget = ch.pendingPeriod;
        if ((cell.effects & 0x0F) != EffectTonePorta) TriggerNote(p, channel);
    }

    if (cell.volume != 0) ch.volume = uint8_t(cell.volume - 1);
}

void NextOrder(Player& p) {
    SequencerState& seq = p.engine.sequencer;
    SongHeader& song = p.module.songHeader;
    seq.orderPosition = FollowingOrder(seq.orderPosition, song.orderCount(), song.restartPosition());
    seq.currentPattern = song.order(seq.orderPosition);
    // Marks the loop start as the top of the pattern. PatternLoopRow turns 0xFFFF into a
    // rowAdvance of 0, which makes SongTick go to row 0; a loopRow of 4 gives 0xFF instead, and
    // the usual increment leads to row 5.
    seq.loopRow = 0xFFFF;
    p.engine.orderPlaying = seq.orderPosition;
    p.engine.ordersEntered++;
}

void SongTick(Player& p) {
    // Reset even when stopped, because TimerInterrupt times the two voice output phases from it.
    p.engine.tempo.sinceTick = 0;
    SequencerState& seq = p.engine.sequencer;
    if (seq.playMode == PlayStopped) return;

    seq.arpeggioStep = uint8_t((seq.arpeggioStep + 1) % 3);
    const uint8_t channels = p.card.ChannelsUsed;

    if (seq.tick + 1 < p.module.songHeader.speed()) {
        seq.tick = uint8_t(seq.tick + 1);
        for (uint8_t c = 0; c < channels; ++c) {
            ChannelState& ch = p.engine.channels[c];
            TickWorkColumn1[ch.column1.effect & 0x0F](p, ch, ch.column1, c);
            TickWorkColumn2[ch.column2.effect & 0x0F](p, ch, ch.column2, c);
        }
        return;
    }

    seq.tick = 0;
    // The row is held for whole row lengths while tick work goes on in between: a delay of 2 at
    // speed 6 makes it last 18 song ticks.
    if (seq.patternDelay > 0) {
        seq.patternDelay = uint8_t(seq.patternDelay - 1);
        return;
    }

    seq.arpeggioStep = 0;
    MapCurrentPattern(p);

    // Jump, break and loop effects change seq.row inside the loop, yet each channel must read the
    // same row.
    const uint8_t row = seq.row;
    for (uint8_t c = 0; c < channels; ++c) {
        ChannelState& ch = p.engine.channels[c];
        const Cell cell = CurrentPatternCell(p, row, c);
        // These effects leave the period displaced, so their saved base is put back before the new
        // cell overwrites the effect and its working bytes. In column 2 the same effect numbers
        // are tremolo and tremor, whose base is the volume in work[0].
        if (ch.column1.effect == EffectVibrato || ch.column1.effect == EffectArpeggio) {
            ch.period = ch.column1.word(0);
        }
        if (ch.column2.effect == EffectVibrato || ch.column2.effect == EffectArpeggio) {
            ch.volume = ch.column2.work[0];
        }
        ReadCell(p, c, cell);
        ch.column1.effect = cell.effects & 0x0F;
        RowWorkColumn1[ch.column1.effect](p, ch, ch.column1, cell.param1, c, cell);
        ch.column2.effect = cell.effects >> 4;
        RowWorkColumn2[ch.column2.effect](p, ch, ch.column2, cell.param2, c, cell);
        if (ch.pendingPeriod != 0) ch.period = ch.pendingPeriod;
        ch.pendingPeriod = 0;
    }
    p.engine.rowsRead++;
    // Noted before NextOrder can change the order and pattern, so these describe the row just
    // read.
    p.engine.orderRead = p.engine.orderPlaying;
    p.engine.patternRead = seq.currentPattern;
    p.engine.rowRead = row;

    // Taken and reset at once, so that a loop's setting acts on one row only.
    const uint8_t advance = seq.rowAdvance;
    seq.rowAdvance = 1;
    if (advance == 0) {
        seq.row = 0;
    } else if (seq.row < seq.lastRow) {
        seq.row = uint8_t(seq.row + 1);
    } else {
        NextOrder(p);
        seq.row = seq.breakRow;
        seq.breakRow = 0;
    }
}

}  // namespace player
