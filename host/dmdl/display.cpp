#include "host/dmdl/display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tools/common/text.h"

namespace dmdl {

namespace {

constexpr char kNames[12][3] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};

std::string Time(double seconds) {
    const long s = std::max(0L, long(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// At most columns characters, cut between UTF-8 sequences.
std::string Fit(std::string text, int columns) {
    if (columns <= 0) return "";
    int shown = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (shown++ == columns) {
            text.resize(i);
            break;
        }
    }
    return text;
}

std::string Bar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int full = int(std::lround(fraction * width));
    return std::string(size_t(full), '#') + std::string(size_t(std::max(0, width - full)), '-');
}

// A level meter: the voice's mean absolute output over the display frame, on a
// scale of decibels from -48 to 0.
std::string Meter(uint64_t level, double frames, int width) {
    if (width <= 0) return "";
    double fill = 0;
    if (level > 0 && frames > 0) {
        const double mean = double(level) / frames / 32768.0;
        fill = std::clamp((20 * std::log10(mean) + 48) / 48, 0.0, 1.0);
    }
    const int n = int(std::lround(fill * width));
    return std::string(size_t(n), '|') + std::string(size_t(width - n), ' ');
}

const char* kHelp[] = {
    "space      pause / resume",
    "left/right seek 10 s back / forward",
    "up/down    previous / next order position",
    "n / b      next / previous file",
    "+ / -      gain up / down 1 dB",
    "1-9, 0     mute / unmute channel 1-10",
    "s then 1-0 solo a channel (again: all back)",
    "l          loop this song on / off",
    "p          pattern view on / off",
    "?          this help",
    "q / Esc    quit",
};

// The song's title as the tools show it: code page 437, controls escaped.
std::string Title(std::string raw) {
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    return tools::EscapeControls(tools::Cp437Text(raw));
}

}  // namespace

std::string NoteName(uint8_t note) {
    if (note == 255) return "===";
    if (note == 0 || note > 120) return "...";
    const int n = note - 1;
    return std::string(kNames[n % 12]) + char('0' + n / 12);
}

std::string CellText(const std::array<uint8_t, 6>& c) {
    char text[32];
    char instrument[4] = "..", volume[4] = "..";
    if (c[1] != 0) std::snprintf(instrument, sizeof instrument, "%02X", c[1]);
    if (c[2] != 0) std::snprintf(volume, sizeof volume, "%02X", unsigned(c[2] - 1));
    auto effect = [](int number, uint8_t param, char* out) {
        if (number == 0 && param == 0) {
            std::snprintf(out, 4, "...");
        } else {
            std::snprintf(out, 4, "%X%02X", unsigned(number), unsigned(param));
        }
    };
    char e1[4], e2[4];
    effect(c[3] & 0x0F, c[4], e1);
    effect(c[3] >> 4, c[5], e2);
    std::snprintf(text, sizeof text, "%s %s %s %s %s", NoteName(c[0]).c_str(), instrument, volume, e1, e2);
    return text;
}

std::string DrawScreen(const View& v, int columns, int rows) {
    std::vector<std::string> lines;
    const SongPlan& plan = *v.plan;
    const player::PlayerSnapshot& s = v.snapshot;
    char line[512];

    std::snprintf(line, sizeof line, "dmdl  %s  [%d/%d]", v.file.c_str(), v.fileNumber, v.fileCount);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "\"%s\"  format %d  %d channels  %.0f Hz",
                  Title(plan.facts.title).c_str(), plan.facts.formatVersion, plan.facts.channels, v.rateHz);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "order %3d/%-3d pattern %3d  row %3d   speed %2d  bpm %3d",
                  s.orderPosition, std::max<int>(1, s.orderCount), s.pattern, s.row, s.speed, s.bpm);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "gain %+.0f dB%s%s%s", v.gainDb, v.saturated ? " (clips)" : "",
                  v.paused ? "   PAUSED" : "", v.looping ? "   LOOP" : "");
    const std::string state = line;
    const double total = plan.endFrame / v.rateHz;
    const double elapsed = v.frame / v.rateHz;
    const std::string times = Time(elapsed) + " / " + Time(total) + " ";
    lines.push_back(times + "[" +
                    Bar(total > 0 ? elapsed / total : 0, std::max(0, columns - int(times.size()) - 2)) + "]");
    lines.push_back(state);

    const int channels = std::max<int>(1, plan.facts.channels);
    const int fixed = int(lines.size()) + 2;  // the notice and the key line
    if (v.help) {
        for (const char* h : kHelp) lines.push_back(std::string("  ") + h);
    } else if (v.patternView && s.pattern < plan.patterns.size()) {
        const player::PatternCells& p = plan.patterns[s.pattern];
        const int height = std::max(1, rows - fixed);
        const int cellWidth = 16;
        const int shown = std::clamp((columns - 5) / cellWidth, 1, channels);
        std::snprintf(line, sizeof line, "pattern %d, %d rows", s.pattern, p.rows);
        lines.push_back(line);
        for (int r = s.row - (height - 2) / 2, n = 0; n < height - 1; ++r, ++n) {
            if (r < 0 || r >= p.rows) {
                lines.push_back("");
                continue;
            }
            std::string text;
            std::snprintf(line, sizeof line, "%3d ", r);
            text = line;
            for (int c = 0; c < shown; ++c) text += "|" + CellText(p.cells[size_t(r * 32 + c)]) + " ";
            text = Fit(text, columns);
            if (r == s.row)
                text = "\x1b[7m" + text + std::string(size_t(columns - int(text.size())), ' ') + "\x1b[0m";
            lines.push_back(text);
        }
    } else {
        lines.push_back(" ch note ins vol level");
        const double frames = v.levelFrames;
        const int room = std::max(0, rows - fixed - 1);
        for (int c = 0; c < channels && c < room; ++c) {
            const player::ChannelSnapshot& ch = s.channels[size_t(c)];
            const bool muted = (v.muteMask >> c) & 1;
            std::snprintf(line, sizeof line, " %2d %s  %02X  %3d ", c + 1, NoteName(ch.note).c_str(),
                          ch.instrument, ch.volume);
            std::string text = line;
            text += "[" + Meter(ch.level, frames, std::max(0, columns - int(text.size()) - 10)) + "]";
            text += muted ? " muted" : "";
            lines.push_back(Fit(text, columns));
        }
    }

    while (int(lines.size()) < rows - 2) lines.push_back("");
    lines.resize(size_t(std::max(0, rows - 2)));
    lines.push_back(v.notice);
    lines.push_back(!v.keys         ? "no keys: no terminal to read them from"
                    : v.soloPending ? "solo which channel? (1-9, 0)"
                                    : "? help  q quit");

    std::string out = "\x1b[H";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        // Highlighted lines carry their own escapes and width.
        out += l.find("\x1b[") != std::string::npos ? l : Fit(l, columns);
        out += "\x1b[K";
        if (i + 1 < lines.size()) out += "\r\n";
    }
    return out;
}

}  // namespace dmdl
