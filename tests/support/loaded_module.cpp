/*
 * Loads module bytes into a player and copies parts of the result out for tests to compare. After
 * a load, the pattern readers go through the store's load window, the instrument readers through
 * the work block and CardBytes through the card's DRAM. None of them checks its indices.
 */
#include "tests/support/loaded_module.h"

#include "player/patternstore/pattern_store.h"
#include "tests/support/temp_file.h"

namespace testsupport {

using modulewriter::CellFromBytes;

using modulewriter::Bytes;
using modulewriter::Cell;

player::PlayerError LoadModuleBytes(player::Player& p, const Bytes& module) {
    TempFile file(module);
    return p.PlayerLoadFile(file.c_str());
}

// Moves the load window to this pattern, so the window is read only after the mapping. A row takes
// 32 x 6 = 192 bytes: row 2, channel 3 lies at 402.
Cell PatternCell(player::Player& p, int pattern, int row, int channel) {
    player::MapPattern(p, uint8_t(pattern), player::Window::Load);
    const platform::FarPtr w = p.store.loadWindow;
    const uint32_t at = platform::Linear(w.segment, w.offset) + uint32_t(row) * 192 + uint32_t(channel) * 6;
    uint8_t b[6];
    for (int i = 0; i < 6; ++i) b[i] = p.machine.memory().Read8(at + i);
    return CellFromBytes(b);
}

int PatternRows(player::Player& p, int pattern) {
    player::MapPattern(p, uint8_t(pattern), player::Window::Load);
    return p.store.mappedRows;
}

std::array<uint8_t, 256> InstrumentBytes(player::Player& p, int number) {
    std::array<uint8_t, 256> out{};
    p.machine.memory().ReadBlock(platform::Linear(p.WorkBlock, 0) + uint32_t(number - 1) * 256, out.data(),
                                 out.size());
    return out;
}

// Zones follow a 32-byte head, and 16 of them end exactly at byte 256; zone 2 starts at 60.
std::array<uint8_t, 14> ZoneBytesOf(player::Player& p, int number, int zone) {
    const auto record = InstrumentBytes(p, number);
    std::array<uint8_t, 14> out{};
    for (int i = 0; i < 14; ++i) out[i] = record[32 + zone * 14 + i];
    return out;
}

std::array<uint8_t, 14> DefaultZoneBytes() {
    return {0, 0, 0xFF, 0x40, 0x40, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
}

Bytes CardBytes(platform::Machine& machine, uint32_t address, uint32_t count) {
    Bytes out(count);
    for (uint32_t i = 0; i < count; ++i) out[i] = machine.card()->DramByte(address + i);
    return out;
}

}  // namespace testsupport
