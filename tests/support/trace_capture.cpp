/*
 * Turns trace text back into TraceLine values and points a machine config at the stream that
 * collects the text. ParseTrace cuts the text at newlines and passes each piece to ParseTraceLine,
 * which splits it into four fields and rejects the line if one of them is malformed. The config
 * holds a pointer to the capture's own stream, so the capture must outlive whatever writes through
 * it.
 */
#include "tests/support/trace_capture.h"

#include <charconv>

namespace testsupport {

namespace {

// Splits a line at single blanks; false unless there are exactly four fields.
bool SplitFields(std::string_view line, std::string_view (&fields)[4]) {
    for (int i = 0; i < 4; i++) {
        size_t blank = line.find(' ');
        // The first three fields must be followed by a blank and the fourth must not, so three or
        // five fields both fail.
        if ((blank == std::string_view::npos) != (i == 3)) return false;
        fields[i] = line.substr(0, blank);
        if (i < 3) line = line.substr(blank + 1);
    }
    return true;
}

template <typename T>
bool ParseNumber(std::string_view text, int base, T* value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    // from_chars stops at the first character it cannot use, so without the end check "12x" would
    // pass as 12.
    return error == std::errc{} && end == text.data() + text.size();
}

bool IsUpperHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

std::optional<TraceLine> ParseTraceLine(std::string_view line) {
    TraceLine parsed;
    std::string_view fields[4];
    if (!SplitFields(line, fields)) return std::nullopt;
    auto [interrupt, voice, reg, value] = fields;
    if (!ParseNumber(interrupt, 10, &parsed.interrupt)) return std::nullopt;
    if (voice == "-") {
        // A number that parses as negative is refused below, so -1 can come from the dash alone.
        parsed.voice = -1;
    } else if (!ParseNumber(voice, 10, &parsed.voice) || parsed.voice < 0) {
        return std::nullopt;
    }
    if (reg.size() != 2 || !IsUpperHex(reg) || !ParseNumber(reg, 16, &parsed.reg)) return std::nullopt;
    if ((value.size() != 2 && value.size() != 4) || !IsUpperHex(value)) return std::nullopt;
    if (!ParseNumber(value, 16, &parsed.value)) return std::nullopt;
    parsed.width = value.size() == 4 ? 16 : 8;
    return parsed;
}

std::vector<TraceLine> ParseTrace(std::string_view text) {
    std::vector<TraceLine> lines;
    while (!text.empty()) {
        size_t newline = text.find('\n');
        std::optional<TraceLine> line = ParseTraceLine(text.substr(0, newline));
        if (!line) break;
        lines.push_back(*line);
        // Without the npos case a last line with no newline would wrap newline + 1 to 0 and be
        // parsed forever.
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    }
    return lines;
}

platform::MachineConfig TraceCapture::Config(platform::MachineConfig base) {
    base.trace = &out_;
    return base;
}

}  // namespace testsupport
