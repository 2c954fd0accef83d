// dmdlinfo MODULE [--json]: what a module holds, as the player loads it. The module
// goes through the player's own loader on a default virtual PC; the tables are read
// back afterwards.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "player/card/card_state.h"
#include "player/patternstore/pattern_store.h"
#include "player/player.h"

namespace {

// The host program's messages for the load entry's codes.
const char* LoadMessage(player::PlayerError code) {
    switch (code) {
    case player::PlayerSoundDevice: return "Sounddevice conflict!";
    case player::PlayerMemory: return "MEMORY CONFLICT:  E M S  is needed!";
    default: return "Error while loading!";
    }
}

struct ZoneInfo {
    int zone = 0;
    int lowNote = 0, highNote = 0;
    int sample = 0;
    int volume = -1;  // channel volume set by the zone, -1 = not set
    int pan = -1;
    int volumeEnvelope = -1;  // slot, -1 = off
    int panEnvelope = -1;
    int fadeout = 0;
    int vibratoRate = 0, vibratoDepth = 0, vibratoSweep = 0, vibratoWaveform = 0;
};
struct InstrumentInfo {
    int number = 0;
    std::string name;
    std::vector<ZoneInfo> zones;
};
struct SampleDescription {
    int number = 0;
    uint32_t c4Rate = 0, length = 0, loopStart = 0, loopLength = 0;
    int volume = 0;
    bool sixteenBit = false, bidirectional = false;
    int packing = 0;
    uint32_t cardAddress = 0;
};
struct PatternInfo {
    int rows = 0;
    std::vector<int> noteChannels;
};
struct EnvelopeInfo {
    bool pan = false;
    int slot = 0;
    std::vector<std::pair<int, int>> points;  // ticks from the previous point, value
    int sustain = -1;
    int loopStart = -1, loopEnd = -1;
};
struct ModuleInfo {
    std::string file;
    int formatVersion = 0;
    int speed = 0, bpm = 0, globalVolume = 0, restartPosition = 0;
    std::vector<std::pair<int, int>> channelsOn;  // channel, pan
    std::vector<int> orders;
    std::vector<PatternInfo> patterns;
    std::vector<InstrumentInfo> instruments;
    std::vector<SampleDescription> samples;
    std::vector<EnvelopeInfo> envelopes;
    uint32_t dramBytes = 0;
    std::vector<uint32_t> bankFill;
};

constexpr uint8_t kDefaultZone[14] = {0, 0, 0xFF, 0x40, 0x40, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};

std::string NoteName(int index) {
    static const char* names[12] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};
    if (index < 0 || index > 119) return "?" + std::to_string(index);
    return names[index % 12] + std::to_string(index / 12);
}

ModuleInfo Collect(player::Player& p, const std::string& file) {
    ModuleInfo m;
    platform::Memory& mem = p.machine.memory();
    player::SongHeader& song = p.module.songHeader;
    m.file = file;
    m.formatVersion = p.module.formatVersion;
    m.speed = song.speed();
    m.bpm = song.bpm();
    m.globalVolume = song.globalVolume();
    m.restartPosition = song.restartPosition();
    for (int c = 0; c < 32; ++c)
        if (!(song.channelSetting(c) & 0x80)) m.channelsOn.push_back({c, song.channelSetting(c) & 0x7F});
    for (int i = 0; i < song.orderCount(); ++i) m.orders.push_back(song.order(i));

    for (int k = 0; k < p.store.patternCount; ++k) {
        player::MapPattern(p, uint8_t(k), player::Window::Load);
        PatternInfo info;
        info.rows = p.store.mappedRows;
        const uint32_t base = platform::Linear(p.store.loadWindow.segment, p.store.loadWindow.offset);
        for (int c = 0; c < 32; ++c) {
            for (int r = 0; r < info.rows; ++r) {
                if (mem.Read8(base + uint32_t(r) * player::PatternStore::kRowBytes + uint32_t(c) * player::kCellBytes) != 0) {
                    info.noteChannels.push_back(c);
                    break;
                }
            }
        }
        m.patterns.push_back(info);
    }

    std::vector<int> volumeSlots, panSlots;
    auto note = [](std::vector<int>& slots, int slot) {
        for (int s : slots)
            if (s == slot) return;
        slots.push_back(slot);
    };
    for (int i = 0; i < player::InstrumentLayout::kInstruments; ++i) {
        uint8_t record[player::InstrumentLayout::kBytes];
        mem.ReadBlock(platform::Linear(p.WorkBlock, 0) + uint32_t(i) * player::InstrumentLayout::kBytes, record,
                      sizeof record);
        bool shown = false;
        for (int b = 0; b < 32; ++b) shown |= record[b] != '-';
        InstrumentInfo in;
        in.number = i + 1;
        int previousHigh = -1;
        for (int z = 0; z < player::InstrumentLayout::kZoneCount; ++z) {
            const uint8_t* zone = record + player::InstrumentLayout::kZones + z * 14;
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
            if (zone[3] & 0x40) zi.volume = uint8_t(zone[2] - 1);
            if (zone[5] & 0x40) zi.pan = zone[4];
            if (zone[3] & 0x80) note(volumeSlots, zi.volumeEnvelope = zone[3] & 0x3F);
            if (zone[5] & 0x80) note(panSlots, zi.panEnvelope = zone[5] & 0x3F);
            zi.fadeout = zone[6] | (zone[7] << 8);
            zi.vibratoRate = zone[8];
            zi.vibratoDepth = zone[9];
            zi.vibratoSweep = zone[10];
            zi.vibratoWaveform = zone[11];
            in.zones.push_back(zi);
        }
        if (!shown) continue;
        std::string name(reinterpret_cast<const char*>(record), 32);
        name = name.substr(0, name.find('\0'));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        in.name = name;
        m.instruments.push_back(in);
    }

    auto envelopes = [&](const player::EnvelopeTable& table, std::vector<int> slots, bool pan) {
        std::sort(slots.begin(), slots.end());
        for (int slot : slots) {
            const player::Envelope& e = table[slot];
            EnvelopeInfo info;
            info.pan = pan;
            info.slot = slot;
            info.points.push_back({0, e.value(0)});
            for (int k = 1; k < 15 && e.ticks(k) != 0; ++k) info.points.push_back({e.ticks(k), e.value(k)});
            if (e.envelopeFlags() & 0x10) info.sustain = e.envelopeFlags() & 0x0F;
            if (e.envelopeFlags() & 0x20) {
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
        if (s.length() == 0) continue;
        SampleDescription d;
        d.number = i + 1;
        d.c4Rate = s.c4Rate();
        d.length = s.length();
        d.loopStart = s.loopStart();
        d.loopLength = s.loopLength();
        d.volume = s.volume();
        d.sixteenBit = s.flags() & 1;
        d.bidirectional = s.flags() & 2;
        d.packing = (s.flags() >> 2) & 3;
        d.cardAddress = p.card.SampleStartTable[i];
        m.samples.push_back(d);
    }
    if (platform::gf1::Gf1Card* card = p.machine.card()) m.dramBytes = card->Settings().dramBytes;
    for (int b = 0; b < p.card.DramBanks && b < 4; ++b) m.bankFill.push_back(p.card.BankFill[b]);
    return m;
}

const char* LoopKind(const SampleDescription& s) {
    if (s.loopLength == 0) return "none";
    return s.bidirectional ? "bidirectional" : "forward";
}
const char* Storage(int packing) {
    return packing == 0 ? "plain" : packing == 1 ? "packed delta" : "packed alternating";
}
const char* Waveform(int w) { return w == 0 ? "sine" : w == 1 ? "ramp" : "square"; }

// Bytes that a terminal would act on are shown as \xNN.
std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string Hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

void PrintText(const ModuleInfo& m, std::ostream& out) {
    out << "Module " << m.file << "\n";
    out << "Format version " << m.formatVersion << "\n";
    out << "Song: speed " << m.speed << ", BPM " << m.bpm << ", global volume " << m.globalVolume
        << ", restart position " << m.restartPosition << "\n";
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
        out << "  instrument " << in.number << " \"" << Printable(in.name) << "\"\n";
        for (const ZoneInfo& z : in.zones) {
            out << "    zone " << z.zone << ": notes " << NoteName(z.lowNote) << " to " << NoteName(z.highNote)
                << ", sample " << z.sample;
            out << ", volume " << (z.volume < 0 ? "not set" : std::to_string(z.volume));
            out << ", pan " << (z.pan < 0 ? "not set" : std::to_string(z.pan));
            out << ", volume envelope " << (z.volumeEnvelope < 0 ? "off" : std::to_string(z.volumeEnvelope));
            out << ", pan envelope " << (z.panEnvelope < 0 ? "off" : std::to_string(z.panEnvelope));
            out << ", fadeout " << z.fadeout;
            out << ", vibrato rate " << z.vibratoRate << " depth " << z.vibratoDepth << " sweep " << z.vibratoSweep
                << " " << Waveform(z.vibratoWaveform) << "\n";
        }
    }

    out << "Envelopes: " << m.envelopes.size() << "\n";
    for (const EnvelopeInfo& e : m.envelopes) {
        out << "  " << (e.pan ? "pan" : "volume") << " envelope " << e.slot << ":";
        for (size_t k = 0; k < e.points.size(); ++k)
            out << (k ? " +" + std::to_string(e.points[k].first) + "->" : " ") << e.points[k].second;
        if (e.sustain >= 0) out << ", sustain at point " << e.sustain;
        if (e.loopStart >= 0) out << ", loop points " << e.loopStart << " to " << e.loopEnd;
        out << "\n";
    }

    out << "Samples: " << m.samples.size() << "\n";
    for (const SampleDescription& s : m.samples) {
        out << "  sample " << s.number << ": " << s.c4Rate << " Hz, " << s.length << " bytes, "
            << (s.sixteenBit ? "16" : "8") << "-bit, " << Storage(s.packing) << ", loop " << LoopKind(s);
        if (s.loopLength != 0) out << " from " << s.loopStart << " for " << s.loopLength;
        out << ", volume " << s.volume << ", card " << Hex(s.cardAddress, 5) << " bank " << (s.cardAddress >> 18)
            << "\n";
    }

    out << "Card memory: " << m.dramBytes / 1024 << " KB in " << m.bankFill.size() << " banks\n";
    for (size_t b = 0; b < m.bankFill.size(); ++b)
        out << "  bank " << b << ": " << m.bankFill[b] << " of 262144 bytes used\n";
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);  // bytes as Latin-1
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string OrNull(int v) { return v < 0 ? "null" : std::to_string(v); }

template <typename T, typename F>
void JsonArray(std::ostream& out, const std::vector<T>& items, F each) {
    out << "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out << ",";
        each(items[i]);
    }
    out << "]";
}

void PrintJson(const ModuleInfo& m, std::ostream& out) {
    out << "{\"file\":" << JsonString(m.file) << ",\"formatVersion\":" << m.formatVersion;
    out << ",\"song\":{\"speed\":" << m.speed << ",\"bpm\":" << m.bpm << ",\"globalVolume\":" << m.globalVolume
        << ",\"restartPosition\":" << m.restartPosition << ",\"channels\":";
    JsonArray(out, m.channelsOn, [&](const std::pair<int, int>& c) {
        out << "{\"channel\":" << c.first << ",\"pan\":" << c.second << "}";
    });
    out << ",\"orders\":";
    JsonArray(out, m.orders, [&](int o) { out << o; });
    out << "},\"patterns\":";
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
                << ",\"sample\":" << z.sample << ",\"volume\":" << OrNull(z.volume) << ",\"pan\":" << OrNull(z.pan)
                << ",\"volumeEnvelope\":" << OrNull(z.volumeEnvelope) << ",\"panEnvelope\":" << OrNull(z.panEnvelope)
                << ",\"fadeout\":" << z.fadeout << ",\"vibrato\":{\"rate\":" << z.vibratoRate
                << ",\"depth\":" << z.vibratoDepth << ",\"sweep\":" << z.vibratoSweep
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
    out << "}}\n";
}

void Usage(std::ostream& out) {
    out << "Usage: dmdlinfo MODULE [--json]\n"
           "Shows what a DMDL module holds, as the player loads it: song values, patterns,\n"
           "instruments and their zones, envelopes, samples and the card memory they use.\n"
           "  --json   one JSON object instead of text\n"
           "  --help   this text\n"
           "Exit status: 0 loaded, 1 the module cannot be loaded, 2 wrong usage.\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string file;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage(std::cout);
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (!arg.empty() && arg[0] == '-') {
            std::cerr << "dmdlinfo: unknown option " << arg << "\n";
            Usage(std::cerr);
            return 2;
        } else if (file.empty()) {
            file = arg;
        } else {
            std::cerr << "dmdlinfo: one module at a time\n";
            Usage(std::cerr);
            return 2;
        }
    }
    if (file.empty()) {
        Usage(std::cerr);
        return 2;
    }

    platform::Machine machine;
    machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
    player::Player p(machine);
    const player::PlayerError code = p.PlayerLoadFile(file.c_str());
    if (code != player::PlayerOk) {
        std::cerr << LoadMessage(code) << "\n";
        return 1;
    }
    const ModuleInfo info = Collect(p, file);
    p.PlayerShutdown();
    std::ostringstream text;
    if (json) {
        PrintJson(info, text);
    } else {
        PrintText(info, text);
    }
    std::cout << text.str();
    return 0;
}
