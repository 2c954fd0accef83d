/*
 * Turns the outcome of a module load into plain sentences for a user. One function checks the path
 * itself through the system, before or apart from the player; another maps the loader's fault,
 * with its numbers, to a sentence; the last two read a player that already holds a module, for its
 * warnings and its title. The sentences are mostly built by one small printf-style helper. Nothing
 * here keeps state between calls, and an empty string or list means there is nothing to report.
 */
#include "lib/load_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "player/module/module_state.h"
#include "tools/common/text.h"

namespace libdmdl {

namespace {

// Indexed by the chunk number in the load report, so the order must match the loader's slots. If
// ChunkSlots grows without a new entry here, the last elements are null and building a string from
// them is undefined.
constexpr const char* kChunkNames[player::ChunkSlots] = {"IN", "PA", "TR", "IS", "SA",
                                                         "ME", "PN", "II", "VE", "PE"};

// A chunk number outside the table gives "?" rather than reading past its end.
std::string ChunkName(uint8_t chunk) { return chunk < player::ChunkSlots ? kChunkNames[chunk] : "?"; }

// Arguments go straight to snprintf, so a std::string must be passed as c_str() and each type must
// match its conversion.
template <typename... Args>
std::string Format(const char* format, Args... args) {
    // Text beyond 255 characters is cut off silently, so a longer message has to be joined from
    // several calls.
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Under a BadRecord fault the report's second number is itself a code for the kind of flaw, the
// first is the record and the third the value out of range.
std::string RecordText(const player::LoadReport& r) {
    const std::string chunk = ChunkName(r.chunk);
    switch (player::RecordFlaw(r.b)) {
        case player::RecordFlaw::NumberZero:
            return Format("record %u of the %s chunk has number 0", r.a, chunk.c_str());
        case player::RecordFlaw::TooManyZones:
            return Format("instrument record %u has %u zones (at most 16)", r.a, r.c);
        case player::RecordFlaw::TooManyChannels:
            return Format("pattern record %u has %u channels (at most 32)", r.a, r.c);
        case player::RecordFlaw::SlotTooHigh:
            return Format("record %u of the %s chunk names envelope slot %u (at most 63)", r.a, chunk.c_str(),
                          r.c);
        case player::RecordFlaw::None: break;
    }
    // Reached for None and for a flaw value without a case above, so a new kind of flaw still
    // names its record and chunk.
    return Format("record %u of the %s chunk is not valid", r.a, chunk.c_str());
}

}  // namespace

std::string ModuleFileProblem(const std::string& path) {
    // O_NONBLOCK lets a FIFO without a writer open at once instead of waiting; the check on the
    // file type below then turns it down.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat info;
    std::string problem;
    if (::fstat(fd, &info) != 0) {
        // Copied into the string before close, which may change errno.
        problem = std::strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        // Opening a directory read-only succeeds, so no errno is set and the system's wording is
        // fetched by its code.
        problem = std::strerror(EISDIR);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
    }
    ::close(fd);
    return problem;
}

std::string LoadFailureText(player::PlayerError code, const player::LoadReport& r) {
    using player::LoadFault;
    const std::string chunk = ChunkName(r.chunk);
    // The report's numbers change meaning with the fault, so each case picks its own arguments and
    // their order; RecordsCut, for one, prints the second before the first.
    switch (r.fault) {
        case LoadFault::WorkMemory:
            return Format("not enough conventional memory: %u bytes needed, %u free", r.a, r.b);
        case LoadFault::NoCard: return "no GF1 sound card answers";
        case LoadFault::NoEms: return "expanded memory (EMS 4.0 or later) is needed";
        case LoadFault::EmsFull:
            // Zero means no single pattern is to blame. Otherwise the number is one above the
            // pattern's, so 1 stands for pattern 0.
            if (r.a == 0) return Format("expanded memory full: %u bytes needed", r.b);
            return Format("expanded memory full: pattern %u does not fit (the patterns need %u bytes)",
                          r.a - 1, r.b);
        case LoadFault::CannotOpen: return "the file cannot be opened";
        case LoadFault::ReadFailed:
            if (r.chunk != player::kNoChunk)
                return Format("read error in the %s chunk at byte %u", chunk.c_str(), r.a);
            return "read error";
        case LoadFault::NotDmdl: return "not a DMDL module";
        case LoadFault::Version: return Format("format version %u is not supported (only 0 and 1 are)", r.a);
        case LoadFault::ChunkCut: return Format("the %s chunk is cut short at byte %u", chunk.c_str(), r.a);
        case LoadFault::ChunkTooLong:
            return Format("the %s chunk is %u bytes long, more than the 65536 the player reads",
                          chunk.c_str(), r.a);
        case LoadFault::RecordsCut:
            return Format("the %s chunk ends inside record %u of the %u its count gives", chunk.c_str(), r.b,
                          r.a);
        case LoadFault::BadRecord: return RecordText(r);
        case LoadFault::CountZero:
            return Format("the %s chunk's record count is 0, yet it holds records", chunk.c_str());
        case LoadFault::TooManyPatterns:
            return "the PA chunk's count of 0 means 256 patterns, one more than the player holds";
        case LoadFault::NoTracks: return "the module has patterns (PA) but no TR chunk with their tracks";
        case LoadFault::NoSampleData:
            return "the module has sample headers (IS) but no SA chunk with their data";
        case LoadFault::TrackTooLong: return Format("track %u is %u bytes long (at most %u)", r.a, r.b, r.c);
        case LoadFault::TrackCut: return Format("track %u ends inside a cell", r.a);
        case LoadFault::CardFull: {
            // A sample lies inside one bank of 262144 bytes, takes an even number of
            // bytes and never fills its bank to the last byte: a bank with F bytes
            // free takes a sample of at most F - 1 bytes, rounded down to even.
            constexpr uint32_t kBank = 0x40000, kLargest = kBank - 2;
            // With 101 bytes free this gives 100, with 100 free it gives 98. The test for 2 keeps
            // a free count of 0 from wrapping round to a huge number.
            const uint32_t takes = r.c >= 2 ? (r.c - 1) & ~1u : 0;
            const std::string all = Format(" (all samples need %u of the card's %u bytes)", r.d, r.e);
            // A sample over 262142 bytes fits no bank, even an empty one, so the free space is
            // left out of the message.
            if (r.b > kLargest)
                return Format("card memory full: sample %u needs %u bytes, more than a bank of %u bytes can "
                              "take (a sample lies in one bank and takes at most %u)",
                              r.a, r.b, kBank, kLargest) +
                       all;
            return Format(
                       "card memory full: sample %u needs %u bytes, but the bank with the most room has %u "
                       "bytes free and takes at most %u (a sample never fills a bank to its last byte)",
                       r.a, r.b, r.c, takes) +
                   all;
        }
        case LoadFault::SampleCut: return Format("the packed data of sample %u is cut short or damaged", r.a);
        case LoadFault::SampleUnreadable: return Format("read error in the data of sample %u", r.a);
        case LoadFault::None: break;
    }
    // Only reached when the report names no fault, or one without a case above.
    switch (code) {
        case player::PlayerOk: return "";
        case player::PlayerSoundDevice: return "no sound card";
        case player::PlayerMemory: return "not enough memory";
        default: return "cannot be loaded";
    }
}

std::vector<std::string> LoadWarnings(player::Player& p) {
    std::vector<std::string> out;
    const player::ModuleState& m = p.module;
    // Tables count samples from 0, while the messages number them from 1, as instrument zones do.
    for (int i = 0; i < 255; ++i) {
        const uint32_t missing = m.loadReport.sampleBytesMissing[size_t(i)];
        if (missing != 0)
            out.push_back(
                Format("sample %d: %u bytes of its data are missing from the file, played as silence", i + 1,
                       missing));
    }
    for (int i = 0; i < 255; ++i) {
        const player::SampleInfo& s = m.sampleTable[size_t(i)];
        // Widened to 64 bits before adding, so a large start and length cannot wrap and pass for a
        // short loop.
        const uint64_t loopEnd = uint64_t(s.loopStart()) + s.loopLength();
        // Skips empty samples, loops under 2 bytes and loops that stop before the sample's end.
        // The last test keeps the played length at 1 or more, so the division below is never by
        // zero.
        if (s.length() == 0 || s.loopLength() < 2 || loopEnd < s.length() || s.loopStart() + 1 >= s.length())
            continue;
        // The card's loop then ends at the sample's last byte, not one past it.
        const uint32_t played = s.length() - 1 - s.loopStart();
        // A shorter loop repeats faster, which raises the pitch. For a sample of 101 bytes looping
        // from 50 for 51, 50 bytes are played, and 51/50 comes to 34.3 cents.
        const double cents = 1200.0 * std::log2(double(s.loopLength()) / played);
        out.push_back(Format(
            "sample %d: its loop (from %u for %u bytes) reaches the sample's end, so it plays %u bytes: the note is "
            "sharp by %u/%u (%.1f cents)",
            i + 1, s.loopStart(), s.loopLength(), played, s.loopLength(), played, cents));
    }
    player::SongHeader& song = p.module.songHeader;
    // Reports by position, so a missing pattern named twice in the list gives two warnings.
    for (int i = 0; i < song.orderCount(); ++i) {
        if (song.order(i) >= p.store.patternCount)
            out.push_back(Format("order position %d names pattern %d, which the module does not have", i,
                                 song.order(i)));
    }
    platform::Memory& mem = p.machine.memory();
    // Instrument records are read from the emulated machine's memory, where they lie one after
    // another from the start of the work block.
    for (int i = 0; i < player::InstrumentLayout::kInstruments; ++i) {
        const uint32_t record =
            platform::Linear(p.WorkBlock, 0) + uint32_t(i) * player::InstrumentLayout::kBytes;
        for (int z = 0; z < player::InstrumentLayout::kZoneCount; ++z) {
            const uint8_t sample = mem.Read8(record + player::InstrumentLayout::kZones +
                                             uint32_t(z) * player::InstrumentZoneLayout::kBytes +
                                             player::InstrumentZoneLayout::kSample);
            // Sample 0 marks a zone without a sample and must be tested first, since subtracting 1
            // from it would index far outside the table.
            if (sample != 0 && m.sampleTable[sample - 1u].length() == 0)
                out.push_back(Format("instrument %d zone %d names sample %d, which the module does not have",
                                     i + 1, z, sample));
        }
    }
    return out;
}

std::string SongTitle(const player::Player& p) {
    const auto& bytes = p.module.songHeader.bytes;
    // The title ends at the first zero byte or where the order count begins, so a title that fills
    // its field needs no terminator.
    size_t end = 0;
    while (end < size_t(player::SongHeader::kOrderCount) && bytes[end] != 0) ++end;
    std::string raw(reinterpret_cast<const char*>(bytes.data()), end);
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    // Control bytes stay, to be shown escaped.
    return tools::Cp437Text(raw);
}

}  // namespace libdmdl
