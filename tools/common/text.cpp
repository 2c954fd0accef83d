/*
 * Turns raw bytes into UTF-8 that can be displayed, and lengths in seconds into clock text.
 * FileNameText, EscapeControls and JsonString walk their input with SequenceAt, which decodes one
 * code point or reports 0, and on 0 they emit U+FFFD and move on by a single byte. Cp437Text needs
 * no decoding, since each byte maps to one code point. AppendUtf8 is the encoder they share.
 * Nothing is kept between calls.
 */
#include "tools/common/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tools {

namespace {

// Does no range check: c must be a code point up to U+10FFFF. For example, U+00E9 takes the
// two-byte branch and gives 0xC3 0xA9.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at s[i] (overlong forms, surrogates and code
// points above U+10FFFF are not valid), or 0.
size_t SequenceAt(std::string_view s, size_t i, uint32_t* code) {
    // The cast matters where char is signed: a byte such as 0xE9 would otherwise widen to a
    // negative number and fail the mask tests.
    const auto byte = [&](size_t k) { return uint8_t(s[k]); };
    // Reads without a bounds check, so the caller must ensure i < s.size().
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        *code = b0;
        return 1;
    }
    size_t n = 0;
    uint32_t c = 0, min = 0;
    // The lead byte gives the length, and min is the smallest code point that needs that length.
    // The bytes C0 80 decode to 0, which is below 0x80, so they are refused as overlong.
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid; this also keeps the loop below in
    // bounds.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = c;
    return n;
}

// Code page 437, 0x80 to 0xFF.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Characters that change how the text around them is shown without being seen
// themselves: the bidirectional marks, embeddings, overrides and isolates, and the
// line and paragraph separators. A name holding U+202E reads backwards.
bool Reorders(uint32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string FileNameText(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t code = 0;
        const size_t n = SequenceAt(bytes, i, &code);
        if (n == 0) {
            AppendUtf8(out, 0xFFFD);
            // Stepping one byte lets decoding resume at the next valid lead: E2 82 41 becomes two
            // U+FFFD and then "A".
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string Cp437Text(std::string_view bytes) {
    std::string out;
    // The unsigned loop variable keeps c - 0x80 within 0 to 127 for the table.
    for (unsigned char c : bytes) AppendUtf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
    return out;
}

std::string EscapeControls(std::string_view utf8) {
    std::string out;
    char buf[12];
    for (size_t i = 0; i < utf8.size();) {
        uint32_t code = 0;
        size_t n = SequenceAt(utf8, i, &code);
        if (n == 0) code = 0xFFFD, n = 1;
        // Escaping the backslash too keeps the output unambiguous: a literal \x0A in the input
        // comes out as \x5Cx0A, unlike a real newline.
        if (code < 0x20 || code == 0x7F || code == '\\') {
            std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(code));
            out += buf;
        } else if ((code >= 0x80 && code < 0xA0) || Reorders(code)) {
            std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(code));
            out += buf;
        } else {
            AppendUtf8(out, code);
        }
        i += n;
    }
    return out;
}

std::string ShownName(std::string_view fileName) { return EscapeControls(FileNameText(fileName)); }

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    char buf[12];
    for (size_t i = 0; i < utf8.size();) {
        uint32_t code = 0;
        size_t n = SequenceAt(utf8, i, &code);
        if (n == 0) code = 0xFFFD, n = 1;
        // Must come before the final branch, which would copy a quote unescaped and end the string
        // early.
        if (code == '"' || code == '\\') {
            out += '\\';
            out += char(code);
        } else if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0) || Reorders(code)) {
            // Four digits are enough without surrogate pairs, because the highest code reaching
            // this branch is U+2069.
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(code));
            out += buf;
        } else {
            AppendUtf8(out, code);
        }
        i += n;
    }
    return out + "\"";
}

std::string FormatLength(double seconds) {
    // Rounds once, before splitting into fields, so 59.999 becomes 6000 hundredths and shows as
    // "1:00.00", not "0:60.00". Negative lengths show as zero.
    const long long centis = std::llround(std::max(0.0, seconds) * 100);
    char text[64];
    // 360000 hundredths make an hour. The test uses the rounded value, so 3599.996 already shows
    // as "1:00:00.00".
    if (centis >= 360000) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%02lld", centis / 360000, centis / 6000 % 60,
                      centis / 100 % 60, centis % 100);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld.%02lld", centis / 6000, centis / 100 % 60,
                      centis % 100);
    }
    return text;
}

}  // namespace tools
