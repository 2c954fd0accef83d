#pragma once
// The card layer: the GF1 register protocol, detection, reset, the DRAM probe,
// active voices and output rate, pans and voice stops, and the two value tables.
#include <array>
#include <cstdint>

#include "player/card/gf1_registers.h"

namespace player {

class Player;

// Index: active voices - kMinActiveVoices.
extern const std::array<uint16_t, kVoiceCount - kMinActiveVoices + 1> OutputRateTable;
extern const std::array<uint16_t, 255> CardVolumeTable;  // index: linear level - 1

// Port protocol (ports relative to CardBasePort).
void SelectVoice(Player& p, uint8_t voice);
void SelectRegister(Player& p, uint8_t reg);
void WriteDataLow16(Player& p, uint16_t value);
void WriteDataHigh8(Player& p, uint8_t value);
uint8_t ReadDataHigh8(Player& p);
void WriteRegister8(Player& p, uint8_t reg, uint8_t value);    // select, then Data High
void WriteRegister16(Player& p, uint8_t reg, uint16_t value);  // select, then Data Low
void WriteDramByte(Player& p, uint8_t value);
uint8_t ReadDramByte(Player& p);
void CardDelay(Player& p);  // six reads of Mix Control
void WriteMixControl(Player& p, uint8_t value);

// Detection, reset and set-up.
bool InitCard(Player& p);
bool DetectCard(Player& p);
bool ProbePort(Player& p);
void ResetCard(Player& p);
void ClearCardIrqs(Player& p);
void InitVoices(Player& p);
uint8_t ProbeDram(Player& p);
void CountChannelsUsed(Player& p);
void SetActiveVoices(Player& p);
void StopAllVoices(Player& p);
void SetVoicePan(Player& p, uint8_t voice, uint8_t pan);
void SetAllPans(Player& p);

// Sample placement and upload into card memory.
bool PlaceSample(Player& p);
bool UploadSample(Player& p);
void UploadBlock(Player& p, uint32_t address, uint16_t sourceOffset, uint16_t count);
uint8_t UploadSamples(Player& p);  // LoadResult

}  // namespace player
