/*
 * Turns plain descriptions of a song, its patterns, tracks, instruments, envelopes and samples
 * into the little-endian bytes of a DMDL module. The free functions make the data of one chunk;
 * the ModuleBuilder methods put an id and a 32-bit length before it and add it to a shared body,
 * so chunks stand in the file in the order of the calls. Build then sets the signature and version
 * byte in front of that body. The version given to the constructor picks the layout of patterns
 * and sample headers.
 */
#include "tools/modulewriter/module_builder.h"

#include <algorithm>
#include <cstdio>

namespace modulewriter {

namespace {

void Put16(Bytes& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void Put32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Writes exactly size bytes: shorter text is filled up with 0, longer text is cut and then has no
// 0 at its end.
void PutText(Bytes& out, const std::string& text, size_t size) {
    for (size_t i = 0; i < size; ++i) out.push_back(i < text.size() ? uint8_t(text[i]) : 0);
}
void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

// i must be 0 to 5. The order here is also the meaning of the mask bits in LiteralCell: bit 0 is
// the note, bit 5 is param2.
uint8_t Cell::operator[](int i) const {
    const uint8_t b[6] = {note, instrument, volume, effects, param1, param2};
    return b[i];
}

Cell CellFromBytes(const uint8_t* six) { return {six[0], six[1], six[2], six[3], six[4], six[5]}; }

// ---- IN ------------------------------------------------------------------------
std::array<uint8_t, 32> SongSpec::AllOn() {
    std::array<uint8_t, 32> s{};
    s.fill(64);
    return s;
}
std::array<uint8_t, 32> SongSpec::FirstOn(int n) {
    std::array<uint8_t, 32> s{};
    // Channels from n on get 0xC0, the off bit with the centre pan kept. An n of 0 or less turns
    // all of them off, 32 or more none.
    for (int c = 0; c < 32; ++c) s[c] = c < n ? 64 : 0x80 | 64;
    return s;
}

Bytes SongData(const SongSpec& song) {
    Bytes out;
    PutText(out, song.name, 52);
    // The count wraps but the list does not: 256 orders write a count of 0 and still put 256 bytes
    // at the end.
    out.push_back(uint8_t(song.orders.size()));
    out.push_back(0);
    out.push_back(song.restartPosition);
    out.push_back(0);
    out.push_back(song.globalVolume);
    out.push_back(song.speed);
    out.push_back(song.bpm);
    out.insert(out.end(), song.channelSettings.begin(), song.channelSettings.end());
    out.insert(out.end(), song.orders.begin(), song.orders.end());
    return out;
}

// ---- PA ------------------------------------------------------------------------
Bytes PatternData(int version, const std::vector<PatternSpec>& patterns) {
    // The braces make a vector holding this one count byte; parentheses would make that many zero
    // bytes instead.
    Bytes out{uint8_t(patterns.size())};
    for (const PatternSpec& p : patterns) {
        if (version == 0) {
            // This layout has a fixed 32 entries, so tracks past the 32nd are dropped, and lastRow
            // is not written.
            for (size_t c = 0; c < 32; ++c) Put16(out, c < p.tracks.size() ? p.tracks[c] : 0);
        } else {
            out.push_back(uint8_t(p.tracks.size()));
            out.push_back(p.lastRow);
            out.insert(out.end(), 16, 0);
            for (uint16_t t : p.tracks) Put16(out, t);
        }
    }
    return out;
}

// ---- TR ------------------------------------------------------------------------
TrackCodes& TrackCodes::EmptyRun(int rows) {
    // The low two bits hold the code, the upper six the count less one: 3 rows give 2 << 2 = 8. 65
    // rows would wrap to 0, the same byte as a run of 1.
    bytes.push_back(uint8_t(((rows - 1) << 2) | 0));
    return *this;
}
TrackCodes& TrackCodes::RepeatRun(int rows) {
    bytes.push_back(uint8_t(((rows - 1) << 2) | 1));
    return *this;
}
TrackCodes& TrackCodes::CopyRow(int row) {
    // The row number is stored as it is, not less one as in the runs: row 5 gives 20 | 2 = 22.
    bytes.push_back(uint8_t((row << 2) | 2));
    return *this;
}
TrackCodes& TrackCodes::LiteralCell(const Cell& cell) {
    // A cell with only note 49 and volume 64 sets bits 0 and 2, so the mask is 5, the control byte
    // 23, and the bytes 49 and 64 follow. An empty cell becomes the lone control byte 3.
    uint8_t mask = 0;
    for (int i = 0; i < 6; ++i)
        if (cell[i] != 0) mask |= uint8_t(1 << i);
    return LiteralCell(mask, cell);
}
TrackCodes& TrackCodes::LiteralCell(uint8_t mask, const Cell& cell) {
    bytes.push_back(uint8_t(((mask & 0x3F) << 2) | 3));
    for (int i = 0; i < 6; ++i)
        if (mask & (1 << i)) bytes.push_back(cell[i]);
    return *this;
}
TrackCodes& TrackCodes::Raw(std::initializer_list<uint8_t> raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
}

Bytes PackTrack(const std::vector<Cell>& cells) {
    TrackCodes codes;
    const size_t n = cells.size();
    size_t i = 0;
    while (i < n) {
        const Cell& c = cells[i];
        // Repeats are tried before empty runs, so an empty run starts only at row 0 or after a
        // non-empty cell. 100 empty rows become EmptyRun(64) and then RepeatRun(36), as the cap of
        // 64 keeps the count within six bits.
        if (i > 0 && c == cells[i - 1]) {
            size_t run = 1;
            while (run < 64 && i + run < n && cells[i + run] == c) ++run;
            codes.RepeatRun(int(run));
            i += run;
            continue;
        }
        if (c.Empty()) {
            size_t run = 1;
            while (run < 64 && i + run < n && cells[i + run].Empty()) ++run;
            codes.EmptyRun(int(run));
            i += run;
            continue;
        }
        // CopyRow has six bits for the row, so only rows 0 to 63 can be named, and only those
        // before row i, which an unpacker already has. For cells A, B, A the third becomes
        // CopyRow(0), one byte.
        size_t earlier = std::min<size_t>(i, 64);
        size_t j = 0;
        while (j < earlier && cells[j] != c) ++j;
        if (j < earlier) {
            codes.CopyRow(int(j));
        } else {
            codes.LiteralCell(c);
        }
        ++i;
    }
    return codes.bytes;
}

Bytes TrackData(const std::vector<Bytes>& tracks) {
    Bytes out;
    Put16(out, uint16_t(tracks.size()));
    for (const Bytes& t : tracks) {
        // The length field wraps at 65536 while the track's bytes are still added whole.
        Put16(out, uint16_t(t.size()));
        Append(out, t);
    }
    return out;
}

// ---- II ------------------------------------------------------------------------
Bytes ZoneBytes(const ZoneSpec& z) {
    Bytes out{z.sample, z.highNote, z.volume, z.volumeFlags, z.pan, z.panFlags};
    Put16(out, z.fadeout);
    out.insert(out.end(), {z.vibratoRate, z.vibratoDepth, z.vibratoSweep, z.vibratoWaveform});
    Put16(out, z.reserved);
    return out;
}

Bytes InstrumentData(const std::vector<InstrumentSpec>& instruments) {
    Bytes out{uint8_t(instruments.size())};
    for (const InstrumentSpec& in : instruments) {
        out.push_back(in.number);
        // A given zoneCount changes this byte only. With zoneCount 5 and one zone, the byte says 5
        // and a single zone record follows.
        out.push_back(uint8_t(in.zoneCount < 0 ? in.zones.size() : size_t(in.zoneCount)));
        PutText(out, in.name, 32);
        for (const ZoneSpec& z : in.zones) Append(out, ZoneBytes(z));
    }
    return out;
}

// ---- VE / PE -------------------------------------------------------------------
std::array<uint8_t, 32> EnvelopeBytes(const EnvelopeSpec& e) {
    std::array<uint8_t, 32> out{};
    // Fifteen points fill bytes 0 to 29 and leave 30 and 31 for the flags and loop; a sixteenth
    // would land on those, so further points are dropped. Unused points stay 0.
    for (size_t k = 0; k < e.points.size() && k < 15; ++k) {
        out[2 * k] = e.points[k].ticks;
        out[2 * k + 1] = e.points[k].value;
    }
    out[30] = e.envelopeFlags;
    out[31] = e.loopPoints;
    return out;
}

Bytes EnvelopeData(const std::vector<EnvelopeSpec>& envelopes) {
    Bytes out{uint8_t(envelopes.size())};
    for (const EnvelopeSpec& e : envelopes) {
        out.push_back(e.slot);
        auto b = EnvelopeBytes(e);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// ---- IS / SA -------------------------------------------------------------------
namespace {
// Used for both the header field and the choice of entries in SampleData, so the two agree on
// which samples have a body.
uint32_t HeaderLength(const SampleSpec& s) {
    return s.length < 0 ? uint32_t(s.data.size()) : uint32_t(s.length);
}
}  // namespace

Bytes SampleHeaderData(int version, const std::vector<SampleSpec>& samples) {
    Bytes out{uint8_t(samples.size())};
    // Headers keep the caller's order, while SampleData sorts the bodies by sample number.
    for (const SampleSpec& s : samples) {
        out.push_back(s.number);
        PutText(out, s.name, 40);
        if (version == 0) {
            // Rates above 65535 lose their upper bits here: 70000 is written as 4464.
            Put16(out, uint16_t(s.c4Rate));
        } else {
            Put32(out, s.c4Rate);
        }
        Put32(out, HeaderLength(s));
        Put32(out, s.loopStart);
        Put32(out, s.loopLength);
        out.push_back(s.volume);
        out.push_back(s.flags);
    }
    return out;
}

void BitWriter::Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) {
        // A new byte is begun before its first bit is set, so back() always has a byte to work on.
        // Put(5, 3) and then Put(1, 1) give the bits 1, 0, 1, 1 from the lowest up, the byte 13.
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if ((value >> i) & 1) bytes_.back() |= uint8_t(1 << (bits_ % 8));
        ++bits_;
    }
}
void BitWriter::PutUnary(int zeros) {
    for (int i = 0; i < zeros; ++i) Put(0, 1);
    Put(1, 1);
}
Bytes BitWriter::Finish() const {
    // Pads a copy, so the writer's own bits stay as they are and more can be put after this call.
    Bytes out = bytes_;
    while (out.size() % 4 != 0) out.push_back(0);
    return out;
}

Bytes EncodePacked(std::span<const uint8_t> bytes, int packing) {
    BitWriter w;
    uint8_t previous = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // In these packings bytes at even positions go in whole and leave previous alone, so the
        // deltas run from one odd position to the next.
        if (packing >= 2 && i % 2 == 0) {
            w.Put(bytes[i], 8);
            continue;
        }
        // The difference wraps modulo 256, so one byte is enough for any step: from 250 to 5 gives
        // 11.
        const uint8_t delta = uint8_t(bytes[i] - previous);
        previous = bytes[i];
        const bool negative = delta & 0x80;
        // Negative deltas are inverted, not negated: -1 becomes 0 and -128 becomes 127. Both signs
        // thus fit in 0 to 127, and zero has only one form.
        const uint8_t magnitude = negative ? uint8_t(~delta) : delta;  // 0-127
        w.Put(negative ? 1 : 0, 1);
        if (magnitude < 8) {
            w.Put(1, 1);
            w.Put(magnitude, 3);
        } else {
            // Larger magnitudes lose 8, then go as a unary count of 16s and a 4-bit rest. For 45
            // that is 37: two zeros and a 1, then 5. The largest, 127, needs seven zeros.
            w.Put(0, 1);
            w.PutUnary((magnitude - 8) / 16);
            w.Put((magnitude - 8) % 16, 4);
        }
    }
    return w.Finish();
}

Bytes SampleEntry(std::span<const uint8_t> data, int packing) {
    Bytes body(data.begin(), data.end());
    // The pad comes before packing, so the pad byte is encoded into the stream like the others.
    if (body.size() & 1) body.push_back(0);
    if (packing == 0) return body;
    Bytes stream = EncodePacked(body, packing);
    Bytes out;
    Put32(out, uint32_t(stream.size()));
    Append(out, stream);
    return out;
}

Bytes SampleData(const std::vector<SampleSpec>& samples) {
    // Pointers into the caller's vector let the samples be sorted without copying their data. The
    // sort is stable, so samples sharing a number keep the order they were given in.
    std::vector<const SampleSpec*> order;
    for (const SampleSpec& s : samples)
        if (HeaderLength(s) != 0) order.push_back(&s);
    std::stable_sort(order.begin(), order.end(),
                     [](const SampleSpec* a, const SampleSpec* b) { return a->number < b->number; });
    Bytes out;
    // Flags 0x04 give packing 1 and 0x08 give 2; the other flag bits do not affect the entry.
    for (const SampleSpec* s : order) Append(out, SampleEntry(s->data, (s->flags >> 2) & 3));
    return out;
}

// ---- the module ----------------------------------------------------------------
ModuleBuilder::ModuleBuilder(int version) : version_(version), versionByte_(uint8_t(version << 4)) {}

// Changes only the byte Build writes. Patterns and SampleHeaders still follow the constructor's
// version, so a file can claim one version and be laid out as another.
ModuleBuilder& ModuleBuilder::VersionByte(uint8_t byte) {
    versionByte_ = byte;
    return *this;
}
ModuleBuilder& ModuleBuilder::Signature(std::string_view four) {
    signature_ = std::string(four);
    return *this;
}
ModuleBuilder& ModuleBuilder::Chunk(std::string_view id, const modulewriter::Bytes& data) {
    return Chunk(id, uint32_t(data.size()), data);
}
// The length is written as given and data is added whole, so the two may disagree. An id is cut or
// filled with 0 to two bytes.
ModuleBuilder& ModuleBuilder::Chunk(std::string_view id, uint32_t length, const modulewriter::Bytes& data) {
    for (size_t i = 0; i < 2; ++i) body_.push_back(i < id.size() ? uint8_t(id[i]) : 0);
    Put32(body_, length);
    modulewriter::Append(body_, data);
    return *this;
}
ModuleBuilder& ModuleBuilder::Append(const modulewriter::Bytes& raw) {
    // The namespace must be named here, since inside the class a plain Append finds the member and
    // not the free function.
    modulewriter::Append(body_, raw);
    return *this;
}

ModuleBuilder& ModuleBuilder::Song(const SongSpec& song) { return Chunk("IN", SongData(song)); }
ModuleBuilder& ModuleBuilder::Patterns(const std::vector<PatternSpec>& patterns) {
    return Chunk("PA", PatternData(version_, patterns));
}
ModuleBuilder& ModuleBuilder::Tracks(const std::vector<modulewriter::Bytes>& tracks) {
    return Chunk("TR", TrackData(tracks));
}
ModuleBuilder& ModuleBuilder::Instruments(const std::vector<InstrumentSpec>& instruments) {
    return Chunk("II", InstrumentData(instruments));
}
ModuleBuilder& ModuleBuilder::VolumeEnvelopes(const std::vector<EnvelopeSpec>& envelopes) {
    return Chunk("VE", EnvelopeData(envelopes));
}
ModuleBuilder& ModuleBuilder::PanEnvelopes(const std::vector<EnvelopeSpec>& envelopes) {
    return Chunk("PE", EnvelopeData(envelopes));
}
ModuleBuilder& ModuleBuilder::SampleHeaders(const std::vector<SampleSpec>& samples) {
    return Chunk("IS", SampleHeaderData(version_, samples));
}
ModuleBuilder& ModuleBuilder::SampleBodies(const std::vector<SampleSpec>& samples) {
    return Chunk("SA", SampleData(samples));
}
ModuleBuilder& ModuleBuilder::Samples(const std::vector<SampleSpec>& samples) {
    SampleHeaders(samples);
    return SampleBodies(samples);
}

// Leaves the builder unchanged, so it can be called again after more chunks are added. The
// signature is cut or filled with 0 to four bytes.
modulewriter::Bytes ModuleBuilder::Build() const {
    modulewriter::Bytes out;
    PutText(out, signature_, 4);
    out.push_back(versionByte_);
    modulewriter::Append(out, body_);
    return out;
}

namespace {
bool WriteHostFile(const std::string& path, const modulewriter::Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts because buffered bytes may only reach the disk then. On failure a partial
    // file can remain.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}
}  // namespace

bool ModuleBuilder::WriteFile(const std::string& path) const { return WriteHostFile(path, Build()); }

}  // namespace modulewriter
