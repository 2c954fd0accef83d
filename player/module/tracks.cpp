// The four track codes, unpacked into the UnpackArea.
#include "player/module/tracks.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace player {

UnpackResult UnpackTrack(std::span<const uint8_t> codes, std::span<uint8_t, kUnpackBytes> area) {
    std::fill(area.begin(), area.end(), uint8_t(0));
    std::array<uint8_t, kCellBytes> last{};
    uint32_t row = 0;
    auto emit = [&](const std::array<uint8_t, kCellBytes>& cell, int times) {
        for (int k = 0; k < times; ++k, ++row)
            if (row < kUnpackRows) std::memcpy(&area[row * kCellBytes], cell.data(), kCellBytes);
    };
    size_t pos = 0;
    while (pos < codes.size()) {
        const uint8_t control = codes[pos++];
        // The low two bits pick the code and the upper six are its operand, 0 to 63: a run length
        // less one, a source row or a mask of cell bytes. Control 0x0D has 1 in the low bits and 3
        // above them, so the last cell is repeated four times.
        const uint8_t a = uint8_t(control >> 2);
        switch (control & 3) {
            case 0:  // EmptyRun
                last = {};
                emit(last, a + 1);
                break;
            case 1:  // RepeatRun
                emit(last, a + 1);
                break;
            case 2:  // CopyRow: rows not produced yet are still empty
                // Six bits reach rows 0 to 63 only, so the copy stays inside the area.
                std::memcpy(last.data(), &area[a * kCellBytes], kCellBytes);
                emit(last, 1);
                break;
            default:  // LiteralCell
                last = {};
                for (int i = 0; i < kCellBytes; ++i) {
                    // A clear bit leaves that byte 0; an operand of 5 reads bytes 0 and 2 from the
                    // track.
                    if (!(a & (1 << i))) continue;
                    if (pos >= codes.size()) return UnpackResult::Truncated;
                    last[i] = codes[pos++];
                }
                emit(last, 1);
                break;
        }
    }
    return UnpackResult::Ok;
}

}  // namespace player
