// dmdlrender as a user runs it: files it writes, how long they last, and what it
// says when it cannot play a module or is called wrongly.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

#include "tests/support/audio_measure.h"
#include "tests/tools/small_song.h"
#include "tools/modulewriter/module_builder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Cell;
using testsupport::ModuleBuilder;
using testsupport::SmallSong;

const std::string kTool = std::string(DMDL_BINARY_DIR) + "/dmdlrender";

struct TempDir {
    TempDir() {
        path = fs::temp_directory_path() /
               ("dmdl_render_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string File(const std::string& name) const { return (path / name).string(); }
    fs::path path;
};

struct Result {
    int status = -1;
    std::string out, err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Result RunTool(const TempDir& dir, const std::string& args) {
    const std::string out = dir.File("stdout.txt"), err = dir.File("stderr.txt");
    const std::string command = "cd '" + dir.path.string() + "' && '" + kTool + "' " + args + " >'" + out +
                                "' 2>'" + err + "' </dev/null";
    Result r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

struct Sound {
    int rate = 0, format = 0;
    std::vector<int16_t> frames;
    double Seconds() const { return rate ? double(frames.size() / 2) / rate : 0; }
};

Sound Read(const std::string& path) {
    SF_INFO info{};
    Sound s;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return s;
    s.rate = info.samplerate;
    s.format = info.format;
    s.frames.resize(size_t(info.frames) * 2);
    sf_readf_short(f, s.frames.data(), info.frames);
    sf_close(f);
    return s;
}

TEST(Dmdlrender, RendersUntilTheSongComesBackAndTheRowThatLeadsBackPlaysOut) {
    // Song ticks fall on interrupts 11, 21, 31, ...; the first row is read at the third
    // tick and each 16-row order takes 48 ticks; the last row plays out until the song
    // is back. A pattern played again at another order position is no return.
    struct Case {
        std::vector<uint8_t> orders;
        int backAtTick;
    };
    for (const Case& c : {Case{{0, 1}, 2 + 96}, Case{{0}, 2 + 48}, Case{{1, 0, 1}, 2 + 144}}) {
        TempDir dir;
        ASSERT_TRUE(SmallSong(c.orders).WriteFile(dir.File("song.mdl")));
        const Result r = RunTool(dir, "song.mdl");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "no progress line when stderr is not a terminal";
        const Sound s = Read(dir.File("song.wav"));
        EXPECT_EQ(s.rate, 48000);
        EXPECT_EQ(s.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
        EXPECT_EQ(s.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
        EXPECT_NEAR(s.Seconds(), (11 + 10 * c.backAtTick) * 2385 / 1193182.0, 0.003) << c.orders.size();
        const double rms = testsupport::Rms(testsupport::SideOf(s.frames, testsupport::Side::Left, 4800));
        EXPECT_GT(rms, 500) << "the note is heard";
    }
}

TEST(Dmdlrender, SameModuleAndOptionsGiveTheSameFile) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    for (const std::string args : {"--seconds 1 -o %.wav", "--rate 44100 -o %.flac", "--rate native -o %.wav"}) {
        std::string a = args, b = args;
        a.replace(a.find('%'), 1, "a");
        b.replace(b.find('%'), 1, "b");
        ASSERT_EQ(RunTool(dir, "song.mdl " + a).status, 0);
        ASSERT_EQ(RunTool(dir, "song.mdl " + b).status, 0);
        const std::string ext = args.substr(args.find('.'));
        const std::string first = Slurp(dir.File("a" + ext));
        EXPECT_GT(first.size(), 1000u);
        EXPECT_EQ(first, Slurp(dir.File("b" + ext))) << args;
    }
}

TEST(Dmdlrender, SecondsRateAndFormatChooseTheFile) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    struct Case {
        std::string args, file;
        int rate, type;
        double seconds;
    };
    const Case cases[] = {
        {"--seconds 1.5 --rate native -o n.wav", "n.wav", 44100, SF_FORMAT_WAV, 1.5},
        {"--seconds 1.5 --rate 22050 -o r.flac", "r.flac", 22050, SF_FORMAT_FLAC, 1.5},
        {"--seconds 5 -o long.wav", "long.wav", 48000, SF_FORMAT_WAV, 5},
        {"--seconds 0.25 --no-lowpass -o x.FLAC", "x.FLAC", 48000, SF_FORMAT_FLAC, 0.25},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(dir, "song.mdl " + c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        const Sound s = Read(dir.File(c.file));
        EXPECT_EQ(s.rate, c.rate) << c.args;
        EXPECT_EQ(s.format & SF_FORMAT_TYPEMASK, c.type) << c.args;
        EXPECT_NEAR(s.Seconds(), c.seconds, 2.0 / c.rate) << c.args;
    }
    // FLAC holds the same frames as WAV.
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 1 -o same.wav").status, 0);
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 1 -o same.flac").status, 0);
    EXPECT_EQ(Read(dir.File("same.wav")).frames, Read(dir.File("same.flac")).frames);
}

TEST(Dmdlrender, TraceListsTheCardWrites) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    ASSERT_EQ(RunTool(dir, "song.mdl --seconds 0.5 --trace t.txt").status, 0);
    const std::string trace = Slurp(dir.File("t.txt"));
    EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 1000);
}

TEST(Dmdlrender, ModulesThatCannotBePlayedSayWhyAndFail) {
    TempDir dir;
    testsupport::SampleSpec huge{.number = 1, .data = testsupport::Bytes(0x48000, 0)};
    ASSERT_TRUE(ModuleBuilder(1).Song({}).Samples({huge}).WriteFile(dir.File("big.mdl")));
    { std::ofstream(dir.File("junk.mdl")) << "not a module at all"; }
    struct Case {
        std::string module, says;
    };
    const Case cases[] = {
        {"missing.mdl", "Error while loading!"},
        {"junk.mdl", "Error while loading!"},
        {"big.mdl", "MEMORY CONFLICT:  E M S  is needed!"},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(dir, c.module);
        EXPECT_EQ(r.status, 1) << c.module;
        EXPECT_NE(r.err.find(c.module + ": " + c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.path / fs::path(c.module).replace_extension(".wav"))) << c.module;
    }
}

TEST(Dmdlrender, BadOptionsAreUsageErrors) {
    TempDir dir;
    ASSERT_TRUE(SmallSong().WriteFile(dir.File("song.mdl")));
    for (const std::string args :
         {"", "song.mdl --seconds", "song.mdl --seconds -1", "song.mdl --seconds x", "song.mdl --rate 12.5",
          "song.mdl --rate fast", "song.mdl --rate 100", "song.mdl -o out.mp3", "song.mdl --loud",
          "song.mdl other.mdl", "song.mdl -o"}) {
        const Result r = RunTool(dir, args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage: dmdlrender MODULE"), std::string::npos) << args;
    }
    const Result help = RunTool(dir, "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--seconds S"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

}  // namespace
