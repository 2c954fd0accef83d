#pragma once
// Builds DMDL modules byte by byte, for demogen, the tests and the fuzzers.
//
//   modulewriter::ModuleBuilder m(1);                 // version byte 0x10
//   m.Song({.speed = 3, .orders = {0, 1}})           // IN
//    .Patterns({{63, {1, 2}}, {15, {2}}})            // PA in the module's layout
//    .Tracks({modulewriter::PackTrack({c0, c1}),      // TR: cells packed automatically
//             modulewriter::TrackCodes().LiteralCell(c0).EmptyRun(3).bytes})
//    .Instruments({{1, "lead", {{.sample = 1, .highNote = 119}}}})   // II
//    .Samples({{.number = 1, .data = bytes, .flags = 0x04}});         // IS + SA
//   std::vector<uint8_t> file = m.Build();
//
// Chunk data functions (SongData, PatternData, ...) give the bytes of one chunk's
// data, count prefix included, so a test can damage them before Chunk() adds them.
// Nothing checks the values: out-of-range input is written as given.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace modulewriter {

using Bytes = std::vector<uint8_t>;

// Six bytes, as in a pattern.
struct Cell {
    uint8_t note = 0;
    uint8_t instrument = 0;
    uint8_t volume = 0;
    uint8_t effects = 0;
    uint8_t param1 = 0;
    uint8_t param2 = 0;

    uint8_t operator[](int i) const;
    bool Empty() const { return *this == Cell{}; }
    bool operator==(const Cell&) const = default;
};
Cell CellFromBytes(const uint8_t* six);

// ---- IN ------------------------------------------------------------------------
struct SongSpec {
    std::string name = "test song";  // the first 52 bytes, not read by the player
    uint8_t speed = 6;
    uint8_t bpm = 125;
    uint8_t globalVolume = 64;
    uint8_t restartPosition = 0;
    // bits 0-6 pan, bit 7 off; all 32 channels on at the centre unless given.
    std::array<uint8_t, 32> channelSettings = AllOn();
    std::vector<uint8_t> orders = {0};  // orderCount = orders.size() (mod 256)

    static std::array<uint8_t, 32> AllOn();
    // Channels 0 to n-1 on at the centre, the rest off.
    static std::array<uint8_t, 32> FirstOn(int n);
};
// 91 + orders.size() bytes.
Bytes SongData(const SongSpec& song);

// ---- PA ------------------------------------------------------------------------
struct PatternSpec {
    uint8_t lastRow = 63;            // version 1 only; version 0 patterns have 64 rows
    std::vector<uint16_t> tracks{};  // per channel from 0; version 1: C = tracks.size()
};
// Version 0: count + 32 u16 per pattern (missing channels 0). Version 1: count +
// PatternRecords. The count byte is patterns.size() mod 256.
Bytes PatternData(int version, const std::vector<PatternSpec>& patterns);

// ---- TR ------------------------------------------------------------------------
// A packed track written code by code. Counts are meant values: EmptyRun(64) is the
// control byte 0xFC; LiteralCell(mask, cell) writes the bytes of the set mask bits.
struct TrackCodes {
    Bytes bytes;
    TrackCodes& EmptyRun(int rows);             // 1-64
    TrackCodes& RepeatRun(int rows);            // 1-64
    TrackCodes& CopyRow(int row);               // 0-63
    TrackCodes& LiteralCell(const Cell& cell);  // mask = the non-zero bytes
    TrackCodes& LiteralCell(uint8_t mask, const Cell& cell);
    TrackCodes& Raw(std::initializer_list<uint8_t> raw);
};
// Packs cells as short as the greedy choice of the four codes allows; unpacking the
// result gives exactly these cells (trailing empty cells included).
Bytes PackTrack(const std::vector<Cell>& cells);
// u16 count, then per track a u16 length and its bytes.
Bytes TrackData(const std::vector<Bytes>& tracks);

// ---- II ------------------------------------------------------------------------
struct ZoneSpec {
    uint8_t sample = 0;
    uint8_t highNote = 0;
    uint8_t volume = 0xFF;
    uint8_t volumeFlags = 0x40;
    uint8_t pan = 0x40;
    uint8_t panFlags = 0;
    uint16_t fadeout = 0xFFFF;
    uint8_t vibratoRate = 0;
    uint8_t vibratoDepth = 0;
    uint8_t vibratoSweep = 0;
    uint8_t vibratoWaveform = 0;
    uint16_t reserved = 0;
};
Bytes ZoneBytes(const ZoneSpec& zone);  // 14 bytes
struct InstrumentSpec {
    uint8_t number = 1;
    std::string name{};  // padded with 0 to 32 bytes
    std::vector<ZoneSpec> zones{};
    int zoneCount = -1;  // the Z byte; -1 = zones.size()
};
Bytes InstrumentData(const std::vector<InstrumentSpec>& instruments);

// ---- VE / PE -------------------------------------------------------------------
struct EnvelopePoint {
    uint8_t ticks = 0;  // from the previous point; ignored for point 0
    uint8_t value = 0;
};
struct EnvelopeSpec {
    uint8_t slot = 0;
    std::vector<EnvelopePoint> points{};  // at most 15
    uint8_t envelopeFlags = 0;            // bits 0-3 sustain point, bit 4 sustain, bit 5 loop
    uint8_t loopPoints = 0;               // bits 0-3 loop start, bits 4-7 loop end
};
std::array<uint8_t, 32> EnvelopeBytes(const EnvelopeSpec& envelope);
Bytes EnvelopeData(const std::vector<EnvelopeSpec>& envelopes);

// ---- IS / SA -------------------------------------------------------------------
struct SampleSpec {
    uint8_t number = 1;
    Bytes data{};            // the bytes the card should end up holding
    int64_t length = -1;     // the header's length; -1 = data.size()
    uint32_t c4Rate = 8363;  // version 0 writes the low 16 bits
    uint32_t loopStart = 0;
    uint32_t loopLength = 0;
    uint8_t volume = 255;
    uint8_t flags = 0;  // bit 0 16-bit, bit 1 bidi loop, bits 2-3 packing
    std::string name{};
};
// 59 bytes per record in version 1, 57 in version 0.
Bytes SampleHeaderData(int version, const std::vector<SampleSpec>& samples);
// The SA data: one entry per sample whose header length is not 0, in ascending
// number order, plain or packed per the flags' bits 2-3. An entry holds the data as
// given, with one pad byte of 0 after an odd number of bytes; a header length that
// differs from the data's is not made to fit.
Bytes SampleData(const std::vector<SampleSpec>& samples);
// One SA entry: the data (padded to even), or packedSize and its stream.
Bytes SampleEntry(std::span<const uint8_t> data, int packing);

// The packed bit stream of bytes for packing 1 (all deltas) or 2/3 (alternating),
// without the packedSize prefix; a whole number of 32-bit words.
Bytes EncodePacked(std::span<const uint8_t> bytes, int packing);

// Writes bits least significant first into 32-bit little-endian words.
class BitWriter {
public:
    void Put(uint32_t value, int bits);
    void PutUnary(int zeros);  // zeros 0 bits, then a 1
    size_t BitCount() const { return bits_; }
    Bytes Finish() const;  // padded to a whole word
private:
    Bytes bytes_;
    size_t bits_ = 0;
};

// ---- the module ----------------------------------------------------------------
class ModuleBuilder {
public:
    // Version byte = version << 4.
    explicit ModuleBuilder(int version = 1);

    ModuleBuilder& VersionByte(uint8_t byte);
    ModuleBuilder& Signature(std::string_view four);  // default "DMDL"
    // A chunk whose length field is data.size(), or any length.
    ModuleBuilder& Chunk(std::string_view id, const Bytes& data);
    ModuleBuilder& Chunk(std::string_view id, uint32_t length, const Bytes& data);
    // Bytes placed as they are after what is there so far.
    ModuleBuilder& Append(const Bytes& raw);

    ModuleBuilder& Song(const SongSpec& song);
    ModuleBuilder& Patterns(const std::vector<PatternSpec>& patterns);
    ModuleBuilder& Tracks(const std::vector<Bytes>& tracks);
    ModuleBuilder& Instruments(const std::vector<InstrumentSpec>& instruments);
    ModuleBuilder& VolumeEnvelopes(const std::vector<EnvelopeSpec>& envelopes);
    ModuleBuilder& PanEnvelopes(const std::vector<EnvelopeSpec>& envelopes);
    ModuleBuilder& SampleHeaders(const std::vector<SampleSpec>& samples);
    ModuleBuilder& SampleBodies(const std::vector<SampleSpec>& samples);
    // IS then SA.
    ModuleBuilder& Samples(const std::vector<SampleSpec>& samples);

    int version() const { return version_; }
    modulewriter::Bytes Build() const;
    // Writes the module to a host file; false when it cannot be written.
    bool WriteFile(const std::string& path) const;

private:
    int version_;
    uint8_t versionByte_;
    std::string signature_ = "DMDL";
    modulewriter::Bytes body_;
};

}  // namespace modulewriter
