/*
 * Runs the emulated DOS through its memory blocks, file handles, console output and program end,
 * each test on a Machine of its own. The memory tests have to shrink the program's own block
 * before an allocation can succeed, then check the paragraph arithmetic of the arena chain. The
 * file tests work on a small host file made by the fixture: its bytes go through DOS into emulated
 * memory, where the test reads them back. Faults are planned in the config before the Machine is
 * built and make one chosen call fail.
 */
#include "platform/dos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace {

using platform::Machine;
using platform::MachineConfig;

constexpr uint16_t kWorkBlock = 0x2000;  // 128 KB

// The size sets where memory ends: 640 KB is 0xA000 paragraphs, the figure the tests subtract
// from. The card is left out.
MachineConfig Plain(uint32_t conventionalKb = 640) {
    MachineConfig config;
    config.conventionalKb = conventionalKb;
    config.cardPresent = false;
    return config;
}

TEST(DosMemory, ProgramOwnsAllMemoryUntilItShrinksItsBlock) {
    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    uint16_t psp = dos.PspSegment();
    uint16_t segment = 0;
    uint16_t largest = 0xFFFF;
    EXPECT_FALSE(dos.Allocate(kWorkBlock, &segment, &largest));
    EXPECT_EQ(largest, 0);
    EXPECT_EQ(dos.BlocksOwned(), 0);

    // The PSP block's arena header is the last one and reaches the top of 640 KB.
    const platform::Memory& memory = machine.memory();
    // A block's header is the paragraph before it: a mark at byte 0, 'Z' for the last block and
    // 'M' for the others, the owner at byte 1 and the size in paragraphs at byte 3.
    EXPECT_EQ(memory.Read8(uint16_t(psp - 1), 0), 'Z');
    EXPECT_EQ(memory.Read16(uint16_t(psp - 1), 1), psp);
    EXPECT_EQ(uint32_t(psp) + memory.Read16(uint16_t(psp - 1), 3), 0xA000u);

    ASSERT_TRUE(dos.Resize(psp, 0x100));
    EXPECT_EQ(dos.LargestFreeParagraphs(), 0xA000u - psp - 0x100 - 1);
    ASSERT_TRUE(dos.Allocate(kWorkBlock, &segment));
    // The program keeps 0x100 paragraphs and one more goes to the new header, so the data starts
    // at psp + 0x101.
    EXPECT_EQ(segment, psp + 0x101);
    EXPECT_EQ(memory.Read8(uint16_t(segment - 1), 0), 'M');
    EXPECT_EQ(memory.Read16(uint16_t(segment - 1), 1), psp);
    EXPECT_EQ(memory.Read16(uint16_t(segment - 1), 3), kWorkBlock);
    EXPECT_EQ(dos.BlocksOwned(), 1);

    ASSERT_TRUE(dos.Free(segment));
    EXPECT_EQ(dos.BlocksOwned(), 0);
    // The same figure as before the allocation, which holds only if the freed block and the free
    // tail are joined again.
    EXPECT_EQ(dos.LargestFreeParagraphs(), 0xA000u - psp - 0x100 - 1);
}

TEST(DosMemory, TooLittleConventionalMemoryRefusesTheWorkBlock) {
    // 128 KB is 0x2000 paragraphs in total, as much as the work block alone, so it cannot fit
    // beside the program.
    Machine machine(Plain(128));
    platform::Dos& dos = machine.dos();
    ASSERT_TRUE(dos.Resize(dos.PspSegment(), 0x100));
    uint16_t segment = 0;
    uint16_t largest = 0;
    EXPECT_FALSE(dos.Allocate(kWorkBlock, &segment, &largest));
    EXPECT_EQ(largest, dos.LargestFreeParagraphs());
    EXPECT_LT(largest, kWorkBlock);
    ASSERT_TRUE(dos.Allocate(largest, &segment));
    EXPECT_EQ(dos.LargestFreeParagraphs(), 0u);
}

TEST(DosMemory, FirstFitResizeAndFreeMergeNeighbours) {
    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    ASSERT_TRUE(dos.Resize(dos.PspSegment(), 0x100));
    uint16_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(dos.Allocate(0x100, &a));
    ASSERT_TRUE(dos.Allocate(0x100, &b));
    ASSERT_TRUE(dos.Allocate(0x100, &c));
    EXPECT_EQ(b, a + 0x101);
    EXPECT_EQ(c, b + 0x101);

    EXPECT_FALSE(dos.Resize(a, 0x180)) << "the next block is taken";
    ASSERT_TRUE(dos.Free(b));
    // Merging also gains the neighbour's header: 0x100 + 1 + 0x100 = 0x201 paragraphs, so 0x202 is
    // refused and 0x201 fits.
    EXPECT_FALSE(dos.Resize(a, 0x202)) << "the free neighbour is one paragraph short";
    ASSERT_TRUE(dos.Resize(a, 0x201));
    EXPECT_EQ(dos.BlocksOwned(), 2);

    ASSERT_TRUE(dos.Resize(a, 0x80));
    uint16_t d = 0;
    ASSERT_TRUE(dos.Allocate(0x100, &d));
    // The shrink leaves 0x181 paragraphs behind block a, one for a header and 0x180 to use, which
    // is room enough for d.
    EXPECT_EQ(d, a + 0x81) << "first fit takes the gap left by the shrink";

    // Block d lies between the other two and goes last, so its release has to join free space on
    // both sides.
    for (uint16_t block : {a, c, d}) ASSERT_TRUE(dos.Free(block));
    EXPECT_EQ(dos.BlocksOwned(), 0);
    EXPECT_EQ(dos.LargestFreeParagraphs(), 0xA000u - dos.PspSegment() - 0x100 - 1);
    uint16_t whole = 0;
    EXPECT_TRUE(dos.Allocate(uint16_t(dos.LargestFreeParagraphs()), &whole));
}

TEST(DosMemory, UnknownOrFreedBlocksAndAnOverwrittenChainAreRefused) {
    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    ASSERT_TRUE(dos.Resize(dos.PspSegment(), 0x100));
    uint16_t a = 0;
    ASSERT_TRUE(dos.Allocate(0x100, &a));
    EXPECT_FALSE(dos.Free(uint16_t(a + 1)));
    EXPECT_FALSE(dos.Resize(0x1234, 0x10));
    ASSERT_TRUE(dos.Free(a));
    EXPECT_FALSE(dos.Free(a));
    EXPECT_FALSE(dos.Resize(a, 0x10));

    // A program that scribbles over a header breaks the chain; DOS refuses, never runs wild.
    machine.memory().Write8(uint16_t(a - 1), 0, 'X');
    uint16_t segment = 0;
    // Block a followed the program directly, so its header is the first one after the program's
    // and the search has to pass it.
    EXPECT_FALSE(dos.Allocate(0x10, &segment));
}

TEST(DosMemory, PlannedAllocationFaultFailsOnlyThatCall) {
    MachineConfig config = Plain();
    // Planned faults count calls from 0, so 1 means the second Allocate; the Resize before it is
    // not counted.
    config.faults.dosAllocate = 1;
    Machine machine(config);
    platform::Dos& dos = machine.dos();
    ASSERT_TRUE(dos.Resize(dos.PspSegment(), 0x100));
    uint16_t segment = 0;
    EXPECT_TRUE(dos.Allocate(0x10, &segment));
    EXPECT_FALSE(dos.Allocate(0x10, &segment));
    EXPECT_TRUE(dos.Allocate(0x10, &segment));
    EXPECT_EQ(dos.BlocksOwned(), 2);
}

// Gives each test a directory of its own holding a 100-byte file. The process id and test name
// keep tests that run at the same time apart.
struct DosFiles : ::testing::Test {
    void SetUp() override {
        dir = std::filesystem::path(::testing::TempDir()) /
              ("dos_files_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "data.bin").string();
        // 7 is odd, so the 100 values are all different modulo 256 and one byte is enough to tell
        // a file position.
        for (int i = 0; i < 100; i++) content.push_back(uint8_t(i * 7 + 1));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), 100);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    uint16_t OpenData(Machine& machine) {
        uint16_t handle = 0;
        EXPECT_TRUE(machine.dos().Open(path.c_str(), &handle));
        return handle;
    }

    std::filesystem::path dir;
    std::string path;
    std::vector<uint8_t> content;
};

TEST_F(DosFiles, ReadsLandInMemoryAndShortenAtTheEnd) {
    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    uint16_t handle = OpenData(machine);
    EXPECT_GE(handle, 5);
    EXPECT_EQ(dos.OpenFiles(), 1);

    uint16_t got = 0;
    // Only 16 bytes remain before the segment's end, so 44 of the 60 run on from linear 0x30000.
    ASSERT_TRUE(dos.Read(handle, 60, 0x2000, 0xFFF0, &got));
    EXPECT_EQ(got, 60);
    ASSERT_TRUE(dos.Read(handle, 60, 0x4000, 0x0000, &got));
    EXPECT_EQ(got, 40);
    // At the end of the file a read still succeeds and gives 0 bytes; the short read of 40 before
    // it succeeds too.
    ASSERT_TRUE(dos.Read(handle, 60, 0x4000, 0x0100, &got));
    EXPECT_EQ(got, 0);

    std::vector<uint8_t> first(60), second(40);
    // seg:off beyond the segment's end continues linearly, as on the real machine.
    machine.memory().ReadBlock(platform::Linear(0x2000, 0xFFF0), first.data(), 60);
    machine.memory().ReadBlock(platform::Linear(0x4000, 0), second.data(), 40);
    EXPECT_EQ(first, std::vector<uint8_t>(content.begin(), content.begin() + 60));
    EXPECT_EQ(second, std::vector<uint8_t>(content.begin() + 60, content.end()));
    EXPECT_EQ(machine.memory().Read8(0x4000, 40), 0) << "nothing written past the short read";

    EXPECT_TRUE(dos.Close(handle));
    EXPECT_EQ(dos.OpenFiles(), 0);
}

TEST_F(DosFiles, SeeksFromStartCurrentAndEnd) {
    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    uint16_t handle = OpenData(machine);
    struct Step {
        uint8_t mode;
        int32_t offset;
        bool ok;
        uint32_t position;   // expected when ok
        uint16_t readBytes;  // bytes a read of 8 gives afterwards
    };
    // Seeks from the current position start where the previous read stopped: 10 + 8 read = 18, so
    // +5 gives 23, and after 8 more bytes +0 gives 31. A position before the start is refused, one
    // past the end is not.
    const Step steps[] = {
        {0, 10, true, 10, 8},   {1, 5, true, 23, 8},    {1, 0, true, 31, 8},  {1, -20, true, 19, 8},
        {1, -28, false, 0, 8},  {2, -4, true, 96, 4},   {2, 0, true, 100, 0}, {0, 1000, true, 1000, 0},
        {1, -1000, true, 0, 8}, {2, -101, false, 0, 8}, {3, 0, false, 0, 8},
    };
    uint32_t position = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(s.mode) << " offset " << s.offset);
        uint32_t now = 0xDEAD;
        ASSERT_EQ(dos.Seek(handle, s.mode, uint32_t(s.offset), &now), s.ok);
        if (s.ok) {
            EXPECT_EQ(now, s.position);
            position = s.position;
        }
        uint16_t got = 0;
        // After a refused seek this read must continue from the old position: -28 from 27 would be
        // -1, so the read gives bytes 27 to 34.
        ASSERT_TRUE(dos.Read(handle, 8, 0x2000, 0, &got));
        EXPECT_EQ(got, s.readBytes);
        if (got > 0) {
            EXPECT_EQ(machine.memory().Read8(0x2000, 0), content[position]);
        }
        position += got;
    }
}

// Reads and seeks of a file three buffers long: what each read gives is the file's
// bytes from the position, and only reads that leave the buffer reach the host.
TEST_F(DosFiles, ReadsGoThroughABufferKeptAcrossSeeksInsideIt) {
    constexpr uint32_t kBuffer = platform::Dos::kReadAheadBytes;
    std::vector<uint8_t> big(3 * kBuffer + 100);
    // i * 31 repeats every 256 bytes; the added i >> 16 makes data 64 KB apart differ as well.
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + (i >> 16));
    const std::string bigPath = (dir / "big.bin").string();
    std::ofstream(bigPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(big.data()), std::streamsize(big.size()));

    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    uint16_t handle = 0;
    ASSERT_TRUE(dos.Open(bigPath.c_str(), &handle));
    struct Step {
        uint32_t seekTo;
        uint16_t count;
        uint16_t expectedBytes;
        // A running total. Crossing the first buffer's end costs one more read and replaces the
        // buffer's contents, which is why going back to 10 costs another.
        int64_t hostReads;  // after the step
    };
    // clang-format off
    const Step steps[] = {
        {0, 6, 6, 1},            // fills the buffer
        {6 + 1000, 6, 6, 1},     // forward inside it
        {3, 6, 6, 1},            // back inside it
        {kBuffer - 3, 6, 6, 2},  // across its end
        {10, 6, 6, 3},           // back before it
        {2 * kBuffer + 200, 0xFFFF, kBuffer - 100, 4},  // a long read to the end of the file
        {3 * kBuffer + 100, 6, 0, 5},                   // at the end: the host is asked again
        {3 * kBuffer + 98, 6, 2, 6},
    };
    // clang-format on
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "at " << s.seekTo << " read " << s.count);
        uint32_t now = 0;
        ASSERT_TRUE(dos.Seek(handle, 0, s.seekTo, &now));
        uint16_t got = 0;
        ASSERT_TRUE(dos.Read(handle, s.count, 0x2000, 0, &got));
        ASSERT_EQ(got, s.expectedBytes);
        std::vector<uint8_t> seen(got);
        machine.memory().ReadBlock(platform::Linear(0x2000, 0), seen.data(), got);
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), big.begin() + s.seekTo));
        // A move of 0 from the current position only reports it. The answer must be what the
        // program has read, not how far the buffer has read ahead.
        ASSERT_TRUE(dos.Seek(handle, 1, 0, &now));
        EXPECT_EQ(now, s.seekTo + got);
        EXPECT_EQ(dos.HostReads(), s.hostReads);
    }
}

TEST_F(DosFiles, DataAddedAfterTheEndIsReadLater) {
    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    uint16_t handle = OpenData(machine);
    uint16_t got = 0;
    uint32_t now = 0;
    ASSERT_TRUE(dos.Seek(handle, 0, 96, &now));
    ASSERT_TRUE(dos.Read(handle, 8, 0x2000, 0, &got));
    EXPECT_EQ(got, 4);
    std::ofstream(path, std::ios::binary | std::ios::app).write("\x55\x66", 2);
    // The earlier short read must not fix the end of the file: the position is 100 and the two new
    // bytes are there.
    ASSERT_TRUE(dos.Read(handle, 8, 0x2000, 0, &got));
    ASSERT_EQ(got, 2);
    EXPECT_EQ(machine.memory().Read8(0x2000, 0), 0x55);
}

// A FIFO, the terminal or another device is not a file, and asking must not wait
// for a writer. The open runs in a child that an alarm ends if it blocks.
TEST_F(DosFiles, FifosAndDevicesAreRefusedWithoutWaiting) {
    const std::string fifo = (dir / "fifo.mdl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
        SCOPED_TRACE(name);
        const pid_t child = ::fork();
        // With no writer, an open that waits would hang here, so the alarm kills the child and
        // WIFEXITED is false. Status 1 means the open succeeded. _exit skips the exit handlers and
        // buffers copied from the test program.
        if (child == 0) {
            ::alarm(5);
            Machine machine(Plain());
            uint16_t handle = 0;
            ::_exit(machine.dos().Open(name.c_str(), &handle) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the open blocked";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the open succeeded";
    }
}

TEST_F(DosFiles, BadHandlesAndMissingFilesFail) {
    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    uint16_t got = 0;
    uint32_t now = 0;
    // 0 and 4 lie below the range of file handles, 5 and 19 are its ends but not open, and 20 and
    // 0xFFFF lie above it.
    for (uint16_t bad : {0, 4, 5, 19, 20, 0xFFFF}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(dos.Read(bad, 1, 0x2000, 0, &got));
        EXPECT_FALSE(dos.Seek(bad, 0, 0, &now));
        EXPECT_FALSE(dos.Close(bad));
    }
    uint16_t handle = 0;
    EXPECT_FALSE(dos.Open((dir / "missing.mdl").c_str(), &handle));
    EXPECT_FALSE(dos.Open(dir.c_str(), &handle)) << "a directory is not a file";

    handle = OpenData(machine);
    EXPECT_TRUE(dos.Close(handle));
    EXPECT_FALSE(dos.Close(handle));
    EXPECT_FALSE(dos.Read(handle, 1, 0x2000, 0, &got));
}

TEST_F(DosFiles, HandlesRunFromFiveToNineteen) {
    Machine machine(Plain());
    platform::Dos& dos = machine.dos();
    std::vector<uint16_t> handles;
    uint16_t handle = 0;
    while (dos.Open(path.c_str(), &handle)) {
        handles.push_back(handle);
        // Ends the loop if Open were to go on succeeding past the 15 handles 5 to 19.
        ASSERT_LE(handles.size(), 15u);
    }
    ASSERT_EQ(handles.size(), 15u);
    EXPECT_EQ(handles.front(), 5);
    EXPECT_EQ(handles.back(), 19);
    ASSERT_TRUE(dos.Close(9));
    ASSERT_TRUE(dos.Open(path.c_str(), &handle));
    EXPECT_EQ(handle, 9);
}

TEST_F(DosFiles, RelativeNamesResolveInTheCurrentDirectory) {
    Machine machine(Plain());
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    uint16_t handle = 0;
    bool opened = machine.dos().Open("data.bin", &handle);
    // The current directory belongs to the whole process, so it is restored before a fatal
    // assertion can leave the test.
    std::filesystem::current_path(before);
    ASSERT_TRUE(opened);
    uint16_t got = 0;
    ASSERT_TRUE(machine.dos().Read(handle, 100, 0x2000, 0, &got));
    EXPECT_EQ(got, 100);
}

TEST_F(DosFiles, PlannedFaultsFailTheNthCallOfTheirKind) {
    struct Case {
        const char* name;
        int platform::Faults::*field;
    };
    const Case cases[] = {{"open", &platform::Faults::dosOpen},
                          {"read", &platform::Faults::dosRead},
                          {"seek", &platform::Faults::dosSeek}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineConfig config = Plain();
        config.faults.*c.field = 1;
        Machine machine(config);
        platform::Dos& dos = machine.dos();
        std::vector<bool> results;
        for (int call = 0; call < 3; call++) {
            uint16_t handle = 0, got = 0;
            uint32_t now = 0;
            bool opened = dos.Open(path.c_str(), &handle);
            // Each kind is called at most once in a round, so round 1 holds the call that fails. A
            // failed read does not keep the seek from being made.
            bool read = opened && dos.Read(handle, 4, 0x2000, 0, &got);
            bool sought = opened && dos.Seek(handle, 0, 0, &now);
            if (opened) dos.Close(handle);
            bool ok = c.field == &platform::Faults::dosOpen   ? opened
                      : c.field == &platform::Faults::dosRead ? read
                                                              : sought;
            results.push_back(ok);
        }
        EXPECT_EQ(results, (std::vector<bool>{true, false, true}));
    }
}

TEST(DosConsole, PrintStringStopsAtTheDollar) {
    Machine machine(Plain());
    ::testing::internal::CaptureStdout();
    // '$' ends the string, as in DOS function 09h, and is not printed.
    machine.dos().PrintString("Error while loading!\r\n$not this");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error while loading!\r\n");
}

TEST(DosConsole, TerminateRunsTheExitHookAndEndsWithTheCode) {
    // Terminate ends the process, so the statement runs in a child. The hook writes to stderr
    // because that is the stream EXPECT_EXIT matches.
    EXPECT_EXIT(
        {
            Machine machine(Plain());
            machine.SetExitHook([] { std::fputs("hook ran", stderr); });
            machine.dos().PrintString("bye$");
            machine.dos().Terminate(3);
        },
        ::testing::ExitedWithCode(3), "hook ran");
}

}  // namespace
