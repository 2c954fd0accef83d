// Placeholders until the chunk readers and the sample upload land; each is removed
// from this file when its real definition is written.
#include "player/card/card_access.h"
#include "player/module/loader.h"
#include "player/player.h"

namespace player {

uint8_t ReadPatterns(Player&) { return 0; }
void SetInstrumentDefaults(Player&) {}
uint8_t ReadInstruments(Player&) { return 0; }
uint8_t ReadEnvelopes(Player&, ChunkSlot) { return 0; }
void ResetSampleTable(Player&) {}
uint8_t ReadSampleHeaders(Player&) { return 0; }
void MakeVersion0Instrument(Player&, uint8_t) {}
uint8_t UploadSamples(Player&) { return 0; }
bool PlaceSample(Player&) { return false; }
bool UploadSample(Player&) { return false; }
void UploadBlock(Player&, uint32_t, uint16_t, uint16_t) {}

}  // namespace player
