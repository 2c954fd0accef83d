#pragma once
// The playback engine as the timer interrupt runs it.
#include <array>
#include <cstdint>

namespace player {

class Player;

extern const std::array<uint16_t, 120> PeriodTable;  // index: note - 1

// Timer interrupt and tempo clock.
void SetTempo(Player& p);
void InstallTimer(Player& p);
void RemoveTimer(Player& p);
void TimerInterrupt(Player& p);

// Called from the interrupt.
void SongTick(Player& p);
void EnvelopePass(Player& p);
void RampDownPhase(Player& p);
void VoiceUpdatePhase(Player& p);

}  // namespace player
