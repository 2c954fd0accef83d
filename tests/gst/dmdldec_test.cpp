// dmdldec in this process, loaded from the build's plugin, so that the sanitizers
// watch it: damaged modules, whole songs pulled and pushed, seeks while it streams
// and pipelines stopped at any point end cleanly and leak nothing.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dmdl/dmdl.h"
#include "tests/support/large_modules.h"
#include "tests/support/temp_file.h"

namespace {

using testsupport::Bytes;

// Runs module files through GStreamer pipelines around dmdldec and holds the outcome against the
// dmdl library called directly: LoadReason gives the expected error text, RenderedBytes the
// expected byte count. The global environment loads the plugin before the first test, since no
// pipeline naming dmdldec can be parsed without it. A Pipeline counts the bytes reaching its sink
// on a streaming thread while the test waits on the bus for the end.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes Demo() { return ReadFile(DMDL_SOURCE_DIR "/demo/kobalund.mdl"); }

class GstEnvironment : public testing::Environment {
public:
    void SetUp() override {
        // The system's plugins from a registry of this build's own; ours is loaded
        // here, in this process, never by the (unsanitized) plugin scanner.
        g_unsetenv("GST_PLUGIN_PATH");
        g_setenv("GST_REGISTRY", DMDL_BINARY_DIR "/gst/registry-test_gst.bin", TRUE);
        // The registry path and the plugin path must be settled before this call, which reads
        // them.
        gst_init(nullptr, nullptr);
        GError* error = nullptr;
        GstPlugin* plugin = gst_plugin_load_file(DMDL_BINARY_DIR "/gst/libgstdmdl.so", &error);
        ASSERT_NE(plugin, nullptr) << (error ? error->message : "");
        // Drops only the caller's reference; the registry holds its own, so the element stays
        // available.
        gst_object_unref(plugin);
    }
    void TearDown() override { gst_deinit(); }
};

// Registered during static initialisation, before the tests run; googletest owns the object and
// deletes it.
const testing::Environment* const kGst = testing::AddGlobalTestEnvironment(new GstEnvironment);

// A pipeline from a description, ended and freed however the test leaves it.
class Pipeline {
public:
    explicit Pipeline(const std::string& description) {
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &error);
        // The streamed text is evaluated only when the expectation fails, so a null error is not
        // dereferenced.
        EXPECT_EQ(error, nullptr) << error->message;
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        if (sink != nullptr) {
            // fakesink emits no handoff unless told to, and without sync it takes buffers as they
            // come instead of waiting for the clock.
            g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, nullptr);
            g_signal_connect(sink, "handoff",
                             G_CALLBACK(+[](GstElement*, GstBuffer* b, GstPad*, gpointer self) {
                                 static_cast<Pipeline*>(self)->bytes_ += gst_buffer_get_size(b);
                             }),
                             this);
            gst_object_unref(sink);
        }
    }
    ~Pipeline() {
        // Going to NULL stops the streaming threads, so no handoff can reach this object
        // afterwards. It must come before the unref, as an element may not be disposed of in a
        // higher state.
        EXPECT_EQ(gst_element_set_state(pipeline_, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        gst_object_unref(pipeline_);
    }
    GstElement* get() { return pipeline_; }
    size_t Received() const { return bytes_; }

    // The first EOS or ERROR; its error text in *text.
    GstMessageType WaitForEnd(std::string* text = nullptr) {
        GstBus* bus = gst_element_get_bus(pipeline_);
        // Other messages are discarded on the way. After 120 seconds without an end the result is
        // GST_MESSAGE_UNKNOWN, which matches neither expected type, so a hang fails the test.
        GstMessage* m = gst_bus_timed_pop_filtered(bus, 120 * GST_SECOND,
                                                   GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        gst_object_unref(bus);
        if (m == nullptr) return GST_MESSAGE_UNKNOWN;
        const GstMessageType type = GST_MESSAGE_TYPE(m);
        if (type == GST_MESSAGE_ERROR && text != nullptr) {
            GError* error = nullptr;
            gst_message_parse_error(m, &error, nullptr);
            *text = error->message;
            g_error_free(error);
        }
        gst_message_unref(m);
        return type;
    }

private:
    GstElement* pipeline_ = nullptr;
    // Atomic because the streaming thread adds to it while the test's thread may read it.
    std::atomic<size_t> bytes_{0};
};

std::string LoadReason(const Bytes& module) {
    dmdl_song* song = nullptr;
    dmdl_open_memory(module.data(), module.size(), nullptr, &song);
    // Copied into a string before the song is closed, so the reason outlives it.
    std::string reason = dmdl_error_message(song);
    dmdl_close(song);
    return reason;
}

// A rate of 0 leaves the library's own rate in place. The result is in bytes, four for each stereo
// 16-bit frame, to compare with what a sink received.
size_t RenderedBytes(const Bytes& module, double rate) {
    dmdl_song* song = nullptr;
    EXPECT_EQ(dmdl_open_memory(module.data(), module.size(), nullptr, &song), DMDL_OK);
    if (rate != 0) dmdl_set_rate(song, rate);
    std::vector<int16_t> frames(2 * 8192);
    size_t total = 0;
    while (size_t n = dmdl_render_int16(song, frames.data(), 8192)) total += n;
    dmdl_close(song);
    return 4 * total;
}

TEST(DmdlDec, DamagedModulesPostTheLoadersReasonAndTheirPipelineStops) {
    const Bytes demo = Demo();
    const std::vector<Bytes> damaged = {
        Bytes(demo.begin(), demo.begin() + 40),
        Bytes(demo.begin(), demo.begin() + 117),
        Bytes(demo.begin(), demo.begin() + 500),
        Bytes(demo.begin(), demo.begin() + 5000),
    };
    for (const Bytes& module : damaged) {
        const std::string reason = LoadReason(module);
        // WaitForEnd leaves the text empty when no error comes, so an empty reason would match it
        // by accident.
        ASSERT_NE(reason, "");
        testsupport::TempFile file(module);
        // Linked directly, filesrc lets the decoder pull from it at will; a queue between them
        // only pushes, which takes the decoder's other input path.
        for (const char* queue : {"", "queue !"}) {
            SCOPED_TRACE(reason + (queue[0] ? ", pushed" : ", pulled"));
            Pipeline p("filesrc location=\"" + file.path() + "\" ! " + queue +
                       " dmdldec ! fakesink name=out");
            gst_element_set_state(p.get(), GST_STATE_PLAYING);
            std::string text;
            EXPECT_EQ(p.WaitForEnd(&text), GST_MESSAGE_ERROR);
            EXPECT_EQ(text, reason);
            EXPECT_EQ(p.Received(), 0u);
        }
    }
}

TEST(DmdlDec, PlaysTheWholeSongPulledOrPushedAtEitherRate) {
    const Bytes busy = testsupport::BusyModule();
    testsupport::TempFile file(busy);
    for (const char* queue : {"", "queue !"}) {
        for (double rate : {0.0, 48000.0}) {
            SCOPED_TRACE(std::string(queue) + " rate " + std::to_string(rate));
            // No resampler stands in the pipeline, so the decoder itself has to deliver 48000 Hz.
            // Without the filter it picks its own rate, matched by rate 0 in RenderedBytes.
            const std::string caps = rate != 0 ? "audio/x-raw,rate=48000 !" : "";
            Pipeline p("filesrc location=\"" + file.path() + "\" ! " + queue + " dmdldec ! " + caps +
                       " fakesink name=out");
            gst_element_set_state(p.get(), GST_STATE_PLAYING);
            EXPECT_EQ(p.WaitForEnd(), GST_MESSAGE_EOS);
            EXPECT_EQ(p.Received(), RenderedBytes(busy, rate));
        }
    }
}

TEST(DmdlDec, SeeksWhileStreamingAndStopsAnywhere) {
    testsupport::TempFile file(testsupport::BusyModule());
    for (const char* caps : {"", "audio/x-raw,rate=48000 !"}) {
        for (int stopAfter : {0, 1, 5, 40}) {
            SCOPED_TRACE(std::string(caps) + " " + std::to_string(stopAfter) + " seeks");
            Pipeline p("filesrc location=\"" + file.path() + "\" ! dmdldec ! " + caps +
                       " fakesink name=out sync=true");
            gst_element_set_state(p.get(), GST_STATE_PLAYING);
            // Seeks need a pipeline that has finished starting. With no seeks planned the wait is
            // skipped, so the destructor can stop the pipeline while it is still starting.
            if (stopAfter > 0) gst_element_get_state(p.get(), nullptr, nullptr, 30 * GST_SECOND);
            for (int i = 0; i < stopAfter; ++i) {
                // Seeks 0, 3, 6 and so on do not flush, and 1, 5, 9 and so on are segment seeks;
                // seek 9 is the first to be both.
                const auto flags =
                    GstSeekFlags((i % 3 == 0 ? 0 : GST_SEEK_FLAG_FLUSH) | GST_SEEK_FLAG_ACCURATE |
                                 (i % 4 == 1 ? GST_SEEK_FLAG_SEGMENT : 0));
                // Starts jump about in half seconds: 0, 3.5, 7, 2.5, 6 and so on. As 7 and 16
                // share no factor, all 16 starts from 0 to 7.5 seconds come up before one repeats.
                // Each seek plays a fifth of a second.
                const gint64 start = gint64(i * 7 % 16) * GST_SECOND / 2;
                EXPECT_TRUE(gst_element_seek(p.get(), 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, start,
                                             GST_SEEK_TYPE_SET, start + GST_SECOND / 5));
                g_usleep(2000);
            }
            // ~Pipeline stops it wherever it is.
        }
    }
}

TEST(DmdlDec, PropertiesReadBackAndHoldTheirRanges) {
    GstElement* dec = gst_element_factory_make("dmdldec", nullptr);
    ASSERT_NE(dec, nullptr);
    // The arguments are variadic, so each literal must already have its property's type: 2.5 and
    // -6.0 as doubles, 0x5u as unsigned.
    g_object_set(dec, "passes", 3, "fade", 2.5, "start-order", 4, "gain", -6.0, "mute-mask", 0x5u, "analog",
                 FALSE, nullptr);
    // The starting values differ from those set above, so a property that is not read back shows
    // up.
    int passes = 0, start = 0;
    double fade = 0, gain = 0;
    guint mutes = 0;
    gboolean analog = TRUE;
    g_object_get(dec, "passes", &passes, "fade", &fade, "start-order", &start, "gain", &gain, "mute-mask",
                 &mutes, "analog", &analog, nullptr);
    EXPECT_EQ(passes, 3);
    EXPECT_EQ(fade, 2.5);
    EXPECT_EQ(start, 4);
    EXPECT_EQ(gain, -6.0);
    EXPECT_EQ(mutes, 0x5u);
    EXPECT_FALSE(analog);
    GstElementFactory* factory = gst_element_get_factory(dec);
    // Autoplugging tries higher ranks first, so a rank above primary puts this decoder ahead of
    // those at the usual rank. The factory is borrowed from the element and is not released here.
    EXPECT_GT(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), guint(GST_RANK_PRIMARY));
    gst_object_unref(dec);
}

}  // namespace
