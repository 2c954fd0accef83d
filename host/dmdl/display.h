#pragma once
// The full-screen view: the song, where it is, and every channel; or the pattern
// around the row heard now; or the keys.
#include <string>

#include "host/dmdl/session.h"

namespace dmdl {

struct View {
    std::string file;
    const SongPlan* plan = nullptr;
    double rateHz = 0;
    int fileNumber = 0, fileCount = 0;
    player::PlayerSnapshot snapshot;
    bool haveSnapshot = false;
    double frame = 0;        // the card frame heard now
    double levelFrames = 0;  // the frames the levels were summed over
    double gainDb = 0;
    bool paused = false, looping = false, patternView = false, help = false;
    bool soloPending = false;
    bool keys = true;        // there is a terminal to read them from
    bool saturated = false;  // the line out has clipped
    uint32_t muteMask = 0;
    std::string notice;
};

// The whole screen for a terminal of columns x rows, in plain ANSI.
std::string DrawScreen(const View& view, int columns, int rows);
// "C-4", "C#4", "===" (key off), "..." (none).
std::string NoteName(uint8_t note);
// A cell the way trackers show it: note, instrument, volume, both effects.
std::string CellText(const std::array<uint8_t, 6>& cell);

}  // namespace dmdl
