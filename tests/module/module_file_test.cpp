// The module container: signature and version, the chunk scan and its directory,
// the song header, and the reading of count-prefixed chunks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "player/module/loader.h"
#include "tests/support/player_rig.h"
#include "tests/support/temp_file.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using player::ChunkSlot;
using testsupport::Bytes;
using testsupport::ModuleBuilder;
using testsupport::PlayerRig;
using testsupport::SongData;
using testsupport::SongSpec;
using testsupport::TempFile;

// Makes song header data that can be recognised by its tempo, so a test can tell which of several
// headers was loaded. With the default single order it is 92 bytes long, a size the position sums
// below rely on.
Bytes Song(uint8_t bpm, std::vector<uint8_t> orders = {0}) {
    SongSpec song;
    song.bpm = bpm;
    song.orders = std::move(orders);
    return SongData(song);
}

// Loads through the file entry and keeps the player loaded until the test ends.
class ModuleFileTest : public ::testing::Test {
protected:
    // The temporary file is held by the fixture so that it stays on disk after this returns. A
    // failed load leaves loaded_ as it was, so TearDown does not shut down a player that never
    // loaded.
    player::PlayerError Load(const Bytes& file) {
        file_ = std::make_unique<TempFile>(file);
        const player::PlayerError code = rig.player.PlayerLoadFile(file_->c_str());
        if (code == player::PlayerOk) loaded_ = true;
        return code;
    }
    // Runs while the rig and the file still exist. A test that shuts the player down itself must
    // clear loaded_ first, or the player would be shut down twice.
    void TearDown() override {
        if (loaded_) {
            EXPECT_TRUE(rig.player.PlayerShutdown());
        }
    }
    // Positions count from the start of the file and name the chunk's data, not its header. Zero
    // means not found, which is unambiguous because the signature comes before the chunks.
    const std::array<uint32_t, player::ChunkSlots>& directory() { return rig.player.module.chunkDirectory; }
    player::SongHeader& header() { return rig.player.module.songHeader; }

    PlayerRig rig;
    std::unique_ptr<TempFile> file_;
    // Set by Load, or by hand in a test that loads some other way.
    bool loaded_ = false;
};

// The low nibble is ignored: 0x1F is version 1 just as 0x10 is. A version of -1 in the table means
// the load must be refused, which starts at 0x20.
TEST_F(ModuleFileTest, VersionIsTheHighNibbleOfTheVersionByte) {
    const std::pair<uint8_t, int> cases[] = {{0x00, 0}, {0x0A, 0},  {0x10, 1},
                                             {0x1F, 1}, {0x20, -1}, {0xF0, -1}};
    for (auto [byte, version] : cases) {
        PlayerRig fresh;
        TempFile file(ModuleBuilder(1).VersionByte(byte).Build());
        const player::PlayerError code = fresh.player.PlayerLoadFile(file.c_str());
        EXPECT_EQ(code, version < 0 ? player::PlayerLoadError : player::PlayerOk) << int(byte);
        if (version >= 0) {
            EXPECT_EQ(fresh.player.module.formatVersion, version) << int(byte);
            EXPECT_TRUE(fresh.player.PlayerShutdown());
        }
    }
}

TEST_F(ModuleFileTest, DirectoryHoldsTheDataPositionOfEveryRecognisedChunk) {
    // Out of order, with an unknown chunk among them.
    ModuleBuilder m(1);
    // The chunks start at 5, after the four signature bytes and the version byte. The unknown XY
    // is stepped over by its length: header at 13, data at 19, next header at 19 + 3 = 22.
    m.Chunk("PN", {1, 2}).Chunk("XY", {9, 9, 9}).Chunk("ME", {}).Chunk("IN", Song(99)).Chunk("TR", {0, 0});
    ASSERT_EQ(Load(m.Build()), player::PlayerOk);
    // Headers at 5, 13, 22, 28 and 126; data 6 bytes after each.
    const uint32_t pn = 11, me = 28, in = 34, tr = 132;
    EXPECT_EQ(directory()[player::SlotPN], pn);
    // ME is empty, so its data position of 28 is also where the header of IN begins.
    EXPECT_EQ(directory()[player::SlotME], me);
    EXPECT_EQ(directory()[player::SlotIN], in);
    EXPECT_EQ(directory()[player::SlotTR], tr);
    for (ChunkSlot slot :
         {player::SlotPA, player::SlotIS, player::SlotSA, player::SlotII, player::SlotVE, player::SlotPE})
        EXPECT_EQ(directory()[slot], 0u) << slot;
    EXPECT_EQ(header().bpm(), 99);
}

TEST_F(ModuleFileTest, ScanStopsAfterTenRecognisedHeaders) {
    ModuleBuilder m(1);
    // Repeated names count each time, so these ten headers use up the limit and IN, the eleventh,
    // is not reached.
    for (int i = 0; i < 10; ++i) m.Chunk(i % 2 ? "ME" : "PN", {});
    m.Chunk("IN", Song(99));
    ASSERT_EQ(Load(m.Build()), player::PlayerOk);
    EXPECT_EQ(directory()[player::SlotIN], 0u);
    // The load succeeds without a song header, and a new player's record still reads 0.
    EXPECT_EQ(header().bpm(), 0);
}

TEST_F(ModuleFileTest, UnknownChunksDoNotCountTowardsTheTen) {
    ModuleBuilder m(1);
    for (int i = 0; i < 30; ++i) m.Chunk("ZZ", {uint8_t(i)});
    // Nine recognised headers make IN the tenth, the last one the scan accepts, despite the thirty
    // unknown ones before it.
    for (int i = 0; i < 9; ++i) m.Chunk("ME", {});
    m.Chunk("IN", Song(99));
    ASSERT_EQ(Load(m.Build()), player::PlayerOk);
    EXPECT_EQ(header().bpm(), 99);
}

TEST_F(ModuleFileTest, LaterOfTwoSongHeadersIsLoaded) {
    ASSERT_EQ(Load(ModuleBuilder(1).Chunk("IN", Song(99)).Chunk("IN", Song(150)).Build()), player::PlayerOk);
    EXPECT_EQ(header().bpm(), 150);
    // The second header starts at 5 + 6 + 92 = 103 and its data at 109. A later chunk of the same
    // name replaces the directory entry.
    EXPECT_EQ(directory()[player::SlotIN], 5u + 6 + 92 + 6);
}

TEST_F(ModuleFileTest, HeaderCutShortEndsTheScanAndKeepsWhatWasFound) {
    // Four bytes follow the last chunk where a header needs six, so PA is not entered although its
    // name is complete.
    ASSERT_EQ(Load(ModuleBuilder(1).Chunk("IN", Song(99)).Append({'P', 'A', 1, 0}).Build()),
              player::PlayerOk);
    EXPECT_EQ(header().bpm(), 99);
    EXPECT_EQ(directory()[player::SlotPA], 0u);
}

TEST_F(ModuleFileTest, HugeChunkLengthEndsTheScanInsteadOfGoingBack) {
    // Three of these are negative when read as signed and the last is the largest positive value.
    // The data of XY starts at 109, so adding 0xFFFFFFF0 in 32 bits would wrap to 93, back inside
    // the first chunk.
    for (uint32_t length : {0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
        PlayerRig fresh;
        // A backward skip by the length taken as signed would land on the first header again.
        TempFile file(
            ModuleBuilder(1).Chunk("IN", Song(99)).Chunk("XY", length, {}).Chunk("IN", Song(150)).Build());
        ASSERT_EQ(fresh.player.PlayerLoadFile(file.c_str()), player::PlayerOk) << length;
        // The first header stays in force with its data at 11; the IN behind XY must not be found
        // by ignoring the length.
        EXPECT_EQ(fresh.player.module.songHeader.bpm(), 99) << length;
        EXPECT_EQ(fresh.player.module.chunkDirectory[player::SlotIN], 11u) << length;
        EXPECT_TRUE(fresh.player.PlayerShutdown());
    }
}

// Zeros read as headers that name nothing and skip nothing: the scan steps through
// them six bytes at a time. It comes out where stepping would, without a DOS read
// per step, over zeros in the file and over holes alike.
TEST(ModuleFileScan, ZerosAreSteppedOverAsTheScanWouldStepThem) {
    const Bytes module = ModuleBuilder(1).Chunk("IN", Song(99)).Build();
    const Bytes later = ModuleBuilder(1).Chunk("IN", Song(150)).Build();
    const Bytes laterChunk(later.begin() + 5, later.end());  // without the signature
    // The tempo tells which header won: 99 for the one in the module, 150 for the one after the
    // zeros.
    struct Case {
        const char* name;
        uint64_t zeros;  // after the module
        bool hole;       // the zeros are a hole of a sparse file
        bool chunkAfter;
        int bpm;
    };
    // In the row with 600,003 zeros the last step reads 0, 0, 0, 'I', 'N', 92 as a header. Its
    // length bytes 0, 0x49, 0x4E, 0x5C make 0x5C4E4900, far beyond the end, so the real chunk is
    // missed. The hole of 6 << 24 bytes divides by six, so stepping meets the chunk exactly.
    const Case cases[] = {
        {"zeros to the end", 600006, false, false, 99},
        {"a whole number of headers, then a chunk", 600000, false, true, 150},
        // Stepping lands three bytes before the chunk and reads a header that skips past the end.
        {"zeros out of step with the chunk", 600003, false, true, 99},
        {"a hole, then a chunk", uint64_t(6) << 24, true, true, 150},
        // Past 4 GiB no position can be named: the scan ends there.
        {"a hole past 4 GiB", uint64_t(5) << 30, true, false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFile file(module);
        if (c.hole) {
            // Growing the file this way yields zeros without writing them, which matters for a 5
            // GiB row.
            std::filesystem::resize_file(file.path(), module.size() + c.zeros);
        } else {
            std::ofstream(file.path(), std::ios::binary | std::ios::app)
                << std::string(size_t(c.zeros), '\0');
        }
        if (c.chunkAfter) {
            // The stream is a temporary, so it is flushed and closed at the end of the statement,
            // before the player opens the file.
            std::ofstream(file.path(), std::ios::binary | std::ios::app)
                .write(reinterpret_cast<const char*>(laterChunk.data()), std::streamsize(laterChunk.size()));
        }
        PlayerRig rig;
        ASSERT_EQ(rig.player.PlayerLoadFile(file.c_str()), player::PlayerOk);
        EXPECT_EQ(rig.player.module.songHeader.bpm(), c.bpm);
        // The cast cuts the value for the 5 GiB row, but it is only used where the tempo is 150.
        // For 600,000 zeros it is 103 + 600,000 + 6 = 600,109.
        const uint32_t second = uint32_t(module.size() + c.zeros + 6);
        EXPECT_EQ(rig.player.module.chunkDirectory[player::SlotIN], c.bpm == 150 ? second : 11u);
        // Stepping with a read each time would take about 100,000 reads for the smaller rows.
        EXPECT_LT(rig.machine.dos().ReadCalls(), 20) << "no read per step";
        EXPECT_TRUE(rig.player.PlayerShutdown());
    }
}

TEST_F(ModuleFileTest, ShortSongHeaderOverwritesOnlyWhatItCovers) {
    ASSERT_EQ(Load(ModuleBuilder(1).Chunk("IN", Song(99, {4, 5, 6})).Build()), player::PlayerOk);
    ASSERT_TRUE(rig.player.PlayerShutdown());
    // Cleared at once, so that TearDown does not shut down again if the second load fails.
    loaded_ = false;
    Bytes part = Song(150);
    // The tempo of 150 lies beyond the cut and is dropped, so the bpm check below can only see the
    // old 99.
    part.resize(58);  // up to and including the speed
    part[57] = 9;
    ASSERT_EQ(Load(ModuleBuilder(1).Chunk("IN", part).Build()), player::PlayerOk);
    EXPECT_EQ(header().speed(), 9);
    EXPECT_EQ(header().bpm(), 99);
    // The order count lies within the 58 bytes and comes from the new header, while the order list
    // lies past them and still holds 4, 5, 6 from the first load.
    EXPECT_EQ(header().orderCount(), 1);
    EXPECT_EQ(header().order(2), 6);
}

TEST_F(ModuleFileTest, LongSongHeaderFillsTheRecordAndSkipsTheRest) {
    // The record holds 602 bytes. The sizes are an exact fit, one byte over, well over, and more
    // than 16 bits can count.
    for (uint32_t size : {602u, 603u, 1000u, 70000u}) {
        PlayerRig fresh;
        Bytes data(size);
        // Seven is odd, so the values repeat only every 256 bytes and a copy shifted by a few
        // bytes would not match.
        for (uint32_t i = 0; i < size; ++i) data[i] = uint8_t(i * 7);
        TempFile file(ModuleBuilder(1).Chunk("IN", data).Chunk("ME", {}).Build());
        ASSERT_EQ(fresh.player.PlayerLoadFile(file.c_str()), player::PlayerOk) << size;
        EXPECT_TRUE(
            std::equal(data.begin(), data.begin() + 602, fresh.player.module.songHeader.bytes.begin()))
            << size;
        // The scan must skip by the full length, not by the 602 bytes kept: for 70,000 the data of
        // ME is at 70,017.
        EXPECT_EQ(fresh.player.module.chunkDirectory[player::SlotME], 5 + 6 + size + 6) << size;
        EXPECT_TRUE(fresh.player.PlayerShutdown());
    }
}

// The chunk promises 92 bytes and the file holds 82. A cut chunk header merely ends the scan, but
// cut song data is an error.
TEST_F(ModuleFileTest, SongHeaderCutShortFailsTheLoad) {
    Bytes file = ModuleBuilder(1).Chunk("IN", Song(99)).Build();
    file.resize(file.size() - 10);
    EXPECT_EQ(Load(file), player::PlayerLoadError);
}

TEST_F(ModuleFileTest, ModuleInsideALargerFileLoadsFromTheHandlesPosition) {
    const Bytes module = ModuleBuilder(1).Chunk("ME", {1, 2, 3}).Chunk("IN", Song(150, {7, 8})).Build();
    Bytes contents(1000, 'X');
    contents.insert(contents.end(), module.begin(), module.end());
    // After the module the scan reads six Y's as a header: an unknown name with length 0x59595959,
    // which leads past the end and stops it.
    contents.insert(contents.end(), 500, 'Y');
    TempFile file(contents);
    uint16_t handle = 0;
    ASSERT_TRUE(rig.machine.dos().Open(file.c_str(), &handle));
    uint32_t at = 0;
    ASSERT_TRUE(rig.machine.dos().Seek(handle, 0, 1000, &at));
    ASSERT_EQ(rig.player.PlayerLoadHandle(handle), player::PlayerOk);
    // Load was not used, so TearDown has to be told that a shutdown is due.
    loaded_ = true;
    // Positions stay absolute in the file, so the 1000 bytes in front are included.
    EXPECT_EQ(directory()[player::SlotME], 1000u + 5 + 6);
    EXPECT_EQ(directory()[player::SlotIN], 1000u + 5 + 6 + 3 + 6);
    EXPECT_EQ(header().bpm(), 150);
    EXPECT_EQ(header().orderCount(), 2);
    EXPECT_EQ(header().order(1), 8);
    // Still the caller's, and still readable.
    EXPECT_EQ(rig.machine.dos().OpenFiles(), 1);
    EXPECT_TRUE(rig.machine.dos().Seek(handle, 0, 0, &at));
    uint16_t got = 0;
    // The read needs a place in DOS memory; offset 0x80 of the program's own PSP serves for the
    // single byte.
    EXPECT_TRUE(rig.machine.dos().Read(handle, 1, rig.machine.dos().PspSegment(), 0x80, &got));
    EXPECT_EQ(got, 1);
    EXPECT_TRUE(rig.machine.dos().Close(handle));
}

// ReadCountedChunk on its own: a work block for the ChunkBuffer and an open file.
class CountedChunkTest : public ::testing::Test {
protected:
    // Sets up by hand what a load would have prepared: the buffer segment, the open handle and the
    // directory entry. The result is 0 on success. The handle stays open, so a test calling this
    // repeatedly must close it in between.
    uint8_t Read(const Bytes& afterVersion, uint8_t* count, uint16_t* dataBytes) {
        Bytes contents = ModuleBuilder(1).Build();
        contents.insert(contents.end(), afterVersion.begin(), afterVersion.end());
        file_ = std::make_unique<TempFile>(contents);
        uint16_t block = 0;
        EXPECT_TRUE(rig.machine.dos().Allocate(0x2000, &block));
        // The block is 0x2000 paragraphs, 128 KB, and the buffer is its upper 64 KB, so any 16-bit
        // offset stays inside the block.
        rig.player.ChunkBuffer = uint16_t(block + 0x1000);
        EXPECT_TRUE(rig.machine.dos().Open(file_->c_str(), &rig.player.moduleHandle));
        // No scan runs here. The chunk follows the five bytes of signature and version, and its
        // data follows a six-byte header.
        rig.player.module.chunkDirectory[player::SlotPE] = 5 + 6;
        return player::ReadCountedChunk(rig.player, player::SlotPE, count, dataBytes);
    }
    uint8_t BufferByte(uint16_t offset) { return rig.machine.memory().Read8(rig.player.ChunkBuffer, offset); }

    PlayerRig rig;
    std::unique_ptr<TempFile> file_;
};

// The length is written low byte first and need not match the data, which lets a test promise more
// or less than is there.
Bytes ChunkBytes(uint32_t length, const Bytes& data) {
    Bytes out = {
        'P', 'E', uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

TEST_F(CountedChunkTest, ReadsTheCountAndTheRestIntoTheChunkBuffer) {
    uint8_t count = 0;
    uint16_t bytes = 0;
    ASSERT_EQ(Read(ChunkBytes(4, {3, 0xA1, 0xA2, 0xA3}), &count, &bytes), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(bytes, 3);
    // The count byte is not kept in the buffer; offset 0 is the byte after it.
    EXPECT_EQ(BufferByte(0), 0xA1);
    EXPECT_EQ(BufferByte(2), 0xA3);
}

TEST_F(CountedChunkTest, UsesOnlyTheLowSixteenBitsOfTheLength) {
    uint8_t count = 0;
    uint16_t bytes = 0;
    // 0x10004 is cut to 4: one count byte and three more, leaving the final 4 and 5 out.
    ASSERT_EQ(Read(ChunkBytes(0x10004, {2, 1, 2, 3, 4, 5}), &count, &bytes), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(bytes, 3);
}

TEST_F(CountedChunkTest, ChunkOfOnlyTheCountReadsNothingMore) {
    uint8_t count = 0;
    // Starts at 7 so that the 0 expected below must have been written.
    uint16_t bytes = 7;
    ASSERT_EQ(Read(ChunkBytes(1, {5}), &count, &bytes), 0);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(bytes, 0);
}

TEST_F(CountedChunkTest, EmptyChunkHasNoCountByte) {
    // The chunk is tried at the very end of the file and with another header behind it. Reading a
    // count regardless would fail in the first case and return 'I' in the second.
    for (const Bytes& after : {Bytes{}, Bytes{'I', 'N', 0, 0, 0, 0}}) {
        uint8_t count = 9;
        uint16_t bytes = 9;
        EXPECT_EQ(Read(ChunkBytes(0, after), &count, &bytes), 0) << after.size();
        EXPECT_EQ(count, 0);
        EXPECT_EQ(bytes, 0);
        rig.machine.dos().Close(rig.player.moduleHandle);
    }
}

TEST_F(CountedChunkTest, ChunkCutShortFails) {
    uint8_t count = 0;
    uint16_t bytes = 0;
    // The length asks for nine bytes after the count and only two are there.
    EXPECT_EQ(Read(ChunkBytes(10, {3, 1, 2}), &count, &bytes), 2);
}

}  // namespace
