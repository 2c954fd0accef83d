#pragma once
// Reading back what a load left in the player's tables and the card: pattern Cells
// through the pattern store, instrument records in the work block, card DRAM.
#include <array>
#include <cstdint>

#include "player/player.h"
#include "tools/modulewriter/module_builder.h"

namespace testsupport {

using modulewriter::Bytes;
using modulewriter::Cell;

// Writes the module to a temporary host file and loads it with PlayerLoadFile.
player::PlayerError LoadModuleBytes(player::Player& p, const Bytes& module);

// The Cell of a loaded pattern, mapped through the load window.
Cell PatternCell(player::Player& p, int pattern, int row, int channel);
// The pattern's rows as the store holds them (last row + 1).
int PatternRows(player::Player& p, int pattern);

// Instrument n (1-255): its 256 bytes; one zone's 14 bytes.
std::array<uint8_t, 256> InstrumentBytes(player::Player& p, int number);
std::array<uint8_t, 14> ZoneBytesOf(player::Player& p, int number, int zone);
// The 14 bytes of a zone as the defaults write it.
std::array<uint8_t, 14> DefaultZoneBytes();

// count bytes of the card's DRAM from address.
Bytes CardBytes(platform::Machine& machine, uint32_t address, uint32_t count);

}  // namespace testsupport
