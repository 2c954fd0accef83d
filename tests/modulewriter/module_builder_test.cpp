// The module builder writes the layouts the loader reads; these fixtures pin the
// bytes so that a loader test failing is the loader's fault, not the builder's.
#include <gtest/gtest.h>

#include "tools/modulewriter/module_builder.h"

namespace testsupport {

using modulewriter::EnvelopeData;
using modulewriter::InstrumentData;
using modulewriter::PatternData;
using modulewriter::SampleHeaderData;

using modulewriter::Bytes;
using modulewriter::EncodePacked;
using modulewriter::ModuleBuilder;
using modulewriter::SampleData;
using modulewriter::SampleSpec;
using modulewriter::SongSpec;
using modulewriter::TrackCodes;
using modulewriter::TrackData;
using modulewriter::ZoneSpec;
namespace {

TEST(ModuleBuilder, WritesSignatureVersionAndChunkHeaders) {
    // A chunk is a two-letter name, a four-byte length with the low byte first, and the data. The
    // second call states a length that its empty data does not have, and the builder must write it
    // as given; tests of damaged files can rely on that.
    Bytes file = ModuleBuilder(1).Chunk("ME", {0xAA}).Chunk("XY", 0x01020304, {}).Build();
    EXPECT_EQ(file, (Bytes{'D', 'M', 'D', 'L', 0x10, 'M', 'E', 1, 0, 0, 0, 0xAA, 'X', 'Y', 4, 3, 2, 1}));
    // The explicit version byte replaces the one derived from the constructor's version, which
    // would be 0x00 or 0x10 style.
    EXPECT_EQ(ModuleBuilder(0).VersionByte(0x1F).Build()[4], 0x1F);
}

TEST(ModuleBuilder, SongDataKeepsTheHeaderOffsets) {
    SongSpec song;
    song.speed = 3;
    song.bpm = 150;
    song.globalVolume = 200;
    song.restartPosition = 1;
    song.channelSettings = SongSpec::FirstOn(2);
    song.orders = {4, 5, 6};
    // SongData is not among the using declarations; the compiler finds it through the namespace of
    // its argument.
    Bytes d = SongData(song);
    // The orders start at offset 91, so three of them give 94 bytes.
    ASSERT_EQ(d.size(), 94u);
    EXPECT_EQ(d[52], 3);
    EXPECT_EQ(d[54], 1);
    EXPECT_EQ(d[56], 200);
    EXPECT_EQ(d[57], 3);
    EXPECT_EQ(d[58], 150);
    // The 32 channel settings fill offsets 59 to 90. FirstOn(2) gives the first two 64 and the
    // others 0xC0.
    EXPECT_EQ(d[59], 64);
    EXPECT_EQ(d[60], 64);
    EXPECT_EQ(d[61], 0xC0);
    EXPECT_EQ(d[90], 0xC0);
    EXPECT_EQ(d[91], 4);
    EXPECT_EQ(d[93], 6);
}

TEST(ModuleBuilder, PatternDataInBothLayouts) {
    Bytes v0 = PatternData(0, {{63, {0x0102, 3}}});
    // Version 0 has no row count in the record: one count byte and 32 track words make 65 bytes,
    // and the 63 is not written.
    ASSERT_EQ(v0.size(), 65u);
    EXPECT_EQ((Bytes(v0.begin(), v0.begin() + 5)), (Bytes{1, 0x02, 0x01, 3, 0}));
    Bytes v1 = PatternData(1, {{255, {7}}, {0, {}}});
    // A version 1 record takes 18 bytes plus 2 per channel, so the second one starts at 1 + 20 =
    // 21.
    EXPECT_EQ(v1.size(), 1u + 20 + 18);
    EXPECT_EQ(v1[0], 2);
    EXPECT_EQ(v1[1], 1);
    EXPECT_EQ(v1[2], 255);
    EXPECT_EQ(v1[19], 7);
    EXPECT_EQ(v1[20], 0);
    EXPECT_EQ(v1[21], 0);  // second record: C = 0
}

TEST(ModuleBuilder, TrackCodesWriteControlBytes) {
    Bytes example = TrackCodes().LiteralCell({49, 1}).EmptyRun(2).CopyRow(0).bytes;
    EXPECT_EQ(example, (Bytes{0x0F, 0x31, 0x01, 0x04, 0x02}));
    // Run lengths are stored minus one, so 64 becomes 63 * 4 = 0xFC, while CopyRow stores the row
    // itself. That makes 64 the longest run and 63 the highest row to copy.
    EXPECT_EQ(TrackCodes().EmptyRun(64).RepeatRun(64).CopyRow(63).LiteralCell(0, {}).bytes,
              (Bytes{0xFC, 0xFD, 0xFE, 0x03}));
    EXPECT_EQ(TrackCodes().LiteralCell(0x3F, {1, 2, 3, 4, 5, 6}).bytes, (Bytes{0xFF, 1, 2, 3, 4, 5, 6}));
    // A count word comes first, then a length word before each track's codes; an empty track is
    // only its zero length.
    EXPECT_EQ(TrackData({{0x0F, 0x31}, {}}), (Bytes{2, 0, 2, 0, 0x0F, 0x31, 0, 0}));
}

TEST(ModuleBuilder, InstrumentAndEnvelopeRecords) {
    ZoneSpec z;
    z.sample = 3;
    z.highNote = 60;
    z.fadeout = 0x1234;
    Bytes ii = InstrumentData({{5, "x", {z}}});
    // The instrument header takes 34 bytes and each zone 14, so the first zone begins at offset
    // 35.
    ASSERT_EQ(ii.size(), 1u + 34 + 14);
    EXPECT_EQ((Bytes(ii.begin(), ii.begin() + 4)), (Bytes{1, 5, 1, 'x'}));
    EXPECT_EQ((Bytes(ii.begin() + 35, ii.end())),
              (Bytes{3, 60, 0xFF, 0x40, 0x40, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
    Bytes ve = EnvelopeData({{9, {{0, 64}, {10, 32}}, 0x12, 0x31}});
    // After the number come 30 bytes of points, room for fifteen pairs, and then two closing
    // bytes.
    ASSERT_EQ(ve.size(), 1u + 33);
    EXPECT_EQ((Bytes(ve.begin(), ve.begin() + 6)), (Bytes{1, 9, 0, 64, 10, 32}));
    EXPECT_EQ(ve[32], 0x12);
    EXPECT_EQ(ve[33], 0x31);
}

TEST(ModuleBuilder, SampleRecordsInBothVersions) {
    SampleSpec s;
    s.number = 2;
    s.c4Rate = 0x12345;
    // The length is set without any data, so the header must take it from this field.
    s.length = 0x1000;
    s.loopStart = 7;
    s.loopLength = 9;
    s.volume = 64;
    s.flags = 0x05;
    Bytes v1 = SampleHeaderData(1, {s});
    ASSERT_EQ(v1.size(), 1u + 59);
    EXPECT_EQ(v1[1], 2);
    EXPECT_EQ((Bytes(v1.begin() + 42, v1.end())),
              (Bytes{0x45, 0x23, 0x01, 0, 0, 0x10, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 64, 0x05}));
    Bytes v0 = SampleHeaderData(0, {s});
    ASSERT_EQ(v0.size(), 1u + 57);
    // Only the low 16 bits of the rate 0x12345 remain, which makes the record 2 bytes shorter than
    // in version 1.
    EXPECT_EQ((Bytes(v0.begin() + 42, v0.end())),
              (Bytes{0x45, 0x23, 0, 0x10, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 64, 0x05}));
}

TEST(ModuleBuilder, SampleDataPadsOddLengthsAndOrdersByNumber) {
    SampleSpec a{.number = 3, .data = {1, 2, 3}};
    SampleSpec empty{.number = 1, .data = {}};
    SampleSpec b{.number = 2, .data = {9, 9}};
    // Sample 2 comes before sample 3 despite the order of the list. Only the odd length gets a
    // zero byte, and the empty sample adds nothing.
    EXPECT_EQ(SampleData({a, empty, b}), (Bytes{9, 9, 1, 2, 3, 0}));
    SampleSpec packed{.number = 1, .data = {5, 2, 25}, .flags = 0x04};
    // Four data bytes (padded), coded as +5, -3, +23, -25; one word.
    Bytes entry = SampleData({packed});
    ASSERT_EQ(entry.size(), 8u);
    EXPECT_EQ((Bytes(entry.begin(), entry.begin() + 4)), (Bytes{4, 0, 0, 0}));
}

struct EncodeCase {
    Bytes plain;
    int packing;
    Bytes stream;
};

// Bits fill each byte from the lowest up. In the first case +5 is sign 0, a 1 and three value
// bits; -3 is sign 1 with its complement 2; +23 is 8 + 15 in the longer form. These 17 bits are
// padded to four bytes. For packing 2 and 3 the low byte of each word goes in plain and the high
// byte as a difference.
TEST(ModuleBuilder, EncoderWritesTheBitStream) {
    const EncodeCase cases[] = {
        {{5, 2, 25}, 1, {0x76, 0xF1, 0x01, 0x00}},
        {{0xE4}, 1, {0x39, 0x00, 0x00, 0x00}},
        {{0x34, 0x01, 0x80, 0x00}, 2, {0x34, 0x06, 0x70, 0x00}},
        {{0x34, 0x01, 0x80, 0x00}, 3, {0x34, 0x06, 0x70, 0x00}},
        {{}, 1, {}},
    };
    for (const EncodeCase& c : cases) EXPECT_EQ(EncodePacked(c.plain, c.packing), c.stream) << c.packing;
}

}  // namespace
}  // namespace testsupport
