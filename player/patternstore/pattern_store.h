#pragma once
// The pattern store in expanded memory.
#include <cstdint>

#include "platform/memory.h"

namespace player {

class Player;

enum class Window { Play, Load };

bool DetectEms(Player& p);
bool AddPattern(Player& p, uint8_t lastRow);
void ResetStore(Player& p);
bool ResizeStore(Player& p, uint32_t newSize);
void MapPattern(Player& p, uint8_t pattern, Window window);
// Maps the sequencer's current pattern; one the module does not have maps nothing
// and counts as MissingPatternLastRow + 1 empty rows.
void MapCurrentPattern(Player& p);
constexpr uint8_t MissingPatternLastRow = 63;
// Maps the pattern of TrackTable index i (pattern * 32 + channel) into the load
// window and gives the channel's byte offset within a row.
uint16_t MapTrackSlot(Player& p, uint16_t index);

}  // namespace player
