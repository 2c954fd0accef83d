// The voice output: four interrupts after a song tick the voices about to restart
// are ramped down; on the next they are moved, every voice gets its volume and
// frequency, and the restarted voices start together in a second pass.
#include "player/engine/voice_output.h"

#include "player/card/card_access.h"
#include "player/card/gf1_registers.h"
#include "player/engine/engine.h"
#include "player/player.h"

namespace player {

namespace {

// Both phases ask this of the same record, so trigger and startOffset must hold from the ramp down
// until the second pass of VoiceUpdatePhase clears them.
bool AsksRestart(const ChannelState& ch) { return ch.trigger == 1 || ch.startOffset != 0; }

// The low half goes to the register after highRegister. For a 16-bit voice 0x40102 becomes
// 0x40081, written as high 0x801 and low 0x200.
void WriteAddress(Player& p, uint8_t highRegister, const ChannelState& ch, uint32_t address) {
    uint32_t a = CardAddress(address, (ch.voiceControl & kVoice16Bit) != 0);
    WriteRegister16(p, highRegister, AddressHigh(a));
    WriteRegister16(p, uint8_t(highRegister + 1), AddressLow(a));
}

// The ramp start is the lower bound and the end the upper one, whichever way the volume moves; the
// control value alone gives the direction. The stop comes first so that no running ramp sees
// half-changed bounds.
void Ramp(Player& p, uint16_t from, uint16_t to) {
    WriteRegister8(p, kRegVolumeControl, kStop);
    if (from < to) {
        WriteRegister16(p, kRegRampStart, from);
        WriteRegister16(p, kRegRampEnd, to);
        WriteRegister8(p, kRegVolumeControl, kRampUp);
    } else {
        WriteRegister16(p, kRegRampStart, to);
        WriteRegister16(p, kRegRampEnd, from);
        WriteRegister8(p, kRegVolumeControl, kRampDown);
    }
}

// Volumes that share a high byte are set directly: 0x8A10 to 0x8AF0 jumps, while 0x8AF0 to 0x8B00
// ramps. cardVolume takes the target at once, before a ramp has reached it.
void WriteVolume(Player& p, ChannelState& ch, uint16_t volume) {
    const uint16_t old = ch.cardVolume;
    ch.cardVolume = volume;
    if ((old >> 8) == (volume >> 8)) {
        WriteRegister8(p, kRegVolumeControl, kStop);
        WriteRegister16(p, kRegCurrentVolume, volume);
    } else {
        Ramp(p, old, volume);
    }
}

}  // namespace

void RampDownPhase(Player& p) {
    const uint8_t channels = p.card.ChannelsUsed;
    for (uint8_t c = 0; c < channels; ++c) {
        ChannelState& ch = p.engine.channels[c];
        SelectVoice(p, c);
        if (!AsksRestart(ch)) continue;
        const uint16_t old = ch.cardVolume;
        // Recording the ramp's target here makes the next WriteVolume start from the silenced
        // level, not from the old volume.
        ch.cardVolume = CardVolumeTable[0];
        Ramp(p, old, ch.cardVolume);
    }
}

void VoiceUpdatePhase(Player& p) {
    p.engine.tempo.sinceTick = 0;
    const uint8_t channels = p.card.ChannelsUsed;
    SongHeader& song = p.module.songHeader;

    for (uint8_t c = 0; c < channels; ++c) {
        ChannelState& ch = p.engine.channels[c];
        SelectVoice(p, c);
        if (AsksRestart(ch)) {
            // The voice is halted before its current, end and start addresses change, so it never
            // plays across a mix of old and new ones.
            WriteRegister8(p, kRegVoiceControl, kStop);
            CardDelay(p);
            WriteAddress(p, kRegCurrentHigh, ch, ch.sampleStart + ch.startOffset);
            CardDelay(p);
            WriteAddress(p, kRegEndHigh, ch, ch.sampleStart + ch.sampleEnd);
            CardDelay(p);
            WriteAddress(p, kRegStartHigh, ch, ch.sampleStart + ch.loopStart);
            CardDelay(p);
            WriteRegister8(p, kRegVoiceControl, kStop);
        }
        // With volume and global volume 255, fade 65535 and envelope level 64, the index comes to
        // 254.
        const uint8_t index = CardVolumeIndex(ch.volume, song.channelSetting(c), song.globalVolume(),
                                              ch.fadeVolume, uint8_t(ch.volumeEnvelope.level >> 8));
        WriteVolume(p, ch, CardVolumeTable[index]);
        // A sounding period or output rate of zero gives frequency 0 instead of a division by
        // zero.
        WriteRegister16(p, kRegFrequency,
                        FrequencyValue(ch.rate, SoundingPeriod(ch.period, ch.autoVibOffset),
                                       p.card.OutputRate));
    }

    for (uint8_t c = 0; c < channels; ++c) {
        ChannelState& ch = p.engine.channels[c];
        SelectVoice(p, c);
        // The flag shares the byte with the control bits, so it is read and then cleared before
        // that byte goes to the card.
        const bool loopChanged = (ch.voiceControl & kVoiceLoopChanged) != 0;
        ch.voiceControl &= uint8_t(~kVoiceLoopChanged);
        // This branch also writes the control value, so a triggered voice whose loop changed
        // starts here.
        if (loopChanged) {
            WriteAddress(p, kRegEndHigh, ch, ch.sampleStart + ch.sampleEnd);
            CardDelay(p);
            WriteRegister8(p, kRegVoiceControl, ch.voiceControl);
            CardDelay(p);
        } else if (ch.trigger == 1) {
            WriteRegister8(p, kRegVoiceControl, ch.voiceControl);
            CardDelay(p);
        }
        ch.trigger = 0;
        ch.startOffset = 0;
    }
}

}  // namespace player
