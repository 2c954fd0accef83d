#include "platform/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

namespace {

using platform::Memory;

constexpr uint32_t kFrame = 0xD0000;
constexpr uint32_t kPage = Memory::kFramePageBytes;

struct FrameFixture : ::testing::Test {
    void SetUp() override {
        memory.SetFrame(kFrame);
        memory.MapFramePage(0, pages[0].data());
        memory.MapFramePage(1, pages[1].data());
        // Physical page 2 stays unmapped: plain memory shows through.
        memory.MapFramePage(3, pages[3].data());
    }
    Memory memory;
    std::array<std::array<uint8_t, kPage>, 4> pages{};
};

TEST_F(FrameFixture, MappedPagesHoldWhatIsWrittenThroughTheFrame) {
    memory.Write16(0xD000, 0x0010, 0xBEEF);
    memory.Write8(kFrame + kPage + 5, 0x5A);
    EXPECT_EQ(pages[0][0x10], 0xEF);
    EXPECT_EQ(pages[0][0x11], 0xBE);
    EXPECT_EQ(pages[1][5], 0x5A);

    // The same page seen at another physical slot shows the same bytes.
    memory.MapFramePage(3, pages[0].data());
    EXPECT_EQ(memory.Read16(kFrame + 3 * kPage + 0x10), 0xBEEF);

    // Unmapping shows the plain memory underneath, untouched by the writes above.
    memory.MapFramePage(0, nullptr);
    EXPECT_EQ(memory.Read16(kFrame + 0x10), 0);
    memory.Write8(kFrame + 0x10, 0x77);
    EXPECT_EQ(pages[0][0x10], 0xEF);
    memory.MapFramePage(0, pages[0].data());
    EXPECT_EQ(memory.Read8(kFrame + 0x10), 0xEF);
}

TEST_F(FrameFixture, WordAccessesAcrossPageBoundariesSplitPerByte) {
    // Last two bytes of physical page 0, first two of page 1.
    memory.Write32(kFrame + kPage - 2, 0x44332211);
    EXPECT_EQ(pages[0][kPage - 2], 0x11);
    EXPECT_EQ(pages[0][kPage - 1], 0x22);
    EXPECT_EQ(pages[1][0], 0x33);
    EXPECT_EQ(pages[1][1], 0x44);
    EXPECT_EQ(memory.Read32(kFrame + kPage - 2), 0x44332211u);

    // Plain memory below the frame into page 0.
    memory.Write16(kFrame - 1, 0xA1B2);
    EXPECT_EQ(pages[0][0], 0xA1);
    EXPECT_EQ(memory.Read16(kFrame - 1), 0xA1B2);

    // The top of the address space wraps to 0.
    memory.Write16(0xFFFFF, 0x1234);
    EXPECT_EQ(memory.Read8(0x00000), 0x12);
    EXPECT_EQ(memory.Read16(0xF000, 0xFFFF), 0x1234);
}

TEST_F(FrameFixture, BlockAccessesMatchByteAccessesEverywhere) {
    struct Case {
        uint32_t linear;
        size_t bytes;
    };
    const Case cases[] = {
        {kFrame - 100, 300},            // plain into page 0
        {kFrame + kPage - 7, 20},       // page 0 into page 1
        {kFrame + 2 * kPage - 3, 10},   // page 1 into the unmapped page 2
        {kFrame + 3 * kPage - 5, 10},   // unmapped page 2 into page 3
        {kFrame + 4 * kPage - 4, 8},    // page 3 out of the frame
        {kFrame - 10, 4 * kPage + 20},  // the whole frame and beyond
        {0xFFFF0, 0x20},                // wrap at 1 MB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linear);
        std::vector<uint8_t> data(c.bytes);
        std::iota(data.begin(), data.end(), uint8_t(c.linear));
        data[0] ^= 0x80;
        memory.WriteBlock(c.linear, data.data(), data.size());
        for (size_t i = 0; i < c.bytes; i++) ASSERT_EQ(memory.Read8(uint32_t(c.linear + i)), data[i]) << i;
        std::vector<uint8_t> back(c.bytes);
        memory.ReadBlock(c.linear, back.data(), back.size());
        EXPECT_EQ(back, data);

        memory.Fill(c.linear, 0xC3, c.bytes);
        for (size_t i = 0; i < c.bytes; i++) ASSERT_EQ(memory.Read8(uint32_t(c.linear + i)), 0xC3) << i;
    }
    // Each frame page kept its own bytes: page 1's tail is in page 1, page 2 is plain memory.
    EXPECT_EQ(pages[1][kPage - 1], 0xC3);
    EXPECT_EQ(pages[0][kPage - 1], 0xC3);
    memory.MapFramePage(1, nullptr);
    EXPECT_EQ(memory.Read8(kFrame + 2 * kPage - 1), 0);
}

TEST(Memory, VectorsAreLittleEndianFarPointersInTheTable) {
    Memory memory;
    memory.WriteVector(0x08, {0xFEA5, 0xF000});
    EXPECT_EQ(memory.Read8(0x20), 0xA5);
    EXPECT_EQ(memory.Read8(0x21), 0xFE);
    EXPECT_EQ(memory.Read16(0x22), 0xF000);
    memory.Write32(0x67 * 4, 0x06000020);
    EXPECT_EQ(memory.ReadVector(0x67), (platform::FarPtr{0x0020, 0x0600}));
    EXPECT_EQ(platform::Linear(0xFFFF, 0x0010), 0x00000u);
}

}  // namespace
