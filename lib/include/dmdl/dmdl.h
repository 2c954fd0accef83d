/* libdmdl: plays DMDL music modules on an emulated GF1 wavetable card.
 *
 *   dmdl_song* song;
 *   if (dmdl_open_file("song.mdl", &song) != DMDL_OK) { puts(dmdl_error_message(song)); ... }
 *   dmdl_set_rate(song, 48000);
 *   int16_t frames[2 * 4096];
 *   size_t n;
 *   while ((n = dmdl_render_int16(song, frames, 4096)) > 0) write(frames, n);
 *   dmdl_close(song);
 *
 * A song is one module on a virtual PC of its own, with one song driver: it plans
 * the song's passes as it plays, keeps copies of the song every few seconds for
 * exact seeking, and tells what is heard at any frame. Nothing is shared between
 * handles and there is no global state.
 *
 * Threads: every call on a handle from one thread at a time, except the setters
 * of gain and mutes, which may be called from any thread while a render runs.
 * Errors: every call that can fail returns a dmdl_status; the handle keeps the
 * last failure's code and message until the next call that fails. Buffers: every
 * call that fills a caller's buffer takes its size and never writes past it. */
#ifndef DMDL_DMDL_H
#define DMDL_DMDL_H

#include <stddef.h>
#include <stdint.h>

#if defined(DMDL_SHARED_BUILD)
#define DMDL_API __attribute__((visibility("default")))
#else
#define DMDL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dmdl_song dmdl_song;

typedef enum dmdl_status {
    DMDL_OK = 0,
    DMDL_ERROR_ARGUMENT = 1, /* a null pointer, a size or a value out of range */
    DMDL_ERROR_FILE = 2,     /* the file cannot be opened or read: the system's reason */
    DMDL_ERROR_LOAD = 3,     /* "Error while loading!": not a module the player takes */
    DMDL_ERROR_MEMORY = 4,   /* "MEMORY CONFLICT:  E M S  is needed!": it does not fit */
    DMDL_ERROR_CARD = 5,     /* "Sounddevice conflict!" */
    DMDL_ERROR_POSITION = 6, /* an order position the song does not have or never plays */
    DMDL_ERROR_STATE = 7,    /* a setting that can no longer change, or a handle that failed to open */
    DMDL_ERROR_OUT_OF_MEMORY = 8
} dmdl_status;

/* ---- the library ------------------------------------------------------------- */

/* The library's version, e.g. "0.1". Any thread. */
DMDL_API const char* dmdl_version(void);

/* Bytes dmdl_probe needs to decide. */
#define DMDL_PROBE_BYTES 5
/* The format version (0 or 1) when bytes start a DMDL module, -1 when they do not,
 * -2 when size is under DMDL_PROBE_BYTES. Reads only the first bytes. Any thread. */
DMDL_API int dmdl_probe(const void* bytes, size_t size);

/* ---- opening ----------------------------------------------------------------- */

/* Opens a module from a file, reading only what the player reads of it. *song is
 * a handle even when the open fails (null only when memory runs out or song is
 * null): its dmdl_error_message says why, and it must be closed. */
DMDL_API dmdl_status dmdl_open_file(const char* path, dmdl_song** song);
/* As dmdl_open_file, from size bytes in memory (copied; the caller's may go). name
 * (may be null) is what messages and the facts call the module. */
DMDL_API dmdl_status dmdl_open_memory(const void* bytes, size_t size, const char* name, dmdl_song** song);
/* Frees everything of the handle; null is fine. */
DMDL_API void dmdl_close(dmdl_song* song);

/* The last failure on the handle: its code (DMDL_OK when none) and its message,
 * as dmdlinfo gives it: the system's reason for the file ("No such file or
 * directory") or the loader's ("the TR chunk is cut short at byte 812"). Never
 * null; "" when none. Valid until the next call on the handle. */
DMDL_API dmdl_status dmdl_error_code(const dmdl_song* song);
DMDL_API const char* dmdl_error_message(const dmdl_song* song);
/* What the host program said for a code: "Error while loading!" for
 * DMDL_ERROR_LOAD, "MEMORY CONFLICT:  E M S  is needed!" for DMDL_ERROR_MEMORY,
 * "Sounddevice conflict!" for DMDL_ERROR_CARD; a short text for the others. Any thread. */
DMDL_API const char* dmdl_status_text(dmdl_status code);

/* ---- settings ---------------------------------------------------------------- */
/* Those marked "before the start" are refused with DMDL_ERROR_STATE once the song
 * has started (the first render, seek or position call). */

#define DMDL_PASSES_FOREVER 0
/* Passes of the song to play: 1 and up, or DMDL_PASSES_FOREVER. Default 1. Any
 * time: the end moves, but never before the end of the pass playing now. */
DMDL_API dmdl_status dmdl_set_passes(dmdl_song* song, int passes);
/* Seconds of fade at the end of the last pass, 0 to 600. Default 0. Before the start. */
DMDL_API dmdl_status dmdl_set_fade(dmdl_song* song, double seconds);
/* Starts at order position `order` (from 0): the song is cut, not rotated; its
 * passes are counted from the pass that position falls in. -1: the beginning
 * (default). DMDL_ERROR_POSITION when the song has no such position. Before the start. */
DMDL_API dmdl_status dmdl_set_start_order(dmdl_song* song, int order);
/* Output gain in dB, -60 to 24, applied in the card before its final saturation.
 * Default 0. Any thread, any time. */
DMDL_API dmdl_status dmdl_set_gain(dmdl_song* song, double decibels);
/* Channels whose bit is set (bit 0 = channel 1) are silent. Any thread, any time. */
DMDL_API dmdl_status dmdl_set_mute_mask(dmdl_song* song, uint32_t mask);
/* The card's analogue output stage on (default) or off. Before the start. */
DMDL_API dmdl_status dmdl_set_analog(dmdl_song* song, int on);
/* 0: the card's own rate (default), else 8000 to 384000 Hz through the resampler
 * (DMDL_ERROR_ARGUMENT where the library is built without one). Before the start. */
DMDL_API dmdl_status dmdl_set_rate(dmdl_song* song, double hz);
/* Where the song's copies for seeking are taken: on (default) for players; off
 * for a render that only runs straight through, which then plans faster. Before
 * the start. */
DMDL_API dmdl_status dmdl_set_seekable(dmdl_song* song, int on);
/* Level meters (dmdl_channel.level) on or off (default off; they cost time). Any time. */
DMDL_API dmdl_status dmdl_set_levels(dmdl_song* song, int on);
/* Each voice's share of the mix as the card renders it, for scopes: fn gets the
 * voice (0..31), its left and right samples in 16-bit steps before the line out,
 * and their count, in the thread that renders; muted voices give nothing. null
 * (default) turns it off; the output stays the same to the byte. Any time. */
typedef void (*dmdl_voice_fn)(void* user, int voice, const float* left, const float* right, size_t frames);
DMDL_API dmdl_status dmdl_set_voice_output(dmdl_song* song, dmdl_voice_fn fn, void* user);

/* One card register write: what dmdlrender --trace writes, one text line without
 * its newline. Called in the thread that renders, from the next load on. */
typedef void (*dmdl_trace_fn)(void* user, const char* line);
/* Sets the trace; the card writes of the load itself are given too, once, at the
 * start. null turns it off. Before the start. */
DMDL_API dmdl_status dmdl_set_trace(dmdl_song* song, dmdl_trace_fn fn, void* user);

/* The output rate in Hz: the card's 617400 / active voices exactly, or the rate set. */
DMDL_API double dmdl_rate(const dmdl_song* song);
/* The card's own rate, whatever the output rate. */
DMDL_API double dmdl_card_rate(const dmdl_song* song);

/* ---- rendering --------------------------------------------------------------- */

/* Renders up to `frames` interleaved stereo frames into out (room for 2 * frames
 * values); returns the frames written, fewer only at the song's end, 0 after it or
 * on failure (then the handle's error is set). */
DMDL_API size_t dmdl_render_int16(dmdl_song* song, int16_t* out, size_t frames);
/* As dmdl_render_int16, as floats: the int16 values / 32768. */
DMDL_API size_t dmdl_render_float(dmdl_song* song, float* out, size_t frames);

/* Frames rendered so far on the song's output timeline: 0 at its first frame
 * (the start order's, when one is set). */
DMDL_API uint64_t dmdl_frame(const dmdl_song* song);

/* ---- the plan ---------------------------------------------------------------- */

/* Runs the planner on by `seconds` of song, taking its copies for seeking on the
 * way (never past the song's end), or with 0 to the end of the passes asked for
 * (with DMDL_PASSES_FOREVER: to the end of the first). Renders run it as far as
 * they need themselves; a caller that wants the length early, or quick seeks far
 * ahead, calls this. *done (may be null) is 1 once the length is known. */
DMDL_API dmdl_status dmdl_plan(dmdl_song* song, double seconds, int* done);

/* A pass that has not come back to a position it played after this long is cut
 * there: 24 hours of song. */
#define DMDL_LONGEST_PASS_SECONDS 86400

typedef struct dmdl_pass {
    uint64_t start_frame; /* on the song's timeline from its very beginning, at the card's rate */
    uint64_t frames;      /* at the card's rate */
    double seconds;
    int loops;      /* 1: ends where the song comes back; 0: cut at the longest a pass may last */
    int loop_order; /* the order position it comes back to, -1 when it does not */
} dmdl_pass;

/* The passes found so far (up to room of them into out, may be null); returns how
 * many are known. Pass 0 is the song's first from its beginning. */
DMDL_API size_t dmdl_passes(dmdl_song* song, dmdl_pass* out, size_t room);
/* The output's length in seconds once known (passes, start and fade counted),
 * -1 while the plan still runs or for ever. */
DMDL_API double dmdl_length(dmdl_song* song);

/* ---- facts ------------------------------------------------------------------- */

typedef struct dmdl_facts {
    int format_version;
    int channels; /* the channels the player drives (1..32) */
    int order_count;
    int pattern_count;
    int instrument_count;
    int sample_count;
    int restart_position;
    int speed, bpm, global_volume; /* the song header's */
    int warning_count;
} dmdl_facts;

/* The song's numbers. */
DMDL_API dmdl_status dmdl_get_facts(dmdl_song* song, dmdl_facts* out);
/* The title as UTF-8 with nothing escaped, "" when the header holds none; the name
 * given to dmdl_open_*. Valid while the handle lives. */
DMDL_API const char* dmdl_title(const dmdl_song* song);
DMDL_API const char* dmdl_name(const dmdl_song* song);
/* Warning i (from 0) as one line of UTF-8, or null. */
DMDL_API const char* dmdl_warning(const dmdl_song* song, int i);
/* Up to room entries of the order list into out; returns the order count. */
DMDL_API size_t dmdl_orders(dmdl_song* song, uint8_t* out, size_t room);
/* The whole of what `dmdlinfo --json` prints, one JSON object as UTF-8 without a
 * final newline (the first pass's length included: it plans that far). Valid
 * until the next call on the handle. */
DMDL_API const char* dmdl_info_json(dmdl_song* song);
/* The same as the text `dmdlinfo` prints, lines of UTF-8 with nothing escaped
 * (a terminal wants its control characters escaped); for a module that did not
 * open, its error. Valid until the next call on the handle. */
DMDL_API const char* dmdl_info_text(dmdl_song* song);

#define DMDL_CELL_BYTES 6
#define DMDL_ROW_CELLS 32
/* The cells of pattern `pattern` (from 0): for each row 32 cells of six bytes
 * (note, instrument, volume, effects, param1, param2), as many whole rows as size
 * bytes hold. Returns the pattern's rows (1..256) whatever fitted, 0 on failure. */
DMDL_API int dmdl_pattern_cells(dmdl_song* song, int pattern, uint8_t* out, size_t size);

/* ---- position as heard ------------------------------------------------------- */

typedef struct dmdl_channel {
    uint8_t note;       /* the last note read: 0 none, 1..120, 255 key off */
    uint8_t instrument; /* the last instrument read, 0 none */
    uint8_t volume;     /* channel volume 0..254 */
    uint8_t muted;
    uint32_t level; /* mean |left| + |right| a frame since the last position read (levels on) */
} dmdl_channel;

typedef struct dmdl_position {
    uint64_t frame; /* the output frame asked about */
    int order;      /* the order position of the row heard: the last one played */
    int order_count;
    int pattern;
    int row;
    int speed, bpm;       /* as the song plays them then */
    int pass;             /* from 0 */
    double seconds;       /* since the output's first frame */
    double pass_seconds;  /* within the pass */
    int ended;            /* the frame is past the song's end */
    int channel_count;    /* the channels the player drives */
    uint32_t channels_on; /* channels on in the song header, bit 0 = channel 1 */
    dmdl_channel channels[32];
} dmdl_position;

/* What is heard at output frame `frame` (what is leaving the caller's device now):
 * the newest snapshot the song's interrupts took at or before it, from about two
 * seconds before the last frame rendered up to that frame. DMDL_ERROR_POSITION
 * when the frame is older than that. pass_seconds counts from the pass's start,
 * or from the output's first frame in a pass that a start order cut. */
DMDL_API dmdl_status dmdl_position_at(dmdl_song* song, uint64_t frame, dmdl_position* out);

/* ---- seeking ----------------------------------------------------------------- */

/* Goes to output frame `frame` (at the output rate): the frames rendered next
 * equal a straight render's from that frame. DMDL_ERROR_POSITION past the end.
 * At the card's rate it restores the nearest copy of the song and renders on from
 * there (a millisecond or two once the plan has been there). Through the
 * resampler, whose frames hang on all it was given before, it renders on from the
 * frame now, or from the first when the frame lies behind: the further, the longer. */
DMDL_API dmdl_status dmdl_seek_frame(dmdl_song* song, uint64_t frame);
DMDL_API dmdl_status dmdl_seek_seconds(dmdl_song* song, double seconds);
/* Goes to where order position `order` next starts at or after the frame heard
 * now (`from`, an output frame), or to its first start when from is 0;
 * DMDL_ERROR_POSITION when the song never plays it. *frame (may be null) gets
 * the output frame gone to. */
DMDL_API dmdl_status dmdl_seek_order(dmdl_song* song, int order, uint64_t from, uint64_t* frame);
/* Where order positions start on the output timeline: up to room (frame, order)
 * pairs known so far, in order of time; returns how many are known. */
typedef struct dmdl_order_start {
    uint64_t frame;
    int order;
} dmdl_order_start;
DMDL_API size_t dmdl_order_starts(dmdl_song* song, dmdl_order_start* out, size_t room);

/* Card samples that saturated at the DAC since the start. Any time. */
DMDL_API uint64_t dmdl_saturated_samples(dmdl_song* song);

#ifdef __cplusplus
}
#endif

#endif /* DMDL_DMDL_H */
