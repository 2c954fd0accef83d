// The track unpacker alone: any codes unpack into the 256 Cells as a plain reading
// of the four codes does, and what the module builder packs unpacks to its cells.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/seed_corpus.h"
#include "player/module/tracks.h"
#include "tools/modulewriter/module_builder.h"

namespace {

// The abort is what makes the fuzzer record the input as a finding.
void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

using Area = std::array<uint8_t, player::kUnpackBytes>;

// The codes read one by one, Cells past the 256th counted and dropped.
player::UnpackResult Reference(std::span<const uint8_t> codes, Area& area) {
    // Rows that no code reaches stay zero, so the comparison also demands that the unpacker clears
    // them.
    area.fill(0);
    // Starts empty, so a repeat code at the very beginning yields empty cells.
    std::array<uint8_t, 6> previous{};
    size_t produced = 0;
    auto put = [&](const std::array<uint8_t, 6>& cell) {
        if (produced < player::kUnpackRows) std::memcpy(&area[produced * 6], cell.data(), 6);
        ++produced;
    };
    size_t at = 0;
    while (at < codes.size()) {
        const uint8_t control = codes[at++];
        const int argument = control >> 2;
        // The low two bits pick the code, the upper six its argument: 0x0D is code 1 with argument
        // 3, four more copies of the previous cell.
        switch (control & 3) {
            case 0:
                previous = {};
                for (int k = 0; k <= argument; ++k) put(previous);
                break;
            case 1:
                for (int k = 0; k <= argument; ++k) put(previous);
                break;
            case 2:
                previous = {};
                // The argument is at most 63, so only the first 64 rows can be copied; a row not
                // yet produced gives an empty cell.
                if (size_t(argument) < produced) std::memcpy(previous.data(), &area[size_t(argument) * 6], 6);
                put(previous);
                break;
            default:
                previous = {};
                for (int i = 0; i < 6; ++i) {
                    // Each set bit means one byte follows for that field, and the others stay
                    // zero: 0x17 has argument 5, so bytes for fields 0 and 2 follow.
                    if (((argument >> i) & 1) == 0) continue;
                    // The half-read cell is dropped, while the cells before it stay in the area.
                    if (at == codes.size()) return player::UnpackResult::Truncated;
                    previous[size_t(i)] = codes[at++];
                }
                put(previous);
                break;
        }
    }
    return player::UnpackResult::Ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzing::SeedEmptyCorpus(*argc, *argv, testsupport::SeedTrackInputs());
    return 0;
}

// The first byte's low bit picks the test: even compares raw codes with Reference, odd packs cells
// and unpacks them again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    Area area;
    area.fill(0xA5);
    if ((data[0] & 1) == 0) {
        // An exact-size copy, so that a read past the track's end is caught.
        const std::vector<uint8_t> codes(rest.begin(), rest.end());
        const player::UnpackResult result = player::UnpackTrack(codes, area);
        Area expected;
        if (Reference(codes, expected) != result) Fail("the unpacker ended differently");
        // Checked for truncated tracks too, so both must leave the same partial result.
        if (area != expected) Fail("the unpacker gave other Cells");
        return 0;
    }

    std::vector<modulewriter::Cell> cells;
    // Fewer than six leftover bytes are ignored: 20 bytes make three cells.
    for (size_t i = 0; i + 6 <= rest.size(); i += 6) cells.push_back(modulewriter::CellFromBytes(&rest[i]));
    const modulewriter::Bytes packed = modulewriter::PackTrack(cells);
    if (player::UnpackTrack(packed, area) != player::UnpackResult::Ok) Fail("a packed track was cut short");
    for (size_t row = 0; row < player::kUnpackRows; ++row) {
        // Rows past the packed cells must come back empty, not as the 0xA5 fill.
        const modulewriter::Cell want = row < cells.size() ? cells[row] : modulewriter::Cell{};
        if (!(modulewriter::CellFromBytes(&area[row * 6]) == want))
            Fail("a packed track unpacked differently");
    }
    return 0;
}
