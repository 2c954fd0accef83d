#pragma once
// Captures the machine's trace of card register writes and reads it back.
//
//   testsupport::TraceCapture trace;
//   platform::Machine machine(trace.Config());
//   ... run ...
//   for (const testsupport::TraceLine& line : trace.Lines()) ...
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace testsupport {

// One line: "<interrupts since hook> <voice or -> <register> <value>".
struct TraceLine {
    uint64_t interrupt = 0;
    int voice = -1;  // -1 for a global register
    uint8_t reg = 0;
    uint16_t value = 0;
    int width = 8;  // 8 or 16, from the number of hex digits
    bool operator==(const TraceLine&) const = default;
};

std::optional<TraceLine> ParseTraceLine(std::string_view line);
// Every line of a trace; a line that does not parse ends the list.
std::vector<TraceLine> ParseTrace(std::string_view text);

class TraceCapture {
public:
    // The given config with its trace pointing here.
    platform::MachineConfig Config(platform::MachineConfig base = {});
    std::string Text() const { return out_.str(); }
    std::vector<TraceLine> Lines() const { return ParseTrace(out_.str()); }
    void Clear() { out_.str({}); }

private:
    std::ostringstream out_;
};

}  // namespace testsupport
