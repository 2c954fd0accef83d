// PA and TR: the pattern list becomes empty patterns in the store and a TrackTable;
// each packed track is unpacked once and copied into every channel that uses it.
#include <algorithm>
#include <array>

#include "player/module/loader.h"
#include "player/module/tracks.h"
#include "player/patternstore/pattern_store.h"
#include "player/player.h"

namespace player {

namespace {

// Reads exactly count bytes of the TR chunk from position into the ChunkBuffer; a
// failed or short read is an error. The position moves on by what was read.
bool ReadExact(Player& p, uint16_t count, uint16_t offset, uint32_t& position) {
    uint16_t got = 0;
    if (!p.machine.dos().Read(p.moduleHandle, count, p.ChunkBuffer, offset, &got)) {
        NoteFault(p, LoadFault::ReadFailed, SlotTR, position);
        return false;
    }
    position += got;
    if (got == count) return true;
    NoteFault(p, LoadFault::ChunkCut, SlotTR, position);
    return false;
}

// Adds pattern k (counted from 1 in the PA chunk) to the store, noting when it is full.
bool AddListedPattern(Player& p, uint32_t k, uint8_t lastRow) {
    const uint32_t needed = p.store.storeSize + (uint32_t(lastRow) + 1) * PatternStore::kRowBytes;
    if (AddPattern(p, lastRow)) return true;
    NoteFault(p, LoadFault::EmsFull, SlotPA, k, needed);
    return false;
}

uint32_t ChunkLinear(const Player& p, uint32_t offset) { return platform::Linear(p.ChunkBuffer, 0) + offset; }

uint8_t ReadPatternList(Player& p) {
    platform::Memory& mem = p.machine.memory();
    uint8_t count = 0;
    uint16_t dataBytes = 0;
    if (uint8_t r = ReadCountedChunk(p, SlotPA, &count, &dataBytes)) return r;
    if (count == 0) {  // 256 patterns, one more than the store holds
        NoteFault(p, LoadFault::TooManyPatterns, SlotPA);
        return PlayerMemory;
    }

    const uint32_t table = ChunkLinear(p, kTrackTableOffset);
    mem.Fill(table, 0, kUnpackRows * 32 * 2);
    const uint32_t data = ChunkLinear(p, 0);
    auto setEntry = [&](uint32_t index, uint16_t track) { mem.Write16(table + 2 * index, track); };

    if (p.module.formatVersion == 0) {
        if (uint32_t(count) * 64 > dataBytes) {
            NoteFault(p, LoadFault::RecordsCut, SlotPA, count, dataBytes / 64u + 1);
            return PlayerLoadError;
        }
        for (uint32_t k = 0; k < count; ++k) {
            if (!AddListedPattern(p, k + 1, 63)) return PlayerMemory;
            for (uint32_t c = 0; c < 32; ++c) setEntry(k * 32 + c, mem.Read16(data + k * 64 + c * 2));
        }
        return 0;
    }
    uint32_t at = 0;
    for (uint32_t k = 0; k < count; ++k) {
        if (at + 18 > dataBytes) {
            NoteFault(p, LoadFault::RecordsCut, SlotPA, count, k + 1);
            return PlayerLoadError;
        }
        const uint8_t channels = mem.Read8(data + at);
        const uint8_t lastRow = mem.Read8(data + at + 1);
        if (channels > 32) {
            NoteFault(p, LoadFault::BadRecord, SlotPA, k + 1, uint32_t(RecordFlaw::TooManyChannels),
                      channels);
            return PlayerLoadError;
        }
        if (at + 18 + 2u * channels > dataBytes) {
            NoteFault(p, LoadFault::RecordsCut, SlotPA, count, k + 1);
            return PlayerLoadError;
        }
        if (!AddListedPattern(p, k + 1, lastRow)) return PlayerMemory;
        for (uint32_t c = 0; c < channels; ++c) setEntry(k * 32 + c, mem.Read16(data + at + 18 + 2 * c));
        at += 18 + 2u * channels;
    }
    return 0;
}

// The TrackTable entries that name a track, ordered by track number and, for one
// track, in table order (pattern by pattern, channel by channel). Tracks arrive in
// ascending order, so one pass over this list finds every channel of every track.
struct TrackSlots {
    std::array<uint16_t, PatternStore::kMaxPatterns * 32> slot;
    uint32_t count = 0;
    uint32_t next = 0;
};

void SortTrackSlots(Player& p, TrackSlots& slots) {
    const platform::Memory& mem = p.machine.memory();
    const uint32_t table = ChunkLinear(p, kTrackTableOffset);
    std::array<uint16_t, PatternStore::kMaxPatterns * 32> track;
    const uint32_t entries = uint32_t(p.store.patternCount) * 32;
    for (uint32_t i = 0; i < entries; ++i) {
        track[i] = mem.Read16(table + 2 * i);
        if (track[i] != 0) slots.slot[slots.count++] = uint16_t(i);
    }
    // Ties broken by the slot itself keep table order without a stable sort's buffer.
    std::sort(slots.slot.begin(), slots.slot.begin() + slots.count,
              [&](uint16_t a, uint16_t b) { return track[a] != track[b] ? track[a] < track[b] : a < b; });
}

// Copies the UnpackArea into every pattern channel whose TrackTable entry is track.
void CopyTrack(Player& p, TrackSlots& slots, uint16_t track) {
    platform::Memory& mem = p.machine.memory();
    const uint32_t table = ChunkLinear(p, kTrackTableOffset);
    const uint32_t area = ChunkLinear(p, kUnpackAreaOffset);
    while (slots.next < slots.count && mem.Read16(table + 2u * slots.slot[slots.next]) < track) ++slots.next;
    for (; slots.next < slots.count; ++slots.next) {
        const uint16_t i = slots.slot[slots.next];
        if (mem.Read16(table + 2u * i) != track) break;
        const uint16_t channelOffset = MapTrackSlot(p, i);
        const platform::FarPtr window = p.store.loadWindow;
        const uint32_t base = platform::Linear(window.segment, window.offset) + channelOffset;
        const uint32_t rows = std::min<uint32_t>(p.store.mappedRows, kUnpackRows);
        for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t b = 0; b < kCellBytes; ++b)
                mem.Write8(base + r * PatternStore::kRowBytes + b, mem.Read8(area + r * kCellBytes + b));
    }
}

uint8_t ReadTracks(Player& p) {
    platform::Memory& mem = p.machine.memory();
    const uint32_t entry = p.module.chunkDirectory[SlotTR];
    if (entry == 0) return PlayerLoadError;
    uint32_t position = 0;
    if (!p.machine.dos().Seek(p.moduleHandle, 0, entry, &position)) {
        NoteFault(p, LoadFault::ReadFailed, SlotTR, entry);
        return PlayerLoadError;
    }
    position = entry;
    if (!ReadExact(p, 2, kTrackBytesOffset, position)) return PlayerLoadError;
    const uint16_t trackCount = mem.Read16(ChunkLinear(p, kTrackBytesOffset));

    TrackSlots slots;
    SortTrackSlots(p, slots);
    std::array<uint8_t, kMaxTrackBytes> codes;
    std::array<uint8_t, kUnpackBytes> area;
    for (uint32_t t = 1; t <= trackCount; ++t) {
        if (!ReadExact(p, 2, kTrackBytesOffset, position)) return PlayerLoadError;
        const uint16_t length = mem.Read16(ChunkLinear(p, kTrackBytesOffset));
        if (length > kMaxTrackBytes) {
            NoteFault(p, LoadFault::TrackTooLong, SlotTR, t, length, kMaxTrackBytes);
            return PlayerLoadError;
        }
        if (length > 0 && !ReadExact(p, length, kTrackBytesOffset, position)) return PlayerLoadError;
        mem.ReadBlock(ChunkLinear(p, kTrackBytesOffset), codes.data(), length);
        if (UnpackTrack(std::span(codes.data(), length), area) != UnpackResult::Ok) {
            NoteFault(p, LoadFault::TrackCut, SlotTR, t);
            return PlayerLoadError;
        }
        mem.WriteBlock(ChunkLinear(p, kUnpackAreaOffset), area.data(), area.size());
        CopyTrack(p, slots, uint16_t(t));
    }
    return 0;
}

}  // namespace

uint8_t ReadPatterns(Player& p) {
    if (uint8_t r = ReadPatternList(p)) return r;
    return ReadTracks(p);
}

}  // namespace player
