// Samples into card memory: first-fit placement inside one 256 KB bank, then the
// bytes by programmed I/O, plain ones straight from the file, packed ones decoded
// block by block through the two halves of the ChunkBuffer.
#include <algorithm>
#include <array>

#include "player/card/card_access.h"
#include "player/card/gf1_registers.h"
#include "player/card/packed_decoder.h"
#include "player/module/loader.h"
#include "player/player.h"

namespace player {

namespace {

constexpr uint32_t kBankBytes = 0x40000;
constexpr uint16_t kPlainBlock = 0xFFF8;
constexpr uint32_t kPackedBlock = 0x8000;
constexpr uint16_t kPortionOffset = 0x8000;
constexpr uint32_t kPortionBytes = 0x8000;

// Follows currentSample, which UploadSamples must set before placing or uploading.
SampleInfo& CurrentInfo(Player& p) { return p.module.sampleTable[p.card.currentSample]; }

// The packed stream's input side: portions of the stream read into the upper half
// of the ChunkBuffer when their first word is needed. Only bytes that the file
// delivered are ever taken as stream data.
class PortionSource {
public:
    PortionSource(Player& p, uint32_t streamBytes) : p_(p), streamLeft_(streamBytes) {}

    bool Next(uint32_t& word, int& bits) {
        // Refills only once the portion is used up, so unread input is never overwritten.
        if (next_ >= end_) {
            if (streamLeft_ == 0) return false;
            const uint16_t want = uint16_t(std::min(streamLeft_, kPortionBytes));
            streamLeft_ -= want;
            uint16_t got = 0;
            if (!p_.machine.dos().Read(p_.moduleHandle, want, p_.ChunkBuffer, kPortionOffset, &got))
                return false;
            // A read that delivers nothing ends the stream here, even if the stated stream length
            // has not been reached.
            if (got == 0) return false;
            next_ = kPortionOffset;
            end_ = kPortionOffset + uint32_t(got);
        }
        const platform::Memory& mem = p_.machine.memory();
        const uint32_t base = platform::Linear(p_.ChunkBuffer, 0) + next_;
        // The last word of a portion may be partial: 6 delivered bytes give one word of 32 bits,
        // then one of 16.
        const uint32_t n = std::min<uint32_t>(4, end_ - next_);
        word = 0;
        for (uint32_t i = 0; i < n; ++i) word |= uint32_t(mem.Read8(base + i)) << (8 * i);
        bits = int(8 * n);
        next_ += n;
        return true;
    }

private:
    Player& p_;
    uint32_t streamLeft_;
    uint32_t next_ = 0x10000;  // the input portion starts used up
    uint32_t end_ = 0x10000;
};

// Reads blocks of at most 0xFFF8 bytes, because read sizes and counts are 16-bit. A length of
// 0x12000 goes as 0xFFF8 bytes, then 0x2008.
bool UploadPlain(Player& p, uint32_t address, uint32_t remaining) {
    platform::Memory& mem = p.machine.memory();
    for (;;) {
        const uint16_t n = remaining < 0xFFF9 ? uint16_t(remaining) : kPlainBlock;
        uint16_t got = 0;
        if (!p.machine.dos().Read(p.moduleHandle, n, p.ChunkBuffer, 0, &got)) return false;
        // A short read is not an error; what the file did not deliver is silence.
        if (got < n) {
            mem.Fill(platform::Linear(p.ChunkBuffer, got), 0, n - got);
            p.module.loadReport.sampleBytesMissing[p.card.currentSample] += n - got;
        }
        UploadBlock(p, address, 0, n);
        if (remaining <= kPlainBlock) return true;
        address += kPlainBlock;
        remaining -= kPlainBlock;
    }
}

bool UploadPacked(Player& p, uint32_t address, uint32_t remaining, uint8_t packing) {
    platform::Memory& mem = p.machine.memory();
    uint16_t got = 0;
    // The four bytes ahead of the packed data give the stream's length. They land in the lower
    // half of the buffer, which the loop below overwrites, so the length is taken first.
    if (!p.machine.dos().Read(p.moduleHandle, 4, p.ChunkBuffer, 0, &got) || got != 4) return false;
    PortionSource source(p, mem.Read32(p.ChunkBuffer, 0));
    // Lives outside the loop because leftover bits, the running delta sum and the odd/even
    // position must carry from one block to the next.
    PackedDecoder decoder(packing);
    std::array<uint8_t, kPackedBlock> block;
    while (remaining != 0) {
        const uint32_t n = std::min(remaining, kPackedBlock);
        remaining -= n;
        if (!decoder.Decode(source, block.data(), n)) return false;
        // Only the lower half is written, since the upper half may still hold stream bytes that
        // PortionSource has not handed out.
        mem.WriteBlock(platform::Linear(p.ChunkBuffer, 0), block.data(), n);
        UploadBlock(p, address, 0, uint16_t(n));
        address += n;
    }
    return true;
}

}  // namespace

bool PlaceSample(Player& p) {
    SampleInfo& info = CurrentInfo(p);
    // Wide enough that no length can wrap the fill test.
    const uint64_t even = (uint64_t(info.length()) + 1) & ~uint64_t(1);
    // Cleared before the search, so a sample that fits in no bank is left with length 0.
    info.setLength(0);
    for (uint32_t b = 0; b < p.card.DramBanks && b < BankBase.size(); ++b) {
        // The strict comparison means a bank is never filled completely: an empty one takes at
        // most 0x3FFFE bytes, as sizes are rounded up to even. Fills therefore stay even too, and
        // so do start addresses.
        if (p.card.BankFill[b] + even < kBankBytes) {
            p.card.SampleStartTable[p.card.currentSample] = BankBase[b] + p.card.BankFill[b];
            p.card.BankFill[b] += uint32_t(even);
            info.setLength(uint32_t(even));
            return true;
        }
    }
    return false;
}

bool UploadSample(Player& p) {
    const SampleInfo& info = CurrentInfo(p);
    const uint32_t address = p.card.SampleStartTable[p.card.currentSample];
    // Bits 2 and 3 of the flags choose the form: 0 is plain, 1 is delta-coded, 2 and 3 alternate,
    // so flags of 0x08 give packing 2.
    const uint8_t packing = uint8_t((info.flags() >> 2) & 3);
    if (info.length() == 0) return true;
    return packing == 0 ? UploadPlain(p, address, info.length())
                        : UploadPacked(p, address, info.length(), packing);
}

void UploadBlock(Player& p, uint32_t address, uint16_t sourceOffset, uint16_t count) {
    const platform::Memory& mem = p.machine.memory();
    const uint32_t source = platform::Linear(p.ChunkBuffer, 0) + sourceOffset;
    // Stays set for the whole block, because the address is spread over two registers and every
    // byte depends on the selection made just before it.
    p.card.UploadBusy = 1;
    SelectRegister(p, kRegDramAddressLow);
    WriteDataLow16(p, uint16_t(address));
    SelectRegister(p, kRegDramAddressHigh);
    WriteDataHigh8(p, uint8_t(address >> 16));
    for (uint32_t i = 0; i < count; ++i) {
        WriteDramByte(p, mem.Read8(source + i));
        // Leaves before the address moves past the last byte, so the card is never pointed beyond
        // the block.
        if (i + 1 == count) break;
        address = address + 1;
        // The high part changes only on a carry out of the low 16 bits: stepping from 0x0FFFF to
        // 0x10000 writes 1 there. The low register is then selected again below.
        if ((address & 0xFFFF) == 0) {
            SelectRegister(p, kRegDramAddressHigh);
            WriteDataHigh8(p, uint8_t(address >> 16));
        }
        SelectRegister(p, kRegDramAddressLow);
        WriteDataLow16(p, uint16_t(address));
    }
    p.card.UploadBusy = 0;
}

// Sample data is read from the file's current position without seeking, so slots must be handled
// in table order. Placement comes first because UploadSample takes its address and length from it.
// The first failure ends the loop, leaving earlier samples on the card.
uint8_t UploadSamples(Player& p) {
    for (uint32_t i = 0; i < 255; ++i) {
        p.card.currentSample = uint8_t(i);
        if (p.module.sampleTable[i].length() == 0) continue;
        if (!PlaceSample(p)) return PlayerMemory;
        if (p.module.formatVersion == 0) MakeVersion0Instrument(p, uint8_t(i));
        if (!UploadSample(p)) return PlayerLoadError;
    }
    return 0;
}

}  // namespace player
