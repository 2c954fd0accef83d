#pragma once
// Why a load failed, and what a load that succeeded found amiss. The load entries
// return their small codes as they always did; this record is the loader's own note
// beside them, for front-ends that explain. The player itself never reads it.
#include <array>
#include <cstdint>

namespace player {

class Player;

enum class LoadFault : uint8_t {
    None = 0,
    WorkMemory,        // a = bytes needed, b = largest free block in bytes
    NoCard,            // no GF1 card answered, or it has no memory
    NoEms,             // no expanded-memory driver of version 4.0 or later
    EmsFull,           // a = pattern (0 = the probe pattern, else PA record), b = bytes the store needed
    CannotOpen,        // DOS could not open the file
    ReadFailed,        // DOS refused a read or a seek; a = file position
    NotDmdl,           // no "DMDL" signature
    Version,           // a = format version
    ChunkCut,          // chunk; a = the position at which the file ends
    ChunkTooLong,      // chunk; a = its length
    RecordsCut,        // chunk; a = records by its count, b = the record the data ends in
    BadRecord,         // chunk; a = record (from 1), b = RecordFlaw, c = the value
    CountZero,         // chunk; a count of 0 with records behind it
    TooManyPatterns,   // a PA count of 0: 256 patterns, one more than the store holds
    NoTracks,          // PA without TR
    NoSampleData,      // IS without SA
    TrackTooLong,      // a = track, b = its length, c = the longest allowed
    TrackCut,          // a = track: a code needs bytes past the track's end
    CardFull,          // a = sample, b = its bytes, c = largest free space in a bank,
                       // d = bytes all samples need, e = the card's memory
    SampleCut,         // a = sample: its packed data is cut short or damaged
    SampleUnreadable,  // a = sample: DOS refused a read of its data
};

enum class RecordFlaw : uint8_t {
    None = 0,
    NumberZero,       // instrument or sample number 0
    TooManyZones,     // c = zones (at most 16)
    TooManyChannels,  // c = channels (at most 32)
    SlotTooHigh,      // c = envelope slot (at most 63)
};

constexpr uint8_t kNoChunk = 0xFF;

struct LoadReport {
    LoadFault fault = LoadFault::None;
    uint8_t chunk = kNoChunk;  // ChunkSlot
    uint32_t a = 0, b = 0, c = 0, d = 0, e = 0;
    // Bytes the file did not hold for each sample's plain data, played as silence.
    std::array<uint32_t, 255> sampleBytesMissing{};
};

// Keeps the first fault of a load: the one nearest to its cause.
void NoteFault(Player& p, LoadFault fault, uint8_t chunk = kNoChunk, uint32_t a = 0, uint32_t b = 0,
               uint32_t c = 0, uint32_t d = 0, uint32_t e = 0);

}  // namespace player
