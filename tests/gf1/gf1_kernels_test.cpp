// The vector kernels (128, 256 and 512 bits) against the scalar loops where their
// shortcuts end: steps at and around two and four samples a frame (shuffles below,
// gathers above), both directions, and voices at the ends of the DRAM and of its
// banks, where wide loads run past the last sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/gf1_driver.h"

namespace gf1test {
namespace {

struct Region {
    const char* name;
    uint32_t start, end;  // byte addresses, or word addresses for 16-bit voices
    uint8_t control;
};

constexpr Region kRegions[] = {
    {"8-bit forward at the end of the DRAM", 0xFFE00, 0xFFFFF, 0x08},
    {"8-bit backward at its start", 0x00000, 0x00200, 0x48},
    {"8-bit both ways at the end of a bank", 0x3FE00, 0x3FFFF, 0x18},
    {"16-bit forward at the end of the DRAM", 0xDFE00, 0xDFFFF, 0x0C},
    {"16-bit backward at the start of a bank", 0x40000, 0x40200, 0x4C},
    {"16-bit both ways at the end of a bank", 0x1FE00, 0x1FFFF, 0x1C},
};

// Frequency words: steps of 0, 1/512, 1/2, 1, 1 + 1/512, 2 - 1/512, 2, 2 + 1/512,
// about 3.9, 4 - 1/512, 4, 4 + 1/512 and about 5.9 samples a frame.
constexpr uint16_t kFrequencies[] = {0, 2, 512, 1024, 1026, 2046, 2048, 2050, 4000, 4094, 4096, 4098, 6000};

struct Path {
    const char* name;
    bool widest, wide, narrow;
};
// The plain loops are the reference; the widest is the 256-bit one where the
// processor has no 512-bit vectors.
constexpr Path kScalar{"scalar", false, false, false};
constexpr Path kVectorPaths[] = {{"128-bit", false, false, true},
                                 {"256-bit", false, true, true},
                                 {"widest", true, true, true}};

std::vector<int16_t> RenderRegion(const Region& r, const Path& path) {
    CardSettings settings;
    settings.widestVectors = path.widest;
    settings.wideVectors = path.wide;
    settings.narrowVectors = path.narrow;
    settings.analog = false;
    CardDriver d(settings);
    d.PowerUp(32);
    const bool wide = r.control & 0x04;
    uint32_t seed = 5;
    const auto fill = [&](uint32_t from, uint32_t to) {
        for (uint32_t a = from; a <= to; ++a) {
            seed = seed * 1664525u + 1013904223u;
            d.Poke(a, uint8_t(seed >> 24));
        }
    };
    const uint32_t firstByte = wide ? (r.start & 0xC0000) | ((r.start & 0x1FFFF) << 1) : r.start;
    const uint32_t lastByte = wide ? ((r.end & 0xC0000) | ((r.end & 0x1FFFF) << 1)) + 1 : r.end;
    fill(firstByte, lastByte);
    fill(0, 3);  // what follows the last byte
    int v = 0;
    for (uint16_t fc : kFrequencies) {
        const uint32_t from = r.control & 0x40 ? r.end - uint32_t(v) * 5 : r.start + uint32_t(v) * 5;
        d.Program(v, from, r.start, r.end, fc, 0xF000, uint8_t(v % 16), r.control);
        ++v;
    }
    // Pieces of 1 to 40 frames: every length of tail, and runs of two blocks of sixteen.
    std::vector<int16_t> out(2 * 4000);
    size_t done = 0;
    for (size_t piece = 1; done < 4000; piece = piece % 40 + 1) {
        const size_t n = std::min(piece, 4000 - done);
        d.card.Render(out.data() + 2 * done, n);
        done += n;
    }
    return out;
}

TEST(Gf1Kernels, VectorPathsMatchTheScalarLoopsAtEveryEdge) {
    for (const Region& r : kRegions) {
        const std::vector<int16_t> scalar = RenderRegion(r, kScalar);
        EXPECT_GT(std::count_if(scalar.begin(), scalar.end(), [](int16_t s) { return s != 0; }), 4000)
            << r.name;
        for (const Path& path : kVectorPaths)
            EXPECT_EQ(RenderRegion(r, path), scalar) << r.name << ", " << path.name;
    }
}

}  // namespace
}  // namespace gf1test
