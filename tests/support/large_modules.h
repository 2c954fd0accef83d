#pragma once
// The largest module the format and the loader take, and a song that keeps all 32
// channels sounding: for the speed benchmarks and the suites that check them.
#include "tools/modulewriter/module_builder.h"

namespace testsupport {

using modulewriter::Bytes;

// 255 patterns of 64 rows, each channel its own track with a cell on every row;
// 255 instruments with as many zones as the II chunk's 64 KB hold (236 of 16, the
// rest 15); 64 volume and 64 pan envelopes; 255 packed samples of 4094 bytes, 64 to
// a bank, filling the card's 1 MB but for 2 KB.
struct MaximalParts {
    bool patterns = true;
    bool instruments = true;
    bool samples = true;
};
Bytes MaximalModule(MaximalParts parts = {});
constexpr int kMaximalSampleBytes = 4094;

// 32 channels, each holding a looping sample from the first row on, with vibrato,
// volume slides and envelopes running, so every voice sounds and every tick works.
Bytes BusyModule();

}  // namespace testsupport
