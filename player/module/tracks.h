#pragma once
// Packed tracks: the four codes unpacked into 256 Cells, and where the loader keeps
// its pattern work in the ChunkBuffer.
#include <cstdint>
#include <span>

#include "player/patternstore/pattern_store_state.h"

namespace player {

constexpr int kUnpackRows = 256;
constexpr int kUnpackBytes = kUnpackRows * kCellBytes;
constexpr int kMaxTrackBytes = 16384;

// ChunkBuffer offsets while PA and TR are read. The PA data arrives at offset 0 and
// is turned into the TrackTable before the first track needs the UnpackArea.
constexpr uint16_t kUnpackAreaOffset = 0x0000;  // 256 Cells
constexpr uint16_t kTrackTableOffset = 0x8000;  // 256 patterns x 32 channels, u16 each
constexpr uint16_t kTrackBytesOffset = 0xC000;  // one packed track, at most 16,384 bytes

enum class UnpackResult : uint8_t {
    Ok,
    Truncated,  // a code needs bytes past the end of the track
};

// Clears the area to empty Cells and unpacks the codes into it from row 0; Cells
// after the 256th are dropped. A RepeatRun as the first code repeats an empty Cell.
UnpackResult UnpackTrack(std::span<const uint8_t> codes, std::span<uint8_t, kUnpackBytes> area);

}  // namespace player
