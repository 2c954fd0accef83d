#pragma once
// The full-screen view: the song, where it is, and every channel; or the pattern
// around the row heard now; or the keys.
#include <array>
#include <cstdint>
#include <string>

#include "dmdl/dmdl.h"
#include "host/dmdl/song.h"

namespace dmdl {

struct View {
    std::string file;   // escaped
    std::string title;  // escaped
    dmdl_facts facts{};
    double rateHz = 0;
    double lengthSeconds = -1;  // of the whole output; -1 for ever
    double passSeconds = -1;    // of the pass heard, when known
    int passes = 1;             // asked for
    int fileNumber = 0, fileCount = 0;
    dmdl_position position{};
    bool havePosition = false;
    const Pattern* pattern = nullptr;  // the one heard, for the pattern view
    double gainDb = 0;
    bool paused = false, looping = false, patternView = false, help = false;
    bool soloPending = false;
    bool keys = true;       // there is a terminal to read them from
    bool clipping = false;  // the line out clipped in the last few seconds
    uint32_t muteMask = 0;
    int firstChannel = 0;  // the first channel shown, from 0
    std::string notice;
};

// The whole screen for a terminal of columns x rows, in plain ANSI.
std::string DrawScreen(const View& view, int columns, int rows);
// "C-4", "C#4", "===" (key off), "..." (none).
std::string NoteName(uint8_t note);
// A cell the way trackers show it: note, instrument, volume, both effects.
std::string CellText(const uint8_t* cell);

}  // namespace dmdl
