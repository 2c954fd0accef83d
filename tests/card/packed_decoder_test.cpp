// The packed-sample decoder on its own: the stream's bit order, both code forms,
// the alternation, state carried across blocks, and streams that end too soon.
#include <gtest/gtest.h>

#include <random>

#include "player/card/packed_decoder.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::BitWriter;
using modulewriter::Bytes;

Bytes Decode(const Bytes& stream, uint8_t packing, size_t count, bool* ok = nullptr) {
    Bytes out(count, 0xEE);
    const bool done = player::DecodePackedSample(stream, packing, out);
    if (ok) *ok = done;
    return out;
}

struct DecodeCase {
    const char* name;
    Bytes stream;
    uint8_t packing;
    Bytes expected;
};

TEST(PackedDecoder, DecodesStreamsByteForByte) {
    const DecodeCase cases[] = {
        {"short, short, long Z=0", {0x76, 0xF1, 0x01, 0x00}, 1, {5, 2, 25}},
        {"negative long Z=1", {0x39, 0x00, 0x00, 0x00}, 1, {0xE4}},
        {"alternating: literal, +1, literal, -1", {0x34, 0x06, 0x70, 0x00}, 2, {0x34, 0x01, 0x80, 0x00}},
        {"packing 3 alternates as 2", {0x34, 0x06, 0x70, 0x00}, 3, {0x34, 0x01, 0x80, 0x00}},
        {"a last word cut short holds its bytes", {0x76, 0xF1, 0x01}, 1, {5, 2, 25}},
    };
    for (const DecodeCase& c : cases) {
        bool ok = false;
        EXPECT_EQ(Decode(c.stream, c.packing, c.expected.size(), &ok), c.expected) << c.name;
        EXPECT_TRUE(ok) << c.name;
    }
}

// A long-form delta written by hand: sign, form 0, Z zeros, a 1, four bits of M.
void PutLong(BitWriter& w, bool negative, int zeros, int m) {
    w.Put(negative, 1);
    w.Put(0, 1);
    w.PutUnary(zeros);
    w.Put(m, 4);
}

TEST(PackedDecoder, LongFormMagnitudeWrapsAt256) {
    struct Case {
        int zeros, m;
        bool negative;
        uint8_t expected;
    } cases[] = {
        {7, 7, false, 127},            // the largest the encoder needs
        {15, 8, false, 0},             // 8 + 240 + 8 = 256
        {16, 0, false, 8},             // Z = 16 counts as Z = 0
        {40, 3, true, uint8_t(~139)},  // 8 + 640 + 3, the count running over a whole word
    };
    for (const Case& c : cases) {
        BitWriter w;
        PutLong(w, c.negative, c.zeros, c.m);
        bool ok = false;
        EXPECT_EQ(Decode(w.Finish(), 1, 1, &ok), Bytes{c.expected}) << c.zeros;
        EXPECT_TRUE(ok);
    }
}

// Shifted bit by bit over 40 positions, short, long and literal values each land
// across the boundary of the first two words somewhere.
TEST(PackedDecoder, ValuesStraddlingTwoWordsDecodeAsInOneWord) {
    for (int lead = 0; lead < 40; ++lead) {
        for (uint8_t packing : {1, 2}) {
            BitWriter w;
            Bytes expected;
            if (packing == 2) {
                w.Put(0, 8);  // literal 0 so the deltas below stay at odd positions
                expected.push_back(0);
            }
            // A unary count of 'lead' zeros shifts every later value by one bit per step.
            PutLong(w, false, lead, 0);  // +(8 + 16 * lead) mod 256
            uint8_t prev = uint8_t(8 + 16 * lead);
            expected.push_back(prev);
            if (packing == 2) {
                w.Put(0xA5, 8);
                expected.push_back(0xA5);
            }
            w.Put(1, 1);  // -3 short
            w.Put(1, 1);
            w.Put(2, 3);
            prev = uint8_t(prev - 3);
            expected.push_back(prev);
            if (packing == 2) {
                w.Put(0x5A, 8);
                expected.push_back(0x5A);
            }
            PutLong(w, true, 1, 9);  // -(8 + 16 + 9) - 1
            prev = uint8_t(prev - 34);
            expected.push_back(prev);
            bool ok = false;
            EXPECT_EQ(Decode(w.Finish(), packing, expected.size(), &ok), expected) << lead;
            EXPECT_TRUE(ok);
        }
    }
}

Bytes RandomSample(std::mt19937& rng, size_t length) {
    Bytes b(length);
    uint8_t v = 0;
    for (size_t i = 0; i < length; ++i) {
        switch (rng() % 3) {
            case 0: v = uint8_t(v + int(rng() % 16) - 8); break;  // short form
            case 1: v = uint8_t(rng()); break;                    // any delta
            default: break;                                       // zero delta
        }
        b[i] = v;
    }
    return b;
}

TEST(PackedDecoder, EncodedSamplesDecodeToTheirBytes) {
    std::mt19937 rng(11);
    for (uint8_t packing : {1, 2, 3}) {
        for (size_t length : {2u, 4u, 100u, 4096u}) {
            Bytes sample = RandomSample(rng, length);
            bool ok = false;
            EXPECT_EQ(Decode(modulewriter::EncodePacked(sample, packing), packing, length, &ok), sample);
            EXPECT_TRUE(ok);
        }
    }
}

// Blocks of any size, odd ones included, continue the delta chain, the bit
// position and the literal/delta alternation.
TEST(PackedDecoder, StateCarriesAcrossBlocks) {
    std::mt19937 rng(5);
    Bytes sample = RandomSample(rng, 3000);
    for (uint8_t packing : {1, 2}) {
        Bytes stream = modulewriter::EncodePacked(sample, packing);
        player::SpanWordSource source(stream);
        player::PackedDecoder decoder(packing);
        Bytes out(sample.size());
        size_t at = 0;
        for (size_t block : {1u, 7u, 1000u, 333u}) {
            ASSERT_TRUE(decoder.Decode(source, out.data() + at, uint32_t(block)));
            at += block;
        }
        ASSERT_TRUE(decoder.Decode(source, out.data() + at, uint32_t(out.size() - at)));
        EXPECT_EQ(out, sample);
    }
}

TEST(PackedDecoder, StreamEndingEarlyFailsWithoutReadingOn) {
    struct Case {
        const char* name;
        Bytes stream;
        uint8_t packing;
        size_t count;
    } cases[] = {
        {"no stream at all", {}, 1, 2},
        {"fewer codes than bytes", {0x76, 0xF1, 0x01, 0x00}, 1, 8},
        {"unary count of zero words only", Bytes(4096, 0), 1, 1},
        {"code cut in a partial last word", {0x76, 0xF1}, 1, 3},
        {"literal cut short", {0x34}, 2, 2},
    };
    for (const Case& c : cases) {
        bool ok = true;
        Decode(c.stream, c.packing, c.count, &ok);
        EXPECT_FALSE(ok) << c.name;
    }
}

}  // namespace
