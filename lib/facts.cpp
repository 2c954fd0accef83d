/*
 * Reads a loaded module out of the player's memory into plain structs, prints them as JSON or as
 * text, and answers questions about orders, pattern cells and order starts. Collect does the
 * reading and fills a ModuleInfo; the printers, Facts and Orders then take their values from a
 * ModuleInfo instead of decoding player memory again. Optional values use -1 for "not set", which
 * the printers turn into null or a word. FirstPass, FindOrderStart and OrderStarts need the
 * planner, so they call song.Start() first and give up when it fails. The planner counts frames on
 * the song's own timeline, so the order starts handed to callers go through OutOfSong.
 */
#include "lib/facts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "lib/load_error.h"
#include "lib/planner.h"
#include "lib/song.h"
#include "player/patternstore/pattern_store.h"
#include "tools/common/text.h"

namespace libdmdl {

using tools::FormatLength;
using tools::JsonString;

namespace {

// A zone equal to these 14 bytes counts as unused and Collect leaves it out. Decoded the way
// Collect does it, they mean sample 0, high note 0, volume 254 (0xFF - 1, with bit 0x40 set in the
// next byte), no pan, no envelopes, fadeout 65535 and no vibrato. One differing byte is enough to
// make a zone count as used.
constexpr uint8_t kDefaultZone[14] = {0, 0, 0xFF, 0x40, 0x40, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};

}  // namespace

// Works through the header, patterns, instruments, envelopes and samples in that order. The
// instruments must come before the envelopes, because their zones decide which envelope slots are
// read at all.
ModuleInfo Collect(player::Player& p, const std::string& file) {
    ModuleInfo m;
    platform::Memory& mem = p.machine.memory();
    player::SongHeader& song = p.module.songHeader;
    m.file = file;
    m.title = libdmdl::SongTitle(p);
    m.warnings = libdmdl::LoadWarnings(p);
    m.formatVersion = p.module.formatVersion;
    m.speed = song.speed();
    m.bpm = song.bpm();
    m.globalVolume = song.globalVolume();
    m.restartPosition = song.restartPosition();
    // Channels are numbered from 1, as everywhere the user sees them.
    for (int c = 0; c < 32; ++c)
        if (!(song.channelSetting(c) & 0x80)) m.channelsOn.push_back({c + 1, song.channelSetting(c) & 0x7F});
    for (int i = 0; i < song.orderCount(); ++i) m.orders.push_back(song.order(i));

    // The list keeps a place for every pattern, even one without notes, so an index in m.patterns
    // is the pattern's number. PrintJson and PrintText rely on this when they count patterns from
    // 0.
    for (int k = 0; k < p.store.patternCount; ++k) {
        player::MapPattern(p, uint8_t(k), player::Window::Load);
        PatternInfo info;
        info.rows = p.store.mappedRows;
        // Taken anew after each MapPattern call, because the row count and the window address
        // describe the pattern mapped last. A base kept from an earlier turn could read the wrong
        // pattern.
        const uint32_t base = platform::Linear(p.store.loadWindow.segment, p.store.loadWindow.offset);
        for (int c = 0; c < 32; ++c) {
            for (int r = 0; r < info.rows; ++r) {
                // Looks only at the first byte of each cell, the note. A channel that holds
                // nothing but effects or volumes is therefore not listed, while a key off (255)
                // counts as a note.
                if (mem.Read8(base + uint32_t(r) * player::PatternStore::kRowBytes +
                              uint32_t(c) * player::kCellBytes) != 0) {
                    info.noteChannels.push_back(c + 1);
                    // One note settles the channel, so each channel appears at most once and the
                    // list is in rising order.
                    break;
                }
            }
        }
        m.patterns.push_back(info);
    }

    std::vector<int> volumeSlots, panSlots;
    // Adds a slot only when it is not there yet, since many zones may share one envelope and it
    // should be listed once.
    auto note = [](std::vector<int>& slots, int slot) {
        for (int s : slots)
            if (s == slot) return;
        slots.push_back(slot);
    };
    for (int i = 0; i < player::InstrumentLayout::kInstruments; ++i) {
        uint8_t record[player::InstrumentLayout::kBytes];
        mem.ReadBlock(platform::Linear(p.WorkBlock, 0) + uint32_t(i) * player::InstrumentLayout::kBytes,
                      record, sizeof record);
        // An instrument is listed when its name has a byte other than '-' among its 32, or when at
        // least one zone differs from the default. An untouched slot, all dashes and default
        // zones, is dropped.
        bool shown = false;
        for (int b = 0; b < 32; ++b) shown |= record[b] != '-';
        InstrumentInfo in;
        // The number comes from the slot and not from the place in the list, so it stays right
        // when unused slots before it are dropped.
        in.number = i + 1;
        int previousHigh = -1;
        for (int z = 0; z < player::InstrumentLayout::kZoneCount; ++z) {
            const uint8_t* zone = record + player::InstrumentLayout::kZones + z * 14;
            // A zone stores only its highest note; the lowest follows from the zone before it.
            // With high notes 47 and 119 the zones cover 0 to 47 and 48 to 119. This runs before
            // the default check on purpose, so a skipped zone still moves the lower bound of the
            // next one.
            const int low = previousHigh + 1;
            previousHigh = zone[1];
            bool isDefault = true;
            for (int b = 0; b < 14; ++b) isDefault &= zone[b] == kDefaultZone[b];
            if (isDefault) continue;
            shown = true;
            ZoneInfo zi;
            zi.zone = z;
            zi.lowNote = low;
            zi.highNote = zone[1];
            zi.sample = zone[0];
            // Bit 0x40 says the zone sets a volume, stored one higher than its value: 0xFF gives
            // 254 and 1 gives 0. The cast wraps a stored 0 to 255, so a volume that is set can
            // never look like -1, the mark for "not set".
            if (zone[3] & 0x40) zi.volume = uint8_t(zone[2] - 1);
            if (zone[5] & 0x40) zi.pan = zone[4];
            // The assignment inside the call stores the slot in the zone and passes the same value
            // on to the list. Bit 0x80 turns the envelope on and the low six bits are its slot:
            // 0x83 means slot 3, and 0xC3 means slot 3 together with a set volume.
            if (zone[3] & 0x80) note(volumeSlots, zi.volumeEnvelope = zone[3] & 0x3F);
            if (zone[5] & 0x80) note(panSlots, zi.panEnvelope = zone[5] & 0x3F);
            // Low byte first: 0x00 and 0x02 give 512.
            zi.fadeout = zone[6] | (zone[7] << 8);
            zi.vibratoRate = zone[8];
            zi.vibratoDepth = zone[9];
            zi.vibratoSweep = zone[10];
            zi.vibratoWaveform = zone[11];
            in.zones.push_back(zi);
        }
        if (!shown) continue;
        std::string name(reinterpret_cast<const char*>(record), 32);
        // A name that fills all 32 bytes has no terminator; find then returns npos and substr
        // keeps the whole name.
        name = name.substr(0, name.find('\0'));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        in.name = tools::Cp437Text(name);
        m.instruments.push_back(in);
    }

    // Takes the slot list by value, so sorting leaves the caller's list alone. Only slots used by
    // a zone listed above reach it, and they come out in rising order, volume envelopes before pan
    // envelopes.
    auto envelopes = [&](const player::EnvelopeTable& table, std::vector<int> slots, bool pan) {
        std::sort(slots.begin(), slots.end());
        for (int slot : slots) {
            const player::Envelope& e = table[slot];
            EnvelopeInfo info;
            info.pan = pan;
            info.slot = slot;
            info.points.push_back({0, e.value(0)});
            // Point 0 is always there and has no distance of its own. A later point with 0 ticks
            // ends the envelope, and 15 points are the most it can have.
            for (int k = 1; k < 15 && e.ticks(k) != 0; ++k) info.points.push_back({e.ticks(k), e.value(k)});
            // Bits 0x10 and 0x20 switch sustain and loop on separately, and the low four bits name
            // the sustain point. Flags 0x13 mean sustain at point 3 and no loop. Without its bit a
            // field stays -1, even if point numbers are stored.
            if (e.envelopeFlags() & 0x10) info.sustain = e.envelopeFlags() & 0x0F;
            if (e.envelopeFlags() & 0x20) {
                // Two point numbers share one byte, the start in the low half and the end in the
                // high half: 0x52 loops from point 2 to point 5.
                info.loopStart = e.loopPoints() & 0x0F;
                info.loopEnd = e.loopPoints() >> 4;
            }
            m.envelopes.push_back(info);
        }
    };
    envelopes(p.module.volumeEnvelopes, volumeSlots, false);
    envelopes(p.module.panEnvelopes, panSlots, true);

    for (int i = 0; i < 255; ++i) {
        const player::SampleInfo& s = p.module.sampleTable[i];
        // A length of 0 marks an empty slot. As with the instruments, the number keeps the slot's
        // place, so the list may have gaps.
        if (s.length() == 0) continue;
        SampleDescription d;
        d.number = i + 1;
        d.c4Rate = s.c4Rate();
        d.length = s.length();
        d.loopStart = s.loopStart();
        d.loopLength = s.loopLength();
        d.volume = s.volume();
        // Bit 0 is the sample width, bit 1 the loop's direction and bits 2 and 3 the packing.
        // Flags 0x07 mean 16-bit, bidirectional and packing 1.
        d.sixteenBit = s.flags() & 1;
        d.bidirectional = s.flags() & 2;
        d.packing = (s.flags() >> 2) & 3;
        d.cardAddress = p.card.SampleStartTable[i];
        m.samples.push_back(d);
    }
    // Without a card, dramBytes keeps its 0.
    if (platform::gf1::Gf1Card* card = p.machine.card()) m.dramBytes = card->Settings().dramBytes;
    for (int b = 0; b < p.card.DramBanks && b < 4; ++b) m.bankFill.push_back(p.card.BankFill[b]);
    return m;
}

namespace {

// The loop length decides first: a sample with the bidirectional flag but no loop length is
// "none".
const char* LoopKind(const SampleDescription& s) {
    if (s.loopLength == 0) return "none";
    return s.bidirectional ? "bidirectional" : "forward";
}
// Packing comes from two bits, so it is 0 to 3; both 2 and 3 give the last text.
const char* Storage(int packing) {
    return packing == 0 ? "plain" : packing == 1 ? "packed delta" : "packed alternating";
}
const char* Waveform(int w) { return w == 0 ? "sine" : w == 1 ? "ramp" : "square"; }

// For fields where -1 means "not set". The result goes into the JSON without quotes, as a number
// or a bare null.
std::string OrNull(int v) { return v < 0 ? "null" : std::to_string(v); }

// Puts the brackets and commas around the items; each callback writes its own item to the same
// stream, which lets arrays nest. An empty list gives [].
template <typename T, typename F>
void JsonArray(std::ostream& out, const std::vector<T>& items, F each) {
    out << "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out << ",";
        each(items[i]);
    }
    out << "]";
}

// Writes the object by hand on one line, without a final newline. Strings from the module go
// through JsonString; fixed words and numbers may be written directly.
void PrintJson(const ModuleInfo& m, const LengthFacts& length, std::ostream& out) {
    out << "{\"file\":" << JsonString(m.file);
    out << ",\"title\":" << (m.title.empty() ? "null" : JsonString(m.title));
    out << ",\"formatVersion\":" << m.formatVersion;
    out << ",\"length\":";
    // Three shapes: null when the length is not known, an object with the seconds and the loop
    // order when the pass loops, and one with only the time limit when it does not.
    if (!length.known) {
        out << "null";
    } else if (length.loops) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", length.seconds);
        char rate[32];
        // A stream's default of six significant digits would shorten the rate: 617400 / 32 is
        // 19293.75 and would come out as 19293.8.
        std::snprintf(rate, sizeof rate, "%.10g", length.rateHz);
        out << "{\"loops\":true,\"seconds\":" << seconds << ",\"frames\":" << length.frames
            << ",\"rateHz\":" << rate << ",\"loopOrder\":" << length.loopOrder
            << ",\"text\":" << JsonString(DescribeLength(length)) << "}";
    } else {
        out << "{\"loops\":false,\"withinSeconds\":" << DMDL_LONGEST_PASS_SECONDS
            << ",\"text\":" << JsonString(DescribeLength(length)) << "}";
    }
    out << ",\"song\":{\"speed\":" << m.speed << ",\"bpm\":" << m.bpm
        << ",\"globalVolume\":" << m.globalVolume << ",\"restartPosition\":" << m.restartPosition
        << ",\"channels\":";
    JsonArray(out, m.channelsOn, [&](const std::pair<int, int>& c) {
        out << "{\"channel\":" << c.first << ",\"pan\":" << c.second << "}";
    });
    out << ",\"orders\":";
    JsonArray(out, m.orders, [&](int o) { out << o; });
    out << "},\"patterns\":";
    // Counts the callback's calls, which works because JsonArray goes through the items in order.
    // It is set back to 0 before the banks use it.
    int index = 0;
    JsonArray(out, m.patterns, [&](const PatternInfo& pt) {
        out << "{\"pattern\":" << index++ << ",\"rows\":" << pt.rows << ",\"noteChannels\":";
        JsonArray(out, pt.noteChannels, [&](int c) { out << c; });
        out << "}";
    });
    out << ",\"instruments\":";
    JsonArray(out, m.instruments, [&](const InstrumentInfo& in) {
        out << "{\"instrument\":" << in.number << ",\"name\":" << JsonString(in.name) << ",\"zones\":";
        JsonArray(out, in.zones, [&](const ZoneInfo& z) {
            out << "{\"zone\":" << z.zone << ",\"lowNote\":" << z.lowNote << ",\"highNote\":" << z.highNote
                << ",\"sample\":" << z.sample << ",\"volume\":" << OrNull(z.volume)
                << ",\"pan\":" << OrNull(z.pan) << ",\"volumeEnvelope\":" << OrNull(z.volumeEnvelope)
                << ",\"panEnvelope\":" << OrNull(z.panEnvelope) << ",\"fadeout\":" << z.fadeout
                << ",\"vibrato\":{\"rate\":" << z.vibratoRate << ",\"depth\":" << z.vibratoDepth
                << ",\"sweep\":" << z.vibratoSweep
                << ",\"waveform\":" << JsonString(Waveform(z.vibratoWaveform)) << "}}";
        });
        out << "}";
    });
    out << ",\"envelopes\":";
    JsonArray(out, m.envelopes, [&](const EnvelopeInfo& e) {
        out << "{\"kind\":" << (e.pan ? "\"pan\"" : "\"volume\"") << ",\"slot\":" << e.slot << ",\"points\":";
        JsonArray(out, e.points, [&](const std::pair<int, int>& pt) {
            out << "{\"ticks\":" << pt.first << ",\"value\":" << pt.second << "}";
        });
        out << ",\"sustain\":" << OrNull(e.sustain);
        out << ",\"loop\":";
        if (e.loopStart < 0) {
            out << "null";
        } else {
            out << "{\"start\":" << e.loopStart << ",\"end\":" << e.loopEnd << "}";
        }
        out << "}";
    });
    out << ",\"samples\":";
    JsonArray(out, m.samples, [&](const SampleDescription& s) {
        // A bank is 262144 bytes, or 1 << 18, so the shift turns a card address into its bank:
        // 0x40000 is the first byte of bank 1.
        out << "{\"sample\":" << s.number << ",\"c4Rate\":" << s.c4Rate << ",\"length\":" << s.length
            << ",\"loop\":" << JsonString(LoopKind(s)) << ",\"loopStart\":" << s.loopStart
            << ",\"loopLength\":" << s.loopLength << ",\"bits\":" << (s.sixteenBit ? 16 : 8)
            << ",\"storage\":" << JsonString(Storage(s.packing)) << ",\"volume\":" << s.volume
            << ",\"cardAddress\":" << s.cardAddress << ",\"bank\":" << (s.cardAddress >> 18) << "}";
    });
    out << ",\"card\":{\"dramBytes\":" << m.dramBytes << ",\"banks\":";
    index = 0;
    JsonArray(out, m.bankFill, [&](uint32_t used) {
        out << "{\"bank\":" << index++ << ",\"used\":" << used << ",\"size\":262144}";
    });
    out << "},\"warnings\":";
    JsonArray(out, m.warnings, [&](const std::string& w) { out << JsonString(w); });
    out << "}";
}

// Twelve notes to an octave, counted from 0: 61 is 5 * 12 + 1 and gives "C#5". Anything outside 0
// to 119 is shown as a number after a question mark, since a zone's bounds are plain bytes from
// the module and can lie beyond the last note.
std::string NoteName(int index) {
    static const char* names[12] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    if (index < 0 || index > 119) return "?" + std::to_string(index);
    return names[index % 12] + std::to_string(index / 12);
}

// digits is the least width and not a limit: 0x1A2B with 5 digits prints as 0x01A2B, and a longer
// value is printed whole. The buffer holds the prefix and all eight digits of a 32-bit value.
std::string Hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// Gives the facts PrintJson gives, one per line for people to read. Names and warnings are written
// as they are, with nothing escaped.
void PrintText(const ModuleInfo& m, const LengthFacts& length, std::ostream& out) {
    out << "Module " << m.file << "\n";
    if (!m.title.empty()) out << "Title: " << m.title << "\n";
    out << "Format version " << m.formatVersion << "\n";
    out << "Length: " << (length.known ? DescribeLength(length) : "not known") << "\n";
    out << "Song: speed " << m.speed << ", BPM " << m.bpm << ", global volume " << m.globalVolume
        << ", restart position " << m.restartPosition << "\n";
    // Eight channels to a line; the first break comes before channel entry 0, so the count stands
    // on a line of its own.
    out << "Channels on: " << m.channelsOn.size() << " (channel:pan)";
    for (size_t i = 0; i < m.channelsOn.size(); ++i)
        out << (i % 8 == 0 ? "\n  " : " ") << m.channelsOn[i].first << ":" << m.channelsOn[i].second;
    out << "\n";
    out << "Order list (" << m.orders.size() << "):";
    for (int o : m.orders) out << " " << o;
    out << "\n";

    out << "Patterns: " << m.patterns.size() << "\n";
    for (size_t k = 0; k < m.patterns.size(); ++k) {
        out << "  pattern " << k << ": " << m.patterns[k].rows << " rows, notes in ";
        if (m.patterns[k].noteChannels.empty()) out << "no channel";
        for (size_t i = 0; i < m.patterns[k].noteChannels.size(); ++i)
            out << (i ? " " : "channels ") << m.patterns[k].noteChannels[i];
        out << "\n";
    }

    out << "Instruments: " << m.instruments.size() << "\n";
    for (const InstrumentInfo& in : m.instruments) {
        out << "  instrument " << in.number << " \"" << in.name << "\"\n";
        for (const ZoneInfo& z : in.zones) {
            out << "    zone " << z.zone << ": notes " << NoteName(z.lowNote) << " to "
                << NoteName(z.highNote) << ", sample " << z.sample;
            out << ", volume " << (z.volume < 0 ? "not set" : std::to_string(z.volume));
            out << ", pan " << (z.pan < 0 ? "not set" : std::to_string(z.pan));
            out << ", volume envelope " << (z.volumeEnvelope < 0 ? "off" : std::to_string(z.volumeEnvelope));
            out << ", pan envelope " << (z.panEnvelope < 0 ? "off" : std::to_string(z.panEnvelope));
            out << ", fadeout " << z.fadeout;
            out << ", vibrato rate " << z.vibratoRate << " depth " << z.vibratoDepth << " sweep "
                << z.vibratoSweep << " " << Waveform(z.vibratoWaveform) << "\n";
        }
    }

    out << "Envelopes: " << m.envelopes.size() << "\n";
    for (const EnvelopeInfo& e : m.envelopes) {
        out << "  " << (e.pan ? "pan" : "volume") << " envelope " << e.slot << ":";
        // The first point shows only its value, later ones also the ticks since the point before:
        // {0,64} and {10,32} print as "64 +10->32".
        for (size_t k = 0; k < e.points.size(); ++k)
            out << (k ? " +" + std::to_string(e.points[k].first) + "->" : " ") << e.points[k].second;
        // Compared with 0 and not tested for truth, because point 0 is a valid sustain or loop
        // point.
        if (e.sustain >= 0) out << ", sustain at point " << e.sustain;
        if (e.loopStart >= 0) out << ", loop points " << e.loopStart << " to " << e.loopEnd;
        out << "\n";
    }

    out << "Samples: " << m.samples.size() << "\n";
    for (const SampleDescription& s : m.samples) {
        out << "  sample " << s.number << ": " << s.c4Rate << " Hz, " << s.length << " bytes, "
            << (s.sixteenBit ? "16" : "8") << "-bit, " << Storage(s.packing) << ", loop " << LoopKind(s);
        if (s.loopLength != 0) out << " from " << s.loopStart << " for " << s.loopLength;
        out << ", volume " << s.volume << ", card " << Hex(s.cardAddress, 5) << " bank "
            << (s.cardAddress >> 18) << "\n";
    }

    out << "Card memory: " << m.dramBytes / 1024 << " KB in " << m.bankFill.size() << " banks\n";
    for (size_t b = 0; b < m.bankFill.size(); ++b)
        out << "  bank " << b << ": " << m.bankFill[b] << " of 262144 bytes used\n";

    out << "Warnings: " << (m.warnings.empty() ? "none" : std::to_string(m.warnings.size())) << "\n";
    for (const std::string& w : m.warnings) out << "  " << w << "\n";
}

}  // namespace

std::string DescribeLength(const LengthFacts& length) {
    // Ask this only for a known length: a default LengthFacts also has loops false and would read
    // as a song that does not loop. The cut to eight characters leaves "24:00:00" of the formatted
    // limit.
    if (!length.loops) return "does not loop within " + FormatLength(DMDL_LONGEST_PASS_SECONDS).substr(0, 8);
    return "plays " + FormatLength(length.seconds) + ", then loops to order " +
           std::to_string(length.loopOrder);
}

int OrderCount(Song& song) { return int(song.Info().orders.size()); }

dmdl_facts Facts(Song& song) {
    const ModuleInfo& m = song.Info();
    dmdl_facts f{};
    f.format_version = m.formatVersion;
    // The channels the player drives, which is a different thing from the channels switched on in
    // the header, listed in m.channelsOn.
    f.channels = song.ChannelsUsed();
    f.order_count = int(m.orders.size());
    f.pattern_count = int(m.patterns.size());
    // Counts the entries Collect kept, not the highest number: a module whose only sample is
    // number 5 has a sample_count of 1.
    f.instrument_count = int(m.instruments.size());
    f.sample_count = int(m.samples.size());
    f.restart_position = m.restartPosition;
    f.speed = m.speed;
    f.bpm = m.bpm;
    f.global_volume = m.globalVolume;
    f.warning_count = int(m.warnings.size());
    return f;
}

// Returns the full order count whatever room is, so a caller can pass null first to learn the size
// it needs.
size_t Orders(Song& song, uint8_t* out, size_t room) {
    const std::vector<int>& orders = song.Info().orders;
    for (size_t i = 0; out && i < room && i < orders.size(); ++i) out[i] = uint8_t(orders[i]);
    return orders.size();
}

int PatternCells(Song& song, int pattern, uint8_t* out, size_t size) {
    const std::vector<player::PatternCells>& patterns = song.Patterns();
    // The sign is checked first, as a negative number cast to size_t would become a huge index.
    if (pattern < 0 || size_t(pattern) >= patterns.size()) {
        song.Fail(DMDL_ERROR_ARGUMENT, "the module has no pattern " + std::to_string(pattern));
        return 0;
    }
    const player::PatternCells& p = patterns[size_t(pattern)];
    const size_t rowBytes = DMDL_ROW_CELLS * DMDL_CELL_BYTES;
    // Only whole rows are copied. A row is 32 * 6 = 192 bytes, so 1000 bytes take 5 rows and the
    // last 40 bytes stay untouched.
    const size_t rows = std::min(size_t(p.rows), size / rowBytes);
    // The cells lie in one flat list, row by row: cell i is channel i % 32 of row i / 32, in the
    // source and in out alike.
    for (size_t i = 0; i < rows * DMDL_ROW_CELLS; ++i) {
        std::copy(p.cells[i].begin(), p.cells[i].end(), out + i * DMDL_CELL_BYTES);
    }
    // The pattern's own row count, even when fewer rows fitted, so the caller can tell that the
    // buffer was too small.
    return p.rows;
}

// Looks through the order starts planned so far and, while none fits, plans further and looks
// again. *frame is written only on success.
dmdl_status FindOrderStart(Song& song, int order, uint64_t from, uint64_t* frame) {
    if (dmdl_status s = song.Start(); s != DMDL_OK) return s;
    Planner& planner = song.planner();
    const uint64_t fromSong = song.SongOfOut(from);
    // Known starts first; the plan runs on through the passes asked for.
    for (;;) {
        // The starts are in order of time, so the first that fits is the nearest one at or after
        // from. Those before StartFrame are passed over, because a start order cuts them from the
        // output.
        for (const OrderStart& o : planner.Orders()) {
            if (o.order == order && o.frame >= song.StartFrame() && o.frame >= fromSong) {
                *frame = song.OutOfSong(o.frame);
                return DMDL_OK;
            }
        }
        // Asked again on each turn, since planning can turn an end not yet known (UINT64_MAX) into
        // a real frame. For a song without an end, the search stops once the plan is more than the
        // first pass's length beyond the starting point: with a pass of 1000 frames and a start at
        // 2500, after 3500. Without that bound, an order that is never played would keep the loop
        // going for ever.
        const uint64_t end = song.EndSongFrame();
        if (planner.Reached() >= end || (end == UINT64_MAX && !planner.Passes().empty() &&
                                         planner.Reached() > fromSong + planner.Passes()[0].frames)) {
            break;
        }
        // Ten seconds of song at a time, so a start close by is found without planning the whole
        // song; at 44100 Hz that is 441000 frames.
        planner.RunTo(std::min(end, planner.Reached() + uint64_t(song.CardRateHz() * 10)), 0);
    }
    return song.Fail(DMDL_ERROR_POSITION,
                     "the song does not play order position " + std::to_string(order) + " from there on");
}

// Tells only of starts already planned and does not run the planner on to find more.
size_t OrderStarts(Song& song, dmdl_order_start* out, size_t room) {
    if (song.Start() != DMDL_OK) return 0;
    size_t n = 0;
    const uint64_t end = song.EndSongFrame();
    for (const OrderStart& o : song.planner().Orders()) {
        // Keeps the starts inside the output, from the start frame up to but not including the
        // end. While the end is UINT64_MAX, it shuts nothing out in practice.
        if (o.frame < song.StartFrame() || o.frame >= end) continue;
        if (out && n < room) out[n] = {song.OutOfSong(o.frame), o.order};
        // Counts entries beyond room too, so the result can be larger than what was written.
        n++;
    }
    return n;
}

namespace {
// The first pass, planned as far as it goes; only the length is wanted, so no
// copies for seeking are taken when the song has not started.
LengthFacts FirstPass(Song& song) {
    // Its default, with known false, is the answer when the song cannot start or no pass was
    // found; the printers then write null or "not known".
    LengthFacts length;
    if (!song.Started()) song.settings().seekable = false;
    if (song.Start() != DMDL_OK) return length;
    Planner& planner = song.planner();
    planner.RunTo(UINT64_MAX, 1);
    if (!planner.Passes().empty()) {
        const Pass& p = planner.Passes()[0];
        // The values follow the order of the fields in LengthFacts, so a field added or moved
        // there must be matched here. 441000 frames at 44100 Hz make 10 seconds.
        length = {true,     p.loops,           double(p.frames) / song.CardRateHz(),
                  p.frames, song.CardRateHz(), p.loopOrder};
    }
    return length;
}
}  // namespace

std::string InfoJson(Song& song) {
    std::ostringstream out;
    // A song that did not open has no facts to print and cannot be planned, so this returns before
    // Info and FirstPass are called.
    if (!song.Opened()) {
        out << "{\"file\":" << JsonString(song.Name()) << ",\"error\":" << JsonString(song.OpenFailure())
            << "}";
        return out.str();
    }
    PrintJson(song.Info(), FirstPass(song), out);
    return out.str();
}

std::string InfoText(Song& song) {
    // The failure alone on a line, without a label, in place of the listing.
    if (!song.Opened()) return song.OpenFailure() + "\n";
    std::ostringstream out;
    PrintText(song.Info(), FirstPass(song), out);
    return out.str();
}

}  // namespace libdmdl
