#pragma once
// A machine whose program has shrunk its memory block (as the host program does
// first), with the card's register writes traced, and a player on it.
//
//   testsupport::PlayerRig rig;                  // default machine
//   rig.player.PlayerLoadFile(file.c_str());
//   auto writes = testsupport::ParseTrace(rig.trace.str());
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "player/player.h"
#include "tests/support/trace_capture.h"

namespace testsupport {

struct PlayerRig {
    explicit PlayerRig(platform::MachineConfig config = {})
        : machine(Traced(config, &trace)), player(machine) {
        machine.dos().Resize(machine.dos().PspSegment(), player::kProgramParagraphs);
    }
    static platform::MachineConfig Traced(platform::MachineConfig config, std::ostream* out) {
        config.trace = out;
        return config;
    }
    // Clears the trace written so far.
    void ClearTrace() {
        trace.str("");
        trace.clear();
    }

    std::ostringstream trace;
    platform::Machine machine;
    player::Player player;
};

// A register write as a test expects it, without the interrupt count.
struct Write {
    int voice;
    int reg;
    int value;
    int width = 8;
    bool operator==(const Write&) const = default;
};

inline std::vector<Write> Writes(const std::vector<TraceLine>& lines) {
    std::vector<Write> out;
    for (const TraceLine& l : lines) out.push_back({l.voice, l.reg, l.value, l.width});
    return out;
}

inline std::ostream& operator<<(std::ostream& os, const Write& w) {
    return os << "{voice " << w.voice << ", reg 0x" << std::hex << w.reg << ", value 0x" << w.value
              << std::dec << ", " << w.width << " bit}";
}

}  // namespace testsupport
