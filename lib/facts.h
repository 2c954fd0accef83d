#pragma once
// What a module holds as the player loaded it, read back once after the load
// (before the song plays and changes the song header's live values), and what
// the API tells of it: the facts, the order list, the cells of its patterns,
// where order positions start, and the whole as dmdlinfo's JSON.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dmdl/dmdl.h"
#include "player/player.h"
#include "player/snapshot.h"

namespace libdmdl {

class Song;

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

// The first pass's length, as the JSON gives it.
struct LengthFacts {
    bool known = false;
    bool loops = false;
    double seconds = 0;
    uint64_t frames = 0;  // at the card's rate
    double rateHz = 0;
    int loopOrder = -1;
};

ModuleInfo Collect(player::Player& p, const std::string& file);

// "plays 1:02.77, then loops to order 0" or "does not loop within 24:00:00".
std::string DescribeLength(const LengthFacts& length);

int OrderCount(Song& song);
dmdl_facts Facts(Song& song);
size_t Orders(Song& song, uint8_t* out, size_t room);
int PatternCells(Song& song, int pattern, uint8_t* out, size_t size);
dmdl_status FindOrderStart(Song& song, int order, uint64_t from, uint64_t* frame);
size_t OrderStarts(Song& song, dmdl_order_start* out, size_t room);
// A module that did not open: {"file":…,"error":…}.
std::string InfoJson(Song& song);
// The same as dmdlinfo's text, lines of UTF-8 with nothing escaped.
std::string InfoText(Song& song);

}  // namespace libdmdl
