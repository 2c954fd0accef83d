// dmdlinfo [--json] MODULE: what a module holds, as the player loads it. The module
// goes through the player's own loader on a default virtual PC; the tables are read
// back afterwards. A module that does not load is explained: the system's reason
// for the file, or the loader's own note.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dmdl_version.h"
#include "platform/machine.h"
#include "player/card/card_state.h"
#include "player/patternstore/pattern_store.h"
#include "player/player.h"
#include "tools/common/exit_status.h"
#include "tools/common/load_error.h"
#include "tools/common/options.h"
#include "tools/common/song_length.h"
#include "tools/common/text.h"

namespace {

constexpr char kTool[] = "dmdlinfo";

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
    std::string file;   // UTF-8
    std::string title;  // UTF-8, "" when the header holds none
    std::optional<tools::SongLength> length;
    std::vector<std::string> warnings;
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
    m.title = tools::SongTitle(p);
    m.warnings = tools::LoadWarnings(p);
    m.formatVersion = p.module.formatVersion;
    m.speed = song.speed();
    m.bpm = song.bpm();
    m.globalVolume = song.globalVolume();
    m.restartPosition = song.restartPosition();
    // Channels are numbered from 1, as everywhere the user sees them.
    for (int c = 0; c < 32; ++c)
        if (!(song.channelSetting(c) & 0x80)) m.channelsOn.push_back({c + 1, song.channelSetting(c) & 0x7F});
    for (int i = 0; i < song.orderCount(); ++i) m.orders.push_back(song.order(i));

    for (int k = 0; k < p.store.patternCount; ++k) {
        player::MapPattern(p, uint8_t(k), player::Window::Load);
        PatternInfo info;
        info.rows = p.store.mappedRows;
        const uint32_t base = platform::Linear(p.store.loadWindow.segment, p.store.loadWindow.offset);
        for (int c = 0; c < 32; ++c) {
            for (int r = 0; r < info.rows; ++r) {
                if (mem.Read8(base + uint32_t(r) * player::PatternStore::kRowBytes +
                              uint32_t(c) * player::kCellBytes) != 0) {
                    info.noteChannels.push_back(c + 1);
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
        mem.ReadBlock(platform::Linear(p.WorkBlock, 0) + uint32_t(i) * player::InstrumentLayout::kBytes,
                      record, sizeof record);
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
        in.name = tools::Cp437Text(name);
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

std::string Hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

std::string LengthText(const ModuleInfo& m) {
    return m.length ? tools::DescribeLength(*m.length) : "not known";
}

void PrintText(const ModuleInfo& m, std::ostream& out) {
    out << "Module " << tools::EscapeControls(m.file) << "\n";
    if (!m.title.empty()) out << "Title: " << tools::EscapeControls(m.title) << "\n";
    out << "Format version " << m.formatVersion << "\n";
    out << "Length: " << LengthText(m) << "\n";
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
        out << "  instrument " << in.number << " \"" << tools::EscapeControls(in.name) << "\"\n";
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
        out << ", volume " << s.volume << ", card " << Hex(s.cardAddress, 5) << " bank "
            << (s.cardAddress >> 18) << "\n";
    }

    out << "Card memory: " << m.dramBytes / 1024 << " KB in " << m.bankFill.size() << " banks\n";
    for (size_t b = 0; b < m.bankFill.size(); ++b)
        out << "  bank " << b << ": " << m.bankFill[b] << " of 262144 bytes used\n";

    out << "Warnings: " << (m.warnings.empty() ? "none" : std::to_string(m.warnings.size())) << "\n";
    for (const std::string& w : m.warnings) out << "  " << w << "\n";
}

using tools::JsonString;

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
    out << "{\"file\":" << JsonString(m.file);
    out << ",\"title\":" << (m.title.empty() ? "null" : JsonString(m.title));
    out << ",\"formatVersion\":" << m.formatVersion;
    out << ",\"length\":";
    if (!m.length) {
        out << "null";
    } else if (m.length->loops) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", m.length->seconds);
        out << "{\"loops\":true,\"seconds\":" << seconds << ",\"frames\":" << m.length->frames
            << ",\"loopOrder\":" << int(m.length->loopOrder) << ",\"text\":" << JsonString(LengthText(m))
            << "}";
    } else {
        out << "{\"loops\":false,\"withinSeconds\":" << tools::kLongestPassSeconds
            << ",\"text\":" << JsonString(LengthText(m)) << "}";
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
    out << "}\n";
}

void Usage(std::ostream& out) {
    out << "Usage: dmdlinfo [--json] MODULE\n"
           "Shows what a DMDL module holds, as the player loads it: the title, song values and\n"
           "length, patterns, instruments and their zones, envelopes, samples, the card memory\n"
           "they use, and warnings about what plays otherwise than the file reads.\n"
           "MODULE - reads the module from standard input.\n"
           "\n"
           "  --json      one JSON object instead of text (default: text)\n"
           "  --help, -h  this text\n"
           "  --version   the program's version\n"
           "  --          ends the options (for a MODULE that starts with -)\n"
           "\n"
           "Exit status: 0 loaded, 1 the module cannot be loaded or the output cannot be\n"
           "written, 2 wrong usage.\n";
}

int UsageError(const std::string& message) {
    std::cerr << kTool << ": " << message << "\n";
    Usage(std::cerr);
    return tools::kExitUsage;
}

// Writes all of text to standard output; false with errno set when any of it failed.
bool WriteOut(const std::string& text) {
    const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    const bool flushed = std::fflush(stdout) == 0;
    return written == text.size() && flushed && !std::ferror(stdout);
}

// Standard input copied into a file of its own, so that the player can seek in it and
// the song's length can load it again. Returns the path, or "" with errno set.
std::string SpoolStandardInput() {
    const int fd = ::memfd_create("dmdlinfo-stdin", MFD_CLOEXEC);
    if (fd < 0) return "";
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            errno = e;
            return "";
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer + done, size_t(n - done));
            if (w < 0) {
                const int e = errno;
                ::close(fd);
                errno = e;
                return "";
            }
            done += w;
        }
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

// The module as messages name it, and as the JSON's "file" gives it.
struct ModuleName {
    std::string shown;  // UTF-8; "standard input" for -
    std::string json;   // UTF-8; "-" for -
};

// The failure as the user sees it: on stderr, and with --json also on stdout.
int Fail(const ModuleName& name, const std::string& reason, bool json) {
    std::cerr << kTool << ": " << tools::EscapeControls(name.shown) << ": " << reason << "\n";
    if (json) {
        (void)WriteOut("{\"file\":" + JsonString(name.json) + ",\"error\":" + JsonString(reason) + "}\n");
    }
    return tools::kExitFailed;
}

int WriteFailed(const std::string& who) {
    const int e = errno;
    std::cerr << kTool << ": " << who << "cannot write to standard output: " << std::strerror(e) << "\n";
    return tools::kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> file;
    bool json = false;
    tools::ArgReader args(argc, argv);
    while (!args.Done()) {
        const std::string arg = args.Next();
        if (!args.IsOption()) {
            if (file) return UsageError("one module at a time");
            file = arg;
            continue;
        }
        if (args.HasInlineValue()) return UsageError("option " + arg + " takes no value");
        if (arg == "--help" || arg == "-h") {
            Usage(std::cout);
            return WriteOut("") ? tools::kExitOk : WriteFailed("");
        }
        if (arg == "--version") {
            std::cout << kTool << " " << dmdl::kVersion << "\n";
            return WriteOut("") ? tools::kExitOk : WriteFailed("");
        }
        if (arg == "--json") {
            json = true;
        } else {
            return UsageError("unknown option " + tools::EscapeControls(tools::FileNameText(arg)));
        }
    }
    if (!file) return UsageError("no module given");

    const bool fromStdin = *file == "-";
    // File names are bytes; they are shown as UTF-8.
    const ModuleName name = fromStdin ? ModuleName{"standard input", "-"}
                                      : ModuleName{tools::FileNameText(*file), tools::FileNameText(*file)};
    std::string path = *file;
    if (fromStdin) {
        path = SpoolStandardInput();
        if (path.empty()) return Fail(name, std::strerror(errno), json);
    } else if (const std::string problem = tools::ModuleFileProblem(path); !problem.empty()) {
        return Fail(name, problem, json);
    }

    const platform::MachineConfig config{};
    ModuleInfo info;
    {
        platform::Machine machine(config);
        machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
        player::Player p(machine);
        const player::PlayerError code = p.PlayerLoadFile(path.c_str());
        if (code != player::PlayerOk)
            return Fail(name, tools::LoadFailureText(code, p.module.loadReport), json);
        info = Collect(p, name.json);
        p.PlayerShutdown();
    }
    info.length = tools::ComputeSongLength(path, config);

    std::ostringstream text;
    if (json) {
        PrintJson(info, text);
    } else {
        PrintText(info, text);
    }
    if (!WriteOut(text.str())) return WriteFailed(tools::EscapeControls(name.shown) + ": ");
    return tools::kExitOk;
}
