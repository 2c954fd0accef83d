// The library's song driver through its C API: where passes end (decided on the
// rows the sequencer reads), start orders, exact seeks, and the sameness of what
// it renders with the player driven directly.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "dmdl/dmdl.h"
#include "lib/facts.h"
#include "lib/planner.h"
#include "platform/audio/file_sink.h"
#include "tests/support/large_modules.h"
#include "tests/support/sha256.h"
#include "tests/support/temp_file.h"
#include "tools/common/text.h"
#include "tools/modulewriter/module_builder.h"

namespace {

using modulewriter::Bytes;
using modulewriter::Cell;
using modulewriter::ModuleBuilder;
using modulewriter::PackTrack;

struct Closer {
    void operator()(dmdl_song* s) const { dmdl_close(s); }
};
using Song = std::unique_ptr<dmdl_song, Closer>;

Song Open(const Bytes& bytes) {
    dmdl_song* s = nullptr;
    const dmdl_status status = dmdl_open_memory(bytes.data(), bytes.size(), "test.mdl", &s);
    EXPECT_EQ(status, DMDL_OK) << dmdl_error_message(s);
    return Song(s);
}

Bytes Demo() {
    std::ifstream in(DMDL_SOURCE_DIR "/demo/kobalund.mdl", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A song of the given patterns (rows of cells on channel 0 and 1), a short looped
// sample on channel 0's first note, 125 BPM: a tick every 10 interrupts.
Bytes Module(uint8_t speed, std::vector<uint8_t> orders, uint8_t restart,
             const std::vector<std::vector<std::pair<Cell, Cell>>>& patterns) {
    ModuleBuilder m(1);
    std::vector<modulewriter::PatternSpec> specs;
    std::vector<Bytes> tracks;
    for (const auto& rows : patterns) {
        std::vector<Cell> a, b;
        for (const auto& [x, y] : rows) a.push_back(x), b.push_back(y);
        tracks.push_back(PackTrack(a));
        tracks.push_back(PackTrack(b));
        specs.push_back({uint8_t(rows.size() - 1), {uint16_t(tracks.size() - 1), uint16_t(tracks.size())}});
    }
    Bytes loop(64);
    for (size_t i = 0; i < loop.size(); ++i) loop[i] = uint8_t(i * 4);
    m.Song({.speed = speed,
            .bpm = 125,
            .restartPosition = restart,
            .channelSettings = modulewriter::SongSpec::FirstOn(2),
            .orders = orders})
        .Patterns(specs)
        .Tracks(tracks)
        .Instruments({{1, "loop", {{.sample = 1, .highNote = 119}}}})
        .Samples({{.number = 1, .data = loop, .loopStart = 0, .loopLength = 64}});
    return m.Build();
}

Cell Note() { return {49, 1, 0, 0, 0, 0}; }
Cell Effect(uint8_t effect, uint8_t param) { return {0, 0, 0, effect, param, 0}; }
Cell NoteWith(uint8_t effect, uint8_t param) { return {49, 1, 0, effect, param, 0}; }
std::vector<std::pair<Cell, Cell>> Rows(int n) { return std::vector<std::pair<Cell, Cell>>(size_t(n)); }

// Interrupts from the start to the frame, at the player's 1193182 / 2385 Hz.
double Interrupts(uint64_t frames, double rate) { return double(frames) / rate * 1193182.0 / 2385; }

TEST(SongDriver, PassEndsOnTheRowsReadAgainstHandCountedInterrupts) {
    // At speed 6 and 125 BPM the n-th row is read at interrupt 60 n + 1 (song ticks
    // fall on interrupts 11, 21, ...; a row every sixth tick, the start-up row first).
    struct Case {
        const char* what;
        Bytes module;
        double interrupts;
        int loopOrder;
    };
    auto oneOrder = [](std::vector<std::pair<Cell, Cell>> rows) { return Module(6, {0}, 0, {rows}); };
    auto breakTo1 = Rows(4);
    breakTo1[0].first = Note();
    breakTo1[1].second = Effect(0x0D, 0x01);  // D01 on row 1: rows 0, 1, then 1 again
    auto jumpTo0 = Rows(4);
    jumpTo0[0] = {NoteWith(0x0B, 0x00), {}};  // B00 on row 0: row 0 again
    auto twoRows = Rows(2), oneRow = Rows(1);
    twoRows[0].first = Note();
    // E60 on row 0, E62 on row 1: rows 0 1 0 1 0 1 2 3, then the order list is back.
    auto loop = Rows(4);
    loop[0] = {Note(), Effect(0x0E, 0x60)};
    loop[1].second = Effect(0x0E, 0x62);
    // The loop's jump and a break on one row: the loop wins until it has run out,
    // then the break leads back: 0 1 0 1 0 1, back.
    auto loopAndBreak = Rows(4);
    loopAndBreak[0] = {Note(), Effect(0x0E, 0x60)};
    loopAndBreak[1] = {Effect(0x0E, 0x62), Effect(0x0D, 0x00)};
    // Two loops share the song's one loop state and never end: 0 1 2 0 1 2 3 4 5,
    // then the rows repeat from the fourth on.
    auto endless = Rows(8);
    endless[0] = {Note(), Effect(0x0E, 0x60)};
    endless[2].second = Effect(0x0E, 0x61);
    endless[5].second = Effect(0x0E, 0x61);
    // A jump back from the last order's first row: rows 0 1 of order 0, 0 of order 1.
    auto first = Rows(2), jumpOnly = Rows(2), jumpAndLoop = Rows(2);
    first[0].first = Note();
    jumpOnly[0].first = Effect(0x0B, 0x00);
    // A position jump and a loop back to row 0 on one row: the loop wins once (its
    // row is read again from order 1's pattern, the jump having moved the position
    // to the end marker), then the jump leads back to order 0.
    jumpAndLoop[0] = {Effect(0x0B, 0x00), Effect(0x0E, 0x61)};
    const Case cases[] = {
        {"D01 on row 1 of a one-order song", oneOrder(breakTo1), 181, 0},
        {"B00 on row 0 of a one-order song", oneOrder(jumpTo0), 121, 0},
        {"restart at a one-row last order", Module(6, {0, 1}, 1, {twoRows, oneRow}), 241, 1},
        {"a pattern loop inside one order", oneOrder(loop), 541, 0},
        {"a pattern loop cut short by a break", oneOrder(loopAndBreak), 421, 0},
        {"a pattern loop that never ends", oneOrder(endless), 601, 0},
        {"a jump on the last order's first row", Module(6, {0, 1}, 0, {first, jumpOnly}), 241, 0},
        {"a jump and a loop on one row", Module(6, {0, 1}, 0, {first, jumpAndLoop}), 301, 0},
    };
    // Planned with copies, and without (the plan's card then hears nothing).
    for (const Case& c : cases) {
        for (int seekable : {1, 0}) {
            SCOPED_TRACE(std::string(c.what) + (seekable ? ", with copies" : ", without"));
            Song s = Open(c.module);
            ASSERT_TRUE(s);
            dmdl_set_seekable(s.get(), seekable);
            int done = 0;
            ASSERT_EQ(dmdl_plan(s.get(), 0, &done), DMDL_OK);
            EXPECT_EQ(done, 1);
            dmdl_pass pass{};
            ASSERT_GE(dmdl_passes(s.get(), &pass, 1), 1u);
            EXPECT_TRUE(pass.loops);
            EXPECT_EQ(pass.loop_order, c.loopOrder);
            EXPECT_NEAR(Interrupts(pass.frames, dmdl_card_rate(s.get())), c.interrupts, 0.5);
            EXPECT_NEAR(dmdl_length(s.get()), pass.seconds, 1e-9);
        }
    }
}

TEST(SongDriver, TheDemoKeepsItsLengthAndEveryFrameOfItsRender) {
    for (int seekable : {1, 0}) {
        SCOPED_TRACE(seekable);
        Song s = Open(Demo());
        ASSERT_TRUE(s);
        dmdl_set_seekable(s.get(), seekable);
        int done = 0;
        dmdl_plan(s.get(), 0, &done);
        dmdl_pass pass{};
        ASSERT_GE(dmdl_passes(s.get(), &pass, 1), 1u);
        EXPECT_EQ(pass.frames, 2768338u);
        EXPECT_EQ(pass.loop_order, 0);
        EXPECT_STREQ(dmdl_title(s.get()), "Kobalund");
    }
}

TEST(SongDriver, AStartOrderCutsTheSongAndPassesCountFromThePassItFallsIn) {
    // Four orders of two rows at speed 6, the restart at order 2: the first pass
    // plays orders 0 1 2 3 (rows read 1-8); the next ones 2 3 (rows 9-12, 13-16).
    auto rows = Rows(2);
    rows[0].first = Note();
    const Bytes module = Module(6, {0, 0, 0, 0}, 2, {rows});
    struct Case {
        int start, passes;
        double fromRow, toRow;  // rows read at the first frame and after the last
    };
    const Case cases[] = {{-1, 1, 0, 9}, {3, 1, 7, 9}, {3, 2, 7, 13}, {2, 1, 5, 9}, {0, 1, 0, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " passes " + std::to_string(c.passes));
        Song s = Open(module);
        ASSERT_EQ(dmdl_set_start_order(s.get(), c.start), DMDL_OK);
        ASSERT_EQ(dmdl_set_passes(s.get(), c.passes), DMDL_OK);
        std::vector<int16_t> frames(2 * 4096);
        uint64_t total = 0;
        while (size_t n = dmdl_render_int16(s.get(), frames.data(), 4096)) total += n;
        const double rate = dmdl_card_rate(s.get());
        // Row n is read at interrupt 60 n + 1; the song's start (row 0) is interrupt 0.
        const double from = c.fromRow == 0 ? 0 : 60 * c.fromRow + 1;
        EXPECT_NEAR(Interrupts(total, rate), 60 * c.toRow + 1 - from, 1.0);
        EXPECT_NEAR(dmdl_length(s.get()), double(total) / rate, 1e-9);
    }
    // A position the song has not got is said at once; one it never plays at the start.
    Song s = Open(module);
    EXPECT_EQ(dmdl_set_start_order(s.get(), 4), DMDL_ERROR_POSITION);
    EXPECT_STREQ(dmdl_error_message(s.get()), "the song has no order position 4 (it has 4)");
}

// Frames from output frame `from` on, by a straight render of the song played for ever
// (no copies: nothing but the render runs).
std::vector<int16_t> Straight(const Bytes& module, uint64_t from, size_t frames) {
    Song s = Open(module);
    dmdl_set_passes(s.get(), DMDL_PASSES_FOREVER);
    dmdl_set_seekable(s.get(), 0);
    std::vector<int16_t> all(2 * (from + frames));
    size_t got = 0;
    while (got < from + frames) {
        const size_t n = dmdl_render_int16(s.get(), all.data() + 2 * got, from + frames - got);
        if (n == 0) break;
        got += n;
    }
    return std::vector<int16_t>(all.begin() + std::ptrdiff_t(2 * from),
                                all.begin() + std::ptrdiff_t(2 * got));
}

TEST(SongDriver, AfterASeekTheFramesAreAStraightRendersFromThatFrame) {
    const Bytes module = testsupport::BusyModule();
    Song s = Open(module);
    const double rate = dmdl_rate(s.get());
    std::vector<int16_t> got(2 * 2048);
    // Forwards, backwards, onto a copy's frame, within one copy's reach of the last.
    for (double t : {9.5, 2.25, 4.0, 4.01, 13.0, 0.0}) {
        SCOPED_TRACE(t);
        ASSERT_EQ(dmdl_seek_seconds(s.get(), t), DMDL_OK);
        const uint64_t frame = uint64_t(std::llround(t * rate));
        EXPECT_EQ(dmdl_frame(s.get()), frame);
        ASSERT_EQ(dmdl_render_int16(s.get(), got.data(), 2048), 2048u);
        EXPECT_EQ(got, Straight(module, frame, 2048));
    }
    // Order starts: the frame gone to is where the order's first row is read.
    uint64_t to = 0;
    ASSERT_EQ(dmdl_seek_order(s.get(), 2, 0, &to), DMDL_OK);
    std::vector<dmdl_order_start> starts(64);
    const size_t known = dmdl_order_starts(s.get(), starts.data(), starts.size());
    ASSERT_GE(known, 3u);
    EXPECT_EQ(starts[2].order, 2);
    EXPECT_EQ(to, starts[2].frame);
    ASSERT_EQ(dmdl_render_int16(s.get(), got.data(), 2048), 2048u);
    EXPECT_EQ(got, Straight(module, to, 2048));
    // Past the end.
    EXPECT_EQ(dmdl_seek_seconds(s.get(), 3600), DMDL_ERROR_POSITION);
}

// However long the song, the copies stay under their budget: every other one goes
// and the rest are twice as far apart, and a seek still lands exactly.
// Played for ever, the plan follows the render instead of running the song a second
// time; while a voice is muted it runs its own machine again. Its passes, order starts
// and copies are those of a plan run on its own: seeks anywhere give a straight run's
// frames, ahead of the plan too.
TEST(SongDriver, APlanThatFollowsTheRenderKnowsAndSeeksAsOneRunAhead) {
    const Bytes module = testsupport::BusyModule();
    Song s = Open(module);
    dmdl_set_passes(s.get(), DMDL_PASSES_FOREVER);
    const double rate = dmdl_rate(s.get());
    std::vector<int16_t> got(2 * 2048);
    while (double(dmdl_frame(s.get())) < 30 * rate) {
        const double t = double(dmdl_frame(s.get())) / rate;
        dmdl_set_mute_mask(s.get(), t > 10 && t < 12 ? 1u << 3 : 0);
        dmdl_render_int16(s.get(), got.data(), 1000);
    }
    Song planned = Open(module);
    dmdl_set_passes(planned.get(), DMDL_PASSES_FOREVER);
    ASSERT_EQ(dmdl_plan(planned.get(), 30, nullptr), DMDL_OK);
    std::vector<dmdl_pass> a(16), b(16);
    const size_t passes = dmdl_passes(s.get(), a.data(), a.size());
    ASSERT_GE(passes, 1u);
    ASSERT_GE(dmdl_passes(planned.get(), b.data(), b.size()), passes);
    for (size_t i = 0; i < passes; ++i) {
        EXPECT_EQ(a[i].start_frame, b[i].start_frame) << i;
        EXPECT_EQ(a[i].frames, b[i].frames) << i;
    }
    std::vector<dmdl_order_start> x(64), y(64);
    const size_t starts = dmdl_order_starts(s.get(), x.data(), x.size());
    ASSERT_GE(dmdl_order_starts(planned.get(), y.data(), y.size()), starts);
    for (size_t i = 0; i < starts; ++i) EXPECT_EQ(x[i].frame, y[i].frame) << i;
    // Back into what was followed, just after the copy the mute would have spoilt,
    // muted and not, onto a copy's frame, and past the plan.
    for (double t : {25.0, 12.01, 11.0, 4.0, 1.5, 38.0}) {
        SCOPED_TRACE(t);
        ASSERT_EQ(dmdl_seek_seconds(s.get(), t), DMDL_OK);
        ASSERT_EQ(dmdl_render_int16(s.get(), got.data(), 2048), 2048u);
        EXPECT_EQ(got, Straight(module, uint64_t(std::llround(t * rate)), 2048));
    }
}

// Followed to its end, a song learns of the end from frames already run: those after
// it go, and the render goes back to it. The fade, the length, and more passes asked
// for after the end are as with a plan run ahead of the render.
TEST(SongDriver, AFollowedSongEndsFadesAndGoesOnAsOnePlannedAhead) {
    const auto play = [](int seekable, double fade) {
        Song s = Open(testsupport::BusyModule());
        dmdl_set_seekable(s.get(), seekable);
        dmdl_set_passes(s.get(), 2);
        dmdl_set_fade(s.get(), fade);
        std::vector<int16_t> all, frames(2 * 3000);
        const auto drain = [&] {
            while (size_t n = dmdl_render_int16(s.get(), frames.data(), 3000))
                all.insert(all.end(), frames.begin(), frames.begin() + std::ptrdiff_t(2 * n));
        };
        drain();
        EXPECT_NEAR(dmdl_length(s.get()), double(all.size() / 2) / dmdl_rate(s.get()), 1e-9);
        dmdl_set_passes(s.get(), 3);
        drain();
        return all;
    };
    // Without a fade the end falls inside the frames of one run.
    for (double fade : {1.5, 0.0}) {
        SCOPED_TRACE(fade);
        const std::vector<int16_t> followed = play(1, fade), ahead = play(0, fade);
        EXPECT_GT(followed.size(), 2u * 3 * 19000);
        EXPECT_EQ(followed.size(), ahead.size());
        EXPECT_TRUE(followed == ahead);
    }
}

TEST(SongDriver, CopiesThinOutToStayUnderTheirBudget) {
    const auto module = std::make_shared<const std::vector<uint8_t>>(testsupport::BusyModule());
    libdmdl::Planner planner(module, {});
    ASSERT_TRUE(planner.Loaded());
    constexpr size_t kBudget = 1200 << 10;
    planner.SetCopyBudget(kBudget);
    planner.Begin(true);
    const double rate = planner.RateHz();
    planner.RunTo(uint64_t(120 * rate), 0);
    EXPECT_LE(planner.CopyBytes(), kBudget);
    EXPECT_GE(planner.Copies(), 3u);
    EXPECT_LT(planner.Copies(), 120 / libdmdl::kCopySeconds);
    // Each copy holds only the memory pages that differ from the first's.
    libdmdl::Rig rig(module, {});
    rig.Start();
    const uint64_t frame = uint64_t(97.3 * rate);
    planner.Place(rig, frame);
    std::vector<int16_t> got(2 * 2048);
    rig.Machine().Run(2048, got.data());
    EXPECT_EQ(got, Straight(testsupport::BusyModule(), frame, 2048));
}

// Turned down to one pass while the second plays, the song ends with the second.
// Sought or not: a song played for ever and never sought keeps its plan still until
// something asks about the frames played.
TEST(SongDriver, FewerPassesSetWhilePlayingLetThePassUnderWayPlayOut) {
    struct Run {
        std::vector<int16_t> frames;
        int pass = -1;
        uint64_t end = 0;
    };
    const auto play = [](int seekable) {
        Song s = Open(testsupport::BusyModule());
        dmdl_set_seekable(s.get(), seekable);
        dmdl_set_passes(s.get(), DMDL_PASSES_FOREVER);
        Run run;
        std::vector<int16_t> frames(2 * 4096);
        const double rate = dmdl_rate(s.get());
        while (double(dmdl_frame(s.get())) < 20 * rate) {
            const size_t n = dmdl_render_int16(s.get(), frames.data(), 4096);
            run.frames.insert(run.frames.end(), frames.begin(), frames.begin() + std::ptrdiff_t(2 * n));
        }
        EXPECT_EQ(dmdl_set_passes(s.get(), 1), DMDL_OK);
        dmdl_position p{};
        EXPECT_EQ(dmdl_position_at(s.get(), dmdl_frame(s.get()) - 1, &p), DMDL_OK);
        run.pass = p.pass;
        while (size_t n = dmdl_render_int16(s.get(), frames.data(), 4096))
            run.frames.insert(run.frames.end(), frames.begin(), frames.begin() + std::ptrdiff_t(2 * n));
        dmdl_pass passes[2];
        EXPECT_GE(dmdl_passes(s.get(), passes, 2), 2u);
        EXPECT_EQ(dmdl_frame(s.get()), passes[1].start_frame + passes[1].frames);
        EXPECT_NEAR(dmdl_length(s.get()), double(dmdl_frame(s.get())) / rate, 1e-9);
        run.end = dmdl_frame(s.get());
        return run;
    };
    const Run sought = play(1), straight = play(0);
    EXPECT_EQ(sought.pass, 1);  // 20 s is in the second pass
    EXPECT_EQ(straight.pass, sought.pass);
    EXPECT_EQ(straight.end, sought.end);
    EXPECT_TRUE(straight.frames == sought.frames);
}

TEST(SongDriver, ResampledSeeksAreExactToo) {
    const Bytes module = Demo();
    auto straight = [&](uint64_t from, size_t n) {
        Song s = Open(module);
        dmdl_set_rate(s.get(), 48000);
        std::vector<int16_t> all(2 * (from + n));
        for (size_t got = 0; got < from + n;)
            got += dmdl_render_int16(s.get(), all.data() + 2 * got, from + n - got);
        return std::vector<int16_t>(all.begin() + std::ptrdiff_t(2 * from), all.end());
    };
    Song s = Open(module);
    dmdl_set_rate(s.get(), 48000);
    std::vector<int16_t> got(2 * 1024);
    for (uint64_t frame : {uint64_t(1), uint64_t(96000), uint64_t(48000), uint64_t(250000)}) {
        SCOPED_TRACE(frame);
        ASSERT_EQ(dmdl_seek_frame(s.get(), frame), DMDL_OK);
        EXPECT_EQ(dmdl_frame(s.get()), frame);
        ASSERT_EQ(dmdl_render_int16(s.get(), got.data(), 1024), 1024u);
        EXPECT_EQ(got, straight(frame, 1024));
    }
}

TEST(SongDriver, PositionIsWhatTheFrameHeardShows) {
    Song s = Open(testsupport::BusyModule());
    dmdl_set_levels(s.get(), 1);
    std::vector<int16_t> frames(2 * 8192);
    for (int i = 0; i < 10; ++i) dmdl_render_int16(s.get(), frames.data(), 8192);
    dmdl_position p{};
    const uint64_t heard = dmdl_frame(s.get()) - 4096;
    ASSERT_EQ(dmdl_position_at(s.get(), heard, &p), DMDL_OK);
    // The busy song: speed 3 at 125 BPM, a row every 0.06 s after the lead-in, 64
    // rows an order.
    const double t = double(heard) / dmdl_rate(s.get());
    const int step = int(std::floor(t / 0.06)) - 1;
    EXPECT_EQ(p.row, step % 64);
    EXPECT_EQ(p.order, step / 64);
    EXPECT_EQ(p.speed, 3);
    EXPECT_EQ(p.channel_count, 32);
    EXPECT_NEAR(p.seconds, t, 1e-9);
    int sounding = 0;
    for (const dmdl_channel& c : p.channels) sounding += c.level > 0;
    EXPECT_EQ(sounding, 32);
    // Levels are since the last read: a second read of the same frame has none left.
    ASSERT_EQ(dmdl_position_at(s.get(), heard, &p), DMDL_OK);
    for (const dmdl_channel& c : p.channels) EXPECT_EQ(c.level, 0u);
    EXPECT_EQ(dmdl_position_at(s.get(), dmdl_frame(s.get()) + 100000, &p), DMDL_OK);
}

// The first frames of a module through the library at a rate (0: the card's).
std::vector<int16_t> Through(const Bytes& module, double rate, size_t frames, bool analog = true) {
    Song s = Open(module);
    dmdl_set_rate(s.get(), rate);
    dmdl_set_analog(s.get(), analog ? 1 : 0);
    std::vector<int16_t> out(2 * frames);
    for (size_t got = 0; got < frames;) {
        const size_t n = dmdl_render_int16(s.get(), out.data() + 2 * got, frames - got);
        if (n == 0) break;
        got += n;
    }
    return out;
}

TEST(SongDriver, TheDemoThroughTheLibraryKeepsItsGoldenDigests) {
    for (const auto& [analog, digest] :
         {std::pair{false, "d30f5aa78c9a4b54b2d9489e41ea2b025cb2d51ae1dced0b90d97ca1fb334ff1"},
          std::pair{true, "52993144efd21a8e38a27ec2ae9af7b1453b24b35253149c3b6a7a9f28bf7f16"}}) {
        const std::vector<int16_t> frames = Through(Demo(), 0, 441000, analog);
        testsupport::Sha256 sha;
        for (int16_t v : frames) {
            const uint8_t le[2] = {uint8_t(uint16_t(v)), uint8_t(uint16_t(v) >> 8)};
            sha.Add(le, 2);
        }
        EXPECT_EQ(sha.HexDigest(), digest) << (analog ? "analogue stage" : "DAC");
    }
}

// At another rate the library's frames are what the file sink makes of the card's
// own: dmdlrender's resampled files stay as they were.
TEST(SongDriver, ResampledFramesAreTheFileSinksOfTheCardsOwn) {
    for (const Bytes& module : {Demo(), testsupport::BusyModule()}) {
        Song s = Open(module);
        dmdl_set_passes(s.get(), 1);
        const double card = dmdl_card_rate(s.get());
        std::vector<int16_t> native;
        std::vector<int16_t> chunk(2 * 4096);
        while (size_t n = dmdl_render_int16(s.get(), chunk.data(), 4096))
            native.insert(native.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(2 * n));

        testsupport::TempFile file(Bytes{});
        const int fd = ::open(file.path().c_str(), O_WRONLY | O_TRUNC);
        platform::audio::SinkOptions options;
        options.format = platform::audio::SoundFormat::Raw;
        std::string error;
        auto sink = platform::audio::FileSink::OpenDescriptor(fd, file.path(), card, 48000, options, &error);
        ASSERT_TRUE(sink) << error;
        ASSERT_TRUE(sink->Write(native.data(), native.size() / 2, card));
        ASSERT_TRUE(sink->Close());
        ::close(fd);
        std::ifstream in(file.path(), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<int16_t> want(bytes.size() / 2);
        std::memcpy(want.data(), bytes.data(), bytes.size());

        Song r = Open(module);
        ASSERT_EQ(dmdl_set_rate(r.get(), 48000), DMDL_OK);
        std::vector<int16_t> got;
        while (size_t n = dmdl_render_int16(r.get(), chunk.data(), 4096))
            got.insert(got.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(2 * n));
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

TEST(SongDriver, LengthsReadAsMinutesAndPastAnHourAsHours) {
    const std::pair<double, const char*> cases[] = {
        {0, "0:00.00"},           {62.774, "1:02.77"},    {1380.456, "23:00.46"}, {3599.994, "59:59.99"},
        {3599.996, "1:00:00.00"}, {86400, "24:00:00.00"}, {-1, "0:00.00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(tools::FormatLength(seconds), text) << seconds;
    EXPECT_EQ(libdmdl::DescribeLength({true, false, 0, 0, 0, -1}), "does not loop within 24:00:00");
}

}  // namespace

namespace {

// What each voice handed to the voice output, in frames.
struct VoiceCounts {
    std::array<size_t, 32> frames{};
    std::array<double, 32> sum{};
    static void Take(void* user, int voice, const float* left, const float* right, size_t n) {
        auto* c = static_cast<VoiceCounts*>(user);
        c->frames[size_t(voice)] += n;
        for (size_t i = 0; i < n; ++i) c->sum[size_t(voice)] += std::fabs(left[i]) + std::fabs(right[i]);
    }
};

TEST(SongDriver, VoiceOutputHandsEachUnmutedVoiceAndChangesNoFrame) {
    Song plain = Open(testsupport::BusyModule()), scoped = Open(testsupport::BusyModule());
    VoiceCounts counts;
    dmdl_set_mute_mask(plain.get(), 1u << 3);
    dmdl_set_mute_mask(scoped.get(), 1u << 3);
    ASSERT_EQ(dmdl_set_voice_output(scoped.get(), &VoiceCounts::Take, &counts), DMDL_OK);
    std::vector<int16_t> a(2 * 20000), b(2 * 20000);
    ASSERT_EQ(dmdl_render_int16(plain.get(), a.data(), 20000), 20000u);
    ASSERT_EQ(dmdl_render_int16(scoped.get(), b.data(), 20000), 20000u);
    EXPECT_EQ(a, b);
    for (size_t v = 0; v < 32; ++v) {
        EXPECT_EQ(counts.frames[v], v == 3 ? 0u : 20000u) << "voice " << v;
        if (v != 3) {
            EXPECT_GT(counts.sum[v], 0) << "voice " << v;
        }
    }
    // Off again: nothing more is handed over.
    dmdl_set_voice_output(scoped.get(), nullptr, nullptr);
    dmdl_render_int16(scoped.get(), b.data(), 1000);
    EXPECT_EQ(counts.frames[0], 20000u);
    EXPECT_EQ(dmdl_set_voice_output(nullptr, nullptr, nullptr), DMDL_ERROR_ARGUMENT);
}

}  // namespace
