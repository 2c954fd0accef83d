// Voice set-up, active voices and output rate, voice stops and pans.
#include <algorithm>

#include "player/card/card_access.h"
#include "player/card/gf1_registers.h"
#include "player/interrupts_off.h"
#include "player/player.h"

namespace player {

namespace {

constexpr uint8_t kChannelOff = 0x80;

}  // namespace

// CardVolumeTable[0] is the entry for level 1, 0x7000, the lowest in the table, so each voice
// starts at its quietest with frequency and position at zero.
void InitVoices(Player& p) {
    for (int voice = 0; voice < kVoiceCount; ++voice) {
        SelectVoice(p, uint8_t(voice));
        WriteRegister8(p, kRegRampRate, kRampRateFastest);
        WriteRegister16(p, kRegCurrentVolume, CardVolumeTable[0]);
        WriteRegister16(p, kRegFrequency, 0);
        WriteRegister16(p, kRegCurrentLow, 0);
        WriteRegister16(p, kRegCurrentHigh, 0);
    }
}

// Scans down from channel 31, so the first enabled channel found is the highest, and disabled ones
// below it still count: with only 0 and 5 on, the result is 6.
void CountChannelsUsed(Player& p) {
    uint8_t used = 1;
    // Channel 0 always plays, whatever its setting says.
    for (int channel = 31; channel >= 1; --channel) {
        if ((p.module.songHeader.channelSetting(channel) & kChannelOff) == 0) {
            used = uint8_t(channel + 1);
            break;
        }
    }
    p.card.ChannelsUsed = used;
    SetActiveVoices(p);
}

void SetActiveVoices(Player& p) {
    const uint8_t voices = std::max(p.card.ChannelsUsed, kMinActiveVoices);
    p.card.OutputRate = OutputRateTable[voices - kMinActiveVoices];
    // Must run before ActiveVoices changes, since StopAllVoices loops over the old count; it also
    // selects other registers, so kRegActiveVoices is selected afterwards.
    if (p.card.ActiveVoices != 0) StopAllVoices(p);
    SelectRegister(p, kRegActiveVoices);
    p.card.ActiveVoices = voices;
    WriteDataHigh8(p, uint8_t((voices - 1) | kActiveVoicesFixedBits));
}

void StopAllVoices(Player& p) {
    InterruptsOff held(p.machine.cpu());
    for (int voice = int(p.card.ActiveVoices) - 1; voice >= 0; --voice) {
        SelectVoice(p, uint8_t(voice));
        WriteRegister8(p, kRegVoiceControl, kStop);
        WriteRegister8(p, kRegVolumeControl, kStop);
    }
}

void SetVoicePan(Player& p, uint8_t voice, uint8_t pan) {
    // Voice and register selection are card-wide state, and EnvelopePass also gets here from the
    // timer interrupt; a selection made in between would send this pan to another voice.
    InterruptsOff held(p.machine.cpu());
    SelectVoice(p, voice);
    SelectRegister(p, kRegPan);
    // Reduces 0..127 to the card's 0..15, so 64 becomes 8.
    WriteDataHigh8(p, uint8_t(pan >> 3));
}

void SetAllPans(Player& p) {
    for (int channel = 0; channel < 32; ++channel)
        SetVoicePan(p, uint8_t(channel), uint8_t(p.module.songHeader.channelSetting(channel) & 0x7F));
}

}  // namespace player
