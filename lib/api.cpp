// The C API: argument checks and each handle's errors, over libdmdl::Song.
#include <cmath>
#include <cstring>
#include <new>

#include "dmdl/dmdl.h"
#include "dmdl_version.h"
#include "lib/facts.h"
#include "lib/song.h"

// Wraps a libdmdl::Song in a C handle and turns each call on it into a checked call on that song.
// Opening comes first and creates the handle, settings guarded by BeforeStart must come before the
// song starts, and planning, rendering and seeking go through Opened. Most refusals on a live
// handle are recorded in the song through Fail, where dmdl_error_code and dmdl_error_message read
// them back. A null handle has nowhere to keep an error, so the caller gets just a code or a
// neutral value such as 0.
struct dmdl_song {
    libdmdl::Song song;
};

namespace {

using libdmdl::Song;

// With a null handle there is no song to hold the text, so the bare code comes back. Functions
// that return a count call this for its effect and then yield 0 through the comma operator.
dmdl_status Bad(dmdl_song* s, const char* what) {
    return s ? s->song.Fail(DMDL_ERROR_ARGUMENT, what) : DMDL_ERROR_ARGUMENT;
}

// Settings that only a song not yet started takes.
dmdl_status BeforeStart(dmdl_song* s) {
    if (!s) return DMDL_ERROR_ARGUMENT;
    if (s->song.Started()) return s->song.Fail(DMDL_ERROR_STATE, "the song has already started");
    return DMDL_OK;
}

// A handle exists even when its module failed to load, so a non-null pointer is not enough for
// calls that need the song's data.
dmdl_status Opened(dmdl_song* s) {
    if (!s) return DMDL_ERROR_ARGUMENT;
    if (!s->song.Opened()) return s->song.Fail(DMDL_ERROR_STATE, "the module did not open");
    return DMDL_OK;
}

// The handle is stored in the caller's pointer before the open runs and stays there when the open
// fails, so the caller can read the message and must still close it. It is null only when the
// handle itself could not be allocated.
template <class F>
dmdl_status Open(dmdl_song** out, F open) {
    if (!out) return DMDL_ERROR_ARGUMENT;
    *out = new (std::nothrow) dmdl_song;
    if (!*out) return DMDL_ERROR_OUT_OF_MEMORY;
    try {
        // Running out of memory while loading must not unwind into a C caller, so it becomes a
        // status on the handle that already exists.
        return open((*out)->song);
    } catch (const std::bad_alloc&) {
        return (*out)->song.Fail(DMDL_ERROR_OUT_OF_MEMORY, "out of memory");
    }
}

}  // namespace

extern "C" {

const char* dmdl_version(void) { return dmdl::kVersion; }

// Gives -2 for too few bytes to tell, -1 for a foreign or unsupported module, else the version, 0
// or 1.
int dmdl_probe(const void* bytes, size_t size) {
    if (!bytes || size < DMDL_PROBE_BYTES) return -2;
    const auto* b = static_cast<const uint8_t*>(bytes);
    if (std::memcmp(b, "DMDL", 4) != 0) return -1;
    // The version is the high half of the fifth byte: 0x13 gives 1, while 0x20 gives 2 and is
    // turned away below.
    const int version = b[4] >> 4;
    return version < 2 ? version : -1;
}

dmdl_status dmdl_open_file(const char* path, dmdl_song** song) {
    if (!path) {
        // Open is not reached on this path, so the caller's pointer is cleared here; dmdl_close
        // can then take it, as deleting null does nothing.
        if (song) *song = nullptr;
        return DMDL_ERROR_ARGUMENT;
    }
    return Open(song, [&](Song& s) { return s.OpenFile(path); });
}

dmdl_status dmdl_open_memory(const void* bytes, size_t size, const char* name, dmdl_song** song) {
    return Open(song, [&](Song& s) {
        if (!bytes && size > 0) return s.Fail(DMDL_ERROR_ARGUMENT, "no bytes given");
        return s.OpenMemory(bytes ? bytes : "", size, name);
    });
}

void dmdl_close(dmdl_song* song) { delete song; }

const char* dmdl_status_text(dmdl_status code) {
    switch (code) {
        case DMDL_OK: return "no error";
        case DMDL_ERROR_ARGUMENT: return "bad argument";
        case DMDL_ERROR_FILE: return "the file cannot be read";
        case DMDL_ERROR_LOAD: return "Error while loading!";
        case DMDL_ERROR_MEMORY: return "MEMORY CONFLICT:  E M S  is needed!";
        case DMDL_ERROR_CARD: return "Sounddevice conflict!";
        case DMDL_ERROR_POSITION: return "no such position";
        case DMDL_ERROR_STATE: return "not now";
        case DMDL_ERROR_OUT_OF_MEMORY: return "out of memory";
    }
    return "unknown error";
}

dmdl_status dmdl_error_code(const dmdl_song* song) { return song ? song->song.Code() : DMDL_ERROR_ARGUMENT; }
const char* dmdl_error_message(const dmdl_song* song) {
    return song ? song->song.Message() : "no handle (a null pointer)";
}

// Not held to BeforeStart, and the host's Song::Plan relies on that: it plans with one pass first,
// then sets the real count.
dmdl_status dmdl_set_passes(dmdl_song* s, int passes) {
    if (!s) return DMDL_ERROR_ARGUMENT;
    if (passes < 0) return Bad(s, "passes must be 1 or more, or DMDL_PASSES_FOREVER");
    s->song.SetPasses(passes);
    return DMDL_OK;
}

dmdl_status dmdl_set_fade(dmdl_song* s, double seconds) {
    if (dmdl_status st = BeforeStart(s); st != DMDL_OK) return st;
    // Written as a negated range so that NaN, which fails every comparison, is refused too.
    if (!(seconds >= 0 && seconds <= 600)) return Bad(s, "the fade must be 0 to 600 seconds");
    s->song.settings().fadeSeconds = seconds;
    return DMDL_OK;
}

dmdl_status dmdl_set_start_order(dmdl_song* s, int order) {
    if (dmdl_status st = BeforeStart(s); st != DMDL_OK) return st;
    if (order < -1 || order > 255) return Bad(s, "the start order must be -1 or an order position");
    // The song's own count can be checked only once the module is open. With 40 positions, 39
    // passes and 40 is refused; -1 skips the check.
    if (order >= 0 && s->song.Opened() && order >= libdmdl::OrderCount(s->song)) {
        return s->song.Fail(DMDL_ERROR_POSITION, "the song has no order position " + std::to_string(order) +
                                                     " (it has " +
                                                     std::to_string(libdmdl::OrderCount(s->song)) + ")");
    }
    s->song.settings().startOrder = order;
    return DMDL_OK;
}

dmdl_status dmdl_set_gain(dmdl_song* s, double decibels) {
    if (!s) return DMDL_ERROR_ARGUMENT;
    if (!(decibels >= -60 && decibels <= 24)) return DMDL_ERROR_ARGUMENT;  // any thread: no message
    s->song.SetGain(decibels);
    return DMDL_OK;
}

dmdl_status dmdl_set_mute_mask(dmdl_song* s, uint32_t mask) {
    if (!s) return DMDL_ERROR_ARGUMENT;
    s->song.SetMuteMask(mask);
    return DMDL_OK;
}

dmdl_status dmdl_set_analog(dmdl_song* s, int on) {
    if (dmdl_status st = BeforeStart(s); st != DMDL_OK) return st;
    s->song.settings().analog = on != 0;
    return DMDL_OK;
}

dmdl_status dmdl_set_rate(dmdl_song* s, double hz) {
    if (dmdl_status st = BeforeStart(s); st != DMDL_OK) return st;
    if (hz != 0 && !(hz >= 8000 && hz <= 384000))
        return Bad(s, "the rate must be 0 (the card's) or 8000 to 384000 Hz");
    // A rate of 0 never gets this far, so it works in a build without a resampler.
    if (hz != 0 && !libdmdl::Resampler::Available()) return Bad(s, "this build has no resampler");
    s->song.settings().rateHz = hz;
    return DMDL_OK;
}

dmdl_status dmdl_set_seekable(dmdl_song* s, int on) {
    if (dmdl_status st = BeforeStart(s); st != DMDL_OK) return st;
    s->song.settings().seekable = on != 0;
    return DMDL_OK;
}

dmdl_status dmdl_set_levels(dmdl_song* s, int on) {
    if (!s) return DMDL_ERROR_ARGUMENT;
    s->song.SetLevels(on != 0);
    return DMDL_OK;
}

dmdl_status dmdl_set_voice_output(dmdl_song* s, dmdl_voice_fn fn, void* user) {
    if (!s) return DMDL_ERROR_ARGUMENT;
    s->song.SetVoiceOutput(fn, user);
    return DMDL_OK;
}

dmdl_status dmdl_set_trace(dmdl_song* s, dmdl_trace_fn fn, void* user) {
    if (dmdl_status st = BeforeStart(s); st != DMDL_OK) return st;
    s->song.settings().trace = fn;
    s->song.settings().traceUser = user;
    s->song.settings().startTrace = &libdmdl::Song::StartTrace;
    return DMDL_OK;
}

double dmdl_rate(const dmdl_song* s) { return s && s->song.Opened() ? s->song.RateHz() : 0; }
double dmdl_card_rate(const dmdl_song* s) { return s && s->song.Opened() ? s->song.CardRateHz() : 0; }

// A return of 0 can also mean a refused call; the error code tells the difference. The buffer must
// hold two samples for each frame.
size_t dmdl_render_int16(dmdl_song* s, int16_t* out, size_t frames) {
    if (!s) return 0;
    if (!out || frames == 0) return Bad(s, "no room to render into"), 0;
    if (Opened(s) != DMDL_OK) return 0;
    return s->song.Render(out, frames);
}

size_t dmdl_render_float(dmdl_song* s, float* out, size_t frames) {
    if (!s) return 0;
    if (!out || frames == 0) return Bad(s, "no room to render into"), 0;
    if (Opened(s) != DMDL_OK) return 0;
    // The int16 frames go into the second half of the floats' room and are widened
    // from the front, which never overtakes them.
    static_assert(sizeof(float) == 2 * sizeof(int16_t));
    // With 4 frames the buffer is 8 floats, or 16 int16 slots, and the samples sit in slots 8 to
    // 15. Float 6 fills slots 12 and 13 after slot 14 was read; float 7 fills 14 and 15 just after
    // 15 was read.
    int16_t* pcm = reinterpret_cast<int16_t*>(out) + 2 * frames;
    const size_t n = s->song.Render(pcm, frames);
    for (size_t i = 0; i < 2 * n; ++i) out[i] = float(pcm[i]) / 32768.0f;
    return n;
}

uint64_t dmdl_frame(const dmdl_song* s) { return s ? s->song.Frame() : 0; }

dmdl_status dmdl_plan(dmdl_song* s, double seconds, int* done) {
    if (dmdl_status st = Opened(s); st != DMDL_OK) return st;
    if (!(seconds >= 0)) return Bad(s, "seconds must be 0 or more");
    return s->song.Plan(seconds, done);
}

size_t dmdl_passes(dmdl_song* s, dmdl_pass* out, size_t room) {
    // The planner is read only after Start has succeeded.
    if (Opened(s) != DMDL_OK || s->song.Start() != DMDL_OK) return 0;
    const auto& passes = s->song.planner().Passes();
    const double rate = s->song.CardRateHz();
    for (size_t i = 0; out && i < room && i < passes.size(); ++i) {
        const libdmdl::Pass& p = passes[i];
        // Seconds come from the card's rate, not the output rate: 96000 frames at 48000 Hz make 2
        // seconds.
        out[i] = {p.start, p.frames, double(p.frames) / rate, p.loops ? 1 : 0, p.loopOrder};
    }
    // The full count is returned even when room is smaller, so a caller can ask with a null buffer
    // first and then size its own.
    return passes.size();
}

double dmdl_length(dmdl_song* s) {
    if (Opened(s) != DMDL_OK) return -1;
    return s->song.LengthSeconds();
}

dmdl_status dmdl_get_facts(dmdl_song* s, dmdl_facts* out) {
    if (dmdl_status st = Opened(s); st != DMDL_OK) return st;
    if (!out) return Bad(s, "no facts record given");
    *out = libdmdl::Facts(s->song);
    return DMDL_OK;
}

const char* dmdl_title(const dmdl_song* s) { return s ? s->song.Title().c_str() : ""; }
const char* dmdl_name(const dmdl_song* s) { return s ? s->song.Name().c_str() : ""; }

const char* dmdl_warning(const dmdl_song* s, int i) {
    // Null past the last warning lets a caller count up from 0 until it appears. The sign is
    // tested before the cast, which would turn -1 into a huge index.
    if (!s || i < 0 || size_t(i) >= s->song.Warnings().size()) return nullptr;
    return s->song.Warnings()[size_t(i)].c_str();
}

size_t dmdl_orders(dmdl_song* s, uint8_t* out, size_t room) {
    if (Opened(s) != DMDL_OK) return 0;
    return libdmdl::Orders(s->song, out, room);
}

const char* dmdl_info_json(dmdl_song* s) {
    if (!s) return "";
    // The text is kept in the song so that the pointer outlives this call. It holds until the next
    // info call, JSON or text, since both share this string, or until the handle is closed.
    s->song.JsonText() = libdmdl::InfoJson(s->song);
    return s->song.JsonText().c_str();
}

const char* dmdl_info_text(dmdl_song* s) {
    if (!s) return "";
    s->song.JsonText() = libdmdl::InfoText(s->song);
    return s->song.JsonText().c_str();
}

int dmdl_pattern_cells(dmdl_song* s, int pattern, uint8_t* out, size_t size) {
    if (Opened(s) != DMDL_OK) return 0;
    if (!out && size > 0) return Bad(s, "no room for the cells"), 0;
    return libdmdl::PatternCells(s->song, pattern, out, size);
}

dmdl_status dmdl_position_at(dmdl_song* s, uint64_t frame, dmdl_position* out) {
    if (dmdl_status st = Opened(s); st != DMDL_OK) return st;
    if (!out) return Bad(s, "no position record given");
    return s->song.Position(frame, out);
}

dmdl_status dmdl_seek_frame(dmdl_song* s, uint64_t frame) {
    if (dmdl_status st = Opened(s); st != DMDL_OK) return st;
    return s->song.Seek(frame);
}

dmdl_status dmdl_seek_seconds(dmdl_song* s, double seconds) {
    if (dmdl_status st = Opened(s); st != DMDL_OK) return st;
    // The upper bound keeps the product below within 64 bits: 1e9 seconds at 384000 Hz is 3.84e14
    // frames.
    if (!(seconds >= 0) || seconds > 1e9) return Bad(s, "seconds must be 0 or more");
    return s->song.Seek(uint64_t(std::llround(seconds * s->song.RateHz())));
}

dmdl_status dmdl_seek_order(dmdl_song* s, int order, uint64_t from, uint64_t* frame) {
    if (dmdl_status st = Opened(s); st != DMDL_OK) return st;
    if (order < 0 || order >= libdmdl::OrderCount(s->song)) {
        return s->song.Fail(DMDL_ERROR_POSITION, "the song has no order position " + std::to_string(order));
    }
    uint64_t to = 0;
    if (dmdl_status st = libdmdl::FindOrderStart(s->song, order, from, &to); st != DMDL_OK) return st;
    if (dmdl_status st = s->song.Seek(to); st != DMDL_OK) return st;
    // Written only after the seek succeeded, so on failure the caller's value is left as it was.
    if (frame) *frame = to;
    return DMDL_OK;
}

size_t dmdl_order_starts(dmdl_song* s, dmdl_order_start* out, size_t room) {
    if (Opened(s) != DMDL_OK) return 0;
    return libdmdl::OrderStarts(s->song, out, room);
}

uint64_t dmdl_saturated_samples(dmdl_song* s) { return s ? s->song.SaturatedSamples() : 0; }

}  // extern "C"
