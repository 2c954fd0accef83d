#pragma once
// The tables a module fills: the live song header, the instrument, envelope and
// sample tables. Records that copy file bytes keep the file's layout and are read
// through little-endian accessors.
#include <array>
#include <cstdint>

#include "player/le.h"
#include "player/module/load_report.h"

namespace player {

// Chunk directory slots, in the order of the scan.
enum ChunkSlot : int {
    SlotIN = 0,
    SlotPA,
    SlotTR,
    SlotIS,
    SlotSA,
    SlotME,
    SlotPN,
    SlotII,
    SlotVE,
    SlotPE,
    ChunkSlots
};

// The IN chunk's data, kept with the chunk's layout; the live copy that effects change.
struct SongHeader {
    static constexpr int kBytes = 602;
    static constexpr int kOrderCount = 52, kRestartPosition = 54, kGlobalVolume = 56, kSpeed = 57, kBpm = 58,
                         kChannelSettings = 59, kOrderList = 91;
    std::array<uint8_t, kBytes> bytes{};

    SongHeader() { bytes[kOrderCount] = 1; }
    uint8_t& orderCount() { return bytes[kOrderCount]; }
    uint8_t& restartPosition() { return bytes[kRestartPosition]; }
    uint8_t& globalVolume() { return bytes[kGlobalVolume]; }
    uint8_t& speed() { return bytes[kSpeed]; }
    uint8_t& bpm() { return bytes[kBpm]; }
    // bits 0-6 pan 0-127 (64 the centre), bit 7 set = channel off
    uint8_t& channelSetting(int channel) { return bytes[kChannelSettings + channel]; }
    // An order list entry; the record has room for 511 of them, the format uses 255.
    uint8_t& order(int position) { return bytes[kOrderList + position]; }
};
static_assert(sizeof(SongHeader) == SongHeader::kBytes);

// Instrument zone, 14 bytes, as in the II chunk.
struct InstrumentZoneLayout {
    static constexpr int kBytes = 14;
    static constexpr int kSample = 0, kHighNote = 1, kVolume = 2, kVolumeFlags = 3, kPan = 4, kPanFlags = 5,
                         kFadeout = 6, kVibratoRate = 8, kVibratoDepth = 9, kVibratoSweep = 10,
                         kVibratoWaveform = 11;
};
// Instrument, 256 bytes: 32 bytes of name, then 16 zones.
struct InstrumentLayout {
    static constexpr int kBytes = 256;
    static constexpr int kName = 0, kZones = 32, kZoneCount = 16;
    static constexpr int kInstruments = 255;
};

// Envelope, 32 bytes, as in the VE and PE chunks.
struct Envelope {
    std::array<uint8_t, 32> bytes{};
    uint8_t ticks(int point) const { return bytes[2 * point]; }
    uint8_t value(int point) const { return bytes[2 * point + 1]; }
    uint8_t envelopeFlags() const { return bytes[30]; }
    uint8_t loopPoints() const { return bytes[31]; }
};
static_assert(sizeof(Envelope) == 32);
using EnvelopeTable = std::array<Envelope, 64>;

// SampleInfo, 18 bytes: the fields of a version-1 IS record.
struct SampleInfo {
    std::array<uint8_t, 18> bytes{};
    static constexpr int kC4Rate = 0, kLength = 4, kLoopStart = 8, kLoopLength = 12, kVolume = 16,
                         kFlags = 17;
    uint32_t c4Rate() const { return LoadLE32(&bytes[kC4Rate]); }
    uint32_t length() const { return LoadLE32(&bytes[kLength]); }
    uint32_t loopStart() const { return LoadLE32(&bytes[kLoopStart]); }
    uint32_t loopLength() const { return LoadLE32(&bytes[kLoopLength]); }
    uint8_t volume() const { return bytes[kVolume]; }
    uint8_t flags() const { return bytes[kFlags]; }
    void setC4Rate(uint32_t v) { StoreLE32(&bytes[kC4Rate], v); }
    void setLength(uint32_t v) { StoreLE32(&bytes[kLength], v); }
    void setLoopStart(uint32_t v) { StoreLE32(&bytes[kLoopStart], v); }
    void setLoopLength(uint32_t v) { StoreLE32(&bytes[kLoopLength], v); }
    void setVolume(uint8_t v) { bytes[kVolume] = v; }
    void setFlags(uint8_t v) { bytes[kFlags] = v; }
};
static_assert(sizeof(SampleInfo) == 18);
using SampleTable = std::array<SampleInfo, 255>;

// What every entry holds at program start and after a reset: no sample.
inline SampleInfo DefaultSampleInfo() {
    SampleInfo s;
    s.setC4Rate(8363);
    s.setVolume(255);
    return s;
}

struct ModuleState {
    SongHeader songHeader{};
    std::array<uint32_t, ChunkSlots> chunkDirectory{};
    uint8_t formatVersion = 0;
    EnvelopeTable volumeEnvelopes{};
    EnvelopeTable panEnvelopes{};
    SampleTable sampleTable{};
    LoadReport loadReport{};  // the loader's note of why the last load failed

    ModuleState();
};

}  // namespace player
