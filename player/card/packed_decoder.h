#pragma once
// The packed-sample bit stream: 32-bit little-endian words whose bits are taken
// from bit 0 up; every byte a delta code, or (alternating form) literal bytes at
// even positions and delta codes at odd ones. The decoder's state carries over from
// one output block to the next, so a sample may be decoded in pieces.
#include <bit>
#include <cstdint>
#include <span>

namespace player {

// Where the words come from: Next gives the next word and how many of its bits
// the stream holds (32, or fewer for a last partial word); false when the stream
// is used up.
template <typename Source>
concept PackedWordSource = requires(Source s, uint32_t& word, int& bits) {
    { s.Next(word, bits) } -> std::same_as<bool>;
};

class PackedDecoder {
public:
    // packing 1: every byte delta-coded; 2 or 3: alternating.
    explicit PackedDecoder(uint8_t packing) : alternating_(packing >= 2) {}

    // Decodes count bytes into out. False when the stream ends first; the bytes
    // decoded so far are in out.
    template <PackedWordSource Source>
    bool Decode(Source& source, uint8_t* out, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t value = 0;
            if (alternating_ && (position_ & 1) == 0) {
                if (!Take(source, 8, &value)) return false;
                out[i] = uint8_t(value);
            } else {
                if (!DeltaCode(source, &value)) return false;
                previous_ = uint8_t(previous_ + value);
                out[i] = previous_;
            }
            ++position_;
        }
        return true;
    }

    template <PackedWordSource Source>
    bool ReadBit(Source& source, uint32_t* bit) {
        return Take(source, 1, bit);
    }

private:
    // The delta as an 8-bit value: sign, form, then three bits or a unary count and four.
    template <PackedWordSource Source>
    bool DeltaCode(Source& source, uint32_t* delta) {
        uint32_t head = 0;
        if (!Take(source, 2, &head)) return false;
        const bool negative = head & 1;
        uint32_t magnitude = 0;
        if (head & 2) {
            if (!Take(source, 3, &magnitude)) return false;
        } else {
            uint32_t zeros = 0;
            uint32_t low = 0;
            if (!Unary(source, &zeros) || !Take(source, 4, &low)) return false;
            magnitude = uint8_t(8 + 16 * zeros + low);
        }
        *delta = negative ? uint8_t(~magnitude) : magnitude;
        return true;
    }

    // bits (1 to 8) least significant first, in one step when the word still holds them.
    template <PackedWordSource Source>
    bool Take(Source& source, int bits, uint32_t* value) {
        if (bitsLeft_ >= bits) {
            *value = word_ & ((1u << bits) - 1);
            Consume(bits);
            return true;
        }
        uint32_t v = 0;
        for (int i = 0; i < bits; ++i) {
            if (bitsLeft_ == 0 && !Load(source)) return false;
            v |= (word_ & 1u) << i;
            Consume(1);
        }
        *value = v;
        return true;
    }

    // Zero bits up to and including the first 1 bit; a count that runs to the end
    // of the stream fails there.
    template <PackedWordSource Source>
    bool Unary(Source& source, uint32_t* zeros) {
        uint32_t n = 0;
        for (;;) {
            if (bitsLeft_ == 0 && !Load(source)) return false;
            const uint32_t held = bitsLeft_ == 32 ? word_ : word_ & ((1u << bitsLeft_) - 1);
            if (held != 0) {
                const int z = std::countr_zero(held);
                Consume(z + 1);
                *zeros = n + uint32_t(z);
                return true;
            }
            n += uint32_t(bitsLeft_);
            Consume(bitsLeft_);
        }
    }

    template <PackedWordSource Source>
    bool Load(Source& source) {
        int bits = 0;
        if (!source.Next(word_, bits) || bits <= 0) return false;
        bitsLeft_ = bits;
        return true;
    }

    void Consume(int bits) {
        word_ = bits >= 32 ? 0 : word_ >> bits;
        bitsLeft_ -= bits;
    }

    uint32_t word_ = 0;
    int bitsLeft_ = 0;
    uint8_t previous_ = 0;
    uint32_t position_ = 0;
    bool alternating_;
};

// Words from a whole stream in memory; a last partial word holds only its bytes.
class SpanWordSource {
public:
    explicit SpanWordSource(std::span<const uint8_t> stream) : stream_(stream) {}
    bool Next(uint32_t& word, int& bits) {
        if (at_ >= stream_.size()) return false;
        const size_t n = stream_.size() - at_ < 4 ? stream_.size() - at_ : 4;
        word = 0;
        for (size_t i = 0; i < n; ++i) word |= uint32_t(stream_[at_ + i]) << (8 * i);
        bits = int(8 * n);
        at_ += n;
        return true;
    }

private:
    std::span<const uint8_t> stream_;
    size_t at_ = 0;
};

// Decodes a whole packed sample held in memory; false when the stream ends before
// out is full.
bool DecodePackedSample(std::span<const uint8_t> stream, uint8_t packing, std::span<uint8_t> out);

}  // namespace player
