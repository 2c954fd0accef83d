#pragma once
// The pattern store's variables: one expanded-memory allocation holding every
// unpacked pattern back to back, and the directory of where each begins.
#include <array>
#include <cstdint>

#include "platform/memory.h"

namespace player {

// A cell of a pattern: note, instrument, volume, effects and their two parameters.
constexpr int kCellBytes = 6;

struct PatternDirectoryEntry {
    uint8_t lastRow = 63;
    uint32_t baseOffset = 0;
};

struct PatternStore {
    static constexpr int kMaxPatterns = 255;
    static constexpr uint32_t kRowBytes = 32 * kCellBytes;  // a cell for every channel
    uint16_t pageFrame = 0;
    uint16_t emsHandle = 0;
    uint8_t patternCount = 0;
    uint32_t storeSize = 0;
    uint32_t previousSize = 0;
    // One entry more than patterns can be added: an order list may name pattern 255.
    std::array<PatternDirectoryEntry, kMaxPatterns + 1> directory{};
    platform::FarPtr playWindow{};
    platform::FarPtr loadWindow{};
    uint16_t mappedRows = 0;
};

}  // namespace player
