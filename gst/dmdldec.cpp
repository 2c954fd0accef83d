// dmdldec: a DMDL module in, the song's stereo frames out, through libdmdl's C API.
//
// The whole module is taken from upstream first (pulled where upstream offers pull
// mode, else gathered until end of stream); then a task on the source pad renders
// the song block by block and pushes it. Times are on the song's output timeline at
// the output's true rate, which for the card's own rate is not always a whole
// number of Hz: the caps carry it rounded down, as dmdlrender's WAV header does,
// timestamps and seeks use it exact.
#include <gst/audio/audio.h>
#include <gst/base/gstadapter.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dmdl/dmdl.h"

GST_DEBUG_CATEGORY_STATIC(dmdldec_debug);
#define GST_CAT_DEFAULT dmdldec_debug

namespace {

// A module is small (the card holds 1 MB of samples); anything far larger is not one.
constexpr gsize kModuleMaxBytes = 64u << 20;
constexpr guint kPullBytes = 64 * 1024;
constexpr guint kBlockFrames = 4096;
constexpr int kDefaultPasses = 1;
constexpr int kMaxPasses = 1000;

// A rate as the exact fraction num / den, so that frames and times convert without
// drift: the card's rate is 617400 / voices, a resampled rate a whole number.
struct Rate {
    guint64 num = 0;
    guint64 den = 1;
};

Rate ExactRate(double hz) {
    for (guint64 den = 1; den <= 1024; ++den) {
        const double scaled = hz * double(den);
        const double whole = std::round(scaled);
        if (std::fabs(scaled - whole) < 1e-6 * double(den)) return {guint64(whole), den};
    }
    return {guint64(std::llround(hz * 1024.0)), 1024};
}

}  // namespace

#define GST_TYPE_DMDL_DEC (gst_dmdl_dec_get_type())
G_DECLARE_FINAL_TYPE(GstDmdlDec, gst_dmdl_dec, GST, DMDL_DEC, GstElement)

struct _GstDmdlDec {
    GstElement element;
    GstPad* sinkpad;
    GstPad* srcpad;

    // Properties, under the object lock.
    int passes;
    double fade;
    int startOrder;
    double gain;
    guint muteMask;
    gboolean analog;

    // Upstream: the module's bytes as they come.
    gboolean pullMode;
    GstAdapter* adapter;
    gboolean gathered;  // push mode: end of stream seen, the bytes are complete
    GBytes* module;     // kept to open the song anew (see SeekSong)
    gchar* moduleName;

    // The song; the pointer under the object lock (gain and mutes are set from any
    // thread), everything else in the streaming task or under the stream lock.
    dmdl_song* song;
    gboolean loaded;  // object lock: the song is ready for the task and for seeks
    gboolean failed;
    // What the song was opened with: the properties when the stream started.
    int songPasses;  // changes while playing
    double songFade;
    int songStartOrder;
    gboolean songAnalog;
    gboolean songSeekable;  // with the copies for seeking: from the first seek on
    int resampledRate;      // 0: the card's own
    Rate rate;
    double rateHz;
    gboolean floatOutput;
    guint frameBytes;
    guint64 totalFrames;    // 0 while unknown or for ever
    GstClockTime duration;  // object lock

    GstSegment segment;  // position under the object lock
    guint32 seqnum;
    gboolean streamStarted;
    gboolean needSegment;
    gboolean discont;
    gboolean pastEnd;  // sought past the song's end: nothing more to give
    // A seek for the task to make: one that came before the module was loaded, or
    // one that does not flush (object lock).
    GstEvent* pendingSeek;
};

G_DEFINE_TYPE(GstDmdlDec, gst_dmdl_dec, GST_TYPE_ELEMENT)

enum {
    PROP_0,
    PROP_PASSES,
    PROP_FADE,
    PROP_START_ORDER,
    PROP_GAIN,
    PROP_MUTE_MASK,
    PROP_ANALOG,
};

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("audio/x-mod, type = (string) mdl"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) { S16LE, F32LE }, layout = (string) interleaved, "
                    "rate = (int) [ 8000, 384000 ], channels = (int) 2"));

namespace {

GstClockTime TimeAt(const GstDmdlDec* d, guint64 frame) {
    return gst_util_uint64_scale_round(frame, GST_SECOND * d->rate.den, d->rate.num);
}

guint64 FrameAt(const GstDmdlDec* d, GstClockTime time) {
    return gst_util_uint64_scale_round(time, d->rate.num, GST_SECOND * d->rate.den);
}

void CloseSong(GstDmdlDec* d) {
    GST_OBJECT_LOCK(d);
    dmdl_song* song = d->song;
    d->song = nullptr;
    d->duration = GST_CLOCK_TIME_NONE;
    GST_OBJECT_UNLOCK(d);
    dmdl_close(song);
}

void Reset(GstDmdlDec* d) {
    CloseSong(d);
    gst_adapter_clear(d->adapter);
    d->gathered = FALSE;
    GST_OBJECT_LOCK(d);
    d->loaded = FALSE;
    d->failed = FALSE;
    GST_OBJECT_UNLOCK(d);
    d->rate = {};
    d->rateHz = 0;
    d->totalFrames = 0;
    d->songPasses = 0;
    d->resampledRate = 0;
    g_clear_pointer(&d->module, g_bytes_unref);
    g_clear_pointer(&d->moduleName, g_free);
    gst_segment_init(&d->segment, GST_FORMAT_TIME);
    d->seqnum = gst_util_seqnum_next();
    d->streamStarted = FALSE;
    d->needSegment = TRUE;
    d->discont = TRUE;
    d->pastEnd = FALSE;
    gst_event_replace(&d->pendingSeek, nullptr);
}

// The length, once the planner knows it, as frames and in the DURATION query.
void UpdateDuration(GstDmdlDec* d) {
    int done = 0;
    dmdl_plan(d->song, 0, &done);
    const double seconds = done ? dmdl_length(d->song) : -1;
    d->totalFrames = seconds >= 0 ? guint64(std::llround(seconds * d->rateHz)) : 0;
    GST_OBJECT_LOCK(d);
    d->duration = seconds >= 0 ? TimeAt(d, d->totalFrames) : GST_CLOCK_TIME_NONE;
    GST_OBJECT_UNLOCK(d);
    gst_element_post_message(GST_ELEMENT(d), gst_message_new_duration_changed(GST_OBJECT(d)));
}

// decodebin holds back the errors of an element it is still trying out, and lets go
// of it a moment after the element reached PAUSED: an error posted in that moment is
// lost and the pipeline waits for ever. It keeps the element locked in its state
// until then, so an error waits for that (or for the element to be shut down).
void WaitUntilTakenOn(GstDmdlDec* d) {
    for (int i = 0; i < 2000 && gst_element_is_locked_state(GST_ELEMENT(d)); ++i) {
        if (GST_PAD_IS_FLUSHING(d->sinkpad)) return;
        g_usleep(1000);
    }
}

void PostLoadError(GstDmdlDec* d, const char* what) {
    WaitUntilTakenOn(d);
    GST_ELEMENT_ERROR(d, STREAM, DECODE, ("%s", what), ("the module could not be played"));
    GST_OBJECT_LOCK(d);
    d->failed = TRUE;
    GST_OBJECT_UNLOCK(d);
}

// Takes the format and rate downstream prefers: S16LE before F32LE, the card's own
// rate unless downstream asks for another.
gboolean Negotiate(GstDmdlDec* d, double cardRate) {
    const int nativeCapsRate = int(std::floor(cardRate));
    GstCaps* templ = gst_pad_get_pad_template_caps(d->srcpad);
    GstCaps* caps = gst_pad_peer_query_caps(d->srcpad, templ);
    gst_caps_unref(templ);
    if (gst_caps_is_empty(caps)) {
        gst_caps_unref(caps);
        return FALSE;
    }
    caps = gst_caps_truncate(caps);
    caps = gst_caps_make_writable(caps);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_fixate_field_string(s, "format", "S16LE");
    gst_structure_fixate_field_nearest_int(s, "rate", nativeCapsRate);
    caps = gst_caps_fixate(caps);
    s = gst_caps_get_structure(caps, 0);
    int capsRate = 0;
    gst_structure_get_int(s, "rate", &capsRate);
    const char* format = gst_structure_get_string(s, "format");
    d->floatOutput = format != nullptr && std::strcmp(format, "F32LE") == 0;
    d->frameBytes = d->floatOutput ? 8 : 4;
    if (capsRate != nativeCapsRate) d->resampledRate = capsRate;
    if (d->resampledRate != 0 && dmdl_set_rate(d->song, capsRate) != DMDL_OK) {
        gchar* what =
            g_strdup_printf("the song cannot be played at %d Hz: %s", capsRate, dmdl_error_message(d->song));
        PostLoadError(d, what);
        g_free(what);
        gst_caps_unref(caps);
        return FALSE;
    }
    d->rateHz = dmdl_rate(d->song);
    d->rate = ExactRate(d->rateHz);
    GST_INFO_OBJECT(d, "card rate %.4f Hz, output %.4f Hz as %" GST_PTR_FORMAT, cardRate, d->rateHz,
                    static_cast<gpointer>(caps));
    const gboolean set = gst_pad_push_event(d->srcpad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    return set;
}

void PushTags(GstDmdlDec* d) {
    dmdl_facts facts{};
    dmdl_get_facts(d->song, &facts);
    GstTagList* tags = gst_tag_list_new_empty();
    const char* title = dmdl_title(d->song);
    if (title[0] != '\0') gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_TITLE, title, nullptr);
    gchar* codec =
        g_strdup_printf("DMDL module, format version %d, %d channels", facts.format_version, facts.channels);
    gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_CONTAINER_FORMAT, "DMDL", GST_TAG_AUDIO_CODEC,
                     codec, nullptr);
    g_free(codec);
    if (d->totalFrames > 0)
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_DURATION, TimeAt(d, d->totalFrames), nullptr);
    gst_pad_push_event(d->srcpad, gst_event_new_tag(tags));
}

// The module's name for messages: the last part of upstream's URI, when it has one.
gchar* ModuleName(GstDmdlDec* d) {
    GstQuery* query = gst_query_new_uri();
    gchar* name = nullptr;
    if (gst_pad_peer_query(d->sinkpad, query)) {
        gchar* uri = nullptr;
        gst_query_parse_uri(query, &uri);
        if (uri != nullptr) {
            gchar* path = g_filename_from_uri(uri, nullptr, nullptr);
            if (path != nullptr) name = g_path_get_basename(path);
            g_free(path);
            g_free(uri);
        }
    }
    gst_query_unref(query);
    return name;
}

// Opens the kept module with the settings the stream started with; *song is the
// handle even when that fails (its message says why).
dmdl_status OpenSong(GstDmdlDec* d, dmdl_song** song) {
    gsize size = 0;
    const void* bytes = g_bytes_get_data(d->module, &size);
    *song = nullptr;
    dmdl_status st = dmdl_open_memory(bytes, size, d->moduleName, song);
    if (*song == nullptr) return DMDL_ERROR_OUT_OF_MEMORY;
    if (st != DMDL_OK) return st;
    GST_OBJECT_LOCK(d);
    const double gain = d->gain;
    const guint muteMask = d->muteMask;
    GST_OBJECT_UNLOCK(d);
    dmdl_set_gain(*song, gain);
    dmdl_set_mute_mask(*song, muteMask);
    if ((st = dmdl_set_passes(*song, d->songPasses)) != DMDL_OK) return st;
    if ((st = dmdl_set_fade(*song, d->songFade)) != DMDL_OK) return st;
    if ((st = dmdl_set_analog(*song, d->songAnalog)) != DMDL_OK) return st;
    if ((st = dmdl_set_seekable(*song, d->songSeekable)) != DMDL_OK) return st;
    if (d->songStartOrder >= 0 && (st = dmdl_set_start_order(*song, d->songStartOrder)) != DMDL_OK) return st;
    if (d->resampledRate != 0) st = dmdl_set_rate(*song, d->resampledRate);
    return st;
}

// Opens the gathered module with the element's settings and announces the stream.
gboolean Load(GstDmdlDec* d) {
    const gsize size = gst_adapter_available(d->adapter);
    if (size == 0) {
        PostLoadError(d, "the stream holds no data");
        return FALSE;
    }
    d->moduleName = ModuleName(d);
    d->module = g_bytes_new_take(gst_adapter_take(d->adapter, size), size);
    GST_OBJECT_LOCK(d);
    d->songPasses = d->passes;
    d->songFade = d->fade;
    d->songStartOrder = d->startOrder;
    d->songAnalog = d->analog;
    GST_OBJECT_UNLOCK(d);
    d->songSeekable = FALSE;
    d->resampledRate = 0;
    dmdl_song* song = nullptr;
    const dmdl_status opened = OpenSong(d, &song);
    if (song == nullptr) {
        PostLoadError(d, "out of memory");
        return FALSE;
    }
    GST_OBJECT_LOCK(d);
    d->song = song;
    GST_OBJECT_UNLOCK(d);
    if (opened != DMDL_OK) {
        PostLoadError(d, dmdl_error_message(song));
        return FALSE;
    }

    gchar* streamId = gst_pad_create_stream_id(d->srcpad, GST_ELEMENT(d), nullptr);
    GstEvent* start = gst_event_new_stream_start(streamId);
    g_free(streamId);
    gst_event_set_group_id(start, gst_util_group_id_next());
    gst_pad_push_event(d->srcpad, start);
    d->streamStarted = TRUE;
    if (!Negotiate(d, dmdl_card_rate(d->song))) {
        if (!d->failed) PostLoadError(d, "no format downstream takes");
        return FALSE;
    }
    UpdateDuration(d);
    PushTags(d);
    return TRUE;
}

gboolean StartTask(GstDmdlDec* d);

// Loads the module and starts the task that pushes it, or posts why it cannot.
// Called with the sink pad's stream lock held, as decodebin expects of an element
// it is still setting up: it takes errors then as the element's.
void LoadAndStart(GstDmdlDec* d) {
    if (Load(d)) {
        GST_OBJECT_LOCK(d);
        d->loaded = TRUE;
        GST_OBJECT_UNLOCK(d);
        StartTask(d);
    } else if (d->streamStarted) {
        // Downstream has a stream: it sees it end.
        gst_pad_push_event(d->srcpad, gst_event_new_eos());
    }
}

// Pull mode: reads the module from upstream to its end.
GstFlowReturn PullAll(GstDmdlDec* d) {
    guint64 offset = 0;
    for (;;) {
        GstBuffer* buffer = nullptr;
        const GstFlowReturn ret = gst_pad_pull_range(d->sinkpad, offset, kPullBytes, &buffer);
        if (ret == GST_FLOW_EOS) return GST_FLOW_OK;
        if (ret != GST_FLOW_OK) return ret;
        const gsize size = gst_buffer_get_size(buffer);
        if (size == 0) {
            gst_buffer_unref(buffer);
            return GST_FLOW_OK;
        }
        offset += size;
        gst_adapter_push(d->adapter, buffer);
        if (offset > kModuleMaxBytes) return GST_FLOW_ERROR;
        if (size < kPullBytes) return GST_FLOW_OK;
    }
}

// Replaces the song by a new handle on the same module and settings, at its start.
dmdl_status ReopenSong(GstDmdlDec* d) {
    dmdl_song* fresh = nullptr;
    if (OpenSong(d, &fresh) != DMDL_OK) {
        GST_WARNING_OBJECT(d, "cannot open the song anew: %s",
                           fresh ? dmdl_error_message(fresh) : "no memory");
        dmdl_close(fresh);
        return DMDL_ERROR_STATE;
    }
    GST_OBJECT_LOCK(d);
    dmdl_song* old = d->song;
    d->song = fresh;
    GST_OBJECT_UNLOCK(d);
    dmdl_close(old);
    return DMDL_OK;
}

// Goes to output frame `frame` so that what follows equals a straight render from
// there. A stream is played straight through until its first seek, without the
// copies of the song that seeking needs (they cost more than the render); that seek
// opens the song anew with them. Through the resampler the library's seek restarts
// the resampler at the new place, whose frames then differ from a straight run's; so
// when resampling, the song renders on to the frame instead, from a new handle when
// the frame lies behind.
dmdl_status SeekSong(GstDmdlDec* d, guint64 frame) {
    if (d->resampledRate == 0) {
        if (!d->songSeekable) {
            d->songSeekable = TRUE;
            if (dmdl_status st = ReopenSong(d); st != DMDL_OK) return st;
        }
        return dmdl_seek_frame(d->song, frame);
    }
    if (frame < dmdl_frame(d->song)) {
        if (dmdl_status st = ReopenSong(d); st != DMDL_OK) return st;
    }
    int16_t scratch[2 * kBlockFrames];
    for (guint64 at = dmdl_frame(d->song); at < frame;) {
        const size_t n =
            dmdl_render_int16(d->song, scratch, size_t(std::min<guint64>(kBlockFrames, frame - at)));
        if (n == 0) return DMDL_ERROR_POSITION;
        at += n;
    }
    return DMDL_OK;
}

// Moves the song to the segment's start; the caller holds the stream lock.
gboolean ApplySeek(GstDmdlDec* d, GstEvent* event) {
    gdouble rate = 1.0;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType startType, stopType;
    gint64 start, stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &startType, &start, &stopType, &stop);
    if (format == GST_FORMAT_DEFAULT) {
        // Frames: converted to times at the exact rate.
        if (startType != GST_SEEK_TYPE_NONE && start >= 0) start = gint64(TimeAt(d, guint64(start)));
        if (stopType != GST_SEEK_TYPE_NONE && stop >= 0) stop = gint64(TimeAt(d, guint64(stop)));
        format = GST_FORMAT_TIME;
    }
    if (format != GST_FORMAT_TIME || rate != 1.0) return FALSE;
    GstSegment segment;
    GST_OBJECT_LOCK(d);
    segment = d->segment;
    GST_OBJECT_UNLOCK(d);
    if (d->totalFrames > 0) segment.duration = TimeAt(d, d->totalFrames);
    gboolean update = FALSE;
    if (!gst_segment_do_seek(&segment, rate, format, flags, startType, start, stopType, stop, &update))
        return FALSE;
    if (d->totalFrames > 0 && segment.start > TimeAt(d, d->totalFrames))
        segment.start = TimeAt(d, d->totalFrames);
    const guint64 frame = FrameAt(d, segment.start);
    const dmdl_status sought = SeekSong(d, frame);
    if (sought != DMDL_OK && sought != DMDL_ERROR_POSITION) {
        GST_WARNING_OBJECT(d, "seek to frame %" G_GUINT64_FORMAT " failed: %s", frame,
                           dmdl_error_message(d->song));
        return FALSE;
    }
    d->pastEnd = sought == DMDL_ERROR_POSITION;
    segment.position = segment.start;
    segment.time = segment.start;
    GST_OBJECT_LOCK(d);
    d->segment = segment;
    GST_OBJECT_UNLOCK(d);
    d->seqnum = gst_event_get_seqnum(event);
    d->needSegment = TRUE;
    d->discont = TRUE;
    GST_DEBUG_OBJECT(d, "seek to %" GST_SEGMENT_FORMAT ", frame %" G_GUINT64_FORMAT,
                     static_cast<gpointer>(&segment), frame);
    if (segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
        GstMessage* message =
            gst_message_new_segment_start(GST_OBJECT(d), GST_FORMAT_TIME, gint64(segment.start));
        gst_message_set_seqnum(message, d->seqnum);
        gst_element_post_message(GST_ELEMENT(d), message);
    }
    return TRUE;
}

void PauseTask(GstDmdlDec* d, GstFlowReturn ret) {
    GST_DEBUG_OBJECT(d, "pausing: %s", gst_flow_get_name(ret));
    gst_pad_pause_task(d->srcpad);
    if (ret == GST_FLOW_EOS || ret == GST_FLOW_FLUSHING || ret == GST_FLOW_OK) return;
    if (ret == GST_FLOW_NOT_LINKED || ret < GST_FLOW_EOS) {
        GST_ELEMENT_FLOW_ERROR(d, ret);
        if (d->streamStarted) {
            GstEvent* eos = gst_event_new_eos();
            gst_event_set_seqnum(eos, d->seqnum);
            gst_pad_push_event(d->srcpad, eos);
        }
    }
}

// The song is over or the segment's stop is reached: a segment seek says so, else
// the stream ends.
void EndSegment(GstDmdlDec* d) {
    GstSegment segment;
    GST_OBJECT_LOCK(d);
    segment = d->segment;
    GST_OBJECT_UNLOCK(d);
    if (segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
        const gint64 stop =
            GST_CLOCK_TIME_IS_VALID(segment.stop) ? gint64(segment.stop) : gint64(segment.position);
        GstMessage* message = gst_message_new_segment_done(GST_OBJECT(d), GST_FORMAT_TIME, stop);
        gst_message_set_seqnum(message, d->seqnum);
        gst_element_post_message(GST_ELEMENT(d), message);
        GstEvent* done = gst_event_new_segment_done(GST_FORMAT_TIME, stop);
        gst_event_set_seqnum(done, d->seqnum);
        gst_pad_push_event(d->srcpad, done);
    } else {
        GstEvent* eos = gst_event_new_eos();
        gst_event_set_seqnum(eos, d->seqnum);
        gst_pad_push_event(d->srcpad, eos);
    }
    gst_pad_pause_task(d->srcpad);
}

void Loop(GstPad* pad) {
    GstDmdlDec* d = GST_DMDL_DEC(gst_pad_get_parent_element(pad));
    if (d == nullptr) {
        gst_pad_pause_task(pad);
        return;
    }
    GST_OBJECT_LOCK(d);
    const gboolean loaded = d->loaded;
    GST_OBJECT_UNLOCK(d);
    if (!loaded) {
        gst_pad_pause_task(pad);
        gst_object_unref(d);
        return;
    }
    GST_OBJECT_LOCK(d);
    GstEvent* seek = d->pendingSeek;
    d->pendingSeek = nullptr;
    GST_OBJECT_UNLOCK(d);
    if (seek != nullptr) {
        ApplySeek(d, seek);
        gst_event_unref(seek);
    }

    GST_OBJECT_LOCK(d);
    const int passes = d->passes;
    GST_OBJECT_UNLOCK(d);
    if (passes != d->songPasses) {
        dmdl_set_passes(d->song, passes);
        d->songPasses = passes;
        UpdateDuration(d);
    }

    if (d->needSegment) {
        GstEvent* event = gst_event_new_segment(&d->segment);
        gst_event_set_seqnum(event, d->seqnum);
        gst_pad_push_event(pad, event);
        d->needSegment = FALSE;
    }

    if (d->pastEnd) {
        EndSegment(d);
        gst_object_unref(d);
        return;
    }
    guint64 frame = dmdl_frame(d->song);
    guint frames = kBlockFrames;
    if (GST_CLOCK_TIME_IS_VALID(d->segment.stop)) {
        const guint64 stopFrame = FrameAt(d, d->segment.stop);
        if (frame >= stopFrame) {
            EndSegment(d);
            gst_object_unref(d);
            return;
        }
        if (stopFrame - frame < frames) frames = guint(stopFrame - frame);
    }
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, gsize(frames) * d->frameBytes, nullptr);
    GstMapInfo map;
    gst_buffer_map(buffer, &map, GST_MAP_WRITE);
    const size_t rendered = d->floatOutput
                                ? dmdl_render_float(d->song, reinterpret_cast<float*>(map.data), frames)
                                : dmdl_render_int16(d->song, reinterpret_cast<int16_t*>(map.data), frames);
    gst_buffer_unmap(buffer, &map);
    if (rendered == 0) {
        gst_buffer_unref(buffer);
        if (dmdl_error_code(d->song) != DMDL_OK && dmdl_error_code(d->song) != DMDL_ERROR_POSITION) {
            GST_ELEMENT_ERROR(d, STREAM, DECODE, ("%s", dmdl_error_message(d->song)), ("rendering failed"));
            PauseTask(d, GST_FLOW_ERROR);
        } else {
            EndSegment(d);
        }
        gst_object_unref(d);
        return;
    }
    gst_buffer_set_size(buffer, rendered * d->frameBytes);
    const GstClockTime pts = TimeAt(d, frame);
    const GstClockTime end = TimeAt(d, frame + rendered);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = end - pts;
    GST_BUFFER_OFFSET(buffer) = frame;
    GST_BUFFER_OFFSET_END(buffer) = frame + rendered;
    if (d->discont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        d->discont = FALSE;
    }
    GST_OBJECT_LOCK(d);
    d->segment.position = end;
    GST_OBJECT_UNLOCK(d);
    const GstFlowReturn ret = gst_pad_push(pad, buffer);
    if (ret != GST_FLOW_OK) PauseTask(d, ret);
    gst_object_unref(d);
}

gboolean StartTask(GstDmdlDec* d) {
    return gst_pad_start_task(d->srcpad, reinterpret_cast<GstTaskFunction>(Loop), d->srcpad, nullptr);
}

// Pull mode: the sink pad's task reads the whole module, loads it and ends.
void SinkLoop(GstPad* pad) {
    GstDmdlDec* d = GST_DMDL_DEC(gst_pad_get_parent_element(pad));
    if (d == nullptr) {
        gst_pad_pause_task(pad);
        return;
    }
    if (!d->loaded && !d->failed) {
        const GstFlowReturn pulled = PullAll(d);
        if (pulled == GST_FLOW_OK) {
            LoadAndStart(d);
        } else if (pulled == GST_FLOW_FLUSHING) {
            gst_adapter_clear(d->adapter);
        } else {
            PostLoadError(d, pulled == GST_FLOW_ERROR ? "the file is too large for a module"
                                                      : "the module could not be read");
        }
    }
    gst_pad_pause_task(pad);
    gst_object_unref(d);
}

// A flushing seek takes the stream at once. One that does not flush waits for what
// is being pushed (downstream may be prerolling and the caller holding the state
// lock), so the task makes it between two blocks.
gboolean HandleSeek(GstDmdlDec* d, GstEvent* event) {
    gdouble rate = 1.0;
    GstFormat format;
    GstSeekFlags flags;
    gst_event_parse_seek(event, &rate, &format, &flags, nullptr, nullptr, nullptr, nullptr);
    if ((format != GST_FORMAT_TIME && format != GST_FORMAT_DEFAULT) || rate != 1.0) return FALSE;
    if (!(flags & GST_SEEK_FLAG_FLUSH)) {
        GST_OBJECT_LOCK(d);
        const gboolean failed = d->failed;
        const gboolean loaded = d->loaded;
        if (!failed) gst_event_replace(&d->pendingSeek, event);
        GST_OBJECT_UNLOCK(d);
        // A task paused at the end goes on.
        if (loaded && gst_pad_is_active(d->srcpad)) StartTask(d);
        return !failed;
    }
    GstEvent* start = gst_event_new_flush_start();
    gst_event_set_seqnum(start, gst_event_get_seqnum(event));
    gst_pad_push_event(d->srcpad, start);
    GST_PAD_STREAM_LOCK(d->srcpad);
    gboolean done;
    GST_OBJECT_LOCK(d);
    const gboolean failed = d->failed;
    const gboolean loaded = d->loaded;
    // Not loaded yet, the seek is made once it is; this one replaces any waiting.
    gst_event_replace(&d->pendingSeek, loaded || failed ? nullptr : event);
    GST_OBJECT_UNLOCK(d);
    done = failed ? FALSE : loaded ? ApplySeek(d, event) : TRUE;
    GstEvent* stop = gst_event_new_flush_stop(TRUE);
    gst_event_set_seqnum(stop, gst_event_get_seqnum(event));
    gst_pad_push_event(d->srcpad, stop);
    if (loaded && gst_pad_is_active(d->srcpad)) StartTask(d);
    GST_PAD_STREAM_UNLOCK(d->srcpad);
    return done;
}

gboolean SrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    GstDmdlDec* d = GST_DMDL_DEC(parent);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_SEEK: {
            const gboolean done = HandleSeek(d, event);
            gst_event_unref(event);
            return done;
        }
        default: return gst_pad_event_default(pad, parent, event);
    }
}

gboolean SrcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
    GstDmdlDec* d = GST_DMDL_DEC(parent);
    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_DURATION: {
            GstFormat format;
            gst_query_parse_duration(query, &format, nullptr);
            GST_OBJECT_LOCK(d);
            const GstClockTime duration = d->duration;
            const Rate rate = d->rate;
            GST_OBJECT_UNLOCK(d);
            if (!GST_CLOCK_TIME_IS_VALID(duration)) return FALSE;
            if (format == GST_FORMAT_TIME) {
                gst_query_set_duration(query, format, gint64(duration));
                return TRUE;
            }
            if (format == GST_FORMAT_DEFAULT) {
                gst_query_set_duration(query, format,
                                       gint64(gst_util_uint64_scale_round(duration, rate.num,
                                                                          GST_SECOND * rate.den)));
                return TRUE;
            }
            return FALSE;
        }
        case GST_QUERY_POSITION: {
            GstFormat format;
            gst_query_parse_position(query, &format, nullptr);
            if (format != GST_FORMAT_TIME) return FALSE;
            GST_OBJECT_LOCK(d);
            const gboolean known = d->loaded;
            const GstClockTime position = d->segment.position;
            GST_OBJECT_UNLOCK(d);
            if (!known) return FALSE;
            gst_query_set_position(query, format, gint64(position));
            return TRUE;
        }
        case GST_QUERY_SEEKING: {
            GstFormat format;
            gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
            if (format != GST_FORMAT_TIME) {
                gst_query_set_seeking(query, format, FALSE, -1, -1);
                return TRUE;
            }
            GST_OBJECT_LOCK(d);
            const GstClockTime duration = d->duration;
            GST_OBJECT_UNLOCK(d);
            gst_query_set_seeking(query, format, TRUE, 0,
                                  GST_CLOCK_TIME_IS_VALID(duration) ? gint64(duration) : gint64(-1));
            return TRUE;
        }
        case GST_QUERY_SEGMENT: {
            GST_OBJECT_LOCK(d);
            const GstSegment segment = d->segment;
            GST_OBJECT_UNLOCK(d);
            const gint64 start = gint64(gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, segment.start));
            const gint64 stop =
                GST_CLOCK_TIME_IS_VALID(segment.stop)
                    ? gint64(gst_segment_to_stream_time(&segment, GST_FORMAT_TIME, segment.stop))
                    : -1;
            gst_query_set_segment(query, segment.rate, GST_FORMAT_TIME, start, stop);
            return TRUE;
        }
        default: return gst_pad_query_default(pad, parent, query);
    }
}

// Push mode: the bytes are gathered until upstream's end of stream.
GstFlowReturn SinkChain(GstPad*, GstObject* parent, GstBuffer* buffer) {
    GstDmdlDec* d = GST_DMDL_DEC(parent);
    if (d->gathered) {
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    gst_adapter_push(d->adapter, buffer);
    if (gst_adapter_available(d->adapter) > kModuleMaxBytes) {
        GST_ELEMENT_ERROR(d, STREAM, DECODE, ("the file is too large for a module"), (nullptr));
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

gboolean SinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    GstDmdlDec* d = GST_DMDL_DEC(parent);
    switch (GST_EVENT_TYPE(event)) {
        case GST_EVENT_EOS:
            gst_event_unref(event);
            if (d->pullMode || d->gathered) return TRUE;
            d->gathered = TRUE;
            LoadAndStart(d);
            return TRUE;
        // The element makes its own stream: upstream's byte stream ends here.
        case GST_EVENT_STREAM_START:
        case GST_EVENT_CAPS:
        case GST_EVENT_SEGMENT:
        case GST_EVENT_TAG:
        case GST_EVENT_FLUSH_START:
        case GST_EVENT_FLUSH_STOP: gst_event_unref(event); return TRUE;
        default: return gst_pad_event_default(pad, parent, event);
    }
}

gboolean SinkActivate(GstPad* pad, GstObject*) {
    GstQuery* query = gst_query_new_scheduling();
    gboolean pull = FALSE;
    if (gst_pad_peer_query(pad, query))
        pull =
            gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
    gst_query_unref(query);
    GST_DEBUG_OBJECT(pad, "activating in %s mode", pull ? "pull" : "push");
    return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

gboolean SinkActivateMode(GstPad*, GstObject* parent, GstPadMode mode, gboolean active) {
    GstDmdlDec* d = GST_DMDL_DEC(parent);
    if (mode == GST_PAD_MODE_PULL) {
        d->pullMode = active;
        GstPad* pad = d->sinkpad;
        return active ? gst_pad_start_task(pad, reinterpret_cast<GstTaskFunction>(SinkLoop), pad, nullptr)
                      : gst_pad_stop_task(pad);
    }
    if (mode == GST_PAD_MODE_PUSH) {
        if (active) d->pullMode = FALSE;
        return TRUE;
    }
    return FALSE;
}

gboolean SrcActivateMode(GstPad* pad, GstObject*, GstPadMode mode, gboolean active) {
    if (mode != GST_PAD_MODE_PUSH) return FALSE;
    return active ? TRUE : gst_pad_stop_task(pad);
}

}  // namespace

static void gst_dmdl_dec_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    GstDmdlDec* d = GST_DMDL_DEC(object);
    GST_OBJECT_LOCK(d);
    switch (id) {
        case PROP_PASSES: d->passes = g_value_get_int(value); break;
        case PROP_FADE: d->fade = g_value_get_double(value); break;
        case PROP_START_ORDER: d->startOrder = g_value_get_int(value); break;
        case PROP_GAIN:
            d->gain = g_value_get_double(value);
            if (d->song != nullptr) dmdl_set_gain(d->song, d->gain);
            break;
        case PROP_MUTE_MASK:
            d->muteMask = g_value_get_uint(value);
            if (d->song != nullptr) dmdl_set_mute_mask(d->song, d->muteMask);
            break;
        case PROP_ANALOG: d->analog = g_value_get_boolean(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
    }
    GST_OBJECT_UNLOCK(d);
}

static void gst_dmdl_dec_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    GstDmdlDec* d = GST_DMDL_DEC(object);
    GST_OBJECT_LOCK(d);
    switch (id) {
        case PROP_PASSES: g_value_set_int(value, d->passes); break;
        case PROP_FADE: g_value_set_double(value, d->fade); break;
        case PROP_START_ORDER: g_value_set_int(value, d->startOrder); break;
        case PROP_GAIN: g_value_set_double(value, d->gain); break;
        case PROP_MUTE_MASK: g_value_set_uint(value, d->muteMask); break;
        case PROP_ANALOG: g_value_set_boolean(value, d->analog); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
    }
    GST_OBJECT_UNLOCK(d);
}

static GstStateChangeReturn gst_dmdl_dec_change_state(GstElement* element, GstStateChange transition) {
    GstDmdlDec* d = GST_DMDL_DEC(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) Reset(d);
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(gst_dmdl_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        // The loading thread may have started the task as the pads went down.
        gst_pad_stop_task(d->srcpad);
        Reset(d);
    }
    return ret;
}

static void gst_dmdl_dec_finalize(GObject* object) {
    GstDmdlDec* d = GST_DMDL_DEC(object);
    dmdl_close(d->song);
    gst_event_replace(&d->pendingSeek, nullptr);
    g_clear_pointer(&d->module, g_bytes_unref);
    g_free(d->moduleName);
    g_object_unref(d->adapter);
    G_OBJECT_CLASS(gst_dmdl_dec_parent_class)->finalize(object);
}

static void gst_dmdl_dec_class_init(GstDmdlDecClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    GstElementClass* element = GST_ELEMENT_CLASS(klass);
    object->set_property = gst_dmdl_dec_set_property;
    object->get_property = gst_dmdl_dec_get_property;
    object->finalize = gst_dmdl_dec_finalize;
    const auto ready = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    const auto playing = GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        object, PROP_PASSES,
        g_param_spec_int("passes", "Passes",
                         "Passes of the song to play; a pass ends where the song comes back to an order "
                         "position it has played (0: for ever)",
                         0, kMaxPasses, kDefaultPasses, playing));
    g_object_class_install_property(object, PROP_FADE,
                                    g_param_spec_double("fade", "Fade",
                                                        "Seconds of fade to silence after the last pass", 0,
                                                        600, 0, ready));
    g_object_class_install_property(
        object, PROP_START_ORDER,
        g_param_spec_int("start-order", "Start order",
                         "Begin where the song first reaches this order position (-1: the beginning)", -1,
                         255, -1, ready));
    g_object_class_install_property(object, PROP_GAIN,
                                    g_param_spec_double("gain", "Gain", "The line out's gain in dB", -60, 24,
                                                        0, playing));
    g_object_class_install_property(object, PROP_MUTE_MASK,
                                    g_param_spec_uint("mute-mask", "Muted channels",
                                                      "Channels to mute, bit 0 = channel 1", 0, G_MAXUINT32,
                                                      0, playing));
    g_object_class_install_property(
        object, PROP_ANALOG,
        g_param_spec_boolean(
            "analog", "Analogue stage",
            "The card's analogue output stage (low-pass and AC coupling); off: the DAC's own "
            "output",
            TRUE, ready));
    element->change_state = gst_dmdl_dec_change_state;
    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(element, "DMDL module decoder", "Codec/Decoder/Audio",
                                          "Plays DMDL music modules on an emulated GF1 wavetable card",
                                          "dmdlplay");
}

static void gst_dmdl_dec_init(GstDmdlDec* d) {
    d->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_activate_function(d->sinkpad, SinkActivate);
    gst_pad_set_activatemode_function(d->sinkpad, SinkActivateMode);
    gst_pad_set_chain_function(d->sinkpad, SinkChain);
    gst_pad_set_event_function(d->sinkpad, SinkEvent);
    gst_element_add_pad(GST_ELEMENT(d), d->sinkpad);

    d->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_activatemode_function(d->srcpad, SrcActivateMode);
    gst_pad_set_event_function(d->srcpad, SrcEvent);
    gst_pad_set_query_function(d->srcpad, SrcQuery);
    gst_pad_use_fixed_caps(d->srcpad);
    gst_element_add_pad(GST_ELEMENT(d), d->srcpad);

    d->passes = kDefaultPasses;
    d->fade = 0;
    d->startOrder = -1;
    d->gain = 0;
    d->muteMask = 0;
    d->analog = TRUE;
    d->adapter = gst_adapter_new();
    d->duration = GST_CLOCK_TIME_NONE;
    gst_segment_init(&d->segment, GST_FORMAT_TIME);
}

// Above every other decoder of audio/x-mod, so that decodebin and playbin take this
// one for DMDL modules wherever others are installed.
#define DMDLDEC_RANK (GST_RANK_PRIMARY + 10)

static gboolean plugin_init(GstPlugin* plugin) {
    GST_DEBUG_CATEGORY_INIT(dmdldec_debug, "dmdldec", 0, "DMDL module decoder");
    return gst_element_register(plugin, "dmdldec", DMDLDEC_RANK, GST_TYPE_DMDL_DEC);
}

#define PACKAGE "dmdlplay"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, dmdl, "DMDL music modules through libdmdl",
                  plugin_init, DMDL_PLUGIN_VERSION, GST_LICENSE_UNKNOWN, "dmdlplay", "dmdlplay")
