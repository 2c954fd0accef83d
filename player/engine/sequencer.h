#pragma once
// The song sequencer: row and tick work of each song tick, the cells of the
// current pattern, zone selection and note starts, and the order list.
#include <array>
#include <cstdint>

#include "player/module/module_state.h"

namespace player {

class Player;

// One channel's cell of a pattern row, as the pattern store holds it.
struct Cell {
    uint8_t note = 0;        // 0 none, 1..120 a note, 255 key off
    uint8_t instrument = 0;  // 0 none
    uint8_t volume = 0;      // 0 none, else channel volume + 1
    uint8_t effects = 0;     // bits 0-3 column 1, bits 4-7 column 2
    uint8_t param1 = 0;
    uint8_t param2 = 0;
};

constexpr uint8_t KeyOff = 255;
constexpr uint8_t HighestNote = 120;
constexpr uint8_t NoSample = 255;  // sampleIndex of a zone whose sample is 0

// The keys of an instrument's zones that the selection looks at.
struct ZoneKeys {
    std::array<uint8_t, 16> sample{};
    std::array<uint8_t, 16> highNote{};
};

// The zone that plays a note (0, 1..120 or key off) of an instrument. A note above
// every zone plays the sampled zone that reaches highest.
constexpr int SelectZone(const ZoneKeys& keys, uint8_t note) {
    if (note == 0 || note == KeyOff || keys.sample[0] == 0) return 0;
    for (int z = 0; z < 16; ++z) {
        if (keys.highNote[z] >= note - 1) return z;
    }
    int top = 0;
    for (int z = 1; z < 16; ++z) {
        if (keys.sample[z] != 0 && keys.highNote[z] > keys.highNote[top]) top = z;
    }
    return top;
}

// Growth of the automatic vibrato's amplitude per song tick.
constexpr uint8_t AutoVibSweepStep(uint8_t sweep) { return uint8_t(255 / (sweep == 255 ? 255 : sweep + 1)); }

// The order position after pos: past the end the song goes on at the restart
// position, or at 0 when that lies past the end too (or the list is empty).
constexpr uint8_t FollowingOrder(uint8_t pos, uint8_t orderCount, uint8_t restartPosition) {
    pos = uint8_t(pos + 1);
    if (pos >= orderCount) pos = restartPosition;
    if (pos >= orderCount) pos = 0;
    return pos;
}

void ReadCell(Player& p, uint8_t channel, const Cell& cell);
void TriggerNote(Player& p, uint8_t channel);
void NextOrder(Player& p);

// The cell of a row of the mapped current pattern; rows beyond its last row and
// patterns the module does not have give empty cells.
Cell CurrentPatternCell(Player& p, uint8_t row, uint8_t channel);
// The SampleTable entry of a channel's sampleIndex; NoSample gives an empty sample.
const SampleInfo& ChannelSample(const Player& p, uint8_t sampleIndex);

}  // namespace player
