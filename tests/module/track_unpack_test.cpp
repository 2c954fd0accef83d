// The track unpacker on its own: each code, its limits, and what it does with codes
// that do not fit the track.
#include <gtest/gtest.h>

#include <random>

#include "player/module/tracks.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using modulewriter::Cell;

struct Unpacked {
    player::UnpackResult result;
    std::vector<Cell> cells;  // all 256
};

Unpacked Unpack(const Bytes& codes) {
    std::array<uint8_t, player::kUnpackBytes> area;
    area.fill(0xEE);  // the unpacker must clear what it does not write
    // The unpacker runs while u is being initialised, so the area is filled before the loop below
    // reads it back, six bytes to a cell.
    Unpacked u{player::UnpackTrack(codes, area), {}};
    for (int r = 0; r < player::kUnpackRows; ++r)
        u.cells.push_back(modulewriter::CellFromBytes(&area[r * 6]));
    return u;
}

struct TrackCase {
    const char* name;
    Bytes codes;
    // Rows left out of this list are still compared and must be empty.
    std::vector<std::pair<int, Cell>> rows;  // rows that are not empty
};

// Runs store their length minus one: 0xFC is 63 * 4, an empty run of 64, and 0x09 repeats three
// times. A literal's upper six bits say which fields follow: 0x53 has bits 2 and 4 set, so 9 and 8
// go to those fields. In the overflow case 64 * 3 + 63 = 255 empty rows put the first literal in
// row 255, and the codes after it write nothing.
TEST(TrackUnpack, EachCodeProducesItsCells) {
    const Cell c{49, 1};
    // Six different values reveal any field stored in the wrong place.
    const Cell full{1, 2, 3, 4, 5, 6};
    // clang-format off
    const TrackCase cases[] = {
        {"format example", {0x0F, 0x31, 0x01, 0x04, 0x02}, {{0, c}, {3, c}}},
        {"EmptyRun of 64 moves the output on by 64", {0xFC, 0x0F, 0x31, 0x01}, {{64, c}}},
        {"LiteralCell without bytes is one empty Cell", {0x03, 0x0F, 0x31, 0x01}, {{1, c}}},
        {"LiteralCell with all six bytes", {0xFF, 1, 2, 3, 4, 5, 6}, {{0, full}}},
        {"LiteralCell bytes follow in order of their bits", {0x53, 9, 8}, {{0, {0, 0, 9, 0, 8, 0}}}},
        {"RepeatRun after a LiteralCell", {0x0F, 0x31, 0x01, 0x09}, {{0, c}, {1, c}, {2, c}, {3, c}}},
        {"RepeatRun after an EmptyRun repeats an empty Cell", {0x0F, 0x31, 0x01, 0x00, 0x05, 0x0F, 0x31, 0x01},
         {{0, c}, {4, c}}},
        {"RepeatRun as the first code repeats an empty Cell", {0x05, 0x0F, 0x31, 0x01}, {{2, c}}},
        {"RepeatRun after a CopyRow repeats the copy", {0x0F, 0x31, 0x01, 0x00, 0x02, 0x01}, {{0, c}, {2, c}, {3, c}}},
        {"CopyRow of a row not produced yet is empty", {0x0A, 0x0F, 0x31, 0x01}, {{1, c}}},
        {"CopyRow 63 reads row 63", {0xF8, 0x0F, 0x31, 0x01, 0xFE}, {{63, c}, {64, c}}},
        {"Cells after the 256th are dropped",
         {0xFC, 0xFC, 0xFC, 0xF8, 0x0F, 0x31, 0x01, 0x0F, 0x31, 0x02, 0xFD},
         {{255, c}}},
        {"an empty track", {}, {}},
    };
    // clang-format on
    for (const TrackCase& tc : cases) {
        Unpacked u = Unpack(tc.codes);
        // Codes that run past row 255 still give Ok; only missing bytes are an error.
        EXPECT_EQ(u.result, player::UnpackResult::Ok) << tc.name;
        std::vector<Cell> expected(256);
        for (const auto& [row, cell] : tc.rows) expected[row] = cell;
        EXPECT_EQ(u.cells, expected) << tc.name;
    }
}

// The mask fixes how many bytes a literal needs: 0x07 needs one and has none, 0x0F needs two and
// has one, 0xFF needs six and has five. Only the result is checked, not the cells left in the
// area.
TEST(TrackUnpack, CodeNeedingBytesPastTheTrackIsTruncated) {
    // clang-format off
    const Bytes cases[] = {
        {0x07},                      // the note is not there
        {0x0F, 0x31},                // instrument missing
        {0xFF, 1, 2, 3, 4, 5},       // sixth byte missing
        {0x00, 0x03, 0x0F, 0x31},    // last code short after good ones
    };
    // clang-format on
    for (const Bytes& codes : cases) EXPECT_EQ(Unpack(codes).result, player::UnpackResult::Truncated);
}

TEST(TrackUnpack, PackedCellsUnpackToTheSameCells) {
    // The fixed seed gives the same cells in every run, and values in braces are drawn from left
    // to right, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        // The size is 1 to 256 and never 0, so taking the address of the first cell below is
        // valid.
        std::vector<Cell> cells(1 + rng() % 256);
        for (Cell& cell : cells) {
            switch (rng() % 4) {
                case 0: break;                                  // empty
                case 1: cell = {uint8_t(rng() % 3), 1}; break;  // few distinct: repeats and copies
                default:
                    cell = {uint8_t(rng()),
                            uint8_t(rng() % 2 ? rng() : 0),
                            uint8_t(rng() % 2 ? rng() : 0),
                            uint8_t(rng()),
                            0,
                            uint8_t(rng())};
            }
            // About a third of the cells copy the one before, which produces runs to pack. The
            // first cell has no predecessor and is skipped.
            if (rng() % 3 == 0 && &cell != &cells[0]) cell = *(&cell - 1);
        }
        Unpacked u = Unpack(modulewriter::PackTrack(cells));
        ASSERT_EQ(u.result, player::UnpackResult::Ok);
        // The unpacker fills all 256 rows, so the source is padded with empty cells before
        // comparing.
        cells.resize(256);
        ASSERT_EQ(u.cells, cells) << "round " << round;
    }
}

}  // namespace
