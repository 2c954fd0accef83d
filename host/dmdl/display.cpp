/*
 * Builds one whole terminal frame as a string from a View; it touches no terminal and keeps
 * nothing between calls. DrawScreen first collects plain lines: five about the song, then the
 * keys, the pattern or the channels, in that order of preference. It then brings the list to rows
 * - 2 lines, adds the notice and the key line, and joins them with cursor codes, cutting lines
 * that carry no codes of their own to the columns. CellText and NoteName turn pattern bytes into
 * text for the pattern view, and the channel list uses NoteName too.
 */
#include "host/dmdl/display.h"

#include "tools/common/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace dmdl {

namespace {

constexpr char kNames[12][3] = {"C-", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-"};

// Cuts to whole seconds and shows negative times as 0:00: 125.9 becomes 125, so 2:05. Minutes run
// on past 59, as there is no hour field.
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
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut lands
        // before a lead byte. Each code point counts as one column.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (shown++ == columns) {
            text.resize(i);
            break;
        }
    }
    return text;
}

// The clamp keeps the bar inside its width when elapsed runs past the total. A quarter of width 10
// is 2.5, which lround takes to 3: three marks and seven dashes. The width must not be negative,
// since full is turned into a size_t.
std::string Bar(double fraction, int width) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int full = int(std::lround(fraction * width));
    return std::string(size_t(full), '#') + std::string(size_t(std::max(0, width - full)), '-');
}

// A level meter: the voice's mean absolute output (both sides) since the last
// frame drawn, on a scale of decibels from -48 to 0.
std::string Meter(uint32_t level, int width) {
    if (width <= 0) return "";
    double fill = 0;
    // 65536 is 0 dB. A level of 4096 is a sixteenth of that, about -24 dB, so fill is about 0.5
    // and a width of 20 gets 10 marks. Zero has no finite logarithm and leaves the meter empty.
    if (level > 0) fill = std::clamp((20 * std::log10(double(level) / 65536.0) + 48) / 48, 0.0, 1.0);
    const int n = int(std::lround(fill * width));
    return std::string(size_t(n), '|') + std::string(size_t(width - n), ' ');
}

// The quit line first: it is the one kept on the smallest screens.
const char* kHelp[] = {
    "q / Esc    quit",
    "space      pause / resume",
    "left/right seek 10 s back / forward",
    "up/down    previous / next order position",
    "n / b      next / previous file",
    "+ / -      gain up / down 1 dB",
    "1-9, 0     mute / unmute channel 1-10",
    "s then 1-0 solo a channel (again: back)",
    "< / >      channels shown: scroll",
    "l          loop this song on / off",
    "p          pattern view on / off",
    "?          this help",
};

}  // namespace

// Notes 1 to 120 count semitones from C-0: 49 gives n = 48, which is C- in octave 4, and 120 gives
// B-9. The upper limit keeps the octave a single digit.
std::string NoteName(uint8_t note) {
    if (note == 255) return "===";
    if (note == 0 || note > 120) return "...";
    const int n = note - 1;
    return std::string(kNames[n % 12]) + char('0' + n / 12);
}

// Reads six bytes: note, instrument, volume, the two effect numbers packed in one byte (the first
// in the low nibble), then their two parameters. Volume is stored one higher so that 0 can mean
// none: 1 shows as 00 and 65 as 40. An effect shows as dots only when number and parameter are
// both 0.
std::string CellText(const uint8_t* c) {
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

// Each view works out its height from the lines already pushed, so a line added above shrinks the
// view below it. All formatting shares one 512-byte buffer, which cuts longer text and must be
// copied out before the next snprintf.
std::string DrawScreen(const View& v, int columns, int rows) {
    std::vector<std::string> lines;
    const dmdl_position& s = v.position;
    char line[512];

    std::snprintf(line, sizeof line, "dmdl  %s  [%d/%d]", v.file.c_str(), v.fileNumber, v.fileCount);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "\"%s\"  format %d  %d channels  %.0f Hz", v.title.c_str(),
                  v.facts.format_version, v.facts.channels, v.rateHz);
    lines.push_back(line);
    if (!v.havePosition) {
        lines.push_back("starting");
    } else if (s.ended) {
        lines.push_back("the end");
    } else {
        std::snprintf(line, sizeof line, "order %3d/%-3d pattern %3d  row %3d   speed %2d  bpm %3d", s.order,
                      std::max(1, s.order_count), s.pattern, s.row, s.speed, s.bpm);
        lines.push_back(line);
    }
    std::snprintf(line, sizeof line, "gain %+.0f dB%s%s%s", v.gainDb, v.clipping ? " (clips)" : "",
                  v.paused ? "   PAUSED" : "", v.looping ? "   LOOP" : "");
    const std::string state = line;
    // More than one pass: the pass and the time within it, so the time never runs
    // past the length shown.
    const bool byPass = v.looping || v.passes > 1 || v.lengthSeconds < 0;
    const double elapsed = byPass ? s.pass_seconds : s.seconds;
    const double total = byPass ? v.passSeconds : v.lengthSeconds;
    std::string times = byPass ? "pass " + std::to_string(s.pass + 1) + "  " : "";
    times += Time(elapsed);
    // A pass still being planned has no length yet, nor a bar.
    if (total >= 0) {
        // The bar takes what the times leave, less its two brackets: 12 characters of times on 80
        // columns leave 66 cells, and 30 s of 120 s fills 17 of them. A total of 0 draws an empty
        // bar instead of dividing by it.
        times += " / " + Time(total) + " ";
        times +=
            "[" + Bar(total > 0 ? elapsed / total : 0, std::max(0, columns - int(times.size()) - 2)) + "]";
    }
    lines.push_back(times);
    lines.push_back(state);

    // At most 32 channels, so the shifts of the 32-bit mute mask below stay in range.
    const int channels = std::clamp(v.facts.channels, 1, 32);
    const int first = std::clamp(v.firstChannel, 0, channels - 1);
    const int fixed = 2;  // the notice and the key line
    auto hidden = [&](int shown) {
        const int before = first, after = channels - first - shown;
        if (before + after <= 0) return std::string();
        return "  (" + std::to_string(before + after) + " of " + std::to_string(channels) +
               " channels not shown: < > scroll)";
    };
    if (v.help) {
        // Twelve keys need 19 rows below the five song lines. With 18, only the file line stays
        // and the keys still fit in one column; with 14, they need two columns, if the screen is
        // wide enough.
        const int room = rows - fixed - int(lines.size());
        const int needed = int(sizeof kHelp / sizeof kHelp[0]);
        // Short of room, the song's lines give way to the keys, and then the keys
        // go in two columns; the quit line is always there.
        if (room < needed) lines.resize(1);
        const int have = rows - fixed - int(lines.size());
        const int widest = 42;
        const bool twoColumns = have < needed && columns >= 2 * widest;
        const int perColumn = twoColumns ? (needed + 1) / 2 : needed;
        for (int i = 0; i < perColumn; ++i) {
            std::string text = std::string("  ") + kHelp[i];
            if (twoColumns && i + perColumn < needed) {
                text.resize(size_t(widest), ' ');
                text += kHelp[i + perColumn];
            }
            lines.push_back(text);
        }
    } else if (v.patternView && v.pattern != nullptr && v.havePosition) {
        const Pattern& p = *v.pattern;
        const int height = std::max(1, rows - fixed - int(lines.size()));
        const int cellWidth = 16;
        const int shown = std::clamp((columns - 4) / cellWidth, 1, channels - first);
        std::snprintf(line, sizeof line, "pattern %d, %d rows", s.pattern, p.rows);
        lines.push_back(line + hidden(shown));
        std::string header = "    ";
        for (int c = first; c < first + shown; ++c) {
            std::snprintf(line, sizeof line, "|%-15s", ("ch " + std::to_string(c + 1)).c_str());
            header += line;
        }
        lines.push_back(header);
        // The pattern line and the header take two lines of the height. The row heard sits in the
        // middle: with a body of 15 the loop starts 7 rows above it, and rows outside the pattern
        // become blank lines, so it keeps its place at both ends.
        const int body = height - 2;
        for (int r = s.row - (body - 1) / 2, n = 0; n < body; ++r, ++n) {
            if (r < 0 || r >= p.rows) {
                lines.push_back("");
                continue;
            }
            std::snprintf(line, sizeof line, "%3d ", r);
            std::string text = line;
            for (int c = first; c < first + shown; ++c) text += "|" + CellText(p.Cell(r, c)) + " ";
            // Cut before the highlight goes on, so that the closing escape is not lost and the
            // padding reaches exactly the last column.
            text = Fit(text, columns);
            if (r == s.row)
                text = "\x1b[7m" + text + std::string(size_t(columns - int(text.size())), ' ') + "\x1b[0m";
            lines.push_back(text);
        }
    } else {
        const int room = std::max(1, rows - fixed - int(lines.size()) - 1);
        const int shown = std::min(room, channels - first);
        lines.push_back(" ch note ins vol level" + hidden(shown));
        for (int c = first; c < first + shown; ++c) {
            const dmdl_channel& ch = s.channels[size_t(c)];
            const bool muted = (v.muteMask >> c) & 1;
            std::snprintf(line, sizeof line, " %2d %s  %02X  %02X ", c + 1, NoteName(ch.note).c_str(),
                          ch.instrument, ch.volume);
            std::string text = line;
            // The 10 columns held back cover the two brackets and the word muted with its space,
            // so muting a channel does not change the meter's length.
            text += "[" + Meter(ch.level, std::max(0, columns - int(text.size()) - 10)) + "]";
            text += muted ? " muted" : "";
            lines.push_back(Fit(text, columns));
        }
    }

    while (int(lines.size()) < rows - 2) lines.push_back("");
    // Exactly rows - 2 lines stay, whichever view was drawn, so the two lines added next end on
    // the last row. On a screen of one row there are still two lines.
    lines.resize(size_t(std::max(0, rows - 2)));
    lines.push_back(v.notice);
    lines.push_back(!v.keys         ? "no keys: no terminal to read them from"
                    : v.soloPending ? "solo which channel? (1-9, 0)"
                                    : "? help  q quit");

    // The frame is written over the old one from the top left, and each line erases its own
    // remainder, so the screen need not be cleared every time. No line break follows the last
    // line, as that would scroll the screen.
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
