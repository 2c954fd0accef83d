// The module container: signature and version, the chunk directory, the song
// header, and the order in which the loader visits the chunks.
#include <algorithm>
#include <cstring>

#include "player/card/card_access.h"
#include "player/module/loader.h"
#include "player/patternstore/pattern_store.h"
#include "player/player.h"

namespace player {

namespace {

constexpr uint8_t kLoaded = 0;
constexpr uint8_t kBadFile = 2;
constexpr uint8_t kSeekSet = 0;
constexpr uint8_t kSeekCurrent = 1;
constexpr int kHeaderBytes = 6;
constexpr int kWantedHeaders = 10;
constexpr uint32_t kBankBytes = 0x40000;
constexpr char kChunkIds[ChunkSlots][2] = {{'I', 'N'}, {'P', 'A'}, {'T', 'R'}, {'I', 'S'}, {'S', 'A'},
                                           {'M', 'E'}, {'P', 'N'}, {'I', 'I'}, {'V', 'E'}, {'P', 'E'}};

// Reads count bytes to the start of the ChunkBuffer; true only when all came.
bool ReadToBuffer(Player& p, uint16_t count, uint16_t* got = nullptr, bool* refused = nullptr) {
    uint16_t read = 0;
    const bool ok = p.machine.dos().Read(p.moduleHandle, count, p.ChunkBuffer, 0, &read);
    if (got) *got = ok ? read : 0;
    if (refused) *refused = !ok;
    return ok && read == count;
}

// The same for bytes of a chunk read from position; notes why when not all came.
bool ReadChunkBytes(Player& p, ChunkSlot slot, uint32_t position, uint16_t count, uint16_t* got = nullptr) {
    uint16_t read = 0;
    bool refused = false;
    const bool complete = ReadToBuffer(p, count, &read, &refused);
    if (got) *got = read;
    if (refused) {
        NoteFault(p, LoadFault::ReadFailed, slot, position);
    } else if (!complete) {
        NoteFault(p, LoadFault::ChunkCut, slot, position + read);
    }
    return complete;
}

void CopyFromBuffer(Player& p, void* dst, uint16_t bytes) {
    p.machine.memory().ReadBlock(platform::Linear(p.ChunkBuffer, 0), dst, bytes);
}

bool SeekTo(Player& p, uint32_t position, uint8_t slot = kNoChunk) {
    uint32_t at = 0;
    if (p.machine.dos().Seek(p.moduleHandle, kSeekSet, position, &at)) return true;
    NoteFault(p, LoadFault::ReadFailed, slot, position);
    return false;
}

uint8_t ReadSongHeader(Player& p) {
    const uint32_t entry = p.module.chunkDirectory[SlotIN];
    if (!SeekTo(p, entry - 4, SlotIN)) return kBadFile;
    uint8_t lengthBytes[4];
    if (!ReadChunkBytes(p, SlotIN, entry - 4, 4)) return kBadFile;
    CopyFromBuffer(p, lengthBytes, 4);
    // Data beyond the record's 602 bytes is not read.
    const uint16_t wanted = uint16_t(std::min<uint32_t>(LoadLE32(lengthBytes) & 0xFFFF, SongHeader::kBytes));
    if (wanted == 0) return kLoaded;
    uint16_t got = 0;
    const bool complete = ReadChunkBytes(p, SlotIN, entry, wanted, &got);
    CopyFromBuffer(p, p.module.songHeader.bytes.data(), got);
    return complete ? kLoaded : kBadFile;
}

// Why the upload of the current sample failed: no bank had room for it, or its data
// could not be read.
void NoteUploadFault(Player& p, uint8_t result, const std::array<uint32_t, 255>& lengths) {
    const uint32_t sample = p.card.currentSample;
    const SampleInfo& info = p.module.sampleTable[sample];
    if (result != PlayerMemory) {
        const bool packed = ((info.flags() >> 2) & 3) != 0;
        NoteFault(p, packed ? LoadFault::SampleCut : LoadFault::SampleUnreadable, SlotSA, sample + 1);
        return;
    }
    auto even = [](uint32_t length) {
        return uint32_t(std::min<uint64_t>((uint64_t(length) + 1) & ~1ull, UINT32_MAX));
    };
    uint64_t all = 0;
    for (uint32_t length : lengths) all += even(length);
    uint32_t largestFree = 0;
    for (uint32_t b = 0; b < p.card.DramBanks && b < p.card.BankFill.size(); ++b)
        largestFree = std::max(largestFree, kBankBytes - std::min(kBankBytes, p.card.BankFill[b]));
    NoteFault(p, LoadFault::CardFull, SlotSA, sample + 1, even(lengths[sample]), largestFree,
              uint32_t(std::min<uint64_t>(all, UINT32_MAX)), uint32_t(p.card.DramBanks) * kBankBytes);
}

}  // namespace

ModuleState::ModuleState() { sampleTable.fill(DefaultSampleInfo()); }

void NoteFault(Player& p, LoadFault fault, uint8_t chunk, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
               uint32_t e) {
    LoadReport& r = p.module.loadReport;
    if (r.fault != LoadFault::None) return;
    r.fault = fault;
    r.chunk = chunk;
    r.a = a;
    r.b = b;
    r.c = c;
    r.d = d;
    r.e = e;
}

void ScanChunks(Player& p) {
    platform::Dos& dos = p.machine.dos();
    std::array<uint32_t, ChunkSlots>& directory = p.module.chunkDirectory;
    directory.fill(0);
    int wanted = kWantedHeaders;
    for (;;) {
        uint32_t position = 0;
        if (!dos.Seek(p.moduleHandle, kSeekCurrent, 0, &position)) return;
        if (!ReadToBuffer(p, kHeaderBytes)) return;
        uint8_t header[kHeaderBytes];
        CopyFromBuffer(p, header, kHeaderBytes);
        for (int slot = 0; slot < ChunkSlots; ++slot) {
            if (header[0] == kChunkIds[slot][0] && header[1] == kChunkIds[slot][1]) {
                directory[slot] = position + kHeaderBytes;
                if (--wanted == 0) return;
                break;
            }
        }
        // The length is unsigned: the skip only ever moves forward, and a next
        // header beyond what a file position can hold ends the scan.
        uint64_t next = uint64_t(position) + kHeaderBytes + LoadLE32(&header[2]);
        if (std::all_of(header, header + kHeaderBytes, [](uint8_t b) { return b == 0; })) {
            // A header of zeros names nothing and skips nothing: the scan would step
            // through a run of zeros six bytes at a time, reading the same zeros into
            // the buffer. It goes to the run's last whole header at once instead.
            const uint64_t zeros = dos.ZeroBytesFrom(p.moduleHandle, next, UINT32_MAX - uint64_t(position));
            next += zeros / kHeaderBytes * kHeaderBytes;
        }
        if (next > UINT32_MAX) return;
        if (!SeekTo(p, uint32_t(next))) return;
    }
}

uint8_t ReadCountedChunk(Player& p, ChunkSlot slot, uint8_t* count, uint16_t* dataBytes) {
    *count = 0;
    *dataBytes = 0;
    const uint32_t entry = p.module.chunkDirectory[slot];
    if (!SeekTo(p, entry - 4, uint8_t(slot))) return kBadFile;
    uint16_t got = 0;
    bool refused = false;
    const bool complete = ReadToBuffer(p, 5, &got, &refused);
    uint8_t prefix[5];
    CopyFromBuffer(p, prefix, 5);
    const uint32_t length = LoadLE32(prefix);
    // A chunk without data has no count byte either: it holds no records.
    if (got >= 4 && length == 0) return kLoaded;
    if (!complete) {
        NoteFault(p, refused ? LoadFault::ReadFailed : LoadFault::ChunkCut, uint8_t(slot),
                  refused ? entry - 4 : entry - 4 + got);
        return kBadFile;
    }
    *count = prefix[4];
    const uint16_t rest = uint16_t((length & 0xFFFF) - 1);
    if (rest != 0 && !ReadChunkBytes(p, slot, entry + 1, rest)) return kBadFile;
    *dataBytes = rest;
    return kLoaded;
}

uint8_t LoadModule(Player& p) {
    ModuleState& m = p.module;
    uint8_t signature[5];
    uint16_t got = 0;
    bool refused = false;
    if (!ReadToBuffer(p, 5, &got, &refused)) {
        NoteFault(p, refused ? LoadFault::ReadFailed : LoadFault::NotDmdl);
        return kBadFile;
    }
    CopyFromBuffer(p, signature, 5);
    if (std::memcmp(signature, "DMDL", 4) != 0) {
        NoteFault(p, LoadFault::NotDmdl);
        return kBadFile;
    }
    m.formatVersion = uint8_t(signature[4] >> 4);
    if (m.formatVersion >= 2) {
        NoteFault(p, LoadFault::Version, kNoChunk, m.formatVersion);
        return kBadFile;
    }

    ScanChunks(p);
    const std::array<uint32_t, ChunkSlots>& directory = m.chunkDirectory;

    uint8_t result = kLoaded;
    if (directory[SlotIN] != 0 && (result = ReadSongHeader(p)) != kLoaded) return result;

    ResetStore(p);
    if (directory[SlotPA] != 0) {
        if (directory[SlotTR] == 0) {
            NoteFault(p, LoadFault::NoTracks, SlotTR);
            return kBadFile;
        }
        if ((result = ReadPatterns(p)) != kLoaded) return result;
    }

    SetInstrumentDefaults(p);
    if (directory[SlotII] != 0 && (result = ReadInstruments(p)) != kLoaded) return result;
    if (directory[SlotVE] != 0 && (result = ReadEnvelopes(p, SlotVE)) != kLoaded) return result;
    if (directory[SlotPE] != 0 && (result = ReadEnvelopes(p, SlotPE)) != kLoaded) return result;

    // Without sample headers the samples and the song position stay as they are.
    if (directory[SlotIS] == 0) return kLoaded;
    ResetSampleTable(p);
    if ((result = ReadSampleHeaders(p)) != kLoaded) return result;

    if (directory[SlotSA] == 0) {
        NoteFault(p, LoadFault::NoSampleData, SlotSA);
        return kBadFile;
    }
    if (!SeekTo(p, directory[SlotSA], SlotSA)) return kBadFile;
    // The placement clears a length it cannot place; the note wants it as it was.
    std::array<uint32_t, 255> lengths;
    for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = m.sampleTable[i].length();
    if ((result = UploadSamples(p)) != kLoaded) {
        NoteUploadFault(p, result, lengths);
        return result;
    }

    RewindSong(p);
    // Loading mapped other patterns into the same page frame.
    MapCurrentPattern(p);
    return kLoaded;
}

}  // namespace player
