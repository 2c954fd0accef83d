/*
 * Checks the emulated expanded memory driver: how it is found, how pages are allocated and what
 * the page frame shows. Calls return a status, 0 for success, and hand results back through
 * pointers. Pages belong to a handle from AllocatePages, and MapHandlePage puts one of them into a
 * physical page of the frame, where ordinary memory reads and writes reach it. The MappedEms
 * fixture gives each page its own fill byte, so that a read tells which page is in view.
 */
#include "platform/ems.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/machine.h"

namespace {

using platform::ExpandedMemory;
using platform::Machine;
using platform::MachineConfig;

constexpr uint16_t kFrame = 0xD000;
// Logical and physical pages are 16 KB, so the four in the frame start at offsets 0, 0x4000,
// 0x8000 and 0xC000.
constexpr uint16_t kPage = 0x4000;

MachineConfig Config(bool present = true) {
    MachineConfig config;
    config.cardPresent = false;
    config.emsPresent = present;
    config.emsPages = 64;
    return config;
}

// Looks for the name at offset 10 of the vector's segment, ignoring the vector's own offset, the
// way programs detect the driver. The ninth byte stays 0 and ends the string.
std::string NameAtVector(Machine& machine) {
    platform::FarPtr vector = machine.dos().GetVector(0x67);
    char name[9] = {};
    machine.memory().ReadBlock(platform::Linear(vector.segment, 10), name, 8);
    return name;
}

// Offset of physical page p inside the frame.
uint16_t At(int physical, uint16_t offset = 0) { return uint16_t(physical * kPage + offset); }

TEST(Ems, DriverAnswersWithNameVersionAndFrame) {
    Machine machine(Config());
    ExpandedMemory& ems = machine.ems();
    EXPECT_EQ(NameAtVector(machine), "EMMXXXX0");
    EXPECT_EQ(machine.dos().GetVector(0x67).segment, ems.DriverSegment());
    uint8_t version = 0;
    EXPECT_EQ(ems.GetVersion(&version), 0);
    EXPECT_EQ(version, 0x40);
    uint16_t frame = 0;
    EXPECT_EQ(ems.GetPageFrame(&frame), 0);
    EXPECT_EQ(frame, kFrame);
    uint16_t freePages = 0, total = 0;
    EXPECT_EQ(ems.GetPageCounts(&freePages, &total), 0);
    EXPECT_EQ(total, 64);
    EXPECT_EQ(freePages, 64);

    MachineConfig older = Config();
    older.emsVersion = 0x32;
    Machine old(older);
    EXPECT_EQ(old.ems().GetVersion(&version), 0);
    EXPECT_EQ(version, 0x32);
}

TEST(Ems, WithoutDriverTheVectorShowsNoNameAndCallsFail) {
    Machine machine(Config(false));
    EXPECT_NE(NameAtVector(machine), "EMMXXXX0");
    uint8_t version = 0;
    uint16_t handle = 0;
    EXPECT_NE(machine.ems().GetVersion(&version), 0);
    EXPECT_NE(machine.ems().AllocatePages(1, &handle), 0);
}

TEST(Ems, AllocationChecksCountsAndHandles) {
    Machine machine(Config());
    ExpandedMemory& ems = machine.ems();
    uint16_t handle = 0;
    EXPECT_EQ(ems.AllocatePages(0, &handle), ExpandedMemory::kZeroPages);
    EXPECT_EQ(ems.AllocatePages(65, &handle), ExpandedMemory::kNotEnoughTotalPages);
    uint16_t a = 0, b = 0;
    ASSERT_EQ(ems.AllocatePages(60, &a), 0);
    // Five pages would fit the total of 64 but not the 4 left, which has a code of its own.
    EXPECT_EQ(ems.AllocatePages(5, &b), ExpandedMemory::kNotEnoughFreePages);
    ASSERT_EQ(ems.AllocatePages(4, &b), 0);
    EXPECT_NE(a, b);
    EXPECT_NE(a, 0) << "handle 0 belongs to the system";
    EXPECT_EQ(ems.OpenHandles(), 2);
    EXPECT_EQ(ems.AllocatedPages(), 64u);
    EXPECT_EQ(ems.DeallocatePages(a), 0);
    EXPECT_EQ(ems.DeallocatePages(a), ExpandedMemory::kInvalidHandle);
    EXPECT_EQ(ems.OpenHandles(), 1);
    EXPECT_EQ(ems.AllocatedPages(), 4u);
}

TEST(Ems, RunsOutOfHandles) {
    MachineConfig config = Config();
    // More pages than handles, so that the handles run out first. Handle 0 is the system's, hence
    // one less than kMaxHandles below.
    config.emsPages = 1024;
    Machine machine(config);
    uint16_t handle = 0;
    int opened = 0;
    while (machine.ems().AllocatePages(1, &handle) == 0) opened++;
    EXPECT_EQ(opened, ExpandedMemory::kMaxHandles - 1);
    EXPECT_EQ(machine.ems().AllocatePages(1, &handle), ExpandedMemory::kNoMoreHandles);
}

struct MappedEms : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(ems.AllocatePages(3, &handle), 0);
        // Plain memory under the frame, to see it again when a page is unmapped.
        machine.memory().Fill(platform::Linear(kFrame, 0), 0xEE, 4 * kPage);
        // All three pages are filled through physical page 0, so every test starts with logical
        // page 2 showing there (0x12) and physical pages 1 to 3 unmapped (0xEE).
        for (uint16_t logical = 0; logical < 3; logical++) {
            ASSERT_EQ(ems.MapHandlePage(0, logical, handle), 0);
            machine.memory().Fill(platform::Linear(kFrame, 0), uint8_t(0x10 + logical), kPage);
        }
    }
    uint8_t Shown(int physical, uint16_t offset = 0) {
        return machine.memory().Read8(kFrame, At(physical, offset));
    }

    Machine machine{Config()};
    // A reference into machine, which must be declared first so that it exists when this is bound.
    ExpandedMemory& ems = machine.ems();
    uint16_t handle = 0;
};

TEST_F(MappedEms, MappingShowsTheLogicalPageAndWritesStayThere) {
    ASSERT_EQ(ems.MapHandlePage(1, 0, handle), 0);
    ASSERT_EQ(ems.MapHandlePage(3, 0, handle), 0);
    EXPECT_EQ(Shown(0), 0x12);
    EXPECT_EQ(Shown(1, 0x3FFF), 0x10);
    EXPECT_EQ(Shown(2), 0xEE) << "an unmapped physical page shows plain memory";

    machine.memory().Write16(kFrame, At(1, 0x20), 0xCAFE);
    EXPECT_EQ(machine.memory().Read16(kFrame, At(3, 0x20)), 0xCAFE) << "one logical page, two windows";

    // Logical page 0xFFFF means unmap. The plain memory below still holds 0xEE, as the write went
    // to the logical page.
    ASSERT_EQ(ems.MapHandlePage(1, 0xFFFF, handle), 0);
    EXPECT_EQ(Shown(1, 0x20), 0xEE);
    // The pages change places; 0xCAFE has to move with logical page 0 rather than stay at a frame
    // address.
    ASSERT_EQ(ems.MapHandlePage(1, 2, handle), 0);
    ASSERT_EQ(ems.MapHandlePage(3, 1, handle), 0);
    ASSERT_EQ(ems.MapHandlePage(0, 0, handle), 0);
    EXPECT_EQ(machine.memory().Read16(kFrame, At(0, 0x20)), 0xCAFE);
    EXPECT_EQ(Shown(1, 0x20), 0x12);
    EXPECT_EQ(Shown(3, 0x20), 0x11);
}

TEST_F(MappedEms, RefusedMappingsChangeNothing) {
    ASSERT_EQ(ems.MapHandlePage(1, 1, handle), 0);
    // The handle's pages are numbered 0 to 2 and the frame's 0 to 3, so 3 and 4 are the first
    // values out of range.
    EXPECT_EQ(ems.MapHandlePage(1, 3, handle), ExpandedMemory::kLogicalPageOutOfRange);
    EXPECT_EQ(ems.MapHandlePage(4, 0, handle), ExpandedMemory::kPhysicalPageOutOfRange);
    EXPECT_EQ(ems.MapHandlePage(1, 0, uint16_t(handle + 1)), ExpandedMemory::kInvalidHandle);
    EXPECT_EQ(ems.MapHandlePage(1, 0, 0), ExpandedMemory::kInvalidHandle);
    EXPECT_EQ(Shown(1), 0x11);
    EXPECT_EQ(Shown(0), 0x12);
}

TEST_F(MappedEms, ReallocateKeepsContentsWhenGrowingAndShrinking) {
    ASSERT_EQ(ems.ReallocatePages(handle, 5), 0);
    EXPECT_EQ(ems.AllocatedPages(), 5u);
    ASSERT_EQ(ems.MapHandlePage(1, 4, handle), 0);
    ASSERT_EQ(ems.MapHandlePage(2, 1, handle), 0);
    EXPECT_EQ(Shown(0), 0x12);
    EXPECT_EQ(Shown(1), 0x00) << "new pages start empty";
    EXPECT_EQ(Shown(2), 0x11);

    EXPECT_EQ(ems.ReallocatePages(handle, 65), ExpandedMemory::kNotEnoughTotalPages);
    // Shrinking to 2 keeps logical pages 0 and 1. Physical pages 0 and 1 held 2 and 4, so they
    // fall back to plain memory, while physical page 2 still shows logical page 1.
    ASSERT_EQ(ems.ReallocatePages(handle, 2), 0);
    EXPECT_EQ(ems.AllocatedPages(), 2u);
    EXPECT_EQ(Shown(0), 0xEE) << "a dropped page leaves the frame";
    EXPECT_EQ(Shown(1), 0xEE);
    EXPECT_EQ(Shown(2), 0x11);
    EXPECT_EQ(ems.MapHandlePage(0, 2, handle), ExpandedMemory::kLogicalPageOutOfRange);
    ASSERT_EQ(ems.MapHandlePage(0, 0, handle), 0);
    EXPECT_EQ(Shown(0), 0x10);
}

TEST_F(MappedEms, DeallocateReleasesPagesAndClearsTheFrame) {
    uint16_t other = 0;
    ASSERT_EQ(ems.AllocatePages(1, &other), 0);
    ASSERT_EQ(ems.MapHandlePage(1, 0, other), 0);
    machine.memory().Write8(kFrame, At(1), 0x77);
    // Physical page 0 shows this handle's page and 1 the other's, so only the first may be
    // cleared.
    ASSERT_EQ(ems.DeallocatePages(handle), 0);
    EXPECT_EQ(Shown(0), 0xEE);
    EXPECT_EQ(Shown(1), 0x77) << "another handle's page stays";
    EXPECT_EQ(ems.MapHandlePage(0, 0, handle), ExpandedMemory::kInvalidHandle);
    EXPECT_EQ(ems.OpenHandles(), 1);
    EXPECT_EQ(ems.AllocatedPages(), 1u);
}

TEST_F(MappedEms, RestorePageMapBringsBackTheSavedMapping) {
    ASSERT_EQ(ems.MapHandlePage(1, 1, handle), 0);
    // A handle has room for one saved map, and restoring uses it up, so the second restore fails.
    // Unmapped pages are part of the map: physical page 2 goes back to 0xEE.
    ASSERT_EQ(ems.SavePageMap(handle), 0);
    EXPECT_EQ(ems.SavePageMap(handle), ExpandedMemory::kMapAlreadySaved);
    ASSERT_EQ(ems.MapHandlePage(0, 0, handle), 0);
    ASSERT_EQ(ems.MapHandlePage(1, 0xFFFF, handle), 0);
    ASSERT_EQ(ems.MapHandlePage(2, 0, handle), 0);
    ASSERT_EQ(ems.RestorePageMap(handle), 0);
    EXPECT_EQ(Shown(0), 0x12);
    EXPECT_EQ(Shown(1), 0x11);
    EXPECT_EQ(Shown(2), 0xEE);
    EXPECT_EQ(ems.RestorePageMap(handle), ExpandedMemory::kNoSavedMap);
}

TEST(Ems, PlannedFunctionFaultsFailWithInternalError) {
    MachineConfig config = Config();
    // Bit n stands for function 40h + n.
    config.faults.emsFunctions = (1u << 0x03) | (1u << 0x04);  // 43h, 44h
    Machine machine(config);
    ExpandedMemory& ems = machine.ems();
    // A recognizable value, since a failed call must leave the caller's handle alone.
    uint16_t handle = 0xABCD;
    EXPECT_EQ(ems.AllocatePages(1, &handle), ExpandedMemory::kInternalError);
    EXPECT_EQ(handle, 0xABCD);
    EXPECT_EQ(ems.AllocatedPages(), 0u);
    // Handle 1 was not allocated here, yet the answer is the planned error and not kInvalidHandle.
    EXPECT_EQ(ems.MapHandlePage(0, 0, 1), ExpandedMemory::kInternalError);
    uint8_t version = 0;
    EXPECT_EQ(ems.GetVersion(&version), 0);

    config.faults.emsFunctions = 1u << 0x11;  // 51h
    Machine second(config);
    ASSERT_EQ(second.ems().AllocatePages(1, &handle), 0);
    EXPECT_EQ(second.ems().ReallocatePages(handle, 2), ExpandedMemory::kInternalError);
    EXPECT_EQ(second.ems().AllocatedPages(), 1u);
}

}  // namespace
