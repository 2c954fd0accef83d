// The page's C API: a thin layer over libdmdl for the audio worklet, the page and
// the export worker, with what JavaScript reads kept to plain 32-bit words. Every
// call runs on one thread, one call at a time.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dmdl/dmdl.h"

namespace {

constexpr int kChannels = 32;
std::string g_error;

// The latest frames of each voice's share of the mix, left plus right, for the
// page's scopes; the library hands them over only while the scopes are shown.
class ScopeTaps {
public:
    static constexpr size_t kFrames = 1024;  // a power of two
    static void Take(void* user, int voice, const float* left, const float* right, size_t frames) {
        auto* t = static_cast<ScopeTaps*>(user);
        Voice& v = t->voices_[size_t(voice) % kChannels];
        for (size_t i = 0; i < frames; ++i) v.ring[(v.end + i) & (kFrames - 1)] = left[i] + right[i];
        v.end += frames;
        v.heardRun = t->runs_;
    }
    // Called after every render: a voice handed nothing in the last few is silent,
    // and its old frames are not shown.
    void Ran() { ++runs_; }
    // The newest points x step frames of each voice, every step-th one, clamped to 16 bits.
    void Read(int16_t* out, uint32_t points, uint32_t step) const {
        for (size_t c = 0; c < voices_.size(); ++c) {
            const Voice& v = voices_[c];
            const bool quiet = runs_ - v.heardRun > kQuietRuns;
            for (uint32_t i = 0; i < points; ++i) {
                const size_t back = size_t(points - i) * step;
                const float x = quiet || back > kFrames ? 0.0f : v.ring[(v.end - back) & (kFrames - 1)];
                out[c * points + i] = int16_t(std::clamp(x, -32768.0f, 32767.0f));
            }
        }
    }

private:
    struct Voice {
        std::array<float, kFrames> ring{};
        uint64_t end = 0;
        uint64_t heardRun = 0;
    };
    static constexpr uint64_t kQuietRuns = 4;
    std::array<Voice, kChannels> voices_{};
    uint64_t runs_ = kQuietRuns + 1;
};

// What the page shows of the frame last rendered, every field a 32-bit word so the
// layout is plain to read from JavaScript.
struct Snapshot {
    uint32_t frame;  // output frames rendered, low and high 32 bits
    uint32_t frameHigh;
    uint32_t order;  // the order position of the row heard: the last one played
    uint32_t orderCount;
    uint32_t pattern;
    uint32_t row;
    uint32_t pass;
    uint32_t passStart;  // the output frame where the pass heard starts, low and high 32 bits
    uint32_t passStartHigh;
    uint32_t speed;
    uint32_t bpm;
    uint32_t ended;
    uint32_t channels;                      // channels on in the song header, as a bit mask
    std::array<uint32_t, kChannels> note;   // last note, 0 none, 255 key off
    std::array<uint32_t, kChannels> level;  // mean |left| + |right| a frame since the last snapshot
};

struct Session {
    dmdl_song* song = nullptr;
    bool loop = false;
    bool off = false;  // the gain at its lowest step: silence
    bool ended = false;
    ScopeTaps* scopes = nullptr;
    Snapshot snapshot{};
    std::string text;
};

void AppendJsonString(std::string& out, const char* text) {
    out += '"';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == '"' || *p == '\\') {
            out += '\\';
            out += char(*p);
        } else if (*p < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", *p);
            out += code;
        } else {
            out += char(*p);
        }
    }
    out += '"';
}

// The passes that end before output frame `frame`, of those the plan knows.
int PassesBefore(Session* s, uint64_t frame) {
    std::vector<dmdl_pass> passes(dmdl_passes(s->song, nullptr, 0));
    dmdl_passes(s->song, passes.data(), passes.size());
    int n = 0;
    for (const dmdl_pass& p : passes) n += p.start_frame + p.frames <= frame;
    return n;
}

}  // namespace

extern "C" {

// Loads a module from its bytes, with the level meters on; nullptr on failure,
// with the reason in web_error.
Session* web_open(const uint8_t* bytes, uint32_t size) {
    dmdl_song* song = nullptr;
    if (dmdl_open_memory(bytes, size, "module", &song) != DMDL_OK) {
        g_error = song ? dmdl_error_message(song) : "out of memory";
        dmdl_close(song);
        return nullptr;
    }
    dmdl_set_levels(song, 1);
    g_error.clear();
    auto* s = new Session;
    s->song = song;
    return s;
}

void web_close(Session* s) {
    if (!s) return;
    dmdl_close(s->song);
    delete s->scopes;
    delete s;
}

const char* web_error() { return g_error.c_str(); }

double web_rate(Session* s) { return dmdl_rate(s->song); }

const char* web_title(Session* s) { return dmdl_title(s->song); }

// For the file: passes and fade, and no copies for seeking, which plans faster.
// Before the first render.
int web_set_export(Session* s, int passes, double fadeSeconds) {
    return dmdl_set_passes(s->song, passes) == DMDL_OK && dmdl_set_fade(s->song, fadeSeconds) == DMDL_OK &&
           dmdl_set_seekable(s->song, 0) == DMDL_OK;
}

// Fills out with n interleaved stereo frames; returns the frames of song among
// them (the rest, after the song's end, are silence).
uint32_t web_render(Session* s, int16_t* out, uint32_t n) {
    const size_t made = dmdl_render_int16(s->song, out, n);
    std::fill(out + 2 * made, out + 2 * size_t(n), int16_t(0));
    if (s->off) std::fill(out, out + 2 * made, int16_t(0));
    if (s->scopes) s->scopes->Ran();
    if (made < n) s->ended = true;
    return uint32_t(made);
}

// Output frames rendered so far.
double web_frame(Session* s) { return double(dmdl_frame(s->song)); }

// Goes to the output frame given through the library's copies; 0 past the end.
int web_seek(Session* s, double frame) {
    const uint64_t to = uint64_t(std::max(0.0, frame));
    // Without loop, back into an earlier pass the song ends with that pass again.
    if (!s->loop)
        dmdl_set_passes(s->song, std::min(PassesBefore(s, dmdl_frame(s->song)), PassesBefore(s, to)) + 1);
    if (dmdl_seek_frame(s->song, to) != DMDL_OK) return 0;
    s->ended = false;
    return 1;
}

// Plans seconds more of the song; 1 once its length is known.
int web_plan(Session* s, double seconds) {
    int done = 0;
    dmdl_plan(s->song, seconds, &done);
    return done;
}

// The output's length in seconds, -1 while unknown or for ever; the first pass's
// length, -1 while unknown.
double web_length(Session* s) { return dmdl_length(s->song); }
double web_first_pass(Session* s) {
    dmdl_pass pass;
    return dmdl_passes(s->song, &pass, 1) > 0 ? pass.seconds : -1;
}

// Where order positions start, known so far: up to room output frames into out,
// in time order, and their order positions into orders; returns how many.
uint32_t web_order_starts(Session* s, double* frames, uint32_t* orders, uint32_t room) {
    std::vector<dmdl_order_start> starts(room);
    const size_t known = dmdl_order_starts(s->song, starts.data(), room);
    const size_t n = std::min<size_t>(known, room);
    for (size_t i = 0; i < n; ++i) {
        frames[i] = double(starts[i].frame);
        orders[i] = uint32_t(starts[i].order);
    }
    return uint32_t(n);
}

// What is heard at the frame last rendered.
const Snapshot* web_snapshot(Session* s) {
    Snapshot& o = s->snapshot;
    const uint64_t frame = dmdl_frame(s->song);
    o.frame = uint32_t(frame);
    o.frameHigh = uint32_t(frame >> 32);
    dmdl_position p{};
    if (frame > 0 && dmdl_position_at(s->song, frame - 1, &p) == DMDL_OK) {
        o.order = uint32_t(p.order);
        o.orderCount = uint32_t(p.order_count);
        o.pattern = uint32_t(p.pattern);
        o.row = uint32_t(p.row);
        o.pass = uint32_t(p.pass);
        const uint64_t into = uint64_t(std::llround(p.pass_seconds * dmdl_card_rate(s->song)));
        const uint64_t start = frame - 1 - std::min(frame - 1, into);
        o.passStart = uint32_t(start);
        o.passStartHigh = uint32_t(start >> 32);
        o.speed = uint32_t(p.speed);
        o.bpm = uint32_t(p.bpm);
        o.channels = p.channels_on;
        for (int c = 0; c < kChannels; ++c) {
            o.note[c] = p.channels[c].note;
            o.level[c] = p.channels[c].level;
        }
    }
    o.ended = s->ended ? 1 : 0;
    return &o;
}

// The cells of a pattern, six bytes each, 32 to a row, as many whole rows as size
// bytes hold; returns the rows written.
uint32_t web_pattern(Session* s, int pattern, uint8_t* out, uint32_t size) {
    const int rows = dmdl_pattern_cells(s->song, pattern, out, size);
    return uint32_t(std::min(rows, int(size / (DMDL_ROW_CELLS * DMDL_CELL_BYTES))));
}

// The song's facts as one JSON object, without planning it.
const char* web_info(Session* s) {
    dmdl_facts f{};
    std::string& j = s->text;
    j.clear();
    if (dmdl_get_facts(s->song, &f) != DMDL_OK) return j.c_str();
    j = "{\"title\":";
    AppendJsonString(j, dmdl_title(s->song));
    j += ",\"formatVersion\":" + std::to_string(f.format_version);
    j += ",\"channels\":" + std::to_string(f.channels);
    std::vector<uint8_t> orders(256);
    const size_t count = std::min<size_t>(dmdl_orders(s->song, orders.data(), orders.size()), orders.size());
    j += ",\"orders\":[";
    for (size_t i = 0; i < count; ++i) j += (i ? "," : "") + std::to_string(orders[i]);
    j += "],\"patterns\":" + std::to_string(f.pattern_count);
    j += ",\"instruments\":" + std::to_string(f.instrument_count);
    j += ",\"samples\":" + std::to_string(f.sample_count);
    j += ",\"speed\":" + std::to_string(f.speed) + ",\"bpm\":" + std::to_string(f.bpm);
    j += ",\"globalVolume\":" + std::to_string(f.global_volume);
    j += ",\"restartPosition\":" + std::to_string(f.restart_position);
    j += ",\"warnings\":[";
    for (int i = 0; i < f.warning_count; ++i) {
        if (i) j += ',';
        const char* w = dmdl_warning(s->song, i);
        AppendJsonString(j, w ? w : "");
    }
    j += "]}";
    return j.c_str();
}

// The gain in dB; at its lowest step (below -60) silence.
void web_set_gain_db(Session* s, double decibels) {
    s->off = decibels < -60;
    dmdl_set_gain(s->song, std::clamp(decibels, -60.0, 24.0));
}

void web_set_mute(Session* s, uint32_t mask) { dmdl_set_mute_mask(s->song, mask); }

// Loop on: the song plays for ever; off: it ends with the pass under way (the
// library's end would fall at the first pass's, behind it).
void web_set_loop(Session* s, int loop) {
    s->loop = loop != 0;
    dmdl_set_passes(s->song, loop ? DMDL_PASSES_FOREVER : PassesBefore(s, dmdl_frame(s->song)) + 1);
    if (loop) s->ended = false;
}

// The scopes: on, the card hands each voice's share over as it renders.
void web_set_scopes(Session* s, int on) {
    if (on && !s->scopes) s->scopes = new ScopeTaps;
    dmdl_set_voice_output(s->song, on ? &ScopeTaps::Take : nullptr, s->scopes);
}

// 32 voices of points samples each, the newest points x step frames, every step-th.
void web_scope(Session* s, int16_t* out, uint32_t points, uint32_t step) {
    if (s->scopes) {
        s->scopes->Read(out, points, std::max(1u, step));
    } else {
        std::fill(out, out + size_t(points) * kChannels, int16_t(0));
    }
}

}  // extern "C"
