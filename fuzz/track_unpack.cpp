// Any bytes as a packed track: the unpacker stays inside its 256 Cells and the
// track's bytes, and a track it accepts unpacks the same twice.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "player/module/tracks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > player::kMaxTrackBytes) return 0;
    std::array<uint8_t, player::kUnpackBytes> first;
    std::array<uint8_t, player::kUnpackBytes> second;
    second.fill(0xA5);
    const auto result = player::UnpackTrack(std::span(data, size), first);
    if (player::UnpackTrack(std::span(data, size), second) != result) std::abort();
    if (result == player::UnpackResult::Ok && first != second) std::abort();
    return 0;
}
