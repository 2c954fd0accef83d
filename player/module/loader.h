#pragma once
// The module loader: the container and its chunk directory, and the readers of
// every chunk, called by LoadModule in its own order.
#include <cstdint>

#include "player/module/module_state.h"

namespace player {

class Player;

uint8_t LoadModule(Player& p);  // LoadResult
void ScanChunks(Player& p);
// Reads a count-prefixed chunk (PA, IS, II, VE, PE): the count byte, and the rest
// of the data into the ChunkBuffer from its first byte. Gives 0 or 2.
uint8_t ReadCountedChunk(Player& p, ChunkSlot slot, uint8_t* count, uint16_t* dataBytes);

uint8_t ReadPatterns(Player& p);  // PA and TR: 0, 2 or 3
void SetInstrumentDefaults(Player& p);
uint8_t ReadInstruments(Player& p);                // II
uint8_t ReadEnvelopes(Player& p, ChunkSlot slot);  // VE or PE
void ResetSampleTable(Player& p);
uint8_t ReadSampleHeaders(Player& p);  // IS
void MakeVersion0Instrument(Player& p, uint8_t sampleIndex);

}  // namespace player
